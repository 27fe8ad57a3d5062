import QtQuick
import Quillet.Ui

// Second and last step of the cable way on the connect screen.
StepList {
    title: Ui.tr("Plug in a data cable")
    detail: Ui.tr("Then tap Allow on the phone. It shows up in the menu right away.")
    uiState: "todo"
    last: true
}
