import QtQuick
import QtQuick.Shapes
import Quillet.Ui

// A monitor on its stand and a phone on a flat platform, joined by a link
// line, in a 220 x 136 view box scaled to fit and centred. A light dot runs
// along the link as `appear` goes to 1. Fixed palette (both themes): the
// table below. Strokes keep their width in pixels at any scale.
Item {
    id: art

    property real appear: 1
    readonly property real fit: Math.min(width / 220, height / 136)

    readonly property var paths: [
        { d: "M 17 105 L 122 127 L 207 100 L 102 79 Z", fill: "#88082532" },
        { d: "M 41 95 L 129 112 L 191 93 M 30 101 L 128 121 L 200 98 M 61 81 L 160 101",
          stroke: "#3681EBDB", width: 1 },
        { d: "M 98 77 L 111 80 L 110 92 L 126 98 L 111 102 L 85 96 L 98 91 Z", fill: "#417783",
          stroke: "#8EC4C4", width: 1 },
        { d: "M 42 21 Q 42 16 48 17 L 151 34 Q 156 35 156 40 L 156 90 Q 156 95 150 94 L 47 76 Q 42 75 42 70 Z",
          angle: 125, stops: [[0, "#A1ECE2"], [0.7, "#587E91"], [1, "#275568"]] },
        { d: "M 47 23 L 150 40 L 150 87 L 47 69 Z",
          angle: 132, stops: [[0, "#20394F"], [0.54, "#2C6879"], [1, "#63C5AF"]] },
        { d: "M 48 61 Q 78 38 104 61 Q 125 79 149 57 L 149 86 L 48 69 Z", fill: "#5D7CE6C2" },
        { d: "M 48 67 Q 75 53 104 68 Q 128 80 149 67", stroke: "#A09EF6D4", width: 1.2 },
        { d: "M 135 47 L 164 41 M 163 41 L 163 55", stroke: "#ADF7DC", width: 1.5 },
        { d: "M 145 62 Q 145 58 149 57 L 172 52 Q 177 51 177 56 L 177 100 Q 177 104 173 105 L 150 111 Q 145 112 145 107 Z",
          angle: 130, stops: [[0, "#C3FFED"], [0.52, "#70B4B0"], [1, "#467B89"]] },
        { d: "M 149 62 L 173 57 L 173 101 L 149 107 Z",
          angle: 150, stops: [[0, "#162B43"], [0.6, "#216D78"], [1, "#88DCB4"]] },
        { d: "M 155 62 L 166 59 M 157 102 L 165 100", stroke: "#ACF4DF", width: 1.2 }
    ]
    readonly property color dotColor: "#C7FFDF"

    Repeater {
        model: art.paths
        Shape {
            id: piece
            readonly property var spec: modelData
            readonly property var line: Theme.cssGradientLine(spec.angle || 0, 220, 136)
            x: (art.width - 220 * art.fit) / 2
            y: (art.height - 136 * art.fit) / 2
            width: 220
            height: 136
            transform: Scale { xScale: art.fit; yScale: art.fit }
            antialiasing: true
            ShapePath {
                // A gradient only fills where the solid colour would: transparent drops it.
                fillColor: piece.spec.fill !== undefined ? piece.spec.fill
                         : piece.spec.stops !== undefined ? piece.spec.stops[0][1] : "transparent"
                fillGradient: piece.spec.stops !== undefined ? gradient : null
                strokeColor: piece.spec.stroke !== undefined ? piece.spec.stroke : "transparent"
                strokeWidth: piece.spec.stroke !== undefined && art.fit > 0 ? piece.spec.width / art.fit : 0
                capStyle: ShapePath.FlatCap
                joinStyle: ShapePath.MiterJoin
                miterLimit: 4
                fillRule: ShapePath.WindingFill
                PathSvg { path: piece.spec.d }
            }
            LinearGradient {
                id: gradient
                x1: piece.line.x1
                y1: piece.line.y1
                x2: piece.line.x2
                y2: piece.line.y2
                GradientStop { position: piece.spec.stops ? piece.spec.stops[0][0] : 0; color: piece.spec.stops ? piece.spec.stops[0][1] : "transparent" }
                GradientStop { position: piece.spec.stops ? piece.spec.stops[1][0] : 0; color: piece.spec.stops ? piece.spec.stops[1][1] : "transparent" }
                GradientStop { position: piece.spec.stops ? piece.spec.stops[2][0] : 1; color: piece.spec.stops ? piece.spec.stops[2][1] : "transparent" }
            }
        }
    }
    Rectangle {
        objectName: "linkDot"
        x: (0.6 + 0.14 * art.appear) * art.width
        y: (0.357 - 0.056 * art.appear) * art.height
        width: 5
        height: 5
        radius: 2.5
        color: art.dotColor
    }
}
