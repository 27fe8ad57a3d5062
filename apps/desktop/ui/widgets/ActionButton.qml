import QtQuick
import QtQuick.Layouts
import Quillet.Ui

// The common button: optional glyph and caption, three looks (primary,
// active, plain), press animation, a disabled state and the window's shared
// tooltip. It is as tall as the cell its parent gives it (32 when the cell
// does not say), at least 32; the face, the press origin and the tooltip's
// edge follow that height.
Item {
    id: button

    property string icon: ""
    property string label: ""
    property string tooltip: ""
    property bool primary: false
    property bool active: false
    // The plain look's fills; a screen may override them (e.g. on a card-filled footer).
    property color plainFill: Theme.control
    property color plainHoverFill: Theme.controlRaised
    signal clicked()

    // While disabled (`enabled` false) the button is dimmed and ignores the
    // pointer: no hover fill, no press shrink, no tooltip, no click.
    readonly property bool hovered: enabled && area.containsMouse
    readonly property bool pressed: enabled && area.pressed
    readonly property string look: primary ? "primary" : (active ? "active" : "plain")
    readonly property color background: look === "primary" ? (hovered ? Theme.accentBright : Theme.accentAlt)
                                      : look === "active" ? Theme.accentSoft
                                      : (hovered ? plainHoverFill : plainFill)
    readonly property color borderColor: look === "primary" ? "transparent"
                                       : look === "active" ? Theme.accent : Theme.hoverTint
    readonly property color contentColor: look === "primary" ? Theme.onAccent
                                        : look === "active" ? Theme.accent : Theme.text
    readonly property real leftInset: label !== "" ? 11 : 8
    readonly property real rightInset: label !== "" ? 12 : 8
    // The height the tooltip and the content use: the cell's, never below 32.
    readonly property real faceHeight: Math.max(height, 32)

    opacity: enabled ? 1 : 0.42
    implicitHeight: 32
    implicitWidth: Math.max(label === "" ? 34 : 0, leftInset + contentWidth + rightInset)
    Layout.minimumHeight: 32
    readonly property real minimumWidth: label === "" ? 34 : 0
    Layout.minimumWidth: minimumWidth
    Layout.preferredWidth: implicitWidth

    transform: Scale {
        origin.x: button.width / 2
        origin.y: button.height / 2
        xScale: button.pressed ? 0.97 : 1.0
        yScale: xScale
        Behavior on xScale { NumberAnimation { duration: Ui.feedbackMs; easing.type: Easing.Bezier; easing.bezierCurve: Ui.easeOut } }
    }

    // A caption cut with "…" shows whole in the tooltip when the button has none of its own.
    readonly property string shownTip: tooltip !== "" ? tooltip
        : captionLoader.item && captionLoader.item.truncated ? label : ""
    onHoveredChanged: {
        if (hovered && shownTip !== "")
            Ui.openTooltip(button, shownTip, width / 2, faceHeight)
        else
            Ui.closeOwnTooltip(shownTip)  // another element may have taken it meanwhile
    }

    Rectangle {
        id: frame
        objectName: "frame"
        anchors.fill: parent
        radius: 7
        border.width: 1
        border.color: button.borderColor
        color: button.background
        Behavior on color { ColorAnimation { duration: Ui.feedbackMs; easing.type: Easing.Bezier; easing.bezierCurve: Ui.easeOut } }
    }

    // Glyph, then caption, 6 apart, centred as a group between the insets.
    readonly property real glyphWidth: glyphLoader.item ? glyphLoader.item.implicitWidth : 0
    readonly property real captionWidth: captionLoader.item ? captionLoader.item.implicitWidth : 0
    readonly property real contentWidth: glyphWidth + captionWidth + (glyphWidth > 0 && captionWidth > 0 ? 6 : 0)
    readonly property real contentX: leftInset + Math.max(0, (width - leftInset - rightInset - contentWidth) / 2)

    Loader {
        id: glyphLoader
        active: button.icon !== ""
        x: button.contentX
        height: parent.height
        sourceComponent: IconGlyph {
            objectName: "glyph"
            text: button.icon
            height: button.height
            color: button.contentColor
        }
    }
    Loader {
        id: captionLoader
        active: button.label !== ""
        x: button.contentX + button.glyphWidth + (button.glyphWidth > 0 ? 6 : 0)
        height: parent.height
        sourceComponent: UiText {
            objectName: "caption"
            // Tells the window's caption account that a cut here is read in the tooltip.
            readonly property bool wholeInTooltip: button.tooltip === ""
            text: button.label
            height: button.height
            // A cell narrower than the caption cuts it with "…" inside the face.
            width: Math.max(0, Math.min(implicitWidth, button.width - captionLoader.x - button.rightInset))
            elide: Text.ElideRight
            textSize: 12.5
            font.weight: button.look === "primary" ? 600 : 500
            color: button.contentColor
            verticalAlignment: Text.AlignVCenter
        }
    }

    MouseArea {
        id: area
        objectName: "touchArea"
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: {
            PopupAnchor.tipOpen = false
            button.clicked()
        }
    }
}
