import QtQuick
import Quillet.Ui

// "Device audio → PC": where the device's sound plays, the PC volume, lip
// sync and the buffer size.
SettingsSection {
    id: section
    property var prefs: ({})
    property string currentPage: ""
    property bool studioMode: false
    signal edit(string key, var value)

    readonly property string audioOut: prefs.audioOut !== undefined ? String(prefs.audioOut) : ""
    readonly property real volume: prefs.volume !== undefined ? Number(prefs.volume) : 0

    tile: "audio"
    title: Ui.tr("Device audio → PC")
    info: Ui.tr("Sound plays through PulseAudio on this PC. Lip sync holds the picture a little so it matches the sound. Low buffer is tighter, high rides out hiccups.")

    Card {
        objectName: "audioOutChooser"
        width: section.rowWidth
        // "PC" and "Normal" read the same in every language.
        labels: ["PC", Ui.tr("Device"), Ui.tr("Both")]
        options: ["pc", "device", "both"]
        current: section.audioOut
        onUiChanged: (value) => section.edit("audioOut", value)
    }
    UiText {
        objectName: "audioLine"
        width: section.rowWidth
        text: Ui.tr(SettingsRules.audioLine(section.audioOut, section.studioMode, section.currentPage))
        textSize: 11
        color: Theme.textMuted
        wrapMode: Text.WordWrap
    }
    Item {
        objectName: "volumeRow"
        width: section.rowWidth
        height: Math.max(volumeLabel.implicitHeight, volumeValue.implicitHeight)
        UiText {
            id: volumeLabel
            objectName: "volumeLabel"
            width: Math.max(0, parent.width - volumeValue.implicitWidth - 10)
            text: Ui.tr("PC volume")
            textSize: 13
            wrapMode: Text.WordWrap
        }
        UiText {
            id: volumeValue
            objectName: "volumeValue"
            x: parent.width - implicitWidth
            height: parent.height
            text: SettingsRules.percentText(section.volume)
            textSize: 12
            color: Theme.textMuted
            verticalAlignment: Text.AlignVCenter
        }
    }
    SettingsSlider {
        objectName: "volumeSlider"
        width: section.rowWidth
        value: section.volume
        onUiChanged: (value) => section.edit("volume", value)
    }
    SettingsSwitchRow {
        objectName: "lipSyncRow"
        width: section.rowWidth
        title: Ui.tr("Lip sync")
        checked: !!section.prefs.lipSync
        onToggled: (state) => section.edit("lipSync", state)
    }
    Card {
        objectName: "bufferChooser"
        width: section.rowWidth
        labels: [Ui.tr("Low"), "Normal", Ui.tr("High")]
        options: ["low", "normal", "high"]
        current: section.prefs.audioBuffer !== undefined ? String(section.prefs.audioBuffer) : ""
        onUiChanged: (value) => section.edit("audioBuffer", value)
    }
}
