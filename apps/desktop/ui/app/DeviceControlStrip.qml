import QtQuick
import Quillet.Ui

// The device button strip under the mirror (not built yet): deviceButton with an action id.
HostedScreen {
    id: screen
    Rectangle {
        anchors.fill: parent
        radius: 14
        color: Theme.card
        border.width: 1
        border.color: Theme.hoverTint
    }
}
