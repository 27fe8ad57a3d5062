import QtQuick
import QtQuick.Layouts
import Quillet.Ui

// The start buttons of the picked phone, at the right end of the row: "USB"
// and "Wi-Fi" when it is ready on both links, else one "Start" (filled when
// the phone is ready). The picked row is read again at every model change;
// indices go out unchanged, −1 and past-the-end ones included.
Item {
    id: options

    // A RowModel of AdbDeviceRow records (roles usbAndWifi, ready, ...).
    property QtObject devices: null
    property int selectedIndex: -1
    signal startAndroidMirroring(int row)
    signal startAndroidMirroringOver(int row, string transport)

    readonly property var picked: {
        const revision = devices ? devices.revision : 0
        const n = devices ? devices.count : 0
        return selectedIndex >= 0 && selectedIndex < n ? devices.get(selectedIndex) : null
    }
    readonly property bool twoWay: !!picked && picked.usbAndWifi === true
    readonly property bool startFilled: !!picked && picked.ready === true

    implicitHeight: 32
    implicitWidth: buttons.implicitWidth
    Layout.fillWidth: true
    Layout.preferredHeight: 32
    Layout.minimumWidth: buttons.implicitWidth

    Row {
        id: buttons
        objectName: "startButtons"
        anchors.right: parent.right
        height: 32
        spacing: 6

        Loader {
            objectName: "usbStartButton"
            active: options.twoWay
            visible: active
            height: 32
            sourceComponent: ActionButton {
                icon: "\uE768"
                label: "USB"
                tooltip: Ui.tr("Start over the USB cable (most stable, lowest delay)")
                primary: true
                onClicked: options.startAndroidMirroringOver(options.selectedIndex, "usb")
            }
        }
        Loader {
            objectName: "wifiStartButton"
            active: options.twoWay
            visible: active
            height: 32
            sourceComponent: ActionButton {
                icon: "\uE701"
                label: "Wi-Fi"
                tooltip: Ui.tr("Start over Wi-Fi (you can unplug the cable)")
                primary: true
                onClicked: options.startAndroidMirroringOver(options.selectedIndex, "wifi")
            }
        }
        Loader {
            objectName: "pickedStartButton"
            active: !options.twoWay
            visible: active
            height: 32
            sourceComponent: ActionButton {
                icon: "\uE768"
                label: Ui.tr("Start")
                tooltip: Ui.tr("Start mirroring the picked device")
                primary: options.startFilled
                onClicked: options.startAndroidMirroring(options.selectedIndex)
            }
        }
    }
}
