import QtQuick
import Quillet.Ui

// The side panel: the Android video card while root.mainState.appsPanelOpen, the phone
// file browser while root.mainState.filesOpen. Each slides in from 28 px to the left
// and fades in with the panel's opening progress; the panel's cell clips it.
HostedScreen {
    id: screen

    readonly property real progress: screen.root.mainState.sidePanelProgress

    Loader {
        objectName: "videoCardSlot"
        active: screen.root.mainState.appsPanelOpen
        x: (screen.progress - 1) * 28
        y: 0
        width: 440
        height: screen.height
        opacity: Math.min(1.6 * screen.progress, 1)
        sourceComponent: AndroidVideoCard {
            objectName: "androidVideoCard"
            prefs: screen.root.mainState.prefs
            pcHevcOk: screen.root.mainState.hevcAvailable
            // The window's record first, so the handler reads the new one.
            onApplyPrefs: (record) => {
                screen.root.mainState.prefs = record
                screen.root.call("settingsChanged", [record])
            }
        }
    }
    Loader {
        objectName: "phoneFilesSlot"
        active: screen.root.mainState.filesOpen
        x: (screen.progress - 1) * 28
        y: 0
        width: 440
        height: screen.height
        opacity: Math.min(1.6 * screen.progress, 1)
        sourceComponent: PhoneFilesPanel {
            objectName: "phoneFilesPanel"
            onCloseFiles: {
                screen.root.mainState.filesOpen = false
                screen.root.call("showFiles", [false])
                screen.root.call("syncSidePanel")
            }
        }
    }
}
