import QtQuick
import QtQuick.Layouts
import Quillet.Ui

// A Wi-Fi job's busy row: a running bar over the job's progress text, or
// "Working…" while the job has said nothing yet.
ColumnLayout {
    id: row

    property string text: ""

    spacing: 6

    UiBusyIndicator {
        objectName: "workingBar"
        Layout.fillWidth: true
        Layout.minimumHeight: 3
        Layout.maximumHeight: 3
    }
    UiText {
        objectName: "workingText"
        Layout.fillWidth: true
        text: row.text !== "" ? row.text : Ui.tr("Working…")
        textSize: 11.5
        color: Theme.accent
        wrapMode: Text.WordWrap
    }
}
