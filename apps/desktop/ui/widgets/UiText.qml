import QtQuick
import Quillet.Ui

// A text in the window's font and the theme's text colour. Plain text only:
// the toolkit's default would render markup in texts that phones supply (and
// load the images such markup names).
Text {
    textFormat: Text.PlainText
    font.family: Ui.fontFamily
    // Size in logical pixels; fractional sizes (11.5) need the point size.
    property real textSize: 12
    font.pointSize: textSize * 0.75
    color: Theme.text
    Accessible.role: Accessible.StaticText
    Accessible.name: text
}
