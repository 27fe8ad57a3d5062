import QtQuick
import QtQuick.Shapes
import Quillet.Ui

// A rounded rectangle filled with a two-colour gradient at a CSS angle
// (135 runs from the top-left to the bottom-right corner). The gradient's
// ends come from Theme.cssGradientLine, the one place that maps CSS angles.
Item {
    id: box

    property real angle: 180
    property color from: "white"
    property color to: "black"
    property real radius: 0

    readonly property var line: Theme.cssGradientLine(angle, width, height)
    readonly property real r: Math.max(0, Math.min(radius, width / 2, height / 2))

    Shape {
        anchors.fill: parent
        ShapePath {
            strokeWidth: -1
            strokeColor: "transparent"
            fillGradient: LinearGradient {
                x1: box.line.x1
                y1: box.line.y1
                x2: box.line.x2
                y2: box.line.y2
                GradientStop { position: 0; color: box.from }
                GradientStop { position: 1; color: box.to }
            }
            startX: box.r
            startY: 0
            PathLine { x: box.width - box.r; y: 0 }
            PathArc { x: box.width; y: box.r; radiusX: box.r; radiusY: box.r }
            PathLine { x: box.width; y: box.height - box.r }
            PathArc { x: box.width - box.r; y: box.height; radiusX: box.r; radiusY: box.r }
            PathLine { x: box.r; y: box.height }
            PathArc { x: 0; y: box.height - box.r; radiusX: box.r; radiusY: box.r }
            PathLine { x: 0; y: box.r }
            PathArc { x: box.r; y: 0; radiusX: box.r; radiusY: box.r }
        }
    }
}
