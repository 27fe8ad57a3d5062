import QtQuick
import Quillet.Ui

// The side panel: the Android video card while root.appsPanelOpen, else the
// phone file panel (not built yet). The card slides in from 28 px to the
// left and fades in with the panel's opening progress.
HostedScreen {
    id: screen

    Loader {
        objectName: "videoCardSlot"
        active: screen.root.appsPanelOpen
        x: (screen.root.sidePanelProgress - 1) * 28
        y: 0
        width: 440
        height: screen.height
        opacity: Math.min(1.6 * screen.root.sidePanelProgress, 1)
        sourceComponent: AndroidVideoCard {
            objectName: "androidVideoCard"
            prefs: screen.root.prefs
            pcHevcOk: screen.root.hevcAvailable
            // The window's record first, so the handler reads the new one.
            onApplyPrefs: (record) => {
                screen.root.prefs = record
                screen.root.call("settingsChanged", [record])
            }
        }
    }
    Rectangle {
        objectName: "filePanelPlaceholder"
        visible: !screen.root.appsPanelOpen
        anchors.fill: parent
        anchors.rightMargin: 8
        radius: 14
        color: Theme.card
        border.width: 1
        border.color: Theme.hoverTint
    }
}
