import QtQuick
import QtQuick.Layouts
import Quillet.Ui

// The square tile at the start of a settings section's header: the section's
// glyph on its own tint (SettingsRules' tile table, by section id).
Rectangle {
    id: tile
    property string section: ""
    readonly property var tint: SettingsRules.tileTint(section, Theme.dark)

    width: 26
    height: 26
    Layout.minimumWidth: 26
    Layout.maximumWidth: 26
    Layout.alignment: Qt.AlignTop
    radius: 6
    border.width: 1
    color: tint.fill !== undefined ? tint.fill : "transparent"
    border.color: tint.border !== undefined ? tint.border : "transparent"

    IconGlyph {
        objectName: "badgeGlyph"
        text: tile.tint.glyph !== undefined ? tile.tint.glyph : ""
        textSize: 13
        color: Theme.accent
        width: implicitWidth
        height: implicitHeight
        x: (26 - implicitWidth) / 2
        y: (26 - implicitHeight) / 2
    }
}
