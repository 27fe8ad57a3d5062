import QtQuick
import Quillet.Ui

// One line of the shortcut list: the keys in a chip in a 132 px column, the
// description beside it, wrapping; the chip stays at the row's top.
Item {
    id: row
    property string keys: ""
    property string description: ""

    // The description wraps; the chip never does.
    readonly property real minimumWidth: Math.max(142, keyChip.width)
    implicitHeight: Math.max(22, descriptionText.implicitHeight)
    height: implicitHeight

    Rectangle {
        id: keyChip
        objectName: "keyChip"
        width: keyLabel.implicitWidth + 14
        height: 22
        radius: 6
        color: Theme.keyChip
        SheenBorder {
            anchors.fill: parent
            radius: 6
        }
        UiText {
            id: keyLabel
            objectName: "keyLabel"
            x: (parent.width - implicitWidth) / 2
            y: (22 - implicitHeight) / 2
            text: row.keys
            textSize: 11
            font.weight: 600
        }
    }
    UiText {
        id: descriptionText
        objectName: "shortcutDescription"
        x: 142
        width: Math.max(0, row.width - 142)
        height: row.height
        text: row.description
        textSize: 11.5
        color: Theme.textMuted
        wrapMode: Text.WordWrap
        verticalAlignment: Text.AlignVCenter
    }
}
