import QtQuick
import Quillet.Ui

// One numbered step of the connection guide: a heading over its text.
Column {
    id: step

    property string heading: ""
    property string body: ""

    spacing: 4

    UiText {
        objectName: "stepHeading"
        width: step.width
        text: step.heading
        textSize: 15
        font.weight: 650
        wrapMode: Text.WordWrap
    }
    UiText {
        objectName: "stepBody"
        width: step.width
        text: step.body
        textSize: 13
        color: Theme.textMuted
        wrapMode: Text.WordWrap
    }
}
