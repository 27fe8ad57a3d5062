import QtQuick
import Quillet.Ui

// The list of set-up steps, each "todo", "active", "done" or "failed" (not
// built yet). Its hosts place it and read its height.
Item {
    // Rows of {text, uiState}.
    property var steps: []
    implicitHeight: 0
}
