import QtQuick
import Quillet.Ui

// The side panel: the phone file panel while root.filesOpen, else the phone app panel (not built yet).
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
