import QtQuick
import QtQuick.Shapes
import Quillet.Ui

// A white filled outline given as SVG path data in a 24 x 24 box, scaled to
// fit the item and centred (the connect screen's USB and Wi-Fi symbols).
Item {
    id: icon
    property string path: ""
    property color fill: Theme.tileText
    readonly property real scale24: Math.min(width, height) / 24
    implicitWidth: 24
    implicitHeight: 24
    // Smooth edges at any size.
    layer.enabled: true
    layer.samples: 4

    Shape {
        x: (icon.width - 24 * icon.scale24) / 2
        y: (icon.height - 24 * icon.scale24) / 2
        width: 24
        height: 24
        transform: Scale { xScale: icon.scale24; yScale: icon.scale24 }
        ShapePath {
            fillColor: icon.fill
            strokeColor: "transparent"
            strokeWidth: 0
            fillRule: ShapePath.WindingFill
            PathSvg { path: icon.path }
        }
    }
}
