import QtQuick
import Qt5Compat.GraphicalEffects
import Quillet.Ui

// The settings page's slider: 0 … maximum in steps, set by a press or a drag
// (the handle's centre follows the pointer). Users bind `value` to their
// record and store what uiChanged hands them; the slider never writes
// `value`, so it keeps following the record. While pressed it shows the
// pointer's step, otherwise `value`.
Item {
    id: slider

    property real value: 0
    property real maximum: 100
    property real step: 1
    signal uiChanged(real value)

    // The pointer's step, shown while the primary button is held.
    property real pickedValue: 0
    readonly property bool dragging: touch.pressed
    readonly property real shownValue: dragging ? pickedValue : value
    readonly property real fraction: shownValue / Math.max(maximum, 1)
    readonly property real handleX: fraction * (width - 16)

    implicitHeight: 22
    height: 22

    function pickAt(x) {
        const v = SettingsRules.sliderValueAt(x, width, maximum, step)
        if (!SettingsRules.sliderMoves(shownValue, v)) return
        pickedValue = v
        uiChanged(v)
    }

    Rectangle {
        objectName: "track"
        x: 0; y: 9; width: slider.width; height: 4
        radius: 2
        color: Theme.sliderTrack
    }
    Rectangle {
        objectName: "fill"
        x: 0; y: 9; width: slider.handleX + 8; height: 4
        radius: 2
        color: Theme.accentAlt
    }
    RectangularGlow {
        x: slider.handleX; y: 3; width: 16; height: 16
        glowRadius: 4
        cornerRadius: 8 + glowRadius
        color: Theme.knobShadow
    }
    Rectangle {
        objectName: "handle"
        x: slider.handleX; y: 3; width: 16; height: 16
        radius: 8
        color: Theme.knob
        border.width: 1
        border.color: Theme.hoverTint
    }
    MouseArea {
        id: touch
        anchors.fill: parent
        acceptedButtons: Qt.AllButtons
        cursorShape: Qt.PointingHandCursor
        // The page's scrolling list would take over a drag that drifts a few
        // pixels up or down; the slider follows the pointer until the release.
        preventStealing: true
        // Pressing keeps the current value shown until the pointer picks another.
        onPressed: mouse => { slider.pickedValue = slider.value; slider.pickAt(mouse.x) }
        onPositionChanged: mouse => { if (mouse.buttons & Qt.LeftButton) slider.pickAt(mouse.x) }
    }
}
