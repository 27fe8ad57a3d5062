import QtQuick
import QtQuick.Layouts
import Quillet.Ui

// The connect screen's guidance for an iPhone or iPad: cable, trust, then
// Wi-Fi if wanted. The device itself is picked in the device menu.
ColumnLayout {
    spacing: 10
    StepList {
        objectName: "appleStep1"
        title: Ui.tr("Plug the cable into the PC")
        detail: Ui.tr("Unlock the iPhone/iPad first.")
        uiState: "todo"
        Layout.fillWidth: true
    }
    StepList {
        objectName: "appleStep2"
        title: Ui.tr("Tap Trust, enter the passcode")
        detail: Ui.tr("The device shows up in the menu on the left. Pick it to start.")
        uiState: "todo"
        Layout.fillWidth: true
    }
    StepList {
        objectName: "appleStep3"
        title: Ui.tr("Wi-Fi (optional)")
        detail: Ui.tr("After one cable setup, the device on the same Wi-Fi shows up without the cable.")
        uiState: "todo"
        last: true
        Layout.fillWidth: true
    }
}
