import QtQuick
import QtQuick.Layouts
import Quillet.Ui

// The sidebar's own button: Home, "Connect a device", "Connection guide" and
// the view tabs under the selected row share this look. Active: accent fill,
// glyph and label; hovered (when enabled): control fill. A disabled one keeps
// its active look at 45 % opacity and takes no pointer.
Item {
    id: tab

    property string glyph: ""
    property string label: ""
    property bool active: false
    // The guide's glyph stays muted even if it were active.
    property bool mutedGlyph: false
    signal clicked()

    readonly property bool hovered: touch.containsMouse

    implicitHeight: 32
    opacity: enabled ? 1 : 0.45

    Rectangle {
        objectName: "tabFill"
        anchors.fill: parent
        radius: 6
        color: tab.active ? Theme.accentSoft : tab.hovered && tab.enabled ? Theme.control : "transparent"
        Behavior on color { ColorAnimation { duration: 160; easing.type: Easing.Bezier; easing.bezierCurve: Ui.easeOut } }
    }
    MouseArea {
        id: touch
        objectName: "tabTouch"
        anchors.fill: parent
        enabled: tab.enabled
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: tab.clicked()
    }
    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 10
        anchors.rightMargin: 8
        spacing: 10
        IconGlyph {
            objectName: "tabGlyph"
            Layout.minimumWidth: 18
            Layout.maximumWidth: 18
            Layout.preferredWidth: 18
            Layout.fillHeight: true
            text: tab.glyph
            textSize: 14
            color: tab.active && !tab.mutedGlyph ? Theme.accent : Theme.textMuted
        }
        UiText {
            objectName: "tabLabel"
            Layout.fillWidth: true
            Layout.fillHeight: true
            text: tab.label
            textSize: 12.5
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
            color: tab.active ? Theme.accent : Theme.text
        }
    }
}
