import QtQuick
import Quillet.Ui

// The settings page's on/off row: a wrapping title (and an optional hint line
// under it) beside the shared switch at the row's top right. Users bind
// `checked` to their record and store what `toggled` hands them; after a click
// the switch goes back to following `checked`, so a change made elsewhere
// shows at once.
Item {
    id: row

    property string title: ""
    property string hint: ""
    property bool checked: false
    signal toggled(bool checked)

    implicitHeight: Math.max(22, texts.implicitHeight)
    height: implicitHeight

    Column {
        id: texts
        objectName: "switchRowTexts"
        width: Math.max(0, row.width - 38 - 10)
        y: (row.height - implicitHeight) / 2

        UiText {
            objectName: "switchRowTitle"
            width: parent.width
            text: row.title
            textSize: 13
            wrapMode: Text.WordWrap
        }
        Loader {
            objectName: "switchRowHint"
            active: row.hint !== ""
            visible: active
            width: parent.width
            sourceComponent: UiText {
                text: row.hint
                textSize: 11
                color: Theme.textFaint
                wrapMode: Text.WordWrap
            }
        }
    }
    ToggleSwitch {
        id: toggle
        objectName: "switchRowToggle"
        x: row.width - 38
        y: 0
        stretchOn: "press"
        checked: row.checked
        // The row's texts speak for it.
        Accessible.ignored: true
        onToggled: (state) => {
            row.toggled(state)
            toggle.checked = Qt.binding(() => row.checked)
        }
    }
}
