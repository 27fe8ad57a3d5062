import QtQuick
import Qt5Compat.GraphicalEffects
import Quillet.Ui

// A short notice near the bottom of the window. It rises 16 px and fades in
// once when created; a new text replaces the old one in place. No input.
Item {
    id: toast

    property string text: ""
    property real appear: 0
    // One line is 36 high; a text wider than the pill's cap wraps and the
    // pill grows downwards with it (two lines still end 52 above the bottom).
    readonly property real pillHeight: Math.max(36, Math.ceil(toastText.implicitHeight) + 14)
    implicitHeight: pillHeight

    NumberAnimation on appear {
        from: 0
        to: 1
        duration: 420
        easing.type: Easing.Bezier
        easing.bezierCurve: [0.34, 1.56, 0.64, 1, 1, 1]
    }

    Item {
        objectName: "toastPill"
        y: (1 - toast.appear) * 16
        width: toast.width
        height: toast.pillHeight
        opacity: toast.appear

        RectangularGlow {
            x: 0
            y: 5
            width: parent.width
            height: parent.height
            glowRadius: 14
            spread: 0
            cornerRadius: 12 + glowRadius
            color: Theme.shadow
        }
        Rectangle {
            anchors.fill: parent
            radius: 12
            color: Theme.panel
        }
        SheenBorder {
            anchors.fill: parent
            radius: 12
        }
        UiText {
            id: toastText
            objectName: "toastText"
            // A text longer than the pill's cap wraps between words: a notice
            // cut with "…" cannot be read at all.
            x: 12
            width: parent.width - 24
            y: (toast.pillHeight - implicitHeight) / 2
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: toast.text
            textSize: 12.5
        }
    }
}
