import QtQuick
import Qt5Compat.GraphicalEffects
import Quillet.Ui

// Pill-shaped segmented choice: one segment per option, a raised thumb slides
// under the chosen one. Users set the width and bind options, labels and
// current; a click shows its option at once and raises uiChanged. `current`
// keeps its binding: the click's pick holds only until `current` moves.
Item {
    id: control

    property var options: []
    property var labels: []
    property string current: ""
    signal uiChanged(string value)

    // The option a click showed, while `current` has not moved since.
    property string pickedValue: ""
    property bool pickPending: false
    readonly property string shownValue: pickPending ? pickedValue : current
    onCurrentChanged: pickPending = false

    property real rowHeight: 30
    readonly property int count: Math.max(1, options ? options.length : 0)
    readonly property real segmentWidth: (width - 4 - (count - 1) * 2) / count
    // Only the first six options can carry the thumb.
    readonly property int selectedIndex: SettingsRules.chooserIndex(options ? options : [], shownValue)
    readonly property real targetThumbX: (segmentWidth + 2) * selectedIndex + 2
    property real thumbX: targetThumbX
    Behavior on thumbX { NumberAnimation { duration: 360; easing.type: Easing.Bezier; easing.bezierCurve: [0.34, 1.56, 0.64, 1, 1, 1] } }

    implicitHeight: rowHeight
    height: rowHeight

    function choose(value) {
        pickedValue = value
        pickPending = true
        uiChanged(value)
    }

    Rectangle {
        objectName: "track"
        anchors.fill: parent
        radius: control.rowHeight / 2
        color: Theme.segmentTrack
    }

    Item {
        objectName: "thumb"
        visible: control.selectedIndex >= 0
        x: control.thumbX
        y: 2
        width: control.segmentWidth
        height: control.rowHeight - 4

        RectangularGlow {
            anchors.fill: thumbFill
            glowRadius: 3
            spread: 0
            cornerRadius: thumbFill.radius + glowRadius
            color: Theme.shadow
        }
        Rectangle {
            id: thumbFill
            anchors.fill: parent
            radius: height / 2
            color: Theme.segmentThumb
        }
        SheenBorder {
            anchors.fill: parent
            radius: height / 2
            borderWidth: 0.75
        }
    }

    Repeater {
        model: control.options
        CardSegment {
            required property int index
            required property var modelData
            card: control
            segmentIndex: index
            value: modelData
        }
    }
}
