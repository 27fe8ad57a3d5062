import QtQuick
import Quillet.Ui

// The file-send banner: its text and a bar (indeterminate at progress -1).
HostedScreen {
    id: screen

    Rectangle {
        anchors.fill: parent
        radius: 12
        color: Theme.popupFill
        border.width: 1
        border.color: Theme.popupBorder
        UiText {
            x: 14
            y: 8
            width: parent.width - 28
            text: screen.root.sendProgressText
            textSize: 12
            elide: Text.ElideRight
        }
        Item {
            x: 14
            y: parent.height - 10
            width: parent.width - 28
            height: 3
            Rectangle {
                visible: screen.root.sendProgress >= 0
                width: parent.width
                height: 3
                radius: 1.5
                color: Theme.control
                Rectangle {
                    width: parent.width * Math.max(0, Math.min(1, screen.root.sendProgress))
                    height: 3
                    radius: 1.5
                    color: Theme.accent
                }
            }
            Loader {
                active: screen.root.sendProgress < 0
                width: parent.width
                sourceComponent: UiBusyIndicator {}
            }
        }
    }
}
