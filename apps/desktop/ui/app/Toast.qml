import QtQuick
import Quillet.Ui

// The toast: a short message near the bottom of the window.
HostedScreen {
    id: screen

    Rectangle {
        anchors.centerIn: parent
        width: parent.width
        height: 36
        radius: 12
        color: Theme.popupFill
        border.width: 1
        border.color: Theme.popupBorder
        UiText {
            objectName: "toastText"
            anchors.centerIn: parent
            width: parent.width - 32
            horizontalAlignment: Text.AlignHCenter
            text: screen.root.toastText
            textSize: 12.5
            elide: Text.ElideRight
        }
    }
}
