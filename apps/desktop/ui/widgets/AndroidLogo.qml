import QtQuick
import QtQuick.Shapes
import Quillet.Ui

// The Android robot head in a 24 x 24 box scaled to fit the item and
// centred; white by default (it sits on a tinted tile). The dome runs
// clockwise and the eyes the other way, so under the non-zero rule the eyes
// stay open and the tile shows through them.
Item {
    id: logo
    property color fill: Theme.tileText
    readonly property real scale24: Math.min(width, height) / 24
    implicitWidth: 24
    implicitHeight: 24
    // Smooth edges at any size.
    layer.enabled: true
    layer.samples: 4

    Shape {
        x: (logo.width - 24 * logo.scale24) / 2
        y: (logo.height - 24 * logo.scale24) / 2
        width: 24
        height: 24
        transform: Scale { xScale: logo.scale24; yScale: logo.scale24 }
        ShapePath {
            fillColor: logo.fill
            strokeColor: "transparent"
            strokeWidth: 0
            fillRule: ShapePath.WindingFill
            PathSvg {
                path: "M1 18 A11 11 0 0 1 23 18 Z "
                    + "M6 9.65 L4 5.55 L4.9 5.1 L6.9 9.2 Z M17.1 9.2 L19.1 5.1 L20 5.55 L18 9.65 Z "
                    + "M5.75 14 A1.25 1.25 0 1 0 8.25 14 A1.25 1.25 0 1 0 5.75 14 Z "
                    + "M15.75 14 A1.25 1.25 0 1 0 18.25 14 A1.25 1.25 0 1 0 15.75 14 Z"
            }
        }
    }
}
