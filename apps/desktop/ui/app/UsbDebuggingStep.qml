import QtQuick
import Quillet.Ui

// First step of the cable way on the connect screen.
StepList {
    title: Ui.tr("Turn on USB debugging")
    detail: Ui.tr("Settings › About phone › tap Build number 7×, then Developer options › USB debugging.")
    uiState: "todo"
}
