import QtQuick
import QtQuick.Layouts
import Quillet.Ui

// "Language" and the language drop-down, for the connection-mode chooser
// when it stands on its own. A pick reports a copy of `prefs` with only
// `lang` replaced.
RowLayout {
    id: row

    property var prefs: ({})
    property real areaWidth: 0
    signal picked(var record)

    readonly property real pickerWidth: Math.min(0.4 * areaWidth, 160)
    spacing: 10

    UiText {
        objectName: "languageLabel"
        text: Ui.tr("Language")
        textSize: 11.5
        color: Theme.textMuted
        verticalAlignment: Text.AlignVCenter
        Layout.fillWidth: true
        Layout.fillHeight: true
    }
    LanguageSelector {
        objectName: "languagePicker"
        Layout.minimumWidth: row.pickerWidth
        Layout.maximumWidth: row.pickerWidth
        Layout.preferredWidth: row.pickerWidth
        Layout.preferredHeight: 30
        Layout.alignment: Qt.AlignTop
        onSelected: (code) => {
            const record = Object.assign({}, row.prefs)
            record.lang = code
            row.picked(record)
        }
    }
}
