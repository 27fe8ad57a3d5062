import QtQuick
import Quillet.Ui

// "Keyboard shortcuts": the window's shortcuts for the device side shown,
// and on the Apple side a note on the driver modes. Only describes them.
SettingsSection {
    id: section
    property string currentPage: ""
    property bool studioMode: false

    tile: "shortcuts"
    title: Ui.tr("Keyboard shortcuts")
    info: Ui.tr("While the PC keyboard types on the device, single keys (Space, M) go to the device; Alt and Ctrl shortcuts stay with Quillet.")

    Repeater {
        objectName: "shortcutLines"
        model: SettingsRules.shortcutLines(section.currentPage, section.studioMode)
        SettingsShortcutRow {
            required property var modelData
            objectName: "shortcut" + modelData.number
            width: section.rowWidth
            keys: modelData.keys
            description: modelData.literal ? modelData.description : Ui.tr(modelData.description)
        }
    }
    Loader {
        id: noteLoader
        objectName: "shortcutNote"
        readonly property string note: SettingsRules.shortcutNote(section.currentPage, section.studioMode)
        active: note !== ""
        visible: active
        width: section.rowWidth
        sourceComponent: UiText {
            text: Ui.tr(noteLoader.note)
            textSize: 11
            color: Theme.textFaint
            wrapMode: Text.WordWrap
        }
    }
}
