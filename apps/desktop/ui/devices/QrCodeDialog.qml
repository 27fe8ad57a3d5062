import QtQuick
import Quillet.Ui

// The pairing QR code in place of option 1: the code in a white frame, the
// instruction, a running bar, the status line and Cancel. It shows what the
// section passes down and raises only cancelPending.
Column {
    id: dialog

    property var qrImage
    property string qrStatus: ""
    signal cancelPending()

    spacing: 8

    Item {
        objectName: "qrCell"
        width: dialog.width
        height: 196
        Rectangle {
            objectName: "qrFrame"
            // Narrower than the frame: it keeps its size at x 0 and reaches past the edge.
            x: Math.max(0, (dialog.width - 196) / 2)
            width: 196
            height: 196
            radius: 12
            color: Theme.qrFrame
            ImageView {
                id: qrView
                objectName: "qrImage"
                x: 8
                y: 8
                width: 180
                height: 180
                // Nearest-neighbour scaling keeps the module edges hard at any size.
                smooth: false
                Accessible.role: Accessible.Graphic
                Accessible.name: ""
                // No picture yet: the frame stays empty.
                Binding on image {
                    when: dialog.qrImage !== undefined && dialog.qrImage !== null
                    value: dialog.qrImage
                    restoreMode: Binding.RestoreBindingOrValue
                }
            }
        }
    }
    UiText {
        objectName: "qrInstruction"
        width: dialog.width
        text: Ui.tr("On the phone: Wireless debugging › \"Pair device with QR code\", then scan this code.")
        textSize: 11.5
        color: Theme.textMuted
        wrapMode: Text.WordWrap
        horizontalAlignment: Text.AlignHCenter
    }
    UiBusyIndicator {
        objectName: "qrBusy"
        width: dialog.width
    }
    UiText {
        objectName: "qrStatus"
        width: dialog.width
        text: dialog.qrStatus
        textSize: 11.5
        color: Theme.accent
        wrapMode: Text.WordWrap
        horizontalAlignment: Text.AlignHCenter
    }
    Item {
        objectName: "qrCancelRow"
        width: dialog.width
        height: 32
        ActionButton {
            id: cancelButton
            objectName: "qrCancelButton"
            width: Math.min(implicitWidth, dialog.width)
            height: parent.height
            x: Math.max(0, (dialog.width - width) / 2)
            icon: "\uE711"
            label: Ui.tr("Cancel")
            onClicked: dialog.cancelPending()
        }
    }
}
