import QtQuick
import QtQuick.Controls
import Quillet.Ui

// "Appearance": theme, desktop blur and its thickness, the animated
// background and the interface language. Every control shows `prefs` and
// hands each change to `edit`.
SettingsSection {
    id: section
    property var prefs: ({})
    signal edit(string key, var value)

    readonly property bool glassOn: !!prefs.glassOn
    readonly property real glassThick: prefs.glassThick !== undefined ? Number(prefs.glassThick) : 0

    tile: "appearance"
    title: Ui.tr("Appearance")
    info: Ui.tr("Liquid Glass shows the real desktop behind the window. Thickness 0% = fully clear with no blur, higher = more frosted (the compositor's blur). Turn it off for a solid window with no extra GPU work.")

    Card {
        objectName: "themeChooser"
        width: section.rowWidth
        labels: [Ui.tr("Light"), Ui.tr("Dark"), Ui.tr("System")]
        options: ["light", "dark", "system"]
        current: section.prefs.theme !== undefined ? String(section.prefs.theme) : ""
        onUiChanged: (value) => section.edit("theme", value)
    }
    SettingsSwitchRow {
        objectName: "glassRow"
        width: section.rowWidth
        title: Ui.tr("Desktop blur")
        checked: section.glassOn
        onToggled: (state) => section.edit("glassOn", state)
    }
    Loader {
        objectName: "glassThicknessRow"
        active: section.glassOn
        visible: active
        width: section.rowWidth
        sourceComponent: Item {
            implicitHeight: Math.max(glassLabel.implicitHeight, glassValue.implicitHeight)
            UiText {
                id: glassLabel
                objectName: "glassLabel"
                width: Math.max(0, parent.width - glassValue.implicitWidth - 10)
                text: Ui.tr("Glass thickness")
                textSize: 13
                wrapMode: Text.WordWrap
            }
            UiText {
                id: glassValue
                objectName: "glassValue"
                x: parent.width - implicitWidth
                height: parent.height
                text: SettingsRules.glassText(section.glassThick, Ui.tr(" · clear"))
                textSize: 12
                color: Theme.textMuted
                verticalAlignment: Text.AlignVCenter
            }
        }
    }
    Loader {
        objectName: "glassSlider"
        active: section.glassOn
        visible: active
        width: section.rowWidth
        sourceComponent: SettingsSlider {
            step: 5
            value: section.glassThick
            onUiChanged: (value) => section.edit("glassThick", value)
        }
    }
    SettingsSwitchRow {
        objectName: "dotsRow"
        width: section.rowWidth
        title: Ui.tr("Animated background")
        checked: !!section.prefs.dots
        onToggled: (state) => section.edit("dots", state)
    }
    Item {
        objectName: "languageRow"
        width: section.rowWidth
        height: Math.max(30, languageLabel.implicitHeight)
        UiText {
            id: languageLabel
            width: Math.max(0, parent.width - 150 - 10)
            y: (parent.height - implicitHeight) / 2
            text: Ui.tr("Language")
            textSize: 13
            wrapMode: Text.WordWrap
        }
        LanguageSelector {
            id: languageBox
            objectName: "languageBox"
            x: parent.width - 150
            width: 150
            height: 30
            // The window's keys belong to the mirror view: the box takes no focus.
            focusPolicy: Qt.NoFocus
            activeFocusOnTab: false
            onSelected: (code) => {
                if (code !== "")
                    section.edit("lang", code)
            }
        }
    }
}
