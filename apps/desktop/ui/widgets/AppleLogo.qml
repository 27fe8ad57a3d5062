import QtQuick
import QtQuick.Shapes
import Quillet.Ui

// An apple with a bite and a leaf, in a 24 x 24 box.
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
            PathSvg {
                path: "M12 7.6 C10.9 7.6 9.9 6.9 8.8 6.9 C6.5 6.9 4.6 8.9 4.6 12.2 C4.6 16.2 7.2 21 9.2 21 "
                    + "C10.2 21 10.7 20.3 12 20.3 C13.3 20.3 13.8 21 14.8 21 C16.4 21 18.2 18.3 19 15.8 "
                    + "C17.5 15.1 16.5 13.7 16.5 12 C16.5 10.5 17.3 9.3 18.4 8.6 C17.6 7.5 16.3 6.9 15.2 6.9 "
                    + "C14.1 6.9 13.1 7.6 12 7.6 Z "
                    + "M12.1 6.4 C12 4.7 13.3 3.2 15 3 C15.1 4.7 13.8 6.3 12.1 6.4 Z"
            }
        }
    }
}
