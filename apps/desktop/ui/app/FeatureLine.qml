import QtQuick
import QtQuick.Layouts
import Quillet.Ui

// One statement of a card's feature list: a check mark (or a cross, subdued,
// for what the mode lacks) at the top, then the wrapped text.
RowLayout {
    id: line
    property string text: ""
    property bool ok: true
    spacing: 7

    IconGlyph {
        objectName: "featureMark"
        text: line.ok ? "\uE73E" : "\uE711"
        textSize: 10
        color: line.ok ? Theme.success : Theme.textFaint
        verticalAlignment: Text.AlignTop
        Layout.minimumWidth: 14
        Layout.maximumWidth: 14
        Layout.preferredWidth: 14
        Layout.fillHeight: true
    }
    UiText {
        objectName: "featureText"
        text: line.text
        textSize: 11.5
        wrapMode: Text.WordWrap
        color: line.ok ? Theme.text : Theme.textMuted
        Layout.fillWidth: true
        Layout.fillHeight: true
    }
}
