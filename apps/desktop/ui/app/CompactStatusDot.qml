import QtQuick
import Quillet.Ui

// The 10 px status dot that stands in for the pill in a narrow window.
Item {
    id: dot

    property bool streaming: false
    property bool connecting: false
    property bool actionNeeded: false

    implicitWidth: 10
    implicitHeight: 36

    Rectangle {
        objectName: "dot"
        y: 13
        width: 10
        height: 10
        radius: 5
        border.width: 2
        border.color: Theme.statusRing
        color: dot.streaming ? Theme.accent
             : (dot.connecting || dot.actionNeeded) ? Theme.pending
             : Theme.ready
    }
}
