import QtQuick
import Quillet.Ui

// A numbered list of text lines: one NumberedStepRow per string of `steps`,
// 9 apart, each at the list's full width and its own height at that width.
// A Column, not a layout: rows a new `steps` drops must leave the stack at
// once (see DECISIONS.md, element tree).
Column {
    id: list

    property var steps: []

    spacing: 9

    Repeater {
        objectName: "stepRows"
        model: list.steps
        // Context roles: the row's own `index` shadows the model's.
        NumberedStepRow {
            objectName: "numberedStep" + model.index
            width: list.width
            index: model.index
            uiData: String(modelData)
        }
    }
}
