import QtQuick
import Quillet.Ui

// One place of the places column; current while its path equals the shown
// folder exactly. A click lists it (again). A name wider than the column
// breaks between words onto a second line and the row grows for it.
Item {
    id: place

    property string icon: ""
    property string label: ""
    property string path: ""
    readonly property bool current: path === FileBrowser.currentPath
    readonly property bool hovered: area.containsMouse

    height: Math.max(32, placeLabel.implicitHeight + 10)

    Rectangle {
        objectName: "placeFill"
        anchors.fill: parent
        radius: 9
        color: place.current ? Theme.accentSoft : (place.hovered ? Theme.control : "transparent")
    }
    IconGlyph {
        objectName: "placeGlyph"
        x: 8
        y: (place.height - 32) / 2
        width: 18
        height: 32
        text: place.icon
        textSize: 14
        color: place.current ? Theme.accent : Theme.textMuted
    }
    UiText {
        id: placeLabel
        objectName: "placeLabel"
        x: 34
        y: (place.height - height) / 2
        width: Math.max(0, parent.width - 34)
        height: implicitHeight
        text: Ui.tr(place.label)
        textSize: 12.5
        color: place.current ? Theme.accent : Theme.text
        verticalAlignment: Text.AlignVCenter
        // The 130-px column cut Indonesian's "Penyimpanan internal".
        wrapMode: Text.WordWrap
        maximumLineCount: 2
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
