import QtQuick
import Quillet.Ui

// One resize handle of the frameless window: a left press asks the
// application to resize from this edge or corner.
MouseArea {
    id: edge

    required property var root
    required property string edgeId

    acceptedButtons: Qt.LeftButton
    cursorShape: edgeId === "n" || edgeId === "s" ? Qt.SizeVerCursor
               : edgeId === "w" || edgeId === "e" ? Qt.SizeHorCursor
               : edgeId === "nw" || edgeId === "se" ? Qt.SizeFDiagCursor : Qt.SizeBDiagCursor
    onPressed: root.call("windowAction", ["resize-" + edgeId])
}
