import QtQuick
import QtQuick.Controls
import Quillet.Ui

// The one language drop-down: the toolkit's combo box over the languages'
// display names. A pick moves `Language.selectedIndex` and reports the code
// ("" when the index lies beyond the codes).
ComboBox {
    id: box

    signal selected(string code)

    model: Language.names
    currentIndex: Language.selectedIndex
    font.family: Ui.fontFamily
    font.pixelSize: 12
    implicitHeight: 30
    // Also without an accessibility bridge (Controls attach theirs only then).
    Accessible.role: Accessible.ComboBox
    Accessible.name: displayText

    onActivated: (index) => {
        Language.selectedIndex = index
        box.currentIndex = Qt.binding(() => Language.selectedIndex)
        box.selected(index >= 0 && index < Language.codes.length ? Language.codes[index] : "")
    }
}
