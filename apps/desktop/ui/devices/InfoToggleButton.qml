import QtQuick
import Quillet.Ui

// The round info button of a card header: filled while its explanation is
// open, a hover tint only while it is closed. A click raises toggled().
Rectangle {
    id: toggle

    property bool open: false
    readonly property bool hovered: area.containsMouse
    signal toggled()

    width: 24
    height: 24
    radius: 12
    color: open ? Theme.controlRaised : hovered ? Theme.edgeLight : "transparent"

    IconGlyph {
        objectName: "infoGlyph"
        text: "\uE946"
        textSize: 12
        color: toggle.open ? Theme.text : Theme.textFaint
        width: implicitWidth
        height: implicitHeight
        x: (24 - implicitWidth) / 2
        y: (24 - implicitHeight) / 2
    }
    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: toggle.toggled()
    }
}
