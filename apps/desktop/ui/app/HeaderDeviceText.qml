import QtQuick
import Quillet.Ui

// Which device the header is about, and its connection.
UiText {
    property bool noPlatform: false
    property string deviceName: ""
    property string deviceDetail: ""

    text: noPlatform ? Ui.tr("Select a device")
        : deviceName === "" ? Ui.tr("No device")
        : deviceDetail === "" ? deviceName
        : deviceName + "  \u00B7  " + deviceDetail
    textSize: 11.5
    color: Theme.textMuted
    elide: Text.ElideRight
    maximumLineCount: 1
}
