import QtQuick
import QtQuick.Window
import QtQuick.Layouts
import Quillet.Ui

// The window of one Android app or of a phone's whole screen: frameless, a
// rounded frame with the title bar, the video panel (the native surface lies
// over it) and the floating toolbar; resize grips above everything. It holds
// no device logic: the application writes its properties, and every action
// leaves through appAction (phone) or windowAction (window).
Window {
    id: win

    required property QtObject bridge
    property bool translucent: false

    function call(name, args) { return bridge.call(name, args || []) }
    function focusAppView() { keyScope.forceActiveFocus() }

    // What the application writes and the constant lengths it reads.
    readonly property AppWindowState appState: AppWindowState {
        titleBarHeight: 40
        toolbarHeight: 42
        sectionGap: 8
        videoInset: 10
        framePadding: 8
    }

    readonly property bool streaming: appState.sessionState === "streaming"
    readonly property bool squareCorners: appState.maximized || appState.fullScreen

    title: appState.screenMode ? appState.deviceName + " · Quillet"
                               : appState.appName + " · " + appState.deviceName + " · Quillet"
    flags: Qt.Window | Qt.FramelessWindowHint
    color: translucent ? "transparent" : Theme.windowBase
    minimumWidth: 300
    minimumHeight: 320
    width: 430
    height: 820

    palette.window: Theme.paletteScheme === 2 ? "#ECF4F3" : "#0A0A0C"
    palette.windowText: Theme.paletteScheme === 2 ? "#132B37" : "#EDF7FA"
    palette.text: Theme.paletteScheme === 2 ? "#132B37" : "#EDF7FA"

    FocusScope {
        id: keyScope
        objectName: "keyScope"
        anchors.fill: parent
        focus: true
        activeFocusOnTab: true
        Keys.onPressed: (event) => {
            event.accepted = win.bridge.keyPressed(event.key, event.text, event.modifiers, event.isAutoRepeat)
        }
    }

    Rectangle {
        anchors.fill: parent
        radius: frame.radius
        color: Theme.windowBase
    }

    Rectangle {
        id: frame
        objectName: "frame"
        anchors.fill: parent
        radius: win.squareCorners || !win.translucent ? 0 : 12
        color: win.appState.fullScreen ? Theme.windowBackground : Theme.surface
        clip: true

        // ---- title bar
        Item {
            id: titleBar
            objectName: "titleBar"
            x: win.appState.framePadding
            y: win.appState.framePadding
            width: win.width - 2 * win.appState.framePadding
            height: win.appState.titleBarHeight

            Rectangle {
                x: 0
                y: 39
                width: parent.width
                height: 1
                color: Theme.hoverTint
            }
            MouseArea {
                objectName: "dragArea"
                anchors.fill: parent
                acceptedButtons: Qt.LeftButton
                onPressed: win.call("windowAction", ["drag"])
            }
            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 4
                anchors.rightMargin: 4
                spacing: 6

                Item {
                    objectName: "logoCell"
                    Layout.minimumWidth: 22
                    Layout.maximumWidth: 22
                    Layout.preferredWidth: 22
                    Layout.fillHeight: true
                    Image {
                        y: 9
                        width: 22
                        height: 22
                        source: "qrc:/Quillet/Ui/images/logo.png"
                        sourceSize: Qt.size(44, 44)
                        smooth: true
                        Accessible.role: Accessible.Graphic
                    }
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    Layout.minimumWidth: 0
                    Layout.alignment: Qt.AlignVCenter
                    spacing: 0
                    UiText {
                        objectName: "nameLine"
                        Layout.fillWidth: true
                        text: win.appState.screenMode ? win.appState.deviceName : win.appState.appName
                        textSize: 12.5
                        font.weight: 650
                        elide: Text.ElideRight
                        maximumLineCount: 1
                    }
                    UiText {
                        objectName: "statusLine"
                        Layout.fillWidth: true
                        text: win.streaming ? (win.appState.screenMode ? "Live" : win.appState.deviceName)
                            : win.appState.sessionState === "error" ? Ui.tr("Disconnected") : Ui.tr("Connecting…")
                        textSize: 10.5
                        color: Theme.textFaint
                        elide: Text.ElideRight
                        maximumLineCount: 1
                    }
                }
                Loader {
                    objectName: "mergeSlot"
                    active: win.appState.screenMode
                    visible: active
                    Layout.fillHeight: true
                    Layout.preferredWidth: item ? item.implicitWidth : 0
                    Layout.minimumWidth: item ? item.Layout.minimumWidth : 0
                    sourceComponent: ActionButton {
                        objectName: "mergeButton"
                        primary: true
                        icon: "\uE8A0"
                        label: Ui.tr("Merge")
                        tooltip: Ui.tr("Move this phone back into the main Quillet window")
                        onClicked: win.call("appAction", ["merge"])
                    }
                }
                ActionButton {
                    objectName: "fullScreenButton"
                    Layout.fillHeight: true
                    Layout.minimumWidth: 34
                    icon: win.appState.fullScreen ? "\uE73F" : "\uE740"
                    tooltip: win.appState.fullScreen ? Ui.tr("Exit full screen") : Ui.tr("Full screen")
                    onClicked: win.call("windowAction", ["fullscreen"])
                }
                CaptionButtons {
                    objectName: "captionButtons"
                    Layout.fillHeight: true
                    Layout.preferredWidth: implicitWidth
                    maximized: win.appState.maximized
                    onCaptionAction: (id) => win.call("windowAction", [id])
                }
            }
        }

        // ---- video panel
        Rectangle {
            id: videoPanel
            objectName: "videoPanel"
            x: win.appState.framePadding
            y: win.appState.framePadding + win.appState.titleBarHeight + win.appState.sectionGap
            width: win.width - 2 * win.appState.framePadding
            height: Math.max(0, win.height - y - win.appState.sectionGap - win.appState.toolbarHeight - win.appState.framePadding)
            radius: 14
            border.width: 1
            border.color: Theme.highlight
            color: win.streaming ? Theme.windowBackground : Theme.border
            clip: true

            Loader {
                objectName: "launchState"
                anchors.fill: parent
                active: !win.streaming
                sourceComponent: AppLaunchState {
                    sessionState: win.appState.sessionState
                    statusText: win.appState.statusText
                    screenMode: win.appState.screenMode
                    appName: win.appState.appName
                    deviceName: win.appState.deviceName
                    onRetry: win.call("retry")
                }
            }
        }

        // ---- toolbar
        AppWindowToolbar {
            objectName: "toolbar"
            x: win.appState.framePadding
            y: win.height - win.appState.framePadding - win.appState.toolbarHeight
            width: win.width - 2 * win.appState.framePadding
            height: win.appState.toolbarHeight
            screenMode: win.appState.screenMode
            streaming: win.streaming
            onAppAction: (id) => win.call("appAction", [id])
        }
    }

    // ---- resize grips: above everything, off while maximised or full screen
    Repeater {
        objectName: "grips"
        // id, height, width, x, y; negative sizes and positions count from the far edge.
        model: [["n", 5, -20, 10, 0], ["s", 5, -20, 10, -5], ["w", -20, 5, 0, 10], ["e", -20, 5, -5, 10],
                ["nw", 10, 10, 0, 0], ["se", 10, 10, -10, -10], ["ne", 10, 10, -10, 0], ["sw", 10, 10, 0, -10]]
        ResizeEdge {
            required property var modelData
            objectName: "grip-" + modelData[0]
            edgeId: modelData[0]
            enabled: !win.squareCorners
            onResize: (action) => win.call("windowAction", [action])
            height: Math.max(0, modelData[1] < 0 ? win.height + modelData[1] : modelData[1])
            width: Math.max(0, modelData[2] < 0 ? win.width + modelData[2] : modelData[2])
            x: modelData[3] < 0 ? win.width + modelData[3] : modelData[3]
            y: modelData[4] < 0 ? win.height + modelData[4] : modelData[4]
        }
    }
}
