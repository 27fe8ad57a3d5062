import QtQuick
import Quillet.Ui

// A title line with an optional hint line under it, centred as a group.
Item {
    id: chip

    property string title: ""
    property string hint: ""

    implicitHeight: column.implicitHeight

    Column {
        id: column
        width: parent.width
        anchors.verticalCenter: parent.verticalCenter
        UiText {
            objectName: "title"
            width: column.width
            text: chip.title
            textSize: 13
            color: Theme.text
            wrapMode: Text.WordWrap
        }
        Loader {
            active: chip.hint !== ""
            visible: active
            width: column.width
            sourceComponent: UiText {
                objectName: "hint"
                width: column.width
                text: chip.hint
                textSize: 11
                color: Theme.textFaint
                wrapMode: Text.WordWrap
            }
        }
    }
}
