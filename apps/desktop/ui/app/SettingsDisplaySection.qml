import QtQuick
import Quillet.Ui

// "Display & aspect": how the picture fills the view, whether the window
// follows the device's screen, and the view's rotation.
SettingsSection {
    id: section
    property var prefs: ({})
    signal edit(string key, var value)

    tile: "display"
    title: Ui.tr("Display & aspect")
    info: Ui.tr("Auto-Fit shows the whole device screen. Edge-to-Edge fills the area and crops the sides. The window follows the device's size and orientation (portrait / landscape).")

    Card {
        objectName: "fitChooser"
        width: section.rowWidth
        labels: [Ui.tr("Auto-Fit"), Ui.tr("Edge-to-Edge"), Ui.tr("Stretch")]
        options: ["contain", "cover", "fill"]
        current: section.prefs.fit !== undefined ? String(section.prefs.fit) : ""
        onUiChanged: (value) => section.edit("fit", value)
    }
    SettingsSwitchRow {
        objectName: "fitWindowRow"
        width: section.rowWidth
        title: Ui.tr("Window follows the screen")
        hint: Ui.tr("Portrait / landscape automatically")
        checked: !!section.prefs.fitWindow
        onToggled: (state) => section.edit("fitWindow", state)
    }
    UiText {
        objectName: "rotationCaption"
        width: section.rowWidth
        text: Ui.tr("Rotation")
        textSize: 12.5
    }
    Card {
        objectName: "rotationChooser"
        width: section.rowWidth
        // Degrees read the same in every language.
        labels: [Ui.tr("Auto"), "0°", "90°", "180°", "270°"]
        options: ["auto", "0", "90", "180", "270"]
        current: section.prefs.rotation !== undefined ? String(section.prefs.rotation) : ""
        onUiChanged: (value) => section.edit("rotation", value)
    }
}
