import QtQuick
import Quillet.Ui

// "Device type": which kind of device the window is set up for, whether that
// choice is kept, and the way back to the device-type screen.
SettingsSection {
    id: section
    property var prefs: ({})
    property string currentPage: ""
    signal edit(string key, var value)
    signal action(string id)

    tile: "device-type"
    title: Ui.tr("Device type")
    info: Ui.tr("Choose iPhone / iPad or Android. A running session is stopped safely first. Apple and Android settings are kept separately.")

    UiText {
        objectName: "deviceTypeLine"
        width: section.rowWidth
        // The Apple name is a product name: never translated.
        text: section.currentPage === "android" ? Ui.tr("Android Smartphone / Tablet") : "iPhone / iPad"
        textSize: 12.5
        font.weight: 600
    }
    SettingsSwitchRow {
        objectName: "rememberPlatformRow"
        width: section.rowWidth
        title: Ui.tr("Remember device type")
        checked: !!section.prefs.rememberPlatform
        onToggled: (state) => section.edit("rememberPlatform", state)
    }
    ActionButton {
        objectName: "changeDeviceTypeButton"
        width: Math.min(implicitWidth, section.rowWidth)
        height: 32
        icon: "\uE72B"
        label: Ui.tr("Change device type")
        onClicked: section.action("platform")
    }
}
