import QtQuick
import QtQuick.Layouts
import Quillet.Ui

// The connect screen's note that adb is missing, with the button that asks
// the application to install it. It shows no progress of its own.
RowLayout {
    id: card
    signal installAdb()
    spacing: 8

    UiText {
        objectName: "adbNote"
        text: Ui.tr("Android needs adb (about 8 MB, once).")
        textSize: 12
        wrapMode: Text.WordWrap
        verticalAlignment: Text.AlignVCenter
        Layout.fillWidth: true
        Layout.fillHeight: true
        Layout.minimumWidth: 0
    }
    ActionButton {
        objectName: "installAdbButton"
        icon: "\uE896"
        label: Ui.tr("Install adb")
        primary: true
        Layout.fillHeight: true
        onClicked: card.installAdb()
    }
}
