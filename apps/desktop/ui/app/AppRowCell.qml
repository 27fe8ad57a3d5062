import QtQuick
import Qt5Compat.GraphicalEffects
import Quillet.Ui

// One app of an app list: a tinted square with the app's initials and its
// name below. A click reports the tile's index; the list adds the mode.
Item {
    id: tile

    property int tileIndex: 0
    property string initial: ""
    property string appName: ""
    property color tint: "transparent"
    property real cellWidth: 96
    property int columns: 1
    signal activated(int index)

    readonly property bool pressed: area.pressed
    readonly property bool hovered: area.containsMouse
    // The square sinks 2 px while pressed.
    property real squareY: pressed ? 14 : 12
    Behavior on squareY { NumberAnimation { duration: 90 } }

    x: (tileIndex % columns) * cellWidth
    y: Math.floor(tileIndex / columns) * 100
    width: cellWidth
    height: 100

    Rectangle {
        objectName: "tileBody"
        anchors.fill: parent
        radius: 16
        color: tile.pressed ? Theme.darken(Theme.controlRaised, 0.1)
             : tile.hovered ? Theme.controlRaised : Theme.withAlpha(Theme.controlRaised, 0)
        Behavior on color { ColorAnimation { duration: 150; easing.type: Easing.Bezier; easing.bezierCurve: Ui.easeOut } }
    }
    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: tile.activated(tile.tileIndex)
    }
    RectangularGlow {
        x: square.x
        y: square.y + 3
        width: 50
        height: 50
        glowRadius: 8
        spread: 0
        cornerRadius: 15 + glowRadius
        color: Theme.withAlpha(tile.tint, 0.35)
    }
    Item {
        id: square
        objectName: "tileSquare"
        x: (tile.cellWidth - 50) / 2
        y: tile.squareY
        width: 50
        height: 50
        readonly property var line: Theme.cssGradientLine(140, 50, 50)
        Rectangle {
            id: squareShape
            anchors.fill: parent
            radius: 15
            // Seen only where the shaded gradient is not drawn (software rendering).
            color: tile.tint
        }
        LinearGradient {
            anchors.fill: parent
            source: squareShape
            start: Qt.point(square.line.x1, square.line.y1)
            end: Qt.point(square.line.x2, square.line.y2)
            gradient: Gradient {
                GradientStop { position: 0; color: Theme.brighten(tile.tint, 0.18) }
                GradientStop { position: 1; color: Theme.darken(tile.tint, 0.22) }
            }
        }
        UiText {
            objectName: "tileInitial"
            x: (50 - implicitWidth) / 2
            y: (50 - implicitHeight) / 2
            text: tile.initial
            textSize: 19
            font.weight: 750
            color: Theme.tileText
        }
    }
    UiText {
        objectName: "tileName"
        x: 6
        y: 68
        width: tile.cellWidth - 12
        height: 28
        text: tile.appName
        textSize: 11
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignTop
        wrapMode: Text.WordWrap
        elide: Text.ElideRight
        // This font's lines are 15 px: at its own spacing only one fits the
        // 28 px box, and Qt then cuts without "…". Two 14 px lines fill it,
        // the second ending in "…".
        lineHeightMode: Text.FixedHeight
        lineHeight: 14
        maximumLineCount: 2
    }
}
