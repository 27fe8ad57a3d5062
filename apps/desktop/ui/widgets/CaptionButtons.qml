import QtQuick
import Quillet.Ui

// Minimise, maximise or restore, and close, in one row.
Item {
    id: row

    property bool maximized: false
    signal captionAction(string id)

    implicitWidth: 3 * 27 + 2 * 4
    implicitHeight: 36

    Row {
        spacing: 4
        anchors.verticalCenter: parent.verticalCenter
        Repeater {
            model: [{ glyph: "\uE921", uiId: "min" }, { glyph: "\uE922", uiId: "max" }, { glyph: "\uE8BB", uiId: "close" }]
            CaptionButton {
                required property var modelData
                glyph: modelData.glyph
                buttonId: modelData.uiId
                maximized: row.maximized
                onActivated: (id) => row.captionAction(id)
            }
        }
    }
}
