import QtQuick
import Quillet.Ui

// Shown while files are dragged over the window: whether the drop would be
// taken, and where the files go.
Item {
    id: hint

    property bool hover: false
    property bool accepted: false
    property bool outsideAndroid: false
    // The phone folder the file panel shows, which takes the drop; empty when it does not.
    property string folder: ""

    readonly property color edge: accepted ? Theme.accent : Theme.warning
    readonly property bool exists: opacity > 0.01

    visible: exists
    opacity: hover ? 1 : 0
    Behavior on opacity { NumberAnimation { duration: 160; easing.type: Easing.Bezier; easing.bezierCurve: Ui.easeOut } }

    Rectangle {
        objectName: "dropFrame"
        anchors.fill: parent
        radius: 22
        border.width: 2
        border.color: hint.edge
        color: Theme.dropHintFill
    }
    Column {
        y: Math.max(24, (hint.height - implicitHeight) / 2)
        width: hint.width
        spacing: 10
        IconGlyph {
            objectName: "dropGlyph"
            x: 24
            width: hint.width - 48
            textSize: 40
            color: hint.edge
            text: hint.accepted ? "\uE898" : "\uE7BA"
        }
        UiText {
            objectName: "dropTitle"
            x: 24
            width: hint.width - 48
            horizontalAlignment: Text.AlignHCenter
            textSize: 16
            font.weight: 700
            color: Theme.text
            wrapMode: Text.WordWrap
            text: hint.accepted ? Ui.tr("Drop to send to the device")
                : hint.outsideAndroid ? Ui.tr("Sending files needs Apple Driver mode")
                : Ui.tr("No Android phone is being mirrored")
        }
        UiText {
            objectName: "dropDetail"
            x: 24
            width: hint.width - 48
            horizontalAlignment: Text.AlignHCenter
            textSize: 12
            color: Theme.textMuted
            wrapMode: Text.WordWrap
            text: hint.folder !== "" ? Ui.tr("Files go to {folder} on the phone.").replace("{folder}", hint.folder)
                : !hint.outsideAndroid && !hint.accepted ? Ui.tr("Start mirroring an Android phone, then drop files here.")
                : !hint.outsideAndroid ? Ui.tr("An .apk file is installed. Other files go to the phone's Download folder.")
                : !hint.accepted ? Ui.tr("Vesk Studio replaces Apple's USB driver, so it cannot send files. Switch to Apple Driver in Settings.")
                : Ui.tr("Then pick the app on the iPhone/iPad (e.g. VLC, Documents). The file also shows in Files › On My iPhone.")
        }
    }
}
