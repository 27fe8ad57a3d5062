import QtQuick
import Quillet.Ui

// The round button at the end of a sidebar row that moves its device into a
// window of its own. Its tooltip sits 13 px right of its left edge and 26 px
// below its top; leaving or clicking closes whatever tooltip is shown.
Item {
    id: button

    property int rowIndex: -1
    signal openWindow(int row)

    readonly property bool hovered: touch.containsMouse

    implicitWidth: 26
    implicitHeight: 46

    Rectangle {
        id: circle
        objectName: "moveCircle"
        x: 0
        y: 10
        width: 26
        height: 26
        radius: 13
        color: button.hovered ? Theme.control : "transparent"

        IconGlyph {
            objectName: "moveGlyph"
            x: (26 - width) / 2
            y: (26 - height) / 2
            text: "\uE8A7"
            textSize: 12
            color: Theme.textMuted
        }
        MouseArea {
            id: touch
            objectName: "moveTouch"
            anchors.fill: parent
            hoverEnabled: true
            cursorShape: Qt.PointingHandCursor
            onContainsMouseChanged: {
                if (containsMouse) Ui.openTooltip(circle, Ui.tr("Move to its own window"), 13, 26)
                else PopupAnchor.tipOpen = false
            }
            onClicked: {
                PopupAnchor.tipOpen = false
                button.openWindow(button.rowIndex)
            }
        }
    }
}
