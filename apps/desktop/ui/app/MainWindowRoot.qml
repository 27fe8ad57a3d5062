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
    function focusMirrorView() { if (!closeDialogOpen) keyCatcher.forceActiveFocus() }

    // ---- pages, panels and window state
    property string page: "platform"
    property bool settingsOpen: false
    property real settingsProgress: 1
    property bool sidebarOpen: true
    property real sidebarProgress: 1
    property bool filesOpen: false
    property bool appsPanelOpen: false
    property real sidePanelProgress: 0
    property bool fullscreen: false
    property bool maximized: false
    property bool narrowWindow: false
    property bool narrowMirror: false
    property var prefs: ({})
    property bool audioMuted: false
    property QtObject dotsTiles: null
    property bool showConnectFlow: false
    // ---- messages, dialogs and progress
    property string toastText: ""
    property string dialogTitle: ""
    property string dialogText: ""
    property string dialogPrimary: ""
    property string dialogSecondary: ""
    property bool dialogOpen: false
    property bool closeDialogOpen: false
    property bool guideOpen: false
    property string sendProgressText: ""
    property real sendProgress: -1
    // ---- Android side
    property string androidPhase: "idle"
    property string androidDeviceName: ""
    property string androidStatus: ""
    property string androidMessage: ""
    property QtObject adbDevices: null
    property int selectedAdbRow: -1
    property int adbListState: 0
    property string adbStatus: ""
    property bool adbMissing: false
    property string adbDownloadText: ""
    property real adbDownloadProgress: -1
    property string adbDownloadHost: ""
    property bool wifiPairingBusy: false
    property string wifiPairingStatus: ""
    property bool qrPairingOpen: false
    property string qrPairingStatus: ""
    property var pairingQrImage: undefined
    property QtObject androidApps: null
    property bool androidAppsLoading: false
    property bool appListOpen: false
    property string appListStatus: ""
    property string appListTitle: ""
    property bool appMenuOpen: false
    // How a tapped app opens ("phone" or "window"); only the chooser writes it.
    property string appOpenMode: "phone"
    property bool hevcAvailable: false
    // ---- Apple side and connection
    property string phase: "idle"
    property QtObject appleDevices: null
    property bool appleDevicePresent: false
    property string appleDeviceLabel: ""
    property string connectionLabel: ""
    property string appleError: ""
    property string connectionMode: ""
    property string activeMode: "apple"
    property string appleLink: "wired"
    property bool rememberConnection: true
    property bool showConnectionMode: false
    property bool modeChangeRequested: false
    property string driverModeLabel: ""
    property string driverAction: ""
    property bool appleDriverActive: false
    property bool driverFilterUnsafe: false
    property bool driverReplaced: false
    property bool appleWifiReady: false
    property bool airplayConnecting: false
    property string nativeAudioText: ""
    property bool applePickerOpen: false
    property int applePickerIndex: -1
    property bool firewallBlocked: false
    property string firewallStatus: ""
    property bool passcodeSaved: false
    // ---- file drop and iPhone/iPad apps
    property bool dropHover: false
    property bool dropOutsideAndroid: false
    property bool dropAccepted: false
    property string dropFolder: ""
    property QtObject iosFileApps: null
    property bool iosFileAppsLoading: false
    property bool iosAppPickerOpen: false
    property string iosAppPickerStatus: ""
    property string iosAppPickerTitle: ""
    // ---- statistics
    property var statsGraph: []
    property string statsDetail: ""
    property string statsSummary: ""
    // ---- updates
    property bool updateBusy: false
    property string updateChannel: "beta"
    property string updateNotes: ""
    property real updateProgress: -1
    property string updateStatus: ""
    property bool updateAvailable: false
    property bool updateOtherEdition: false
    property string updateVersion: ""
    // ---- device sidebar
    property QtObject deviceRows: null

    // ---- bound by the UI
    readonly property bool androidPage: page === "android"
    readonly property bool streaming: (androidPage ? androidPhase : phase) === "streaming"
    readonly property bool dotsVisible: !streaming && !!prefs.dots && !showConnectFlow
    readonly property bool squareCorners: fullscreen || maximized
    readonly property bool controlStripShown: !showConnectFlow
        && ((androidPage && androidPhase === "streaming")
            || (page === "apple" && phase === "streaming" && connectionMode !== "usbdirect"))

    readonly property real sidebarWidth: Ui.panelShown(sidebarProgress) ? sidebarProgress * 216 : 0
    readonly property real sidePanelWidth: Ui.panelShown(sidePanelProgress) ? sidePanelProgress * 448 : 0
    readonly property real settingsWidth: Ui.panelShown(settingsProgress) ? settingsProgress * 368 : 0
    readonly property real chromeWidth: 16 + 368 * settingsProgress + 216 * sidebarProgress + 448 * sidePanelProgress
    readonly property real chromeHeight: 124
    readonly property real bodyTop: 8 + 50 + 8
    readonly property real bodyHeight: Math.max(0, height - bodyTop - 8)
    readonly property real mirrorX: 8 + sidebarWidth + sidePanelWidth
    readonly property real mirrorY: bodyTop
    readonly property real mirrorWidth: Math.max(0, width - 16 - sidebarWidth - sidePanelWidth - settingsWidth)
    readonly property real mirrorHeight: Math.max(0, bodyHeight - (controlStripShown ? 46 + 8 : 0))
    readonly property bool mirrorHovered: mirrorPointer.containsMouse
    readonly property real mirrorPointerX: mirrorPointer.mouseX
    readonly property real mirrorPointerY: mirrorPointer.mouseY
    readonly property real overlayX: mirrorX + 10
    readonly property real overlayY: mirrorY + 10
    readonly property real overlayWidth: Math.max(mirrorWidth - 20, 0)
    readonly property real overlayHeight: Math.max(mirrorHeight - 20, 0)
    readonly property real tooltipLeft: tooltip.x
    readonly property real tooltipTop: tooltip.y
    readonly property real tooltipWidth: tooltip.width
    readonly property real tooltipHeight: tooltip.height
    readonly property bool tooltipShown: tooltip.shown
    // The toast keeps to the band the open panels leave free: the page column,
    // or, while that is too narrow for a pill, the window left of the settings
    // panel (which then lies over the device list), else the whole window.
    readonly property bool toastInColumn: mirrorWidth >= 120
    readonly property bool toastLeftOfSettings: !toastInColumn && width - 16 - settingsWidth >= 120
    readonly property real toastBandX: toastInColumn ? mirrorX : 8
    readonly property real toastBandWidth: toastInColumn ? mirrorWidth : toastLeftOfSettings ? width - 16 - settingsWidth : Math.max(0, width - 16)
    readonly property real toastWidth: Math.max(0, Math.min(toastBandWidth - 24, toastMeasure.implicitWidth + 32))
    readonly property real toastX: toastBandX + (toastBandWidth - toastWidth) / 2
    readonly property real toastHeight: toastLoader.item ? toastLoader.item.implicitHeight : 0
    // The transfer bubble keeps to the toast's band too, centred there.
    readonly property real sendProgressWidth: Math.max(0, Math.min(toastBandWidth - 24, 360))
    readonly property real sendProgressX: toastBandX + (toastBandWidth - sendProgressWidth) / 2

    // Screen entrance: 380 ms, cubic-bezier(0.05, 0.7, 0.1, 1).
    readonly property var easeScreen: [0.05, 0.7, 0.1, 1, 1, 1]

    // A record edited on a hosted screen: the window's copy first, so every
    // binding and the handler see the new one.
    function storePrefs(record) {
        prefs = record
        call("settingsChanged", [record])
    }

    // ---- header actions the root answers itself
    function cycleViewMode() {
        const fit = prefs.fit
        const next = fit === "contain" ? "cover" : fit === "cover" ? "fill" : "contain"
        const changed = Object.assign({}, prefs)
        changed.fit = next
        prefs = changed
        call("settingsChanged", [changed])
    }
    function toggleDeviceMenu() {
        sidebarOpen = !sidebarOpen
        if (!sidebarOpen && (filesOpen || appsPanelOpen)) {
            filesOpen = false
            appsPanelOpen = false
            call("showFiles", [false])
            call("syncSidePanel")
        }
        call("toggleSidePanel", [sidebarOpen])
    }
    function toggleSettingsPanel() {
        settingsOpen = !settingsOpen
        call("toggleSettings", [settingsOpen])
    }
    function headerStart() {
        if (page === "apple") call("startAppleMirroring")
        else if (androidPage) call("startAndroidMirroring", [-1])
    }
    function headerStop() {
        if (androidPage) call("stopAndroidMirroring")
        else call("stopAllSessions")
    }
    function headerRestart() {
        if (page === "apple") call("restartConnection")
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
            if (event.key === Qt.Key_F11 || (event.key === Qt.Key_Escape && win.fullscreen)) {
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
        color: win.fullscreen ? Theme.windowBackground : Theme.surface
        clip: true

        HeaderBar {
            id: header
            objectName: "header"
            x: 8
            y: 8
            width: win.width - 16
            height: 50
            noPlatform: win.page === "platform"
            compact: win.narrowWindow
            deviceName: win.page === "apple" ? win.appleDeviceLabel : win.androidPage ? win.androidDeviceName : ""
            deviceDetail: win.page === "apple" ? win.connectionLabel : win.androidPage ? win.androidStatus : ""
            phase: win.page === "apple" ? win.phase : win.androidPage ? win.androidPhase : "idle"
            waiting: win.page === "apple" && win.airplayConnecting
            driverAction: win.page === "apple" ? win.driverAction : ""
            viewMode: win.prefs.fit !== undefined ? String(win.prefs.fit) : ""
            soundMuted: win.audioMuted
            fullscreen: win.fullscreen
            maximized: win.maximized
            sidePanelOpen: win.sidebarOpen
            settingsOpen: win.settingsOpen
            statsText: win.prefs.stats ? win.statsSummary : ""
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
            active: Ui.panelShown(win.sidebarProgress)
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
            active: win.filesOpen || win.appsPanelOpen || Ui.panelShown(win.sidePanelProgress)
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
            x: win.mirrorX
            y: win.mirrorY
            width: win.mirrorWidth
            height: win.mirrorHeight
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
                    active: win.dotsVisible
                    sourceComponent: DotsView { tiles: win.dotsTiles }
                }
                Loader {
                    objectName: "androidPanel"
                    anchors.fill: parent
                    active: win.androidPage && win.androidPhase !== "streaming" && !win.showConnectFlow
                    sourceComponent: AndroidPanel { root: win }
                }
                Loader {
                    objectName: "connectDeviceScreen"
                    anchors.fill: parent
                    active: win.showConnectFlow
                    sourceComponent: ConnectDeviceScreen {
                        adbMissing: win.adbMissing
                        platform: win.page === "apple" ? "apple" : "android"
                        prefs: win.prefs
                        pairQrImage: win.pairingQrImage
                        pairQrShown: win.qrPairingOpen
                        pairQrStatus: win.qrPairingStatus
                        wifiBusy: win.wifiPairingBusy
                        wifiProgress: win.wifiPairingStatus
                        onClose: win.showConnectFlow = false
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
                    active: win.page === "platform" && !win.showConnectFlow
                    // Covered by a dialog or the guide: its cards leave the Tab chain.
                    enabled: !win.closeDialogOpen && !win.dialogOpen && !win.guideOpen
                    sourceComponent: DeviceTypeScreen {
                        androidCount: win.adbListState
                        appleDetected: win.appleDevicePresent
                        platform: win.prefs.platform !== undefined ? String(win.prefs.platform) : ""
                        rememberPlatform: !!win.prefs.rememberPlatform
                        onChoose: (type, remember) => win.call("chooseDeviceType", [type, remember])
                        onOpenGuide: win.guideOpen = true
                        NumberAnimation on appear { from: 0; to: 1; duration: 380; easing.type: Easing.Bezier; easing.bezierCurve: win.easeScreen }
                    }
                }
                Loader {
                    objectName: "connectionModeScreen"
                    anchors.fill: parent
                    active: win.showConnectionMode && win.page === "apple" && !win.showConnectFlow
                    sourceComponent: ConnectionModeScreen {
                        currentMode: win.connectionMode
                        currentConnection: win.appleLink
                        currentRemember: win.rememberConnection
                        canCancel: win.modeChangeRequested
                        prefs: win.prefs
                        inPage: true
                        // Hidden first, so the handler already sees the chooser closed.
                        onChooseConnectionMode: (mode, connection, remember) => {
                            win.showConnectionMode = false
                            win.call("chooseConnectionMode", [mode, connection, remember])
                        }
                        onCancel: win.showConnectionMode = false
                        onBack: win.call("toggleMirroring")
                        onSettingsChanged: (record) => win.storePrefs(record)
                        NumberAnimation on appear { from: 0; to: 1; duration: 380; easing.type: Easing.Bezier; easing.bezierCurve: win.easeScreen }
                    }
                }
                Loader {
                    objectName: "applePanel"
                    anchors.fill: parent
                    active: win.page === "apple" && win.phase !== "streaming" && !win.showConnectionMode && !win.showConnectFlow
                    sourceComponent: ApplePanel { root: win }
                }
            }
        }
        Loader {
            objectName: "deviceControlStrip"
            active: win.controlStripShown
            x: win.mirrorX
            y: win.mirrorY + win.mirrorHeight + 8
            width: win.mirrorWidth
            height: 46
            sourceComponent: DeviceControlStrip {
                isAndroid: win.androidPage
                narrow: win.narrowMirror
                availableWidth: win.mirrorWidth
                onAction: (id) => win.call("deviceButton", [id])
            }
        }
        Loader {
            objectName: "settingsPage"
            active: Ui.panelShown(win.settingsProgress)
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
            active: win.guideOpen
            // Closed by the window itself; the keys go back to the mirror.
            sourceComponent: ConnectionGuideDialog {
                onClose: {
                    win.guideOpen = false
                    win.focusMirrorView()
                }
            }
        }
        Loader {
            objectName: "messageDialog"
            anchors.fill: parent
            active: win.dialogOpen
            sourceComponent: MessageDialog {
                root: win
                onChoice: (primary) => win.call("dialogChoice", [primary])
            }
        }
        Loader {
            objectName: "closeDialog"
            anchors.fill: parent
            active: win.closeDialogOpen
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
            x: win.overlayX
            y: win.overlayY
            width: win.overlayWidth
            height: win.overlayHeight
            wanted: win.appListOpen && win.androidPage
            title: win.appListTitle
            status: win.appListStatus
            loading: win.androidAppsLoading
            showOpenMode: win.appMenuOpen
            openMode: win.appOpenMode
            apps: win.androidApps
            onCloseRequested: win.call("closeAppList")
            onSearch: (text) => win.call("filterPhoneApps", [text])
            onOpenApp: (index, mode) => win.call("openPhoneApp", [index, mode])
            onOpenModeChosen: (mode) => win.appOpenMode = mode
        }
        AppListPopup {
            objectName: "iosAppPicker"
            x: win.overlayX
            y: win.overlayY
            width: win.overlayWidth
            height: win.overlayHeight
            wanted: win.iosAppPickerOpen
            title: win.iosAppPickerTitle
            status: win.iosAppPickerStatus
            loading: win.iosFileAppsLoading
            apps: win.iosFileApps
            onCloseRequested: win.call("cancelSendFiles")
            onOpenApp: (index, mode) => win.call("sendFilesToApp", [index])
        }
        DropHint {
            objectName: "dropHint"
            x: win.overlayX
            y: win.overlayY
            width: win.overlayWidth
            height: win.overlayHeight
            hover: win.dropHover
            accepted: win.dropAccepted
            outsideAndroid: win.dropOutsideAndroid
            folder: win.dropFolder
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
            active: win.sendProgressText !== ""
            x: win.sendProgressX
            y: win.height - 150
            width: win.sendProgressWidth
            height: 40
            sourceComponent: SendProgressBanner {
                text: win.sendProgressText
                progress: win.sendProgress
            }
        }
        Item {
            clip: true
            width: 0
            height: 0
            UiText {
                id: toastMeasure
                text: win.toastText
                textSize: 12.5
            }
        }
        Loader {
            id: toastLoader
            objectName: "toast"
            active: win.toastText !== ""
            x: win.toastX
            y: win.height - 104
            width: win.toastWidth
            height: item ? item.implicitHeight : 36
            sourceComponent: Toast { text: win.toastText }
        }
    }
}
