import QtQuick
import QtQuick.Layouts
import Quillet.Ui

// The Android wireless-debugging pairing panel: an introduction, option 1
// (QR code) or the QR code dialog in its place, and option 2 (code or
// address) behind Show/Hide. It takes its inputs from the host and raises
// the four requests; the host binds them to the window's pairing state and
// forwards them to the window's callbacks of the same names. Hosts give it
// the height implicitHeight, never less than minimumHeight (16 more).
Item {
    id: section

    property bool busy: false
    property bool qrOpen: false
    property var qrImage
    property string qrStatus: ""
    signal adbConnect(string address)
    signal adbPair(string address, string code)
    signal adbPairQr()
    signal cancelPending()

    // Whether option 2's form is shown; each new section starts with it closed.
    property bool codeFormOpen: false

    readonly property real minimumHeight: implicitHeight + 16
    implicitHeight: 14 + column.implicitHeight + 14
    implicitWidth: 28 + column.implicitWidth
    Layout.minimumHeight: minimumHeight
    Layout.preferredHeight: implicitHeight

    // The QR button goes away under the pointer with no leave: its tooltip
    // would stay, so close it while it still shows that button's hint.
    onQrOpenChanged: Ui.closeOwnTooltip(Ui.tr("Show a QR code to scan on the phone"))

    Rectangle {
        objectName: "sectionPanel"
        anchors.fill: parent
        radius: 18
        color: Theme.card
        border.width: 1
        border.color: Theme.hoverTint
    }

    ColumnLayout {
        id: column
        x: 14
        y: 14
        width: Math.max(0, section.width - 28)
        height: Math.max(0, section.height - 28)
        spacing: 10

        UiText {
            objectName: "intro"
            Layout.fillWidth: true
            text: Ui.tr("Already on the cable? Press the Wi-Fi button next to the phone's name, done. Without a cable (Android 11+):")
            textSize: 11.5
            color: Theme.textMuted
            wrapMode: Text.WordWrap
        }
        Loader {
            objectName: "qrOption"
            active: !section.qrOpen
            visible: active
            Layout.fillWidth: true
            Layout.preferredHeight: item ? item.implicitHeight : 0
            sourceComponent: QrPairingOption {
                busy: section.busy
                onAdbPairQr: section.adbPairQr()
            }
        }
        Loader {
            objectName: "qrDialog"
            active: section.qrOpen
            visible: active
            Layout.fillWidth: true
            Layout.preferredHeight: item ? item.implicitHeight : 0
            sourceComponent: QrCodeDialog {
                qrImage: section.qrImage
                qrStatus: section.qrStatus
                onCancelPending: section.cancelPending()
            }
        }
        Rectangle {
            objectName: "hairline"
            Layout.fillWidth: true
            Layout.preferredHeight: 1
            Layout.minimumHeight: 1
            Layout.maximumHeight: 1
            color: Theme.hoverTint
        }
        RowLayout {
            objectName: "optionTwoRow"
            Layout.fillWidth: true
            spacing: 8
            UiText {
                objectName: "optionTwoHeading"
                Layout.fillWidth: true
                Layout.fillHeight: true
                text: Ui.tr("Option 2 · Pairing code or IP address")
                textSize: 12.5
                font.weight: 650
                color: Theme.text
                verticalAlignment: Text.AlignVCenter
            }
            ActionButton {
                objectName: "showHideButton"
                Layout.fillHeight: true
                Layout.preferredHeight: 32
                Layout.minimumWidth: implicitWidth
                label: section.codeFormOpen ? Ui.tr("Hide") : Ui.tr("Show")
                onClicked: section.codeFormOpen = !section.codeFormOpen
            }
        }
        Loader {
            objectName: "codeForm"
            active: section.codeFormOpen
            visible: active
            Layout.fillWidth: true
            Layout.preferredHeight: item ? item.implicitHeight : 0
            sourceComponent: CodePairingForm {
                busy: section.busy
                onAdbPair: (address, code) => section.adbPair(address, code)
                onAdbConnect: (address) => section.adbConnect(address)
            }
        }
    }
}
