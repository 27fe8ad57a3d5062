import QtQuick
import Qt5Compat.GraphicalEffects
import Quillet.Ui

// The window's one tooltip, drawn from PopupAnchor: below the anchor, or
// above it when the window's bottom edge is too close.
Item {
    id: bubble

    property real windowWidth: 0
    property real windowHeight: 0

    readonly property real bubbleWidth: Math.min(measure.implicitWidth + 20, 280)
    readonly property real bubbleHeight: textItem.implicitHeight + 12
    readonly property real bubbleX: Math.max(Math.min(PopupAnchor.anchorX - bubbleWidth / 2, windowWidth - bubbleWidth - 8), 8)
    readonly property real bubbleY: PopupAnchor.tipY + 40 > windowHeight ? PopupAnchor.anchorY - bubbleHeight - 6
                                                                     : PopupAnchor.tipY + 6
    readonly property bool shown: opacity > 0.01

    x: bubbleX
    y: bubbleY
    width: bubbleWidth
    height: bubbleHeight
    visible: shown
    opacity: 0

    states: State {
        name: "open"
        when: PopupAnchor.tipOpen
        PropertyChanges { target: bubble; opacity: 1 }
    }
    transitions: [
        Transition {
            to: "open"
            SequentialAnimation {
                PauseAnimation { duration: 350 }
                NumberAnimation { property: "opacity"; duration: 120 }
            }
        },
        Transition {
            from: "open"
            NumberAnimation { property: "opacity"; duration: 120 }
        }
    ]

    UiText {
        id: measure
        visible: false
        text: PopupAnchor.tipText
        textSize: 11.5
    }

    RectangularGlow {
        anchors.fill: body
        anchors.topMargin: 3
        anchors.bottomMargin: -3
        glowRadius: 6
        cornerRadius: body.radius + glowRadius
        color: Theme.tooltipShadow
    }
    Rectangle {
        id: body
        objectName: "tooltipBody"
        anchors.fill: parent
        radius: 9
        border.width: 1
        border.color: Theme.hoverTint
        color: Theme.tooltipFill
    }
    UiText {
        id: textItem
        objectName: "tooltipText"
        x: 10
        width: Math.min(measure.implicitWidth, 260)
        anchors.verticalCenter: parent.verticalCenter
        text: PopupAnchor.tipText
        textSize: 11.5
        color: Theme.text
        wrapMode: Text.WordWrap
    }
}
