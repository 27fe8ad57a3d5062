import QtQuick
import Quillet.Ui

// The last 24 seconds of new frames per second as bars standing on a 38 px
// frame, the newest at the right (the list is oldest first).
Column {
    id: graph
    property var samples: []

    spacing: 4

    UiText {
        objectName: "statsGraphCaption"
        width: graph.width
        text: Ui.tr("New frames per second · last 24 s")
        textSize: 12
        color: Theme.textMuted
        elide: Text.ElideRight
    }
    Rectangle {
        objectName: "statsGraphFrame"
        width: graph.width
        height: 38
        radius: 5
        color: Theme.control
        clip: true
        Repeater {
            objectName: "statsGraphBars"
            model: graph.samples ? graph.samples.length : 0
            Rectangle {
                required property int index
                readonly property var bar: SettingsRules.statsBar(index, Number(graph.samples[index]), graph.width)
                objectName: "statsBar"
                x: bar.x
                y: bar.y
                width: bar.width
                height: bar.height
                radius: 2
                color: Theme.accent
            }
        }
    }
}
