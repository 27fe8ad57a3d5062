import QtQuick
import Quillet.Ui

// The bottom line while no transfer runs: the last message, else the hint.
UiText {
    height: 40
    text: FileBrowser.notice !== "" ? FileBrowser.notice
        : Ui.tr("Double-click a folder to open it, a file to copy it to the PC. Drag files from the file manager to send them to this folder.")
    textSize: 11.5
    color: Theme.textMuted
    verticalAlignment: Text.AlignVCenter
    // Two lines fit the 40-px slot: the hint is read whole beside a narrow list.
    wrapMode: Text.WordWrap
    maximumLineCount: 2
    elide: Text.ElideRight
}
