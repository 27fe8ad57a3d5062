import QtQuick
import Quillet.Ui

// A one-line field of the code pairing form: a rounded box whose fill and
// border show the focus, a placeholder while empty, and the text input. A
// press anywhere in the box focuses the input.
Item {
    id: field

    property string placeholder: ""
    // Only the digits 0 to 9 can be typed (an empty text is acceptable too).
    property bool digitsOnly: false
    property alias text: textInput.text
    readonly property alias input: textInput
    readonly property bool focused: textInput.activeFocus
    signal accepted()

    height: 32

    Rectangle {
        id: box
        objectName: "fieldBox"
        anchors.fill: parent
        radius: 10
        border.width: 0.75
        color: field.focused ? Theme.controlRaised : Theme.control
        // The resting border is the sheen brush, drawn over this one while the glass look is on.
        border.color: field.focused ? Theme.accent : Theme.sheenIsGradient ? "transparent" : Theme.sheenColor
        Behavior on color { ColorAnimation { duration: 180; easing.type: Easing.Bezier; easing.bezierCurve: Ui.easeOut } }
        Behavior on border.color { ColorAnimation { duration: 180; easing.type: Easing.Bezier; easing.bezierCurve: Ui.easeOut } }
    }
    SheenBorder {
        objectName: "fieldSheen"
        anchors.fill: parent
        radius: 10
        borderWidth: 0.75
        opacity: !field.focused && Theme.sheenIsGradient ? 1 : 0
        Behavior on opacity { NumberAnimation { duration: 180; easing.type: Easing.Bezier; easing.bezierCurve: Ui.easeOut } }
    }
    MouseArea {
        objectName: "fieldTouch"
        anchors.fill: parent
        cursorShape: Qt.IBeamCursor
        onPressed: textInput.forceActiveFocus()
    }
    Loader {
        objectName: "placeholder"
        active: textInput.text === ""
        x: 11
        y: 0
        height: 32
        sourceComponent: UiText {
            height: 32
            text: field.placeholder
            textSize: 12
            color: Theme.textFaint
            verticalAlignment: Text.AlignVCenter
        }
    }
    TextInput {
        id: textInput
        objectName: "textInput"
        x: 11
        y: 0
        width: Math.max(0, field.width - 22)
        height: 32
        clip: true
        font.family: Ui.fontFamily
        font.pointSize: 12 * 0.75
        color: Theme.text
        verticalAlignment: TextInput.AlignVCenter
        selectByMouse: true
        selectionColor: Theme.accentSoft
        selectedTextColor: palette.highlightedText
        inputMethodHints: field.digitsOnly ? Qt.ImhDigitsOnly : Qt.ImhNone
        validator: field.digitsOnly ? digits : null
        onAccepted: field.accepted()
        Accessible.role: Accessible.EditableText
        Accessible.name: ""
    }
    RegularExpressionValidator {
        id: digits
        regularExpression: /[0-9]*/
    }
}
