import QtQuick
import QtQuick.Layouts
import Quillet.Ui

// The common button: optional glyph and caption, three looks (primary,
// active, plain), press animation and the window's shared tooltip.
Item {
    id: button

    property string icon: ""
    property string label: ""
    property string tooltip: ""
    property bool primary: false
    property bool active: false
    signal clicked()

    readonly property bool hovered: area.containsMouse
    readonly property bool pressed: area.pressed
    readonly property string look: primary ? "primary" : (active ? "active" : "plain")
    readonly property color background: look === "primary" ? (hovered ? Theme.accentBright : Theme.accentAlt)
                                      : look === "active" ? Theme.accentSoft
                                      : (hovered ? Theme.controlRaised : Theme.control)
    readonly property color borderColor: look === "primary" ? "transparent"
                                       : look === "active" ? Theme.accent : Theme.hoverTint
    readonly property color contentColor: look === "primary" ? Theme.onAccent
                                        : look === "active" ? Theme.accent : Theme.text
    readonly property real leftInset: label !== "" ? 11 : 8
    readonly property real rightInset: label !== "" ? 12 : 8

    implicitHeight: 36
    implicitWidth: Math.max(label === "" ? 34 : 0, leftInset + contentWidth + rightInset)
    Layout.minimumHeight: 32
    Layout.preferredHeight: 36
    Layout.minimumWidth: implicitWidth
    Layout.preferredWidth: implicitWidth

    transform: Scale {
        origin.x: button.width / 2
        origin.y: 18
        xScale: button.pressed ? 0.97 : 1.0
        yScale: xScale
        Behavior on xScale { NumberAnimation { duration: Ui.feedbackMs; easing.type: Easing.Bezier; easing.bezierCurve: Ui.easeOut } }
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
            height: 36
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
            text: button.label
            height: 36
            textSize: 12.5
            font.weight: button.look === "primary" ? 600 : 500
            color: button.contentColor
            verticalAlignment: Text.AlignVCenter
        }
    }

    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onContainsMouseChanged: {
            if (containsMouse && button.tooltip !== "")
                Ui.openTooltip(button, button.tooltip, button.width / 2, 36)
            else
                Ui.closeOwnTooltip(button.tooltip)  // another button may have taken it meanwhile
        }
        onClicked: {
            PopupAnchor.tipOpen = false
            button.clicked()
        }
    }
}
