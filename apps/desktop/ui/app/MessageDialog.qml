import QtQuick
import QtQuick.Layouts
import Quillet.Ui

// The generic message dialog: title, text and up to two buttons; the pressed
// button goes back through dialogChoice (true for the first).
HostedScreen {
    id: screen

    function answer(first) {
        screen.root.dialogOpen = false
        screen.root.call("dialogChoice", [first])
    }

    Rectangle {
        anchors.fill: parent
        color: "#66000000"
        MouseArea { anchors.fill: parent; acceptedButtons: Qt.AllButtons }
    }
    Rectangle {
        anchors.centerIn: parent
        width: Math.min(420, parent.width - 48)
        height: content.implicitHeight + 40
        radius: 18
        color: Theme.popupFill
        border.width: 1
        border.color: Theme.popupBorder
        ColumnLayout {
            id: content
            x: 20
            y: 20
            width: parent.width - 40
            spacing: 12
            UiText {
                text: screen.root.dialogTitle
                textSize: 15
                font.weight: 700
                wrapMode: Text.WordWrap
                Layout.fillWidth: true
            }
            UiText {
                text: screen.root.dialogText
                textSize: 12.5
                color: Theme.textMuted
                wrapMode: Text.WordWrap
                Layout.fillWidth: true
            }
            RowLayout {
                spacing: 8
                Layout.alignment: Qt.AlignRight
                ActionButton {
                    visible: screen.root.dialogSecondary !== ""
                    label: screen.root.dialogSecondary
                    onClicked: screen.answer(false)
                }
                ActionButton {
                    visible: screen.root.dialogPrimary !== ""
                    label: screen.root.dialogPrimary
                    primary: true
                    onClicked: screen.answer(true)
                }
            }
        }
    }
}
