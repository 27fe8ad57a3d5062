import QtQuick
import Quillet.Ui

// A title line with an optional hint line under it, centred as a group.
Item {
    id: chip

    property string title: ""
    property string hint: ""

    readonly property real groupHeight: titleText.implicitHeight + (hintLoader.item ? hintLoader.item.implicitHeight : 0)
    implicitHeight: groupHeight

    UiText {
        id: titleText
        objectName: "title"
        y: Math.max(0, (chip.height - chip.groupHeight) / 2)
        width: chip.width
        text: chip.title
        textSize: 13
        color: Theme.text
        wrapMode: Text.WordWrap
    }
    Loader {
        id: hintLoader
        active: chip.hint !== ""
        y: titleText.y + titleText.implicitHeight
        width: chip.width
        sourceComponent: UiText {
            objectName: "hint"
            width: chip.width
            text: chip.hint
            textSize: 11
            color: Theme.textFaint
            wrapMode: Text.WordWrap
        }
    }
}
