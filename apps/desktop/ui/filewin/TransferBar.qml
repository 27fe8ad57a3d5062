import QtQuick
import QtQuick.Layouts
import Quillet.Ui

// The running transfer: its name with the waiting count, a track with the
// fraction done (a fixed 30 % block while the size is unknown), the
// percentage and "Cancel".
RowLayout {
    id: bar

    readonly property real progress: FileBrowser.transferProgress
    readonly property string shownText: FileBrowser.transferText
        + (FileBrowser.transferCount > 0 ? "  (+" + FileBrowser.transferCount + ")" : "")
    readonly property string percentText: progress < 0 ? "" : Math.round(progress * 100) + "%"

    height: 40
    spacing: 10

    UiText {
        objectName: "transferText"
        Layout.preferredWidth: 260
        Layout.minimumWidth: 260
        Layout.maximumWidth: 260
        Layout.preferredHeight: 40
        text: bar.shownText
        textSize: 11.5
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
    Item {
        id: area
        objectName: "transferArea"
        Layout.fillWidth: true
        Layout.minimumWidth: 0
        Layout.preferredWidth: 0
        Layout.preferredHeight: 40
        Rectangle {
            objectName: "transferTrack"
            y: 17
            width: area.width
            height: 6
            radius: 3
            color: Theme.control
            clip: true
            Rectangle {
                objectName: "transferFill"
                width: area.width * (bar.progress < 0 ? 0.3 : bar.progress)
                height: 6
                radius: 3
                color: Theme.accent
            }
        }
    }
    UiText {
        objectName: "transferPercent"
        Layout.preferredWidth: 44
        Layout.minimumWidth: 44
        Layout.maximumWidth: 44
        Layout.preferredHeight: 40
        text: bar.percentText
        textSize: 11.5
        color: Theme.textMuted
        horizontalAlignment: Text.AlignRight
        verticalAlignment: Text.AlignVCenter
    }
    ActionButton {
        objectName: "cancelTransferButton"
        icon: "\ue711"
        label: Ui.tr("Cancel")
        Layout.preferredHeight: 40
        Layout.minimumWidth: implicitWidth
        onClicked: FileBrowser.cancelTransfer()
    }
}
