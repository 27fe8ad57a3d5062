import QtQuick
import Quillet.Ui

// "Vesk edition": how this edition is updated. The page offers no update controls.
SettingsSection {
    id: section
    tile: "vesk-edition"
    title: Ui.tr("Vesk edition")

    UiText {
        objectName: "editionNote"
        width: section.rowWidth
        text: Ui.tr("Install Quillet releases manually. Upstream Pavoret updates are managed separately.")
        textSize: 12
        color: Theme.textMuted
        wrapMode: Text.WordWrap
    }
}
