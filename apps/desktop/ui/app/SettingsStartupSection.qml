import QtQuick
import Quillet.Ui

// "Startup & closing": start with the desktop session (not in the Store
// edition) and what closing the window does.
SettingsSection {
    id: section
    property var prefs: ({})
    signal edit(string key, var value)

    tile: "startup"
    title: Ui.tr("Startup & closing")

    Loader {
        objectName: "startOnLoginRow"
        active: !AppInfo.storeEdition
        visible: active
        width: section.rowWidth
        sourceComponent: SettingsSwitchRow {
            title: Ui.tr("Start when I log in")
            checked: !!section.prefs.startWithWindows
            onToggled: (state) => section.edit("startWithWindows", state)
        }
    }
    UiText {
        objectName: "closeCaption"
        width: section.rowWidth
        text: Ui.tr("When closing the window")
        textSize: 12
    }
    Card {
        objectName: "closeChooser"
        width: section.rowWidth
        labels: [Ui.tr("Ask every time"), Ui.tr("Minimize to tray"), Ui.tr("Quit")]
        options: ["ask", "tray", "quit"]
        current: section.prefs.closeAction !== undefined ? String(section.prefs.closeAction) : ""
        onUiChanged: (value) => section.edit("closeAction", value)
    }
}
