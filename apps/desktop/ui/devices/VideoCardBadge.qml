import QtQuick
import Quillet.Ui

// The square green badge with the video glyph at the start of the Android
// video card's header.
Rectangle {
    width: 26
    height: 26
    radius: 6
    border.width: 1
    color: Theme.withAlpha(Theme.androidGreen, 0.15)
    border.color: Theme.withAlpha(Theme.androidGreenDeep, 0.45)

    IconGlyph {
        objectName: "badgeGlyph"
        text: "\uE714"
        textSize: 13
        color: Theme.accent
        width: implicitWidth
        height: implicitHeight
        x: (26 - implicitWidth) / 2
        y: (26 - implicitHeight) / 2
    }
}
