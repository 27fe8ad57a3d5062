import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Qt5Compat.GraphicalEffects
import Quillet.Ui

// The device sidebar: Home, every known device (rows from root.mainState.deviceRows),
// "Connect a device" and the connection guide. It keeps no device logic: it
// sets the window's flags and raises the window's callbacks in a fixed order.
// The host's cell is sidebarProgress × 216 wide and clips the 208-px panel
// while it slides in from 28 px to the left and fades in.
HostedScreen {
    id: sidebar

    readonly property real panelWidth: 208
    readonly property real progress: sidebar.root.mainState.sidebarProgress
    readonly property bool homeActive: sidebar.root.mainState.page === "platform" && !sidebar.root.mainState.showConnectFlow

    function closeSidePanels() {
        if (root.mainState.appsPanelOpen || root.mainState.filesOpen) {
            root.mainState.appsPanelOpen = false
            root.mainState.filesOpen = false
            root.call("showFiles", [false])
            root.call("syncSidePanel")
        }
    }
    function goHome() {
        root.mainState.showConnectFlow = false
        closeSidePanels()
        if (root.mainState.page !== "platform") root.call("toggleMirroring")
    }
    function connectDevice() {
        closeSidePanels()
        root.mainState.showConnectFlow = true
        root.call("refitWindow")
    }
    function openGuide() { root.mainState.guideOpen = true }
    function selectRow(index) {
        root.mainState.showConnectFlow = false
        root.call("choosePlatform", [index])
    }
    function openRowWindow(index) { root.call("openDeviceWindow", [index]) }
    function toggleScreenPanel() {
        root.mainState.showConnectFlow = false
        root.mainState.appsPanelOpen = !root.mainState.appsPanelOpen
        root.mainState.filesOpen = false
        root.call("syncSidePanel")
    }
    function toggleFilesPanel() {
        root.mainState.showConnectFlow = false
        root.mainState.filesOpen = !root.mainState.filesOpen
        root.mainState.appsPanelOpen = false
        root.call("showFiles", [root.mainState.filesOpen])
        root.call("syncSidePanel")
    }

    Item {
        id: layer
        objectName: "sidebarLayer"
        x: (sidebar.progress - 1) * 28
        y: 0
        width: sidebar.panelWidth
        height: sidebar.height
        opacity: Math.min(sidebar.progress * 1.6, 1)

        RectangularGlow {
            x: 0
            y: 5
            width: parent.width
            height: parent.height
            glowRadius: 14
            spread: 0
            cornerRadius: Theme.radius + glowRadius
            color: Theme.shadow
        }
        Rectangle {
            id: panel
            objectName: "sidebarPanel"
            anchors.fill: parent
            radius: Theme.radius
            color: Theme.surface
        }
        SheenBorder {
            anchors.fill: parent
            radius: Theme.radius
        }

        ColumnLayout {
            anchors.fill: parent
            spacing: 0

            ScrollView {
                id: listArea
                objectName: "sidebarList"
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.minimumHeight: 50
                contentWidth: 208
                contentHeight: column.implicitHeight + 20
                clip: true

                ColumnLayout {
                    id: column
                    objectName: "sidebarColumn"
                    x: 10
                    y: 10
                    width: 188
                    spacing: 5

                    SidebarTab {
                        objectName: "homeButton"
                        Layout.preferredWidth: 188
                        Layout.preferredHeight: 32
                        glyph: "\uE80F"
                        label: Ui.tr("Home")
                        active: sidebar.homeActive
                        onClicked: sidebar.goHome()
                    }
                    Rectangle {
                        Layout.preferredWidth: 188
                        Layout.preferredHeight: 1
                        color: Theme.hoverTint
                    }
                    UiText {
                        objectName: "devicesHeading"
                        Layout.preferredWidth: 188
                        Layout.preferredHeight: 25
                        text: Ui.tr("Devices")
                        textSize: 12
                        font.weight: 650
                        color: Theme.textMuted
                        verticalAlignment: Text.AlignVCenter
                        elide: Text.ElideRight
                    }
                    Loader {
                        objectName: "noDeviceHint"
                        active: !sidebar.root.mainState.deviceRows || sidebar.root.mainState.deviceRows.count === 0
                        visible: active
                        Layout.preferredWidth: 188
                        sourceComponent: UiText {
                            width: 188
                            text: Ui.tr("No device yet. Plug in a phone or connect over Wi-Fi.")
                            textSize: 11.5
                            color: Theme.textMuted
                            wrapMode: Text.WordWrap
                        }
                    }
                    // The rows stack in a Column: a row the list drops leaves it at once.
                    Column {
                        objectName: "sidebarRowColumn"
                        Layout.preferredWidth: 188
                        visible: sidebarRows.count > 0
                        spacing: column.spacing
                        Repeater {
                            id: sidebarRows
                            objectName: "sidebarRows"
                            model: sidebar.root.mainState.deviceRows
                            DeviceSidebarRow {
                                objectName: "sidebarRow" + index
                                rowIndex: index
                                platform: model.platform
                                stateWord: model.stateWord
                                detail: model.detail
                                name: model.name
                                filesReady: model.filesReady
                                canOwnWindow: model.canOwnWindow
                                selected: model.selected
                                connectOpen: sidebar.root.mainState.showConnectFlow
                                screenOpen: sidebar.root.mainState.appsPanelOpen
                                filesOpen: sidebar.root.mainState.filesOpen
                                onSelectRow: (i) => sidebar.selectRow(i)
                                onOpenRowWindow: (i) => sidebar.openRowWindow(i)
                                onToggleScreenPanel: sidebar.toggleScreenPanel()
                                onToggleFilesPanel: sidebar.toggleFilesPanel()
                            }
                        }
                    }
                    Item {
                        Layout.preferredWidth: 188
                        Layout.preferredHeight: 4
                    }
                    SidebarTab {
                        objectName: "connectButton"
                        Layout.preferredWidth: 188
                        Layout.preferredHeight: 32
                        glyph: "\uE710"
                        label: Ui.tr("Connect a device")
                        active: sidebar.root.mainState.showConnectFlow
                        onClicked: sidebar.connectDevice()
                    }
                }
            }

            Item {
                objectName: "sidebarFooter"
                Layout.fillWidth: true
                Layout.preferredHeight: 12 + 1 + 6 + 32 + 12
                Rectangle {
                    x: 12
                    y: 12
                    width: 184
                    height: 1
                    color: Theme.hoverTint
                }
                SidebarTab {
                    objectName: "guideButton"
                    x: 12
                    y: 19
                    width: 184
                    height: 32
                    glyph: "\uE82D"
                    label: Ui.tr("Connection guide")
                    mutedGlyph: true
                    onClicked: sidebar.openGuide()
                }
            }
        }
    }
}
