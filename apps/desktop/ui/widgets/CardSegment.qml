import QtQuick
import Quillet.Ui

// One segment of a Card.
Item {
    id: segment

    required property Item card  // the Card (a typed Card would be a cyclic import)
    required property int segmentIndex
    required property string value

    readonly property bool selected: card.shownValue === value
    readonly property bool hovered: area.containsMouse

    x: 2 + segmentIndex * (card.segmentWidth + 2)
    y: 2
    width: card.segmentWidth
    height: card.rowHeight - 4

    Rectangle {
        objectName: "hoverFill"
        anchors.fill: parent
        radius: height / 2
        color: !segment.selected && segment.hovered ? Theme.segmentHover : "transparent"
        Behavior on color { ColorAnimation { duration: 150 } }
    }
    UiText {
        objectName: "label"
        anchors.centerIn: parent
        width: Math.min(implicitWidth, parent.width)
        text: segment.card.labels && segment.segmentIndex < segment.card.labels.length ? segment.card.labels[segment.segmentIndex] : ""
        textSize: 12
        font.weight: segment.selected ? 600 : 400
        color: segment.selected ? Theme.text : Theme.textMuted
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
        Behavior on color { ColorAnimation { duration: 200 } }
    }
    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: segment.card.choose(segment.value)
    }
}
