import QtQuick
import Quillet.Ui

// One entry: glyph, name and the details line (date, then "  ·  " and the
// size when there is one). The selection wins over hover.
Item {
    id: row

    property string name: ""
    property string icon: ""
    property string date: ""
    property string size: ""
    property bool isFolder: false
    property bool selected: false
    readonly property bool hovered: area.containsMouse
    readonly property string details: size !== "" ? date + "  \u00b7  " + size : date
    signal clicked()
    signal doubleClicked()

    height: 40

    Rectangle {
        objectName: "rowFill"
        anchors.fill: parent
        radius: 9
        color: row.selected ? Theme.accentSoft : (row.hovered ? Theme.control : "transparent")
    }
    IconGlyph {
        objectName: "rowGlyph"
        x: 10
        width: 20
        height: 40
        text: row.icon
        textSize: 16
        color: row.isFolder ? Theme.accent : Theme.textMuted
    }
    Column {
        x: 40
        width: Math.max(0, row.width - 50)
        anchors.verticalCenter: parent.verticalCenter
        UiText {
            objectName: "rowName"
            width: parent.width
            text: row.name
            textSize: 12.5
            elide: Text.ElideRight
        }
        UiText {
            objectName: "rowDetails"
            width: parent.width
            text: row.details
            textSize: 10.5
            color: Theme.textFaint
            elide: Text.ElideRight
        }
    }
    MouseArea {
        id: area
        objectName: "rowArea"
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: row.clicked()
        onDoubleClicked: row.doubleClicked()
    }
}
