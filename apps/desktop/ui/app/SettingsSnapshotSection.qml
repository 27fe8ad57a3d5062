import QtQuick
import QtQuick.Layouts
import Quillet.Ui

// "Snapshot album": save the mirrored picture, as it is or as pixel art, or
// open the folder of saved snapshots.
SettingsSection {
    id: section
    signal action(string id)

    tile: "snapshot"
    title: Ui.tr("Snapshot album")
    info: Ui.tr("Save the current mirrored view to a local PNG. Rotation, crop and the displayed size are included. Pixel art changes only the saved picture.")

    RowLayout {
        objectName: "snapshotButtons"
        width: section.rowWidth
        spacing: 6
        readonly property real minimumWidth: saveFrame.minimumWidth + pixelArt.minimumWidth + album.minimumWidth + 2 * spacing
        ActionButton {
            id: saveFrame
            objectName: "saveFrameButton"
            Layout.preferredHeight: 32
            label: Ui.tr("Save frame")
            onClicked: section.action("frame-shot")
        }
        ActionButton {
            id: pixelArt
            objectName: "pixelArtButton"
            Layout.preferredHeight: 32
            label: Ui.tr("Pixel art")
            onClicked: section.action("pixel-shot")
        }
        ActionButton {
            id: album
            objectName: "albumButton"
            Layout.preferredHeight: 32
            icon: "\uE8B7"
            tooltip: Ui.tr("Open snapshot album")
            onClicked: section.action("shot-album")
        }
        Item { Layout.fillWidth: true }
    }
}
