import QtQuick
import QtQuick.Layouts
import Qt5Compat.GraphicalEffects
import Quillet.Ui

// Asks what closing the window does: keep running in the tray ("tray"), quit
// ("quit") or nothing (empty action), optionally remembered. The answer leaves
// through `choice`; the dialog never hides itself, its owner clears
// closeDialogOpen. A new instance per opening, so the box always starts clear.
HostedScreen {
    id: dialog

    signal choice(string action, bool remember)

    property bool remember: false
    // Entrance progress: scrim darkens, card fades in and rises 20 px.
    property real appear: 0

    readonly property real cardWidth: Math.max(0, Math.min(width - 24, 420))
    readonly property real cardHeight: Math.max(0, Math.min(content.implicitHeight + 40 + 2, height - 24))

    NumberAnimation on appear {
        from: 0
        to: 1
        duration: Ui.enterMs
        easing.type: Easing.Bezier
        easing.bezierCurve: Ui.easeEnter
    }

    // Cancel, Escape and the scrim never remember, even with the box ticked.
    function cancel() { dialog.choice("", false) }

    Rectangle {
        objectName: "scrim"
        anchors.fill: parent
        // Follows the window's corners: square while maximised or full screen,
        // and without a compositor, where the window itself is square.
        radius: dialog.root.squareCorners || !dialog.root.translucent ? 0 : 12
        color: Theme.scrim
        opacity: dialog.appear
    }
    MouseArea {
        objectName: "scrimArea"
        anchors.fill: parent
        acceptedButtons: Qt.AllButtons
        onClicked: (mouse) => { if (mouse.button === Qt.LeftButton) dialog.cancel() }
        onWheel: (wheel) => wheel.accepted = true
    }
    Item {
        id: keys
        objectName: "closeDialogKeys"
        anchors.fill: parent
        focus: true
        // With the focus here the two keys come as key presses, not through
        // the window-wide shortcuts below.
        Keys.onShortcutOverride: (event) => {
            event.accepted = event.key === Qt.Key_Escape || event.key === Qt.Key_Return || event.key === Qt.Key_Enter
        }
        Keys.onPressed: (event) => {
            if (event.key === Qt.Key_Escape) {
                dialog.cancel()
            } else if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
                dialog.choice("tray", dialog.remember)
            } else {
                event.accepted = false
                return
            }
            event.accepted = true
        }
    }
    Component.onCompleted: keys.forceActiveFocus()
    // Escape and Return stay the dialog's while it is up, wherever the window's
    // keyboard focus went (a focus hand-over posted before the dialog opened
    // can land after it).
    Shortcut {
        sequences: ["Escape"]
        onActivated: dialog.cancel()
    }
    Shortcut {
        sequences: ["Return", "Enter"]
        onActivated: dialog.choice("tray", dialog.remember)
    }

    Item {
        id: cardGroup
        objectName: "closeCard"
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
        // The card's empty parts take clicks, so they never reach the scrim.
        MouseArea {
            objectName: "cardArea"
            anchors.fill: parent
            acceptedButtons: Qt.AllButtons
            onWheel: (wheel) => wheel.accepted = true
        }

        Column {
            id: content
            x: 20
            y: 20
            width: dialog.cardWidth - 40
            spacing: 12

            RowLayout {
                width: parent.width
                spacing: 12
                Image {
                    source: "qrc:/Quillet/Ui/images/logo.png"
                    sourceSize: Qt.size(72, 72)
                    fillMode: Image.PreserveAspectFit
                    Layout.preferredWidth: 36
                    Layout.preferredHeight: 36
                    Layout.alignment: Qt.AlignVCenter
                    Accessible.role: Accessible.Graphic
                }
                UiText {
                    objectName: "closeTitle"
                    text: Ui.tr("Close Quillet?")
                    textSize: 16
                    font.weight: 800
                    wrapMode: Text.WordWrap
                    verticalAlignment: Text.AlignVCenter
                    Layout.fillWidth: true
                    Layout.minimumHeight: 36
                    Layout.alignment: Qt.AlignVCenter
                }
            }
            UiText {
                objectName: "closeBody"
                width: parent.width
                text: Ui.tr("Quillet can keep running in the system tray so your devices stay connected.")
                textSize: 12
                color: Theme.textMuted
                wrapMode: Text.WordWrap
            }
            Item {
                id: checkRow
                objectName: "rememberRow"
                width: parent.width
                height: Math.max(18, rememberLabel.implicitHeight)
                Accessible.role: Accessible.CheckBox
                Accessible.name: rememberLabel.text
                Accessible.checkable: true
                Accessible.checked: dialog.remember

                Rectangle {
                    objectName: "rememberBox"
                    width: 18
                    height: 18
                    anchors.verticalCenter: parent.verticalCenter
                    radius: 5
                    color: dialog.remember ? Theme.accent : "transparent"
                    border.width: dialog.remember ? 0 : 1.5
                    border.color: Theme.textFaint
                    IconGlyph {
                        objectName: "rememberMark"
                        anchors.centerIn: parent
                        visible: dialog.remember
                        text: "\uE73E"
                        textSize: 11
                        color: Theme.checkMark
                    }
                }
                UiText {
                    id: rememberLabel
                    x: 18 + 8
                    width: parent.width - x
                    anchors.verticalCenter: parent.verticalCenter
                    text: Ui.tr("Remember my choice")
                    textSize: 12
                    wrapMode: Text.WordWrap
                }
                MouseArea {
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onClicked: dialog.remember = !dialog.remember
                }
            }
            UiText {
                objectName: "rememberHint"
                visible: dialog.remember
                width: parent.width
                text: Ui.tr("You can change this in Settings.")
                textSize: 11
                color: Theme.textFaint
                wrapMode: Text.WordWrap
            }
            RowLayout {
                width: parent.width
                spacing: 8
                ActionButton {
                    objectName: "cancelButton"
                    label: Ui.tr("Cancel")
                    onClicked: dialog.cancel()
                }
                Item { Layout.fillWidth: true }
                ActionButton {
                    objectName: "quitButton"
                    label: Ui.tr("Quit Quillet")
                    onClicked: dialog.choice("quit", dialog.remember)
                }
                ActionButton {
                    objectName: "trayButton"
                    icon: "\uE73F"
                    label: Ui.tr("Minimize to tray")
                    primary: true
                    onClicked: dialog.choice("tray", dialog.remember)
                }
            }
        }
    }
}
