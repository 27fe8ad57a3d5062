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
    // Each segment's width: equal while every caption fits its equal share on
    // one line; else, when the captions' own widths (plus 8) fit the row, each
    // gets its own width and the rest is shared alike ("Latensi Rendah" and
    // "Kualitas Tinggi" broke onto two lines in the 440-px video card beside
    // short neighbours); else equal again, long captions on two lines.
    property int probesRevision: 0
    readonly property var segmentWidths: {
        control.probesRevision
        const room = width - 4 - (count - 1) * 2
        const own = []
        let sum = 0, wraps = false
        for (let i = 0; i < count; ++i) {
            const probe = captionProbes.itemAt(i)
            const w = probe ? probe.implicitWidth : 0
            wraps = wraps || w > segmentWidth
            own.push(Math.ceil(w) + 8)
            sum += Math.ceil(w) + 8
        }
        if (!wraps || sum > room) return own.map(() => segmentWidth)
        return own.map((w) => w + (room - sum) / count)
    }
    function segmentX(index) {
        let x = 2
        for (let i = 0; i < index && i < segmentWidths.length; ++i) x += segmentWidths[i] + 2
        return x
    }
    // Only the first six options can carry the thumb.
    readonly property int selectedIndex: SettingsRules.chooserIndex(options ? options : [], shownValue)
    readonly property real targetThumbX: selectedIndex >= 0 ? segmentX(selectedIndex) : 2 - segmentWidth - 2
    readonly property real targetThumbWidth: selectedIndex >= 0 && selectedIndex < segmentWidths.length ? segmentWidths[selectedIndex] : segmentWidth
    property real thumbX: targetThumbX
    property real thumbWidth: targetThumbWidth
    Behavior on thumbWidth { NumberAnimation { duration: 360; easing.type: Easing.Bezier; easing.bezierCurve: [0.34, 1.56, 0.64, 1, 1, 1] } }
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
        width: control.thumbWidth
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

    // The captions' one-line widths, at the chosen caption's weight (the wider).
    Repeater {
        id: captionProbes
        model: control.labels
        onItemAdded: control.probesRevision++
        onItemRemoved: control.probesRevision++
        UiText {
            required property var modelData
            visible: false
            text: String(modelData)
            textSize: 12
            font.weight: 600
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
