import QtQuick
import Quillet.Ui

// One numbered step: a 22 px circle with the 1-based number at the top, the
// text beside it wrapped to the width left (10 apart). The row is as tall as
// the wrapped text, at least 22; a short text is centred against the circle.
Item {
    id: row

    property int index: 0
    // The step's text (`data` is taken by Item).
    property string uiData: ""

    readonly property real textWidth: Math.max(0, width - 32)

    implicitWidth: 32 + stepText.implicitWidth
    implicitHeight: Math.max(22, measure.implicitHeight)

    Rectangle {
        objectName: "numberBadge"
        x: 0
        y: 0
        width: 22
        height: 22
        radius: 11
        border.width: 1
        border.color: Theme.withAlpha(Theme.accent, 0.55)
        color: Theme.withAlpha(Theme.accent, 0.16)
        UiText {
            objectName: "number"
            text: String(row.index + 1)
            textSize: 11.5
            font.weight: 700
            color: Theme.text
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            width: implicitWidth
            height: implicitHeight
            x: (22 - width) / 2
            y: (22 - height) / 2
        }
    }
    UiText {
        id: stepText
        objectName: "stepText"
        x: 32
        y: 0
        width: row.textWidth
        height: row.height
        text: row.uiData
        textSize: 12.5
        color: Theme.textMuted
        wrapMode: Text.WordWrap
        verticalAlignment: Text.AlignVCenter
    }
    // The wrapped height at the row's width, independent of the row's own height.
    UiText {
        id: measure
        visible: false
        width: row.textWidth
        text: row.uiData
        textSize: 12.5
        wrapMode: Text.WordWrap
    }
}
