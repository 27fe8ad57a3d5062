import QtQuick
import Quillet.Ui

// The search field of the Android app list: every edit rebuilds the list.
HostedScreen {
    id: screen

    Rectangle {
        anchors.fill: parent
        radius: 8
        color: Theme.control
        border.width: 1
        border.color: input.activeFocus ? Theme.accent : Theme.hoverTint
    }
    TextInput {
        id: input
        objectName: "searchInput"
        anchors.fill: parent
        anchors.leftMargin: 10
        anchors.rightMargin: 10
        verticalAlignment: TextInput.AlignVCenter
        font.family: Ui.fontFamily
        font.pointSize: 12.5 * 0.75
        color: Theme.text
        selectByMouse: true
        clip: true
        onTextEdited: screen.root.call("filterPhoneApps", [text])
    }
}
