import QtQuick
import Quillet.Ui

// One resize handle of the frameless window: a left press asks the
// application to resize from this edge or corner. Off while the window is
// maximised or full screen.
MouseArea {
    id: edge

    required property string edgeId
    signal resize(string action)

    acceptedButtons: Qt.LeftButton
    cursorShape: edgeId === "n" || edgeId === "s" ? Qt.SizeVerCursor
               : edgeId === "w" || edgeId === "e" ? Qt.SizeHorCursor
               : edgeId === "nw" || edgeId === "se" ? Qt.SizeFDiagCursor : Qt.SizeBDiagCursor
    onPressed: edge.resize("resize-" + edgeId)
}
