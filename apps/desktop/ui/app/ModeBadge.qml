import QtQuick
import QtQuick.Layouts
import Quillet.Ui

// The connection mode and link, changeable in place: "Apple Driver · Change"
// (or "Vesk Studio · Change") and the Wired (USB) | Wi-Fi choice, centred as
// a pair, 4 below the row's top.
Item {
    id: badge

    required property Item panel

    readonly property string modeText: (panel.connectionActive === "usbdirect" ? "Vesk Studio" : Ui.tr("Apple Driver"))
                                       + " · " + Ui.tr("Change")

    implicitHeight: 36

    RowLayout {
        x: Math.max(0, badge.width - implicitWidth) / 2
        y: 4
        height: 32
        spacing: 8
        ActionButton {
            objectName: "modeButton"
            Layout.preferredHeight: 32
            Layout.preferredWidth: implicitWidth
            icon: "\uE8AB"
            label: badge.modeText
            tooltip: Ui.tr("Choose Apple Driver or Vesk Studio")
            onClicked: badge.panel.changeMode()
        }
        Card {
            objectName: "linkChoice"
            Layout.preferredWidth: 190
            Layout.minimumWidth: 190
            Layout.maximumWidth: 190
            Layout.preferredHeight: 32
            rowHeight: 32
            options: ["wired", "wireless"]
            labels: [Ui.tr("Wired (USB)"), "Wi-Fi"]
            current: badge.panel.link
            onUiChanged: (value) => badge.panel.switchTransport(value)
        }
    }
}
