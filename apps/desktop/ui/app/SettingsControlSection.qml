import QtQuick
import Quillet.Ui

// "Control": whether the mouse touches the device, the PC keyboard types on
// it and, off the Android page, scrolling and the Back button make gestures.
SettingsSection {
    id: section
    property var prefs: ({})
    property string currentPage: ""
    signal edit(string key, var value)

    tile: "control"
    title: Ui.tr("Control")
    info: currentPage === "android"
        ? Ui.tr("Click = tap, drag = swipe, scroll = scroll on the phone. Right click = Back, middle click = Home. Click the picture first so the PC keyboard types on the phone.")
        : Ui.tr("Click and drag = touch. Mouse Back button = swipe back. The PC keyboard works as a hardware keyboard in Apple Driver mode; click the picture first.")

    SettingsSwitchRow {
        objectName: "touchRow"
        width: section.rowWidth
        title: Ui.tr("Touch with the mouse")
        checked: !!section.prefs.touch
        onToggled: (state) => section.edit("touch", state)
    }
    SettingsSwitchRow {
        objectName: "keyboardRow"
        width: section.rowWidth
        title: Ui.tr("PC keyboard to the device")
        checked: !!section.prefs.keyboard
        onToggled: (state) => section.edit("keyboard", state)
    }
    Loader {
        objectName: "gesturesRow"
        active: section.currentPage !== "android"
        visible: active
        width: section.rowWidth
        sourceComponent: SettingsSwitchRow {
            title: Ui.tr("Gestures (scroll, mouse Back button)")
            checked: !!section.prefs.gestures
            onToggled: (state) => section.edit("gestures", state)
        }
    }
}
