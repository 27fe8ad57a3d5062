import QtQuick
import Quillet.Ui

// One numbered instruction of the wireless pairing options. The user gives
// the whole line, number included, and the width it wraps at.
UiText {
    textSize: 11.5
    color: Theme.textMuted
    wrapMode: Text.WordWrap
    horizontalAlignment: Text.AlignLeft
    verticalAlignment: Text.AlignTop
}
