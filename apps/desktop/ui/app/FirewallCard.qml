import QtQuick
import QtQuick.Layouts
import Quillet.Ui

// The firewall warning while an AirPlay device tries to connect: one sentence,
// the repair button and, while there is one, the repair's status line.
Item {
    id: holder

    required property Item panel

    readonly property real cardWidth: Math.min(width, 420)

    implicitHeight: box.height

    Rectangle {
        id: box
        objectName: "firewallBox"
        x: Math.max(0, holder.width - holder.cardWidth) / 2
        width: holder.cardWidth
        height: inner.implicitHeight + 24
        radius: 12
        border.width: 1
        border.color: Theme.withAlpha(Theme.warning, 0.5)
        color: Theme.withAlpha(Theme.warning, 0.1)

        ColumnLayout {
            id: inner
            x: 12
            y: 12
            width: holder.cardWidth - 24
            spacing: 8
            UiText {
                objectName: "firewallMessage"
                Layout.fillWidth: true
                text: Ui.tr("The firewall blocks Quillet, so the iPhone/iPad cannot connect. Press the button below to see what to allow.")
                textSize: 12
                color: Theme.text
                wrapMode: Text.WordWrap
            }
            ActionButton {
                objectName: "firewallButton"
                Layout.preferredHeight: 32
                Layout.preferredWidth: Math.min(implicitWidth, holder.cardWidth - 24)
                Layout.alignment: Qt.AlignLeft
                primary: true
                icon: "\uE83D"
                label: Ui.tr("Show what to allow")
                onClicked: holder.panel.allowFirewall()
            }
            Loader {
                objectName: "firewallStatus"
                active: holder.panel.firewallStatus !== ""
                visible: active
                Layout.fillWidth: true
                Layout.preferredHeight: item ? item.implicitHeight : 0
                sourceComponent: UiText {
                    width: holder.cardWidth - 24
                    text: holder.panel.firewallStatus
                    textSize: 11.5
                    color: Theme.textMuted
                    wrapMode: Text.WordWrap
                }
            }
        }
    }
}
