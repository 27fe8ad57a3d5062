import QtQuick
import QtQuick.Shapes
import Quillet.Ui

// An apple with a bite and a leaf, drawn in a 24 x 24 box scaled to fit the
// item and centred; white by default (it sits on a tinted tile).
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
            PathSvg {
                path: "M12.05 7.11 C10.69 7.11 9.45 6.33 8.09 6.33 C5.25 6.33 2.9 8.56 2.9 12.22 "
                    + "C2.9 16.67 6.11 22 8.59 22 C9.82 22 10.44 21.22 12.05 21.22 C13.65 21.22 14.27 22 15.51 22 "
                    + "C17.49 22 19.71 19 20.7 16.22 C18.85 15.44 17.61 13.89 17.61 12 C17.61 10.33 18.6 9 19.96 8.22 "
                    + "C18.97 7 17.36 6.33 16 6.33 C14.64 6.33 13.41 7.11 12.05 7.11 Z "
                    + "M12.17 5.78 C12.05 3.89 13.65 2.22 15.76 2 C15.88 3.89 14.27 5.67 12.17 5.78 Z"
            }
        }
    }
}
