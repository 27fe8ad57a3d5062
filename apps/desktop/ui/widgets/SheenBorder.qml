import QtQuick
import Qt5Compat.GraphicalEffects
import Quillet.Ui

// A rounded border drawn in the theme's sheen brush: a plain colour while the
// glass look is off, else a top-to-bottom gradient.
Item {
    id: sheen

    property real radius: 0
    property real borderWidth: 1

    Rectangle {
        anchors.fill: parent
        visible: !Theme.sheenIsGradient
        radius: sheen.radius
        color: "transparent"
        border.width: sheen.borderWidth
        border.color: Theme.sheenColor
    }

    Rectangle {
        id: gradientFill
        anchors.fill: parent
        visible: false
        radius: sheen.radius
        gradient: Gradient {
            GradientStop { position: Theme.sheenStops.length > 0 ? Theme.sheenStops[0].position : 0; color: Theme.sheenStops.length > 0 ? Theme.sheenStops[0].color : "transparent" }
            GradientStop { position: Theme.sheenStops.length > 1 ? Theme.sheenStops[1].position : 0.3; color: Theme.sheenStops.length > 1 ? Theme.sheenStops[1].color : "transparent" }
            GradientStop { position: Theme.sheenStops.length > 2 ? Theme.sheenStops[2].position : 0.7; color: Theme.sheenStops.length > 2 ? Theme.sheenStops[2].color : "transparent" }
            GradientStop { position: Theme.sheenStops.length > 3 ? Theme.sheenStops[3].position : 1; color: Theme.sheenStops.length > 3 ? Theme.sheenStops[3].color : "transparent" }
        }
    }
    Rectangle {
        id: ring
        anchors.fill: parent
        visible: false
        radius: sheen.radius
        color: "transparent"
        border.width: sheen.borderWidth
        border.color: "white"
    }
    OpacityMask {
        anchors.fill: parent
        visible: Theme.sheenIsGradient
        source: gradientFill
        maskSource: ring
    }
}
