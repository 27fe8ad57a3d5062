import QtQuick
import QtQuick.Layouts
import Quillet.Ui

// "Connection & driver": how the iPhone/iPad side is connected, the driver
// state, the cable / Wi-Fi choice and the buttons that reopen the mode
// choice, check the drivers, set up Wi-Fi and repair the driver. It only
// shows what the application keeps up to date and forwards the clicks.
SettingsSection {
    id: section
    property bool studioMode: false
    property string connectionMode: ""
    property string appleLink: ""
    property string modeLabel: ""
    property string driverText: ""
    property bool filterUnsafe: false
    property bool driverReplaced: false
    property bool driverInstallable: false
    signal action(string id)
    signal switchTransport(string link)

    readonly property bool showRemoveFilter: filterUnsafe
    readonly property bool showRestore: driverReplaced && !studioMode
    readonly property bool showInstall: driverInstallable && studioMode

    tile: "connection"
    title: Ui.tr("Connection & driver")
    info: Ui.tr("Apple Driver goes through the system's usbmuxd service. Vesk Studio reads the device directly over USB (libusb) for high bitrate. Driver changes always ask for confirmation first.")

    UiText {
        objectName: "modeLine"
        width: section.rowWidth
        text: section.modeLabel
        textSize: 12.5
        font.weight: 600
        wrapMode: Text.WordWrap
    }
    UiText {
        objectName: "driverStatus"
        width: section.rowWidth
        text: section.driverText
        textSize: 11.5
        color: Theme.textMuted
        wrapMode: Text.WordWrap
    }
    Item {
        objectName: "linkRow"
        width: section.rowWidth
        height: Math.max(30, linkLabel.implicitHeight)
        UiText {
            id: linkLabel
            width: Math.max(0, parent.width - 170 - 10)
            y: (parent.height - implicitHeight) / 2
            text: Ui.tr("Connection")
            textSize: 13
            wrapMode: Text.WordWrap
        }
        Card {
            id: linkChooser
            objectName: "linkChooser"
            x: parent.width - 170
            width: 170
            labels: [Ui.tr("Wired (USB)"), "Wi-Fi"]
            options: ["wired", "wireless"]
            // Follows the link at all times: a switch that fails leaves the
            // chooser on the link that is really in use.
            current: section.appleLink
            onUiChanged: (value) => {
                section.switchTransport(value)
                linkChooser.pickPending = false
            }
        }
    }
    UiText {
        objectName: "linkHint"
        width: section.rowWidth
        text: section.connectionMode === "usbdirect"
              ? (section.appleLink === "wireless" ? Ui.tr("Wi-Fi: pick VeskStudio in Screen Mirroring on the device.")
                                                  : Ui.tr("Wired: directly over USB (libusb), high bitrate."))
              : (section.appleLink === "wireless" ? Ui.tr("Wi-Fi: press Set up Wi-Fi once with the cable in. A plugged-in device still works over the cable.")
                                                  : Ui.tr("Wired: through the usbmuxd service."))
        textSize: 11
        color: Theme.textFaint
        wrapMode: Text.WordWrap
    }
    // The buttons share one line while their whole captions fit in it; else
    // they go two a line (a last odd one spans the line), else one a line.
    // Never cut: "Change m…" tells the user nothing.
    function buttonColumns(buttons, width) {
        const shown = buttons.filter((b) => b.visible)
        const fits = (n) => {
            for (let i = 0; i < shown.length; i += n) {
                let sum = 6 * (Math.min(n, shown.length - i) - 1)
                for (let j = i; j < Math.min(i + n, shown.length); ++j) sum += shown[j].implicitWidth
                if (sum > width) return false
            }
            return true
        }
        return fits(shown.length) ? Math.max(1, shown.length) : shown.length > 2 && fits(2) ? 2 : 1
    }
    GridLayout {
        id: connectionButtons
        objectName: "connectionButtons"
        width: section.rowWidth
        columns: section.buttonColumns([changeModeButton, checkDriversButton, wifiSetupButton], width)
        columnSpacing: 6
        rowSpacing: 6
        ActionButton {
            id: changeModeButton
            objectName: "changeModeButton"
            Layout.fillWidth: true
            Layout.preferredHeight: 32
            label: Ui.tr("Change mode")
            tooltip: Ui.tr("Choose Apple Driver or Vesk Studio")
            onClicked: section.action("mode")
        }
        ActionButton {
            id: checkDriversButton
            objectName: "checkDriversButton"
            Layout.fillWidth: true
            Layout.preferredHeight: 32
            label: Ui.tr("Check drivers")
            onClicked: section.action("refresh")
        }
        ActionButton {
            id: wifiSetupButton
            objectName: "wifiSetupButton"
            visible: !section.studioMode
            Layout.fillWidth: true
            Layout.columnSpan: connectionButtons.columns === 2 ? 2 : 1
            Layout.preferredHeight: 32
            label: Ui.tr("Set up Wi-Fi")
            onClicked: section.action("wifi")
        }
    }
    Loader {
        objectName: "driverButtons"
        active: section.showRemoveFilter || section.showRestore || section.showInstall
        visible: active
        width: section.rowWidth
        sourceComponent: GridLayout {
            id: driverGrid
            columns: section.buttonColumns([removeFilterButton, restoreDriverButton, installDriverButton], width)
            columnSpacing: 6
            rowSpacing: 6
            ActionButton {
                id: removeFilterButton
                objectName: "removeFilterButton"
                visible: section.showRemoveFilter
                Layout.fillWidth: true
                Layout.preferredHeight: 32
                primary: true
                label: Ui.tr("Remove libusb0 filter")
                onClicked: section.action("removefilter")
            }
            ActionButton {
                id: restoreDriverButton
                objectName: "restoreDriverButton"
                visible: section.showRestore
                Layout.fillWidth: true
                Layout.preferredHeight: 32
                label: Ui.tr("Restore Apple driver")
                onClicked: section.action("restore")
            }
            ActionButton {
                id: installDriverButton
                objectName: "installDriverButton"
                visible: section.showInstall
                Layout.fillWidth: true
                Layout.preferredHeight: 32
                label: Ui.tr("Install Vesk Studio driver")
                onClicked: section.action("bind")
            }
        }
    }
}
