import QtQuick
import Quillet.Ui

// The close button in an app-list card's header.
Item {
    id: button

    signal clicked()
    readonly property string tooltipText: Ui.tr("Close")
    readonly property bool hovered: area.containsMouse

    implicitWidth: Math.max(34, glyph.implicitWidth + 16)
    implicitHeight: 32

    transform: Scale {
        origin.x: button.width / 2
        origin.y: Math.max(button.height, 32) / 2
        xScale: area.pressed ? 0.97 : 1.0
        yScale: xScale
        Behavior on xScale { NumberAnimation { duration: Ui.feedbackMs; easing.type: Easing.Bezier; easing.bezierCurve: Ui.easeOut } }
    }
    Rectangle {
        anchors.fill: parent
        radius: 7
        border.width: 1
        border.color: Theme.hoverTint
        color: button.hovered ? Theme.controlRaised : Theme.control
        Behavior on color { ColorAnimation { duration: Ui.feedbackMs; easing.type: Easing.Bezier; easing.bezierCurve: Ui.easeOut } }
    }
    IconGlyph {
        id: glyph
        objectName: "closeGlyph"
        anchors.centerIn: parent
        text: "\uE711"
    }
    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onContainsMouseChanged: {
            if (containsMouse && button.tooltipText !== "")
                Ui.openTooltip(button, button.tooltipText, button.width / 2, Math.max(button.height, 32))
            else
                Ui.closeOwnTooltip(button.tooltipText)
        }
        onClicked: {
            PopupAnchor.tipOpen = false
            button.clicked()
        }
    }
}
