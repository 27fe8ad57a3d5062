import QtQuick
import QtQuick.Layouts
import Quillet.Ui

// The connect screen's Android block: the adb note while adb is missing, the
// cable / Wi-Fi choice, and under it the cable steps or the busy line and
// the wireless pairing section. The choice lives in the screen, so it
// survives switching the device kind while the screen stays open.
ColumnLayout {
    id: options

    // The screen (a typed ConnectDeviceScreen would be a cyclic import).
    required property Item host

    readonly property bool usbSelected: host.androidMethod === "usb"
    readonly property bool wifiSelected: host.androidMethod === "wifi"

    spacing: 10

    Loader {
        objectName: "adbCard"
        active: options.host.adbMissing
        visible: active
        Layout.fillWidth: true
        Layout.preferredHeight: item ? Math.max(item.implicitHeight, 32) : 0
        sourceComponent: ConnectAdbCard { onInstallAdb: options.host.installAdb() }
    }
    RowLayout {
        objectName: "methodRow"
        spacing: 8
        Layout.fillWidth: true
        Layout.preferredHeight: Math.max(usbCard.implicitHeight, wifiCard.implicitHeight)
        ConnectMethodCard {
            id: usbCard
            objectName: "usbCard"
            title: Ui.tr("USB cable")
            subtitle: Ui.tr("Most stable")
            selected: options.usbSelected
            tint: Theme.tintMint
            icon: Component {
                TileIcon {
                    path: "M12 1 L14.6 4.8 L9.4 4.8 Z M11.1 4.8 H12.9 V18 H11.1 Z "
                        + "M11.1 14.6 L6.1 12 L6.1 9.5 L7.9 9.5 L7.9 10.9 L11.1 12.6 Z "
                        + "M4.8 8.2 A2.2 2.2 0 1 1 9.2 8.2 A2.2 2.2 0 1 1 4.8 8.2 Z "
                        + "M12.9 11.4 L16.6 9.4 L16.6 8.5 L18.4 8.5 L18.4 10.5 L12.9 13.4 Z "
                        + "M16 5.5 H19 V8.5 H16 Z "
                        + "M9.4 19.6 A2.6 2.6 0 1 1 14.6 19.6 A2.6 2.6 0 1 1 9.4 19.6 Z"
                }
            }
            onClicked: options.host.androidMethod = "usb"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.preferredWidth: 1
        }
        ConnectMethodCard {
            id: wifiCard
            objectName: "wifiCard"
            title: "Wi-Fi"
            subtitle: Ui.tr("No cable · Android 11+")
            selected: options.wifiSelected
            tint: Theme.tintMintLight
            icon: Component {
                TileIcon {
                    path: "M1.2 6.6 A18 18 0 0 1 22.8 6.6 L21.24 8.68 A15.4 15.4 0 0 0 2.76 8.68 Z "
                        + "M4.68 11.24 A12.2 12.2 0 0 1 19.32 11.24 L17.76 13.32 A9.6 9.6 0 0 0 6.24 13.32 Z "
                        + "M12 21 L8.16 15.88 A6.4 6.4 0 0 1 15.84 15.88 Z"
                }
            }
            onClicked: options.host.androidMethod = "wifi"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.preferredWidth: 1
        }
    }
    Loader {
        objectName: "usbDebuggingStep"
        active: options.usbSelected
        visible: active
        Layout.fillWidth: true
        Layout.preferredHeight: item ? item.implicitHeight : 0
        sourceComponent: UsbDebuggingStep {}
    }
    Loader {
        objectName: "plugCableStep"
        active: options.usbSelected
        visible: active
        Layout.fillWidth: true
        Layout.preferredHeight: item ? item.implicitHeight : 0
        sourceComponent: PlugCableStep {}
    }
    Loader {
        objectName: "workingRow"
        active: options.wifiSelected && options.host.wifiBusy
        visible: active
        Layout.fillWidth: true
        Layout.preferredHeight: item ? item.implicitHeight : 0
        sourceComponent: WorkingRow { text: options.host.wifiProgress }
    }
    Loader {
        objectName: "pairingBlock"
        active: options.wifiSelected
        visible: active
        Layout.fillWidth: true
        Layout.preferredHeight: item ? item.implicitHeight : 0
        Layout.minimumHeight: item ? item.minimumHeight : 0
        sourceComponent: WifiPairingSection {
            busy: options.host.wifiBusy
            qrOpen: options.host.pairQrShown
            qrImage: options.host.pairQrImage
            qrStatus: options.host.pairQrStatus
            onAdbConnect: (address) => options.host.adbConnect(address)
            onAdbPair: (address, code) => options.host.adbPair(address, code)
            onAdbPairQr: options.host.adbPairQr()
            onCancelPending: options.host.cancelPending()
        }
    }
}
