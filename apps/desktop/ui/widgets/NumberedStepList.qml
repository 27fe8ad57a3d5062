import QtQuick
import QtQuick.Layouts
import Quillet.Ui

// A numbered list of text lines: one NumberedStepRow per string of `steps`,
// 9 apart, each at the list's full width and its own height at that width.
ColumnLayout {
    id: list

    property var steps: []

    spacing: 9

    Repeater {
        objectName: "stepRows"
        model: list.steps
        // Context roles: the row's own `index` shadows the model's.
        NumberedStepRow {
            objectName: "numberedStep" + model.index
            Layout.fillWidth: true
            index: model.index
            uiData: String(modelData)
        }
    }
}
