import QtQuick
import Quillet.Ui

// One-line statistics of the running mirroring, in the monospaced font.
UiText {
    font.family: Ui.monoFamily
    textSize: 10.5
    color: Theme.textFaint
    elide: Text.ElideRight
    maximumLineCount: 1
}
