import QtQuick
import Qt5Compat.GraphicalEffects
import Quillet.Ui

// The transfer bubble: a status line over a thin progress track. Progress is
// clamped to 0…1 when drawn (-1 while no share is known: an empty track).
Item {
    id: bubble

    property string text: ""
    property real progress: -1

    readonly property real fillWidth: (width - 28) * Math.max(0, Math.min(1, progress))

    height: 40

    RectangularGlow {
        x: 0
        y: 5
        width: bubble.width
        height: 40
        glowRadius: 14
        spread: 0
        cornerRadius: 13 + glowRadius
        color: Theme.shadow
    }
    Rectangle {
        anchors.fill: parent
        radius: 13
        color: Theme.panel
    }
    SheenBorder {
        anchors.fill: parent
        radius: 13
    }
    UiText {
        objectName: "transferText"
        x: 14
        y: 7
        width: bubble.width - 28
        height: 17
        text: bubble.text
        textSize: 12
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
    Rectangle {
        objectName: "transferTrack"
        x: 14
        y: 29
        width: bubble.width - 28
        height: 4
        radius: 2
        color: Theme.control
        layer.enabled: true
        layer.effect: OpacityMask {
            maskSource: Rectangle { width: bubble.width - 28; height: 4; radius: 2 }
        }
        Rectangle {
            objectName: "transferFill"
            width: bubble.fillWidth
            height: 4
            radius: 2
            color: Theme.accent
            Behavior on width { NumberAnimation { duration: 120 } }
        }
    }
}
