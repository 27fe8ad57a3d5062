import QtQuick
import Quillet.Ui

// Which device the header is about, and its connection. Cut with "…" in a
// narrow header, it shows whole in the shared tooltip.
UiText {
    id: deviceText
    // Tells the window's caption account that a cut here is read in the tooltip.
    readonly property bool wholeInTooltip: true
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

    MouseArea {
        objectName: "deviceTextTouch"
        anchors.fill: parent
        hoverEnabled: true
        acceptedButtons: Qt.NoButton
        onContainsMouseChanged: {
            if (containsMouse && deviceText.truncated)
                Ui.openTooltip(deviceText, deviceText.text, deviceText.width / 2, deviceText.height + 10)
            else
                Ui.closeOwnTooltip(deviceText.text)
        }
    }
}
