import QtQuick
import Quillet.Ui

// The "Hidden files" check box. Only the box takes clicks; the application
// sets FileBrowser.showHidden and lists the folder again.
Item {
    id: toggle

    height: 18

    Rectangle {
        id: box
        objectName: "hiddenBox"
        x: 8
        y: (toggle.height - 16) / 2
        width: 16
        height: 16
        radius: 4
        border.width: 1
        border.color: Theme.hoverTint
        color: FileBrowser.showHidden ? Theme.accentAlt : "transparent"
        Loader {
            objectName: "hiddenMarkSlot"
            active: FileBrowser.showHidden
            anchors.centerIn: parent
            sourceComponent: IconGlyph { objectName: "hiddenMark"; text: "\ue73e"; textSize: 10; color: Theme.onAccent }
        }
        MouseArea {
            objectName: "hiddenBoxArea"
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: FileBrowser.setShowHidden(!FileBrowser.showHidden)
        }
    }
    UiText {
        objectName: "hiddenLabel"
        x: 32
        width: Math.max(0, parent.width - 32)
        height: toggle.height
        text: Ui.tr("Hidden files")
        textSize: 11.5
        color: Theme.textMuted
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
}
