import QtQuick
import Quillet.Ui

// Option 1 of the wireless pairing section: a heading, three steps and the
// "Show QR code" button, which asks the application for the code.
Column {
    id: option

    property bool busy: false
    signal adbPairQr()

    spacing: 6

    UiText {
        objectName: "qrHeading"
        width: option.width
        text: Ui.tr("Option 1 · Scan a QR code (easiest)")
        textSize: 12.5
        font.weight: 650
        color: Theme.text
    }
    PairingStepText {
        objectName: "qrStep1"
        width: option.width
        text: "1.  " + Ui.tr("The phone and the PC are on the same Wi-Fi.")
    }
    PairingStepText {
        objectName: "qrStep2"
        width: option.width
        text: "2.  " + Ui.tr("On the phone: Settings › Developer options › Wireless debugging › turn it on.")
    }
    PairingStepText {
        objectName: "qrStep3"
        width: option.width
        text: "3.  " + Ui.tr("Press the button below, then on the phone tap \"Pair device with QR code\" and scan.")
    }
    Item {
        objectName: "qrButtonRow"
        width: option.width
        // The button's own height: its glyph and label need less than the minimum.
        height: 32
        ActionButton {
            id: showButton
            objectName: "showQrButton"
            width: Math.min(implicitWidth, option.width)
            height: parent.height
            icon: "\uED14"
            label: Ui.tr("Show QR code")
            tooltip: Ui.tr("Show a QR code to scan on the phone")
            primary: true
            enabled: !option.busy
            onClicked: option.adbPairQr()
        }
    }
}
