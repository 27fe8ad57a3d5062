import QtQuick
import Quillet.Ui

// The search field of the Android app list: every edit reports the whole
// text. It is created empty and keeps its text as long as it exists.
Item {
    id: field

    signal edited(string text)
    readonly property alias text: input.text
    readonly property bool focused: input.activeFocus

    implicitHeight: 32

    Rectangle {
        objectName: "searchBox"
        anchors.fill: parent
        radius: 10
        color: field.focused ? Theme.controlRaised : Theme.control
        border.width: field.focused ? 0.75 : 0
        border.color: Theme.accent
        Behavior on color { ColorAnimation { duration: 180; easing.type: Easing.Bezier; easing.bezierCurve: Ui.easeOut } }
    }
    SheenBorder {
        anchors.fill: parent
        visible: !field.focused
        radius: 10
        borderWidth: 0.75
    }
    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.IBeamCursor
        onClicked: input.forceActiveFocus()
    }
    UiText {
        objectName: "searchPlaceholder"
        visible: input.text === ""
        x: 11
        height: 32
        text: Ui.tr("Search apps…")
        textSize: 12
        color: Theme.textFaint
        verticalAlignment: Text.AlignVCenter
    }
    TextInput {
        id: input
        objectName: "searchInput"
        x: 11
        width: Math.max(0, field.width - 22)
        height: 32
        verticalAlignment: TextInput.AlignVCenter
        font.family: Ui.fontFamily
        font.pointSize: 12 * 0.75
        color: Theme.text
        selectionColor: Theme.accentSoft
        selectByMouse: true
        clip: true
        Accessible.role: Accessible.EditableText
        Accessible.name: Ui.tr("Search apps…")
        onTextChanged: field.edited(text)
    }
}
