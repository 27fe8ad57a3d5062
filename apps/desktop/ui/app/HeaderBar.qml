import QtQuick
import QtQuick.Layouts
import Quillet.Ui

// The strip across the top: logo, name, status, device, session and view
// buttons, the device menu, settings and the caption buttons. It is also the
// window's title bar: a left press on free space raises "drag".
Item {
    id: header

    // Inputs, bound by the root.
    property bool noPlatform: true
    property bool compact: false
    property string deviceName: ""
    property string deviceDetail: ""
    property string phase: "idle"
    property bool waiting: false
    property string driverAction: ""
    property string viewMode: "contain"
    property bool soundMuted: false
    property bool fullscreen: false
    property bool maximized: false
    property bool sidePanelOpen: false
    property bool settingsOpen: false
    property string statsText: ""

    readonly property bool streaming: phase === "streaming"
    readonly property bool connecting: phase === "connecting" || phase === "activating"
    // A failed start is not "Ready": the user closes it or tries again.
    readonly property bool actionNeeded: !streaming && !connecting
                                         && (phase === "error" || deviceName !== "" && driverAction !== "")

    // What the header raises; the root answers.
    signal restart()
    signal start()
    signal stop()
    signal toggleSound()
    signal rotate()
    signal cycleViewMode()
    signal toggleDeviceMenu()
    signal toggleSettingsPanel()
    signal windowAction(string action)

    implicitHeight: 50

    function viewModeLabel(mode) {
        return mode === "contain" ? Ui.tr("Auto-Fit") : mode === "cover" ? Ui.tr("Edge-to-Edge") : Ui.tr("Stretch")
    }

    Rectangle {
        objectName: "headerBackground"
        anchors.fill: parent
        color: Theme.surface
    }
    Rectangle {
        objectName: "headerLine"
        x: 0
        y: 49
        width: parent.width
        height: 1
        color: Theme.hoverTint
    }
    MouseArea {
        objectName: "dragArea"
        width: parent.width
        height: 50
        acceptedButtons: Qt.LeftButton
        onPressed: header.windowAction("drag")
    }

    RowLayout {
        id: row
        objectName: "headerRow"
        x: 12
        y: 7
        width: parent.width - 24
        height: 36
        spacing: 6

        Item {
            objectName: "logoCell"
            Layout.preferredWidth: 24
            Layout.minimumWidth: 24
            Layout.preferredHeight: 36
            Image {
                objectName: "logo"
                y: 6
                width: 24
                height: 24
                source: "qrc:/Quillet/Ui/images/logo.png"
                sourceSize: Qt.size(48, 48)
                smooth: true
                Accessible.role: Accessible.Graphic
            }
        }
        UiText {
            objectName: "productName"
            text: "Quillet"
            textSize: 15
            font.weight: 700
            color: Theme.text
            verticalAlignment: Text.AlignVCenter
            Layout.preferredHeight: 36
            Layout.minimumWidth: implicitWidth
            Accessible.name: "Quillet"
        }
        Loader {
            objectName: "compactDot"
            active: header.compact
            visible: active
            Layout.preferredHeight: 36
            Layout.minimumWidth: 10
            Layout.maximumWidth: 10
            sourceComponent: CompactStatusDot {
                streaming: header.streaming
                connecting: header.connecting
                actionNeeded: header.actionNeeded
            }
        }
        Loader {
            objectName: "statusPill"
            active: !header.compact
            visible: active
            Layout.preferredHeight: 36
            Layout.minimumWidth: implicitWidth
            Layout.maximumWidth: implicitWidth
            sourceComponent: StatusPill {
                streaming: header.streaming
                waiting: header.waiting
                connecting: header.connecting
                actionNeeded: header.actionNeeded
            }
        }
        Item {
            id: deviceColumn
            objectName: "deviceColumn"
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            Layout.preferredWidth: 0
            Layout.preferredHeight: 36
            clip: true
            Column {
                width: parent.width
                anchors.verticalCenter: parent.verticalCenter
                Loader {
                    objectName: "deviceText"
                    active: !header.compact
                    visible: active
                    width: parent.width
                    sourceComponent: HeaderDeviceText {
                        width: deviceColumn.width
                        noPlatform: header.noPlatform
                        deviceName: header.deviceName
                        deviceDetail: header.deviceDetail
                    }
                }
                Loader {
                    objectName: "statsLine"
                    active: header.statsText !== ""
                    visible: active
                    width: parent.width
                    sourceComponent: HeaderStatsLine {
                        width: deviceColumn.width
                        text: header.statsText
                    }
                }
            }
        }
        ActionButton {
            objectName: "restartButton"
            Layout.preferredHeight: 36
            Layout.minimumWidth: implicitWidth
            icon: "\uE72C"
            label: header.compact ? "" : Ui.tr("Restart")
            tooltip: Ui.tr("Restart the connection")
            onClicked: header.restart()
        }
        Loader {
            objectName: "startButton"
            active: !header.streaming && !header.connecting
            visible: active
            Layout.minimumWidth: implicitWidth
            Layout.preferredHeight: 36
            sourceComponent: ActionButton {
                icon: "\uE768"
                label: header.compact ? "" : Ui.tr("Start")
                tooltip: Ui.tr("Start mirroring")
                primary: true
                onClicked: header.start()
            }
        }
        Loader {
            objectName: "stopButton"
            active: header.streaming || header.connecting
            visible: active
            Layout.minimumWidth: implicitWidth
            Layout.preferredHeight: 36
            sourceComponent: ActionButton {
                icon: "\uE71A"
                label: header.compact ? "" : Ui.tr("Stop")
                tooltip: Ui.tr("Stop mirroring")
                onClicked: header.stop()
            }
        }
        ActionButton {
            objectName: "soundButton"
            Layout.preferredHeight: 36
            Layout.minimumWidth: implicitWidth
            icon: header.soundMuted ? "\uE74F" : "\uE767"
            tooltip: header.soundMuted ? Ui.tr("Sound off — click to turn on") : Ui.tr("Sound on PC — click to mute")
            active: !header.soundMuted
            onClicked: header.toggleSound()
        }
        Loader {
            objectName: "rotateButton"
            active: !header.compact
            visible: active
            Layout.minimumWidth: implicitWidth
            Layout.preferredHeight: 36
            sourceComponent: ActionButton {
                icon: "\uE7AD"
                tooltip: Ui.tr("Rotate view")
                onClicked: header.rotate()
            }
        }
        Loader {
            objectName: "viewModeButton"
            active: !header.compact
            visible: active
            Layout.minimumWidth: implicitWidth
            Layout.preferredHeight: 36
            sourceComponent: ActionButton {
                label: header.viewModeLabel(header.viewMode)
                tooltip: Ui.tr("View mode: Auto-Fit / Edge-to-Edge / Stretch")
                active: true
                onClicked: header.cycleViewMode()
            }
        }
        ActionButton {
            objectName: "fullscreenButton"
            Layout.preferredHeight: 36
            Layout.minimumWidth: implicitWidth
            icon: header.fullscreen ? "\uE73F" : "\uE740"
            tooltip: header.fullscreen ? Ui.tr("Exit full screen") : Ui.tr("Full screen")
            active: header.fullscreen
            onClicked: header.windowAction("fullscreen")
        }
        ActionButton {
            objectName: "deviceMenuButton"
            Layout.preferredHeight: 36
            Layout.minimumWidth: implicitWidth
            icon: "\uE700"
            tooltip: Ui.tr("Device menu")
            active: header.sidePanelOpen
            onClicked: header.toggleDeviceMenu()
        }
        ActionButton {
            objectName: "settingsButton"
            Layout.preferredHeight: 36
            Layout.minimumWidth: implicitWidth
            icon: "\uE713"
            tooltip: Ui.tr("Settings")
            active: header.settingsOpen
            onClicked: header.toggleSettingsPanel()
        }
        Rectangle {
            objectName: "separator"
            Layout.preferredWidth: 1
            Layout.minimumWidth: 1
            Layout.preferredHeight: 36
            color: Theme.separator
        }
        Item {
            Layout.preferredWidth: 2
            Layout.minimumWidth: 2
            Layout.preferredHeight: 36
        }
        CaptionButtons {
            objectName: "captionButtons"
            Layout.minimumWidth: implicitWidth
            Layout.preferredHeight: 36
            maximized: header.maximized
            onCaptionAction: (id) => header.windowAction(id)
        }
    }
}
