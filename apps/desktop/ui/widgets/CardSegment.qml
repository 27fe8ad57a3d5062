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
    readonly property string caption: card.labels && segmentIndex < card.labels.length ? card.labels[segmentIndex] : ""

    // This font is wider than the one the segments were sized for: a caption
    // that does not fit on one line breaks between words onto a second line;
    // a word wider than the segment is squeezed whole into it rather than
    // split ("Streami / ng" reads as two words), however narrow the segment.
    // The caption laid out whole-word at its own size: its widest line.
    UiText {
        id: probe
        visible: false
        width: segment.width
        text: segment.caption
        textSize: 12
        font.weight: label.font.weight
        wrapMode: Text.WordWrap
    }
    readonly property real squeeze: probe.contentWidth > width && probe.contentWidth > 0 ? width / probe.contentWidth : 1
    readonly property bool wholeWords: probe.lineCount <= 2

    x: card.segmentX(segmentIndex)
    y: 2
    width: segmentIndex < card.segmentWidths.length ? card.segmentWidths[segmentIndex] : card.segmentWidth
    height: card.rowHeight - 4

    Rectangle {
        objectName: "hoverFill"
        anchors.fill: parent
        radius: height / 2
        color: !segment.selected && segment.hovered ? Theme.segmentHover : "transparent"
        Behavior on color { ColorAnimation { duration: 150 } }
    }
    UiText {
        id: label
        objectName: "label"
        anchors.centerIn: parent
        // Two lines sit a pixel high: caps and descenders centre in the segment.
        anchors.verticalCenterOffset: lineCount > 1 ? -1 : 0
        // Laid out at its own size, then drawn squeezed into the segment.
        width: parent.width / scale
        text: segment.caption
        textSize: 12
        font.weight: segment.selected ? 600 : 400
        color: segment.selected ? Theme.text : Theme.textMuted
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        wrapMode: segment.wholeWords ? Text.WordWrap : Text.Wrap
        maximumLineCount: 2
        // Two lines of this font's own height would not fit the 26 px segment.
        lineHeightMode: Text.FixedHeight
        lineHeight: 12.5
        elide: Text.ElideRight
        scale: segment.wholeWords ? segment.squeeze : 1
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
