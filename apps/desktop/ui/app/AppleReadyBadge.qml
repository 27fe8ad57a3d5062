import QtQuick
import QtQuick.Layouts
import Quillet.Ui

// The pill above the title: status dot, device name, "·" and "Ready" (or
// "Ready · Wi-Fi", or the short need label), centred, never wider than the row.
Item {
    id: badge

    required property Item panel

    readonly property string stateText: panel.need !== "" ? panel.needLabel
                                      : panel.overWifi ? Ui.tr("Ready · Wi-Fi") : Ui.tr("Ready")
    readonly property real pillWidth: Math.min(content.implicitWidth + 26, width)

    implicitHeight: 28

    Rectangle {
        objectName: "pill"
        x: Math.max(0, badge.width - badge.pillWidth) / 2
        width: badge.pillWidth
        height: 28
        radius: 14
        color: Theme.pillFill
        border.width: 1
        border.color: Theme.withAlpha(badge.panel.statusTone, 0.45)
        clip: true

        RowLayout {
            id: content
            x: 12
            width: Math.max(0, parent.width - 26)
            height: 28
            spacing: 8
            Rectangle {
                objectName: "badgeDot"
                Layout.preferredWidth: 7
                Layout.maximumWidth: 7
                Layout.minimumWidth: 7
                Layout.preferredHeight: 7
                Layout.alignment: Qt.AlignVCenter
                radius: 3.5
                color: badge.panel.statusTone
            }
            UiText {
                objectName: "badgeName"
                Layout.fillWidth: true
                Layout.maximumWidth: implicitWidth
                Layout.alignment: Qt.AlignVCenter
                text: badge.panel.deviceName
                textSize: 12
                font.weight: 600
                color: Theme.text
                elide: Text.ElideRight
            }
            UiText {
                objectName: "badgeSeparator"
                Layout.alignment: Qt.AlignVCenter
                text: "·"
                color: Theme.textFaint
            }
            UiText {
                objectName: "badgeState"
                Layout.alignment: Qt.AlignVCenter
                text: badge.stateText
                textSize: 12
                font.weight: 600
                color: badge.panel.statusTone
            }
        }
    }
}
