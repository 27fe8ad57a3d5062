import QtQuick
import Quillet.Ui

// How a tapped app opens: on the phone or in a window of its own. Fixed
// 210 × 30; a pick only reports the id, the window keeps it in appOpenMode.
Card {
    id: chooser

    signal chosen(string mode)

    width: 210
    height: 30
    implicitWidth: 210
    options: ["phone", "window"]
    labels: [Ui.tr("On the phone"), Ui.tr("New window")]
    onUiChanged: (value) => chooser.chosen(value)
}
