import QtQuick
import QtQuick.Window
import Qt5Compat.GraphicalEffects
import Quillet.Ui

// The main window: frameless, its own header and resize edges; header, device
// sidebar, side panel, mirror area with the device strip, settings panel; the
// screen the page and phases call for; overlays over the mirror; and the
// geometry the application needs to place the native mirror view.
Window {
    id: win

    // Set by MainWindow: the callback bridge and whether the desktop composes
    // translucent windows.
    required property QtObject bridge
    property bool translucent: false

    // Raises a root callback of the application: call("windowAction", ["drag"]).
    function call(name, args) { return bridge.call(name, args || []) }
    // Never while the close dialog holds the keys: a hand-over posted from a
    // press on the picture can arrive after the dialog opened.
    function focusMirrorView() { if (!mainState.closeDialogOpen) keyCatcher.forceActiveFocus() }

    // The window's state: the application sets most of it (the table in
    // main_window.h); the values below are the UI's own and the application
    // reads them (mirror placement, overlay cut-outs, chrome sizes).
    readonly property MainWindowState mainState: MainWindowState {
        dotsVisible: !win.streaming && !!win.mainState.prefs.dots && !win.mainState.showConnectFlow
        chromeWidth: 16 + 368 * win.mainState.settingsProgress + 216 * win.mainState.sidebarProgress
                     + 448 * win.mainState.sidePanelProgress
        chromeHeight: 124
        mirrorX: 8 + win.sidebarWidth + win.sidePanelWidth
        mirrorY: win.bodyTop
        mirrorWidth: Math.max(0, win.width - 16 - win.sidebarWidth - win.sidePanelWidth - win.settingsWidth)
        mirrorHeight: Math.max(0, win.bodyHeight - (win.controlStripShown ? 46 + 8 : 0))
        mirrorHovered: mirrorPointer.containsMouse
        mirrorPointerX: mirrorPointer.mouseX
        mirrorPointerY: mirrorPointer.mouseY
        overlayX: win.mainState.mirrorX + 10
        overlayY: win.mainState.mirrorY + 10
        overlayWidth: Math.max(win.mainState.mirrorWidth - 20, 0)
        overlayHeight: Math.max(win.mainState.mirrorHeight - 20, 0)
        tooltipLeft: tooltip.x
        tooltipTop: tooltip.y
        tooltipWidth: tooltip.width
        tooltipHeight: tooltip.height
        tooltipShown: tooltip.shown
        toastWidth: Math.max(0, Math.min(win.toastBandWidth - 24, toastMeasure.implicitWidth + 32))
        toastX: win.toastBandX + (win.toastBandWidth - win.mainState.toastWidth) / 2
        toastHeight: toastLoader.item ? toastLoader.item.implicitHeight : 0
        // The transfer bubble keeps to the toast's band too, centred there.
        sendProgressWidth: Math.max(0, Math.min(win.toastBandWidth - 24, 360))
        sendProgressX: win.toastBandX + (win.toastBandWidth - win.mainState.sendProgressWidth) / 2
    }

    // ---- bound by the UI
    readonly property bool androidPage: mainState.page === "android"
    readonly property bool streaming: (androidPage ? mainState.androidPhase : mainState.phase) === "streaming"
    readonly property bool squareCorners: mainState.fullscreen || mainState.maximized
    readonly property bool controlStripShown: !mainState.showConnectFlow
        && ((androidPage && mainState.androidPhase === "streaming")
            || (mainState.page === "apple" && mainState.phase === "streaming" && mainState.connectionMode !== "usbdirect"))

    readonly property real sidebarWidth: Ui.panelShown(mainState.sidebarProgress) ? mainState.sidebarProgress * 216 : 0
    readonly property real sidePanelWidth: Ui.panelShown(mainState.sidePanelProgress) ? mainState.sidePanelProgress * 448 : 0
    readonly property real settingsWidth: Ui.panelShown(mainState.settingsProgress) ? mainState.settingsProgress * 368 : 0
    readonly property real bodyTop: 8 + 50 + 8
    readonly property real bodyHeight: Math.max(0, height - bodyTop - 8)
    // The toast keeps to the band the open panels leave free: the page column,
    // or, while that is too narrow for a pill, the window left of the settings
    // panel (which then lies over the device list), else the whole window.
    readonly property bool toastInColumn: mainState.mirrorWidth >= 120
    readonly property bool toastLeftOfSettings: !toastInColumn && width - 16 - settingsWidth >= 120
    readonly property real toastBandX: toastInColumn ? mainState.mirrorX : 8
    readonly property real toastBandWidth: toastInColumn ? mainState.mirrorWidth : toastLeftOfSettings ? width - 16 - settingsWidth : Math.max(0, width - 16)

    // Screen entrance: 380 ms, cubic-bezier(0.05, 0.7, 0.1, 1).
    readonly property var easeScreen: [0.05, 0.7, 0.1, 1, 1, 1]

    // A record edited on a hosted screen: the window's copy first, so every
    // binding and the handler see the new one.
    function storePrefs(record) {
        mainState.prefs = record
        call("settingsChanged", [record])
    }

    // ---- header actions the root answers itself
    function cycleViewMode() {
        const fit = mainState.prefs.fit
        const next = fit === "contain" ? "cover" : fit === "cover" ? "fill" : "contain"
        const changed = Object.assign({}, mainState.prefs)
        changed.fit = next
        mainState.prefs = changed
        call("settingsChanged", [changed])
    }
    function toggleDeviceMenu() {
        mainState.sidebarOpen = !mainState.sidebarOpen
        if (!mainState.sidebarOpen && (mainState.filesOpen || mainState.appsPanelOpen)) {
            mainState.filesOpen = false
            mainState.appsPanelOpen = false
            call("showFiles", [false])
            call("syncSidePanel")
        }
        call("toggleSidePanel", [mainState.sidebarOpen])
    }
    function toggleSettingsPanel() {
        mainState.settingsOpen = !mainState.settingsOpen
        call("toggleSettings", [mainState.settingsOpen])
    }
    function headerStart() {
        if (mainState.page === "apple") call("startAppleMirroring")
        else if (androidPage) call("startAndroidMirroring", [-1])
    }
    function headerStop() {
        if (androidPage) call("stopAndroidMirroring")
        else call("stopAllSessions")
    }
    function headerRestart() {
        if (mainState.page === "apple") call("restartConnection")
        else if (androidPage) call("restartAndroidMirroring")
    }

    title: "Quillet"
    flags: Qt.Window | Qt.FramelessWindowHint
    color: translucent ? "transparent" : Theme.windowBase
    minimumWidth: 510
    minimumHeight: 420
    width: 740
    height: 720

    // The toolkit's standard widgets follow the program's theme.
    palette.window: Theme.paletteScheme === 2 ? "#ECF4F3" : "#0A0A0C"
    palette.windowText: Theme.paletteScheme === 2 ? "#132B37" : "#EDF7FA"
    palette.base: Theme.paletteScheme === 2 ? "#FFFFFF" : "#112632"
    palette.alternateBase: Theme.paletteScheme === 2 ? "#F6F7F9" : "#193342"
    palette.text: Theme.paletteScheme === 2 ? "#132B37" : "#EDF7FA"
    palette.button: Theme.paletteScheme === 2 ? "#FFFFFF" : "#2B4957"
    palette.buttonText: Theme.paletteScheme === 2 ? "#132B37" : "#EDF7FA"
    palette.highlight: Theme.paletteScheme === 2 ? "#006451" : "#69EBBB"
    palette.highlightedText: Theme.paletteScheme === 2 ? "#F5FFFC" : "#08291F"

    Item {
        id: keyCatcher
        objectName: "keyCatcher"
        focus: true
        Keys.onPressed: (event) => {
            if (event.key === Qt.Key_F11 || (event.key === Qt.Key_Escape && win.mainState.fullscreen)) {
                win.call("windowAction", ["fullscreen"])
                event.accepted = true
                return
            }
            event.accepted = win.bridge.keyPressed(event.key, event.text, event.modifiers, event.isAutoRepeat)
        }
    }

    // An opaque base under the glass colours: without the system's blurred
    // backdrop a translucent window would show the desktop through every text.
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
        color: win.mainState.fullscreen ? Theme.windowBackground : Theme.surface
        clip: true

        HeaderBar {
            id: header
            objectName: "header"
            x: 8
            y: 8
            width: win.width - 16
            height: 50
            noPlatform: win.mainState.page === "platform"
            compact: win.mainState.narrowWindow
            deviceName: win.mainState.page === "apple" ? win.mainState.appleDeviceLabel : win.androidPage ? win.mainState.androidDeviceName : ""
            deviceDetail: win.mainState.page === "apple" ? win.mainState.connectionLabel : win.androidPage ? win.mainState.androidStatus : ""
            phase: win.mainState.page === "apple" ? win.mainState.phase : win.androidPage ? win.mainState.androidPhase : "idle"
            waiting: win.mainState.page === "apple" && win.mainState.airplayConnecting
            driverAction: win.mainState.page === "apple" ? win.mainState.driverAction : ""
            viewMode: win.mainState.prefs.fit !== undefined ? String(win.mainState.prefs.fit) : ""
            soundMuted: win.mainState.audioMuted
            fullscreen: win.mainState.fullscreen
            maximized: win.mainState.maximized
            sidePanelOpen: win.mainState.sidebarOpen
            settingsOpen: win.mainState.settingsOpen
            statsText: win.mainState.prefs.stats ? win.mainState.statsSummary : ""
            onRestart: win.headerRestart()
            onStart: win.headerStart()
            onStop: win.headerStop()
            onToggleSound: win.call("deviceButton", ["mute"])
            onRotate: win.call("deviceButton", ["rotate"])
            onCycleViewMode: win.cycleViewMode()
            onToggleDeviceMenu: win.toggleDeviceMenu()
            onToggleSettingsPanel: win.toggleSettingsPanel()
            onWindowAction: (action) => win.call("windowAction", [action])
        }

        // ---- body row: sidebar, side panel, centre column, settings
        Loader {
            objectName: "deviceSidebar"
            active: Ui.panelShown(win.mainState.sidebarProgress)
            x: 8
            y: win.bodyTop
            width: win.sidebarWidth
            height: win.bodyHeight
            clip: true
            sourceComponent: DeviceSidebar { root: win; width: 216; height: win.bodyHeight }
        }
        Loader {
            objectName: "sidePanel"
            // Its screen exists as soon as its flag is set, before the slide has begun.
            active: win.mainState.filesOpen || win.mainState.appsPanelOpen || Ui.panelShown(win.mainState.sidePanelProgress)
            x: 8 + win.sidebarWidth
            y: win.bodyTop
            width: win.sidePanelWidth
            height: win.bodyHeight
            clip: true
            sourceComponent: SidePanelHost { root: win; width: 448; height: win.bodyHeight }
        }

        Rectangle {
            id: mirrorArea
            objectName: "mirrorArea"
            x: win.mainState.mirrorX
            y: win.mainState.mirrorY
            width: win.mainState.mirrorWidth
            height: win.mainState.mirrorHeight
            radius: 14
            border.width: 1
            border.color: Theme.highlight
            color: win.streaming ? Theme.windowBackground : Theme.border
            clip: true

            MouseArea {
                id: mirrorPointer
                anchors.fill: parent
                hoverEnabled: true
                acceptedButtons: Qt.NoButton
            }
            TapHandler {
                gesturePolicy: TapHandler.DragThreshold
                onTapped: keyCatcher.forceActiveFocus()
            }

            // The screens, clipped to the area's rounded shape.
            Item {
                id: screens
                anchors.fill: parent
                layer.enabled: !win.streaming
                layer.effect: OpacityMask {
                    maskSource: Rectangle {
                        width: screens.width
                        height: screens.height
                        radius: 14
                    }
                }

                Loader {
                    objectName: "dots"
                    anchors.fill: parent
                    active: win.mainState.dotsVisible
                    sourceComponent: DotsView { tiles: win.mainState.dotsTiles }
                }
                Loader {
                    objectName: "androidPanel"
                    anchors.fill: parent
                    active: win.androidPage && win.mainState.androidPhase !== "streaming" && !win.mainState.showConnectFlow
                    sourceComponent: AndroidPanel { root: win }
                }
                Loader {
                    objectName: "connectDeviceScreen"
                    anchors.fill: parent
                    active: win.mainState.showConnectFlow
                    sourceComponent: ConnectDeviceScreen {
                        adbMissing: win.mainState.adbMissing
                        platform: win.mainState.page === "apple" ? "apple" : "android"
                        prefs: win.mainState.prefs
                        pairQrImage: win.mainState.pairingQrImage
                        pairQrShown: win.mainState.qrPairingOpen
                        pairQrStatus: win.mainState.qrPairingStatus
                        wifiBusy: win.mainState.wifiPairingBusy
                        wifiProgress: win.mainState.wifiPairingStatus
                        onClose: win.mainState.showConnectFlow = false
                        onInstallAdb: win.call("installAdb")
                        onSettingsChanged: (record) => win.storePrefs(record)
                        onAdbConnect: (address) => win.call("adbConnect", [address])
                        onAdbPair: (address, code) => win.call("adbPair", [address, code])
                        onAdbPairQr: win.call("adbPairQr")
                        onCancelPending: win.call("cancelPending")
                    }
                }
                Loader {
                    objectName: "deviceTypeScreen"
                    anchors.fill: parent
                    active: win.mainState.page === "platform" && !win.mainState.showConnectFlow
                    // Covered by a dialog or the guide: its cards leave the Tab chain.
                    enabled: !win.mainState.closeDialogOpen && !win.mainState.dialogOpen && !win.mainState.guideOpen
                    sourceComponent: DeviceTypeScreen {
                        androidCount: win.mainState.adbListState
                        appleDetected: win.mainState.appleDevicePresent
                        platform: win.mainState.prefs.platform !== undefined ? String(win.mainState.prefs.platform) : ""
                        rememberPlatform: !!win.mainState.prefs.rememberPlatform
                        onChoose: (type, remember) => win.call("chooseDeviceType", [type, remember])
                        onOpenGuide: win.mainState.guideOpen = true
                        NumberAnimation on appear { from: 0; to: 1; duration: 380; easing.type: Easing.Bezier; easing.bezierCurve: win.easeScreen }
                    }
                }
                Loader {
                    objectName: "connectionModeScreen"
                    anchors.fill: parent
                    active: win.mainState.showConnectionMode && win.mainState.page === "apple" && !win.mainState.showConnectFlow
                    sourceComponent: ConnectionModeScreen {
                        currentMode: win.mainState.connectionMode
                        currentConnection: win.mainState.appleLink
                        currentRemember: win.mainState.rememberConnection
                        canCancel: win.mainState.modeChangeRequested
                        prefs: win.mainState.prefs
                        inPage: true
                        // Hidden first, so the handler already sees the chooser closed.
                        onChooseConnectionMode: (mode, connection, remember) => {
                            win.mainState.showConnectionMode = false
                            win.call("chooseConnectionMode", [mode, connection, remember])
                        }
                        onCancel: win.mainState.showConnectionMode = false
                        onBack: win.call("toggleMirroring")
                        onSettingsChanged: (record) => win.storePrefs(record)
                        NumberAnimation on appear { from: 0; to: 1; duration: 380; easing.type: Easing.Bezier; easing.bezierCurve: win.easeScreen }
                    }
                }
                Loader {
                    objectName: "applePanel"
                    anchors.fill: parent
                    active: win.mainState.page === "apple" && win.mainState.phase !== "streaming" && !win.mainState.showConnectionMode && !win.mainState.showConnectFlow
                    sourceComponent: ApplePanel { root: win }
                }
            }
        }
        Loader {
            objectName: "deviceControlStrip"
            active: win.controlStripShown
            x: win.mainState.mirrorX
            y: win.mainState.mirrorY + win.mainState.mirrorHeight + 8
            width: win.mainState.mirrorWidth
            height: 46
            sourceComponent: DeviceControlStrip {
                isAndroid: win.androidPage
                narrow: win.mainState.narrowMirror
                availableWidth: win.mainState.mirrorWidth
                onAction: (id) => win.call("deviceButton", [id])
            }
        }
        Loader {
            objectName: "settingsPage"
            active: Ui.panelShown(win.mainState.settingsProgress)
            x: win.width - 8 - win.settingsWidth
            y: win.bodyTop
            width: win.settingsWidth
            height: win.bodyHeight
            clip: true
            sourceComponent: SettingsPage { root: win; width: 368; height: win.bodyHeight }
        }

        // ---- layers over the content, lowest first
        Repeater {
            objectName: "resizeEdges"
            // id, height, width, x, y; negative sizes and positions count from the far edge.
            model: [["n", 5, -20, 10, 0], ["s", 5, -20, 10, -5], ["w", -20, 5, 0, 10], ["e", -20, 5, -5, 10],
                    ["nw", 10, 10, 0, 0], ["se", 10, 10, -10, -10], ["ne", 10, 10, -10, 0], ["sw", 10, 10, 0, -10]]
            ResizeEdge {
                required property var modelData
                edgeId: modelData[0]
                enabled: !win.squareCorners
                onResize: (action) => win.call("windowAction", [action])
                height: modelData[1] < 0 ? win.height + modelData[1] : modelData[1]
                width: modelData[2] < 0 ? win.width + modelData[2] : modelData[2]
                x: modelData[3] < 0 ? win.width + modelData[3] : modelData[3]
                y: modelData[4] < 0 ? win.height + modelData[4] : modelData[4]
            }
        }
        Loader {
            objectName: "guideDialog"
            anchors.fill: parent
            active: win.mainState.guideOpen
            // Closed by the window itself; the keys go back to the mirror.
            sourceComponent: ConnectionGuideDialog {
                onClose: {
                    win.mainState.guideOpen = false
                    win.focusMirrorView()
                }
            }
        }
        Loader {
            objectName: "messageDialog"
            anchors.fill: parent
            active: win.mainState.dialogOpen
            sourceComponent: MessageDialog {
                root: win
                onChoice: (primary) => win.call("dialogChoice", [primary])
            }
        }
        Loader {
            objectName: "closeDialog"
            anchors.fill: parent
            active: win.mainState.closeDialogOpen
            // The dialog took the keys; once it is gone they go back to the mirror.
            onActiveChanged: if (!active) win.focusMirrorView()
            sourceComponent: CloseDialog {
                root: win
                onChoice: (action, remember) => win.call("closeChoice", [action, remember])
            }
        }
        AppListPopup {
            objectName: "androidAppList"
            searchable: true
            x: win.mainState.overlayX
            y: win.mainState.overlayY
            width: win.mainState.overlayWidth
            height: win.mainState.overlayHeight
            wanted: win.mainState.appListOpen && win.androidPage
            title: win.mainState.appListTitle
            status: win.mainState.appListStatus
            loading: win.mainState.androidAppsLoading
            showOpenMode: win.mainState.appMenuOpen
            openMode: win.mainState.appOpenMode
            apps: win.mainState.androidApps
            onCloseRequested: win.call("closeAppList")
            onSearch: (text) => win.call("filterPhoneApps", [text])
            onOpenApp: (index, mode) => win.call("openPhoneApp", [index, mode])
            onOpenModeChosen: (mode) => win.mainState.appOpenMode = mode
        }
        AppListPopup {
            objectName: "iosAppPicker"
            x: win.mainState.overlayX
            y: win.mainState.overlayY
            width: win.mainState.overlayWidth
            height: win.mainState.overlayHeight
            wanted: win.mainState.iosAppPickerOpen
            title: win.mainState.iosAppPickerTitle
            status: win.mainState.iosAppPickerStatus
            loading: win.mainState.iosFileAppsLoading
            apps: win.mainState.iosFileApps
            onCloseRequested: win.call("cancelSendFiles")
            onOpenApp: (index, mode) => win.call("sendFilesToApp", [index])
        }
        DropHint {
            objectName: "dropHint"
            x: win.mainState.overlayX
            y: win.mainState.overlayY
            width: win.mainState.overlayWidth
            height: win.mainState.overlayHeight
            hover: win.mainState.dropHover
            accepted: win.mainState.dropAccepted
            outsideAndroid: win.mainState.dropOutsideAndroid
            folder: win.mainState.dropFolder
        }
        // Above the app lists and the drop hint, whose own buttons ("Close") show it.
        TooltipBubble {
            id: tooltip
            objectName: "tooltip"
            windowWidth: win.width
            windowHeight: win.height
        }
        Loader {
            objectName: "sendProgress"
            active: win.mainState.sendProgressText !== ""
            x: win.mainState.sendProgressX
            y: win.height - 150
            width: win.mainState.sendProgressWidth
            height: 40
            sourceComponent: SendProgressBanner {
                text: win.mainState.sendProgressText
                progress: win.mainState.sendProgress
            }
        }
        Item {
            clip: true
            width: 0
            height: 0
            UiText {
                id: toastMeasure
                text: win.mainState.toastText
                textSize: 12.5
            }
        }
        Loader {
            id: toastLoader
            objectName: "toast"
            active: win.mainState.toastText !== ""
            x: win.mainState.toastX
            y: win.height - 104
            width: win.mainState.toastWidth
            height: item ? item.implicitHeight : 36
            sourceComponent: Toast { text: win.mainState.toastText }
        }
    }
}
