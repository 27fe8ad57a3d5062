import QtQuick
import Qt5Compat.GraphicalEffects
import Quillet.Ui

// One button of the device strip: glyph, optional caption, a glow disc that
// follows the pointer, a slight grow while pressed and the window's tooltip.
// Only the primary button presses it.
Item {
    id: button

    property string icon: ""
    property string label: ""
    // The caption it shows where the strip has room for every caption:
    // measured whether shown or not, so the strip can choose.
    property string wholeLabel: label
    property string tip: ""
    signal clicked()

    readonly property bool pressed: area.pressed
    readonly property bool hovered: area.containsMouse
    readonly property real leftInset: label !== "" ? 11 : 10
    readonly property real rightInset: label !== "" ? 12 : 10
    readonly property real contentWidth: glyph.implicitWidth + (captionLoader.item ? 6 + captionLoader.item.implicitWidth : 0)

    implicitWidth: Math.max(leftInset + contentWidth + rightInset, 36)
    // Its width with `wholeLabel` as the caption.
    readonly property real labelledWidth: wholeLabel === "" ? Math.max(20 + glyph.implicitWidth, 36)
                                                            : Math.max(11 + glyph.implicitWidth + 6 + labelProbe.implicitWidth + 12, 36)
    // The narrowest the strip may make it: a caption can shrink to "…"; a
    // glyph keeps 7 px on each side.
    readonly property real minimumWidth: label !== "" ? Math.min(implicitWidth, Math.max(leftInset + glyph.implicitWidth + 6 + Math.ceil(ellipsis.advanceWidth) + rightInset, 36))
                                                      : Math.min(implicitWidth, Math.max(glyph.implicitWidth + 14, 28))
    implicitHeight: 32
    height: 32

    transform: Scale {
        origin.x: button.width / 2
        origin.y: 16
        xScale: button.pressed ? 1.04 : 1.0
        yScale: xScale
        Behavior on xScale {
            NumberAnimation {
                duration: button.pressed ? 210 : 240
                easing.type: Easing.Bezier
                easing.bezierCurve: [0.34, 1.45, 0.64, 1, 1, 1]
            }
        }
    }

    onHoveredChanged: {
        if (hovered && tip !== "")
            Ui.openTooltip(button, tip, width / 2, 32)
        else
            Ui.closeOwnTooltip(tip)
    }

    Rectangle {
        objectName: "face"
        anchors.fill: parent
        radius: 6
        color: button.pressed ? Theme.accentSoft : button.hovered ? Theme.controlRaised : Theme.control
        Behavior on color { ColorAnimation { duration: 180; easing.type: Easing.Bezier; easing.bezierCurve: Ui.easeOut } }
    }
    SheenBorder {
        anchors.fill: parent
        radius: 6
        borderWidth: 0.75
    }
    Item {
        id: glowLayer
        objectName: "glow"
        anchors.fill: parent
        opacity: button.pressed ? 1 : button.hovered ? 0.55 : 0
        Behavior on opacity {
            NumberAnimation { duration: button.pressed || button.hovered ? 90 : 260 }
        }
        // The disc is cut to the button's rounded shape.
        layer.enabled: opacity > 0
        layer.effect: OpacityMask {
            maskSource: Rectangle {
                width: glowLayer.width
                height: glowLayer.height
                radius: 6
            }
        }
        readonly property real side: Math.max(button.width, 32) * 1.6
        RadialGradient {
            x: area.mouseX - glowLayer.side / 2
            y: area.mouseY - glowLayer.side / 2
            width: glowLayer.side
            height: glowLayer.side
            gradient: Gradient {
                GradientStop { position: 0; color: Theme.glow }
                GradientStop { position: 0.6; color: Theme.withAlpha(Theme.glow, 0) }
            }
        }
    }

    IconGlyph {
        id: glyph
        objectName: "glyph"
        // Without a caption the glyph is centred, also on a face the strip narrowed.
        x: button.label === "" ? (button.width - implicitWidth) / 2
                               : button.leftInset + Math.max(0, (button.width - button.leftInset - button.rightInset - button.contentWidth) / 2)
        height: 32
        text: button.icon
        textSize: 14
    }
    Loader {
        id: captionLoader
        active: button.label !== ""
        x: glyph.x + glyph.implicitWidth + 6
        height: 32
        sourceComponent: UiText {
            objectName: "caption"
            // Ends in "…" while the strip gives the button less than it asks.
            width: Math.min(implicitWidth, Math.max(0, button.width - captionLoader.x - button.rightInset))
            height: 32
            text: button.label
            textSize: 12.5
            elide: Text.ElideRight
            verticalAlignment: Text.AlignVCenter
        }
    }
    UiText {
        id: labelProbe
        visible: false
        text: button.wholeLabel
        textSize: 12.5
    }
    TextMetrics {
        id: ellipsis
        font.family: Ui.fontFamily
        font.pointSize: 12.5 * 0.75
        text: "\u2026"
    }

    MouseArea {
        id: area
        objectName: "touchArea"
        anchors.fill: parent
        hoverEnabled: true
        acceptedButtons: Qt.LeftButton
        cursorShape: Qt.PointingHandCursor
        onClicked: {
            PopupAnchor.tipOpen = false
            button.clicked()
        }
    }
}
