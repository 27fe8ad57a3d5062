import QtQuick
import Quillet.Ui

// The file area's text while a folder loads, failed, was cut before any
// entry it could show, or is empty.
Item {
    id: stateView

    readonly property bool failed: FileBrowser.uiState === "error"
    readonly property string shownText: FileBrowser.uiState === "loading" ? Ui.tr("Reading the folder…")
                                      : failed || FileBrowser.uiState === "cut" ? FileBrowser.errorText
                                      : Ui.tr("This folder is empty. Drag files from the file manager here to send them to the phone.")

    UiText {
        objectName: "folderStateText"
        x: 24
        width: Math.max(0, stateView.width - 48)
        y: Math.max(24, (stateView.height - height) / 2)
        text: stateView.shownText
        textSize: 12.5
        wrapMode: Text.WordWrap
        horizontalAlignment: Text.AlignHCenter
        color: stateView.failed ? Theme.warning : Theme.textMuted
    }
}
