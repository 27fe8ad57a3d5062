import QtQuick
import Quillet.Ui

// A thin indeterminate progress bar (the Controls type of the same purpose is
// BusyIndicator, hence the name). It runs from the moment it exists.
Item {
    id: busy

    implicitHeight: 3
    height: 3
    property real phase

    NumberAnimation on phase {
        from: 0
        to: 1
        duration: 1400
        loops: Animation.Infinite
        running: true
    }

    Rectangle {
        objectName: "track"
        anchors.fill: parent
        radius: 1.5
        color: Theme.control
        clip: true

        Rectangle {
            objectName: "bar"
            x: busy.width * busy.phase * 1.3 - 0.3 * busy.width
            width: busy.width * 0.3
            height: 3
            radius: 1.5
            color: Theme.accent
        }
    }
}
