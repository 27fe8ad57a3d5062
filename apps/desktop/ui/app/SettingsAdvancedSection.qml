import QtQuick
import Quillet.Ui

// "Advanced": keep the window above others, the ghost mode's key and
// opacity, and the statistics in the header.
SettingsSection {
    id: section
    property var prefs: ({})
    signal edit(string key, var value)

    readonly property real ghostOpacity: section.prefs.ghostOpacity !== undefined ? Number(section.prefs.ghostOpacity) : 0

    tile: "advanced"
    title: Ui.tr("Advanced")

    SettingsSwitchRow {
        objectName: "onTopRow"
        width: section.rowWidth
        title: Ui.tr("Always on top")
        checked: !!section.prefs.onTop
        onToggled: (state) => section.edit("onTop", state)
    }
    UiText {
        objectName: "ghostExplanation"
        width: section.rowWidth
        text: Ui.tr("Ghost mode: press the key below while Quillet is active. The window stays on top and clicks go to the app behind it (for example a trading chart). Press the key again, or click the tray icon, to use Quillet again.")
        textSize: 11.5
        color: Theme.textMuted
        wrapMode: Text.WordWrap
    }
    Card {
        objectName: "ghostKeyChooser"
        width: section.rowWidth
        // Key names read the same in every language.
        labels: ["F4", "F6", "F8", "F9"]
        options: ["F4", "F6", "F8", "F9"]
        current: section.prefs.ghostKey !== undefined ? String(section.prefs.ghostKey) : ""
        onUiChanged: (value) => section.edit("ghostKey", value)
    }
    Item {
        objectName: "ghostOpacityRow"
        width: section.rowWidth
        implicitHeight: Math.max(ghostLabel.implicitHeight, ghostValue.implicitHeight)
        height: implicitHeight
        UiText {
            id: ghostLabel
            objectName: "ghostOpacityLabel"
            width: Math.max(0, parent.width - ghostValue.implicitWidth - 10)
            text: Ui.tr("Ghost mode opacity")
            textSize: 13
            wrapMode: Text.WordWrap
        }
        UiText {
            id: ghostValue
            objectName: "ghostOpacityValue"
            x: parent.width - implicitWidth
            height: parent.height
            text: SettingsRules.percentText(SettingsRules.ghostOpacity(section.ghostOpacity))
            textSize: 12
            color: Theme.textMuted
            verticalAlignment: Text.AlignVCenter
        }
    }
    SettingsSlider {
        objectName: "ghostOpacitySlider"
        width: section.rowWidth
        step: 5
        value: section.ghostOpacity
        // Never stored below 20: a ghost window must stay visible.
        onUiChanged: (value) => section.edit("ghostOpacity", SettingsRules.ghostOpacity(value))
    }
    SettingsSwitchRow {
        objectName: "statsRow"
        width: section.rowWidth
        title: Ui.tr("Stats in the header")
        checked: !!section.prefs.stats
        onToggled: (state) => section.edit("stats", state)
    }
}
