import QtQuick
import Quillet.Ui

// One glyph of the icon font, centred in its box.
Text {
    font.family: Theme.iconFont
    // Size in logical pixels; fractional sizes (11.5) need the point size.
    property real textSize: 15
    font.pointSize: textSize * 0.75
    color: Theme.text
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
    Accessible.role: Accessible.StaticText
    Accessible.name: text
}
