import QtQuick
import Quillet.Ui

// The phone file browser in the side panel (not built yet): it works with
// the FileBrowser global; its host answers `closeFiles`.
Item {
    id: panel

    signal closeFiles()

    Rectangle {
        anchors.fill: parent
        radius: 14
        color: Theme.card
        border.width: 1
        border.color: Theme.hoverTint
    }
}
