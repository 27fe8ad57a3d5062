import QtQuick
import Quillet.Ui

// The note under the connection-mode choices: the choice is not final.
UiText {
    text: Ui.tr("You can change it any time in Settings › Connection & driver. Changing it may need an app restart and reconnecting the cable.")
    textSize: 11
    color: Theme.textFaint
    wrapMode: Text.WordWrap
}
