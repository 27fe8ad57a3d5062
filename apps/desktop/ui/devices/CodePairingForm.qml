import QtQuick
import QtQuick.Layouts
import Quillet.Ui

// Option 2 of the wireless pairing section: pair with the phone's code, then
// connect to its address. The form only decides when Pair, Connect and Enter
// may act; the texts go up as typed and the handlers check them.
Column {
    id: form

    property bool busy: false
    signal adbPair(string address, string code)
    signal adbConnect(string address)

    readonly property alias addressText: addressField.text
    readonly property alias codeText: codeField.text
    readonly property bool pairEnabled: !busy && codeField.text !== ""
    readonly property bool connectEnabled: !busy && addressField.text !== ""

    spacing: 6

    // The accessibility actions of the two inputs ("addressInput", "codeInput"):
    // "set-value" (text) replaces the text as typing would, "set-selection"
    // (start, end: UTF-8 byte offsets) selects that range. Anything else is
    // ignored; returns whether the action was taken.
    function accessibilityAction(target, action, first, second) {
        const field = target === "addressInput" ? addressField : target === "codeInput" ? codeField : null
        if (!field) return false
        if (action === "set-value") {
            field.text = String(first)
            return true
        }
        if (action === "set-selection") {
            const text = field.text
            field.input.select(utf16Offset(text, first), utf16Offset(text, second))
            return true
        }
        return false
    }
    // A UTF-8 byte offset into `text` as a position of the text, moved forward
    // to the next character boundary; 0 or less is the start, past the end the end.
    function utf16Offset(text, byteOffset) {
        if (!(byteOffset > 0)) return 0
        let bytes = 0
        for (let i = 0; i < text.length;) {
            if (bytes >= byteOffset) return i
            const c = text.codePointAt(i)
            bytes += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4
            i += c >= 0x10000 ? 2 : 1
        }
        return text.length
    }

    PairingStepText {
        objectName: "codeStep1"
        width: form.width
        text: "1.  " + Ui.tr("In Wireless debugging, tap \"Pair device with pairing code\".")
    }
    PairingStepText {
        objectName: "codeStep2"
        width: form.width
        text: "2.  " + Ui.tr("Enter the IP:port and the 6-digit code shown in that window, press Pair.")
    }
    PairingStepText {
        objectName: "codeStep3"
        width: form.width
        text: "3.  " + Ui.tr("Enter the IP:port from the main Wireless debugging screen (a different port), press Connect. Paired before? Go straight to step 3.")
    }
    RowLayout {
        objectName: "fieldsRow"
        width: form.width
        height: 32
        spacing: 8
        PairingField {
            id: addressField
            objectName: "addressField"
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            Layout.preferredWidth: 0
            Layout.preferredHeight: 32
            placeholder: Ui.tr("IP:port, e.g. 192.168.1.20:37099")
            onAccepted: if (!form.busy) form.adbConnect(addressField.text)
        }
        PairingField {
            id: codeField
            objectName: "codeField"
            Layout.minimumWidth: 96
            Layout.maximumWidth: 96
            Layout.preferredWidth: 96
            Layout.preferredHeight: 32
            placeholder: Ui.tr("6-digit code")
            digitsOnly: true
            onAccepted: if (!form.busy) form.adbPair(addressField.text, codeField.text)
        }
    }
    RowLayout {
        objectName: "buttonsRow"
        width: form.width
        height: 32
        spacing: 8
        Item { Layout.fillWidth: true }
        ActionButton {
            objectName: "pairButton"
            Layout.preferredHeight: 32
            icon: "\uE8D7"
            label: Ui.tr("Pair")
            tooltip: Ui.tr("Step 2: pair once with the code from the phone")
            enabled: form.pairEnabled
            onClicked: form.adbPair(addressField.text, codeField.text)
        }
        ActionButton {
            objectName: "connectButton"
            Layout.preferredHeight: 32
            icon: "\uE71B"
            label: Ui.tr("Connect")
            tooltip: Ui.tr("Step 3: connect to this address (adb connect)")
            primary: true
            enabled: form.connectEnabled
            onClicked: form.adbConnect(addressField.text)
        }
    }
}
