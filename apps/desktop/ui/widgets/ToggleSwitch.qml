import QtQuick
import Qt5Compat.GraphicalEffects
import Quillet.Ui

// The common on/off switch, 38 x 22. A click flips `checked` and raises
// `toggled` with the new state. The knob stretches towards the track's
// centre while the pointer is over the switch (`stretchOn` "hover") or while
// it is held down ("press").
Item {
    id: toggle

    property bool checked: false
    property string stretchOn: "hover"
    signal toggled(bool checked)

    readonly property bool hovered: area.containsMouse
    readonly property bool pressed: area.pressed
    readonly property bool stretched: stretchOn === "press" ? pressed : hovered
    readonly property real knobWidth: stretched ? 23 : 18
    readonly property real knobX: checked ? width - knobWidth - 2 : 2

    implicitWidth: 38
    implicitHeight: 22
    width: 38
    height: 22
    Accessible.role: Accessible.CheckBox
    Accessible.checkable: true
    Accessible.checked: checked

    Rectangle {
        objectName: "track"
        anchors.fill: parent
        radius: 11
        color: toggle.checked ? Theme.accentAlt : Theme.switchOff
        Behavior on color { ColorAnimation { duration: 220; easing.type: Easing.Bezier; easing.bezierCurve: Ui.easeOut } }
    }
    RectangularGlow {
        x: knob.x
        y: knob.y
        width: knob.width
        height: knob.height
        glowRadius: 3
        spread: 0
        cornerRadius: 9 + glowRadius
        color: Theme.softShadow
    }
    Rectangle {
        id: knob
        objectName: "knob"
        y: 2
        height: 18
        radius: 9
        x: toggle.knobX
        width: toggle.knobWidth
        color: Theme.knob
        Behavior on x { NumberAnimation { duration: 300; easing.type: Easing.Bezier; easing.bezierCurve: Ui.easeOvershoot } }
        Behavior on width { NumberAnimation { duration: 300; easing.type: Easing.Bezier; easing.bezierCurve: Ui.easeOvershoot } }
    }
    MouseArea {
        id: area
        objectName: "switchArea"
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: {
            toggle.checked = !toggle.checked
            toggle.toggled(toggle.checked)
        }
    }
}
