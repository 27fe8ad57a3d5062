import QtQuick
import QtQuick.Layouts
import Quillet.Ui

// Under a failed start: the error (at most 96 px of it, the rest elided) and
// Close / Try again at the right end. 6 of padding at the top, 12 between.
Item {
    id: actions

    required property Item panel

    readonly property real errorHeight: Math.min(measure.implicitHeight, 96)

    implicitHeight: 6 + errorHeight + 12 + 32

    UiText {
        objectName: "toastError"
        y: 6
        width: actions.width
        height: actions.errorHeight
        text: actions.panel.errorText
        textSize: 12.5
        color: Theme.errorText
        wrapMode: Text.WordWrap
        elide: Text.ElideRight
    }
    // The whole error wrapped at the block's width: its height, before the cap.
    UiText {
        id: measure
        visible: false
        width: actions.width
        text: actions.panel.errorText
        textSize: 12.5
        wrapMode: Text.WordWrap
    }
    RowLayout {
        objectName: "toastButtons"
        y: 6 + actions.errorHeight + 12
        width: actions.width
        height: 32
        spacing: 8
        Item { Layout.fillWidth: true }
        ActionButton {
            objectName: "closeButton"
            Layout.preferredHeight: 32
            label: Ui.tr("Close")
            onClicked: actions.panel.dismissConnectToast()
        }
        ActionButton {
            objectName: "tryAgainButton"
            Layout.preferredHeight: 32
            primary: true
            icon: "\uE72C"
            label: Ui.tr("Try again")
            onClicked: actions.panel.startAppleMirroring()
        }
    }
}
