import QtQuick
import QtQuick.Shapes
import Quillet.Ui

// The Android robot head (dome, two antennae, two eyes) in a 24 x 24 box.
Item {
    id: logo
    property color fill: Theme.text
    implicitWidth: 24
    implicitHeight: 24
    Accessible.role: Accessible.Graphic
    // Smooth edges at any size.
    layer.enabled: true
    layer.samples: 4

    Shape {
        width: 24
        height: 24
        transform: Scale { xScale: logo.width / 24; yScale: logo.height / 24 }
        ShapePath {
            fillColor: logo.fill
            strokeColor: "transparent"
            fillRule: ShapePath.OddEvenFill
            PathSvg {
                path: "M3.5 18 A8.5 8.5 0 0 1 20.5 18 Z "
                    + "M8.6 13.6 A1.15 1.15 0 1 0 8.6 13.59 Z M15.4 13.6 A1.15 1.15 0 1 0 15.4 13.59 Z "
                    + "M7.4 10.1 L5.3 6.6 L6.2 6.1 L8.3 9.6 Z M16.6 10.1 L18.7 6.6 L17.8 6.1 L15.7 9.6 Z"
            }
        }
    }
}
