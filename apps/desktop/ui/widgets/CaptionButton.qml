import QtQuick
import Quillet.Ui

// One of the window's own minimise, maximise/restore and close buttons.
Item {
    id: button

    required property string glyph
    required property string buttonId
    property bool maximized: false
    signal activated(string id)

    readonly property bool hovered: area.containsMouse
    readonly property bool pressed: area.pressed
    readonly property string shownGlyph: buttonId === "max" && maximized ? "\uE923" : glyph
    readonly property string tooltipText: buttonId === "min" ? Ui.tr("Minimise")
                                        : buttonId === "close" ? Ui.tr("Close")
                                        : (maximized ? Ui.tr("Restore") : Ui.tr("Maximise"))

    width: 27
    height: 26

    Rectangle {
        objectName: "background"
        anchors.fill: parent
        radius: 6
        color: button.pressed ? Theme.controlRaised
             : button.hovered && button.buttonId === "close" ? Theme.danger
             : button.hovered ? Theme.control : "transparent"
    }
    IconGlyph {
        objectName: "glyph"
        anchors.fill: parent
        textSize: 10
        text: button.shownGlyph
        color: button.hovered && button.buttonId === "close" ? Theme.onDanger : Theme.text
    }
    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onContainsMouseChanged: {
            if (containsMouse)
                Ui.openTooltip(button, button.tooltipText, 13.5, 26)
            else
                PopupAnchor.tipOpen = false
        }
        onClicked: {
            PopupAnchor.tipOpen = false
            button.activated(button.buttonId)
        }
    }
}
