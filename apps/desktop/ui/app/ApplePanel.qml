import QtQuick
import Quillet.Ui

// The iPhone/iPad page: the waiting card while no start is under way, the
// connection toast while one is (stage 0 or more). The panel reads the
// window's Apple properties, derives the texts, guide, steps, tone and
// progress its children show, and forwards every action to a window callback.
HostedScreen {
    id: screen

    // ---- inputs (the window's properties)
    readonly property string deviceName: root.mainState.appleDeviceLabel
    readonly property var devices: root.mainState.appleDevices
    readonly property int deviceCount: devices ? devices.count : 0
    readonly property bool firewallBlocked: root.mainState.firewallBlocked
    readonly property string firewallStatus: root.mainState.firewallStatus
    readonly property bool connectFailed: root.mainState.applePickerOpen
    readonly property string mode: root.mainState.activeMode
    readonly property int connectStage: root.mainState.applePickerIndex
    readonly property string link: root.mainState.appleLink
    readonly property bool airplayActive: root.mainState.airplayConnecting
    readonly property string errorText: root.mainState.appleError
    readonly property string connectionActive: root.mainState.connectionMode
    readonly property string need: root.mainState.driverAction
    readonly property bool overWifi: root.mainState.appleWifiReady

    // ---- derived
    readonly property bool wireless: link === "wireless"
    readonly property var needTexts: textsFor(need)
    readonly property string needTitle: needTexts[0]
    readonly property string needLabel: needTexts[1]
    readonly property string needDetail: needTexts[2]
    readonly property var guide: guideLines()
    readonly property bool showGuide: errorText === "" && (deviceName === "" || need === "") && guide.length > 0
    readonly property var steps: stepPairs()
    readonly property color statusTone: deviceName === "" ? Theme.textFaint : need === "" ? Theme.success : Theme.warning
    readonly property real progressTarget: Math.max(0, Math.min(connectStage, 4)) / 4
    property real connectProgress: progressTarget
    Behavior on connectProgress {
        NumberAnimation { duration: 420; easing.type: Easing.Bezier; easing.bezierCurve: Ui.easeOut }
    }
    // Rows of the card: the panel's width less 24 on each side.
    readonly property real contentWidth: Math.max(0, width - 48)

    // Headline, short label and explanation for a need; unknown needs take the last row.
    function textsFor(id) {
        switch (id) {
        case "restore":
            return [Ui.tr("Restore the Apple driver"), Ui.tr("Needs a driver"),
                    Ui.tr("This device uses the Vesk Studio driver, so Apple mode cannot see it. Restore the Apple driver, or switch to Vesk Studio.")]
        case "bind":
            return [Ui.tr("Install the Vesk Studio driver"), Ui.tr("Needs a driver"),
                    Ui.tr("Vesk Studio uses the libusb0 driver on the device. Install it, or switch to Apple Driver mode.")]
        case "package":
            return [Ui.tr("libusb 0.1 is not installed"), Ui.tr("Needs a driver"),
                    Ui.tr("Install libusb 0.1 (the Debian package libusb-0.1-4) once, then press Check drivers. Or use Apple Driver mode.")]
        case "removefilter":
            return [Ui.tr("Remove the libusb0 filter first"), Ui.tr("Needs a driver"),
                    Ui.tr("A libusb0 filter is stacked on the Apple driver. It can crash the system.")]
        case "mode":
            return [Ui.tr("Choose a connection mode"), Ui.tr("Choose a mode"),
                    Ui.tr("Pick Apple Driver or Vesk Studio to continue.")]
        case "wifi":
            return [Ui.tr("Wi-Fi is not set up yet"), Ui.tr("Wi-Fi not set up"),
                    Ui.tr("Plug in the cable once, then press Set up Wi-Fi in Settings. Or choose Wired.")]
        case "service":
            return [Ui.tr("Start the usbmuxd service"), Ui.tr("Needs usbmuxd"),
                    Ui.tr("Linux sees the device, but the usbmuxd service is not running. Install and start usbmuxd, then plug the cable in again. Or switch to Vesk Studio.")]
        case "trust":
            return [Ui.tr("Unlock it and tap Trust"), Ui.tr("Needs Trust"),
                    Ui.tr("Unlock the device, tap Trust if it asks, then try again.")]
        case "secure":
            return [Ui.tr("The device could not be reached securely"), Ui.tr("Not reached securely"),
                    Ui.tr("Unplug the cable, unlock the device and plug it in again. Tap Trust if it asks. If this stays, remove the trust in Settings › General › Transfer or Reset › Reset › Reset Location & Privacy, then trust this computer again.")]
        case "unanswered":
            return [Ui.tr("The device did not answer"), Ui.tr("No answer"),
                    Ui.tr("It has not told its model and iOS version. Unlock it and tap Trust if it asks, or plug the cable in again; Quillet asks again by itself.")]
        case "airplay":
            return [Ui.tr("Mirroring is not in this build"), Ui.tr("Not in this build"),
                    Ui.tr("This iPhone/iPad runs iOS 26 or earlier: mirroring it needs the AirPlay receiver, which this build does not include.")]
        default:
            return [Ui.tr("Unlock it and tap Trust"), Ui.tr("Needs a driver"),
                    Ui.tr("Unlock the device, tap Trust if it asks, then try again.")]
        }
    }
    function airplayLines() {
        return [Ui.tr("Connect the iPhone/iPad and the PC to the same Wi-Fi."),
                Ui.tr("On the iPhone/iPad, open Control Center: swipe down from the top-right corner of the screen."),
                Ui.tr("Tap Screen Mirroring (the two stacked rectangles)."),
                Ui.tr("Pick VeskStudio. The screen shows up here.")]
    }
    function guideLines() {
        if (airplayActive) return airplayLines()
        if (deviceName !== "") return []
        if (wireless && connectionActive === "usbdirect") return [Ui.tr("Press Start below.")].concat(airplayLines())
        if (wireless)
            return [Ui.tr("Connect the iPhone/iPad and the PC to the same Wi-Fi."),
                    Ui.tr("First time only: plug in the USB cable, then press Set up Wi-Fi in Settings › Connection & driver."),
                    Ui.tr("Unlock the iPhone/iPad, then press Start.")]
        return [Ui.tr("Plug the iPhone/iPad into the PC with a USB cable."),
                Ui.tr("Unlock its screen."),
                Ui.tr("If it asks \"Trust this computer?\", tap Trust and enter the passcode."),
                Ui.tr("First time only: turn on Developer Mode in Settings › Privacy & Security › Developer Mode, restart the device and tap Turn On. If the switch is missing, press Start once: Quillet makes it appear."),
                Ui.tr("Press Start below.")]
    }
    function stepPairs() {
        if (mode === "usbdirect")
            return [[Ui.tr("Detect device"), Ui.tr("Found on USB through the libusb0 driver")],
                    [Ui.tr("Open the device"), Ui.tr("Switching it to its screen-capture mode")],
                    [Ui.tr("Check trust"), Ui.tr("Keep it unlocked while Quillet proves this PC is trusted")],
                    [Ui.tr("Start stream"), Ui.tr("Receiving the screen over Vesk Studio")]]
        return [[Ui.tr("Detect device"), Ui.tr("Found through usbmuxd")],
                [Ui.tr("Secure connection"), overWifi ? Ui.tr("Opening an encrypted Wi-Fi tunnel to the device")
                                                      : Ui.tr("Opening an encrypted USB tunnel to the device")],
                [Ui.tr("Prepare the device"), Ui.tr("Keep it unlocked. The first time, a small developer image is installed.")],
                [Ui.tr("Start stream"), Ui.tr("Receiving the screen in HEVC")]]
    }

    // ---- callbacks (each forwards to the window and does nothing else)
    function allowFirewall() { root.call("allowFirewall") }
    function changeMode() { root.call("settingsAction", ["mode"]) }
    function dismissConnectToast() { root.call("closeApplePicker") }
    function runDriverAction() { root.call("runDriverAction") }
    function forgetAppleDevice(id) { root.call("selectDeviceById", [id]) }
    function selectAppleDevice(id) { root.call("selectAppleDevice", [id]) }
    function switchTransport(value) { root.call("switchTransport", [value]) }
    function startAppleMirroring() { root.call("startAppleMirroring") }
    function stopAllSessions() { root.call("stopAllSessions") }

    Loader {
        objectName: "appleWaitingCard"
        anchors.fill: parent
        active: screen.connectStage < 0
        sourceComponent: AppleWaitingCard { panel: screen }
    }
    Loader {
        objectName: "connectToast"
        anchors.fill: parent
        active: screen.connectStage >= 0
        sourceComponent: ConnectToast { panel: screen }
    }
}
