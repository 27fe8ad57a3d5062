import QtQuick
import Quillet.Ui

// The device sidebar (not built yet): it shows root.deviceRows and raises choosePlatform, showFiles and the sidebar's other actions.
HostedScreen {
    id: screen
    Rectangle {
        anchors.fill: parent
        anchors.rightMargin: 8
        radius: 14
        color: Theme.card
        border.width: 1
        border.color: Theme.hoverTint
    }
}
