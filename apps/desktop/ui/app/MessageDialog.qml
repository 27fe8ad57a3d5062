import QtQuick
import Qt5Compat.GraphicalEffects
import Quillet.Ui

// The generic message dialog: title, text and up to two buttons (an empty
// label removes its button). It shows the window's dialog texts as they change,
// in place, and reports the pressed button through `choice` (true: primary).
// It never hides itself: the owner of dialogOpen decides, so a notice without
// buttons stays until the application replaces or closes it. It takes no keys.
HostedScreen {
    id: dialog

    signal choice(bool primary)

    // Entrance progress: scrim darkens, card fades in and rises 20 px.
    property real appear: 0

    readonly property string primaryText: root.mainState.dialogPrimary
    readonly property string secondaryText: root.mainState.dialogSecondary
    readonly property real cardWidth: Math.max(0, Math.min(width - 24, 440))
    readonly property real cardHeight: Math.max(0, Math.min(content.implicitHeight + 40 + 2, height - 24))

    NumberAnimation on appear {
        from: 0
        to: 1
        duration: Ui.enterMs
        easing.type: Easing.Bezier
        easing.bezierCurve: Ui.easeEnter
    }

    Rectangle {
        objectName: "scrim"
        anchors.fill: parent
        // Follows the window's corners: square while maximised or full screen,
        // and without a compositor, where the window itself is square.
        radius: dialog.root.squareCorners || !dialog.root.translucent ? 0 : 12
        color: Theme.scrim
        opacity: dialog.appear
    }
    // Modal: every click and wheel outside the buttons ends here.
    MouseArea {
        objectName: "scrimArea"
        anchors.fill: parent
        acceptedButtons: Qt.AllButtons
        onWheel: (wheel) => wheel.accepted = true
    }

    Item {
        objectName: "messageCard"
        x: (dialog.width - dialog.cardWidth) / 2
        y: (dialog.height - dialog.cardHeight) / 2 + (1 - dialog.appear) * 20
        width: dialog.cardWidth
        height: dialog.cardHeight
        opacity: dialog.appear

        RectangularGlow {
            x: 0
            y: 5
            width: parent.width
            height: parent.height
            glowRadius: 14
            spread: 0
            cornerRadius: 20 + glowRadius
            color: Theme.shadow
        }
        Rectangle {
            anchors.fill: parent
            radius: 20
            color: Theme.dialogCard
        }
        SheenBorder {
            anchors.fill: parent
            radius: 20
        }

        Column {
            id: content
            x: 20
            y: 20
            width: dialog.cardWidth - 40
            spacing: 12

            // Texts arrive translated by the application.
            UiText {
                objectName: "messageTitle"
                width: parent.width
                text: dialog.root.mainState.dialogTitle
                textSize: 17
                font.weight: 650
                wrapMode: Text.WordWrap
            }
            UiText {
                objectName: "messageBody"
                width: parent.width
                text: dialog.root.mainState.dialogText
                textSize: 12
                color: Theme.textMuted
                wrapMode: Text.WordWrap
            }
            Item {
                objectName: "messageButtons"
                visible: dialog.primaryText !== "" || dialog.secondaryText !== ""
                width: parent.width
                height: buttons.height
                Row {
                    id: buttons
                    anchors.right: parent.right
                    spacing: 8
                    ActionButton {
                        objectName: "secondaryButton"
                        visible: dialog.secondaryText !== ""
                        label: dialog.secondaryText
                        onClicked: dialog.choice(false)
                    }
                    ActionButton {
                        objectName: "primaryButton"
                        visible: dialog.primaryText !== ""
                        label: dialog.primaryText
                        primary: true
                        onClicked: dialog.choice(true)
                    }
                }
            }
        }
    }
}
