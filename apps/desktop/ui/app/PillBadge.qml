import QtQuick
import Quillet.Ui

// A small pill with a short text in its card's colour, 20 tall, as wide as
// its text plus 7 on each side; it never wraps or elides.
Item {
    id: badge
    property string text: ""
    property color accent: Theme.accent
    implicitWidth: pill.width
    implicitHeight: 20

    Rectangle {
        id: pill
        objectName: "pill"
        width: label.implicitWidth + 14
        height: 20
        radius: 10
        color: Theme.withAlpha(badge.accent, 0.18)
        UiText {
            id: label
            objectName: "badgeLabel"
            x: (pill.width - width) / 2
            y: (20 - height) / 2
            text: badge.text
            textSize: 10.5
            font.weight: 700
            color: Theme.dark ? badge.accent : Theme.darken(badge.accent, 0.5)
        }
    }
}
