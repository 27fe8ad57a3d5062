import QtQuick
import Quillet.Ui

// The settings page (not built yet): bound to root.prefs; an edit stores the whole record into root.prefs and raises settingsChanged with it.
HostedScreen {
    id: screen
    Rectangle {
        anchors.fill: parent
        anchors.leftMargin: 8
        radius: 14
        color: Theme.card
        border.width: 1
        border.color: Theme.hoverTint
    }
}
