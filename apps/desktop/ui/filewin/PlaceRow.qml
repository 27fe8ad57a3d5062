import QtQuick
import Quillet.Ui

// One place of the places column; current while its path equals the shown
// folder exactly. A click lists it (again).
Item {
    id: place

    property string icon: ""
    property string label: ""
    property string path: ""
    readonly property bool current: path === FileBrowser.currentPath
    readonly property bool hovered: area.containsMouse

    height: 32

    Rectangle {
        objectName: "placeFill"
        anchors.fill: parent
        radius: 9
        color: place.current ? Theme.accentSoft : (place.hovered ? Theme.control : "transparent")
    }
    IconGlyph {
        objectName: "placeGlyph"
        x: 8
        width: 18
        height: 32
        text: place.icon
        textSize: 14
        color: place.current ? Theme.accent : Theme.textMuted
    }
    UiText {
        objectName: "placeLabel"
        x: 34
        width: Math.max(0, parent.width - 34)
        height: 32
        text: Ui.tr(place.label)
        textSize: 12.5
        color: place.current ? Theme.accent : Theme.text
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
    MouseArea {
        id: area
        objectName: "placeArea"
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: FileBrowser.openFolder(place.path)
    }
}
