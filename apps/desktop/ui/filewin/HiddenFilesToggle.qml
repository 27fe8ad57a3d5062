import QtQuick
import Quillet.Ui

// The "Hidden files" check box. Only the box takes clicks; the application
// sets FileBrowser.showHidden and lists the folder again. The box sits at the
// column's edge, in line with the phone's name and the PC folder button. A
// label wider than the column breaks between words and the row grows for it.
Item {
    id: toggle

    height: Math.max(18, hiddenLabel.implicitHeight)

    Rectangle {
        id: box
        objectName: "hiddenBox"
        x: 0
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
        id: hiddenLabel
        objectName: "hiddenLabel"
        x: 24
        y: (toggle.height - height) / 2
        width: Math.max(0, parent.width - 24)
        height: implicitHeight
        text: Ui.tr("Hidden files")
        textSize: 11.5
        color: Theme.textMuted
        verticalAlignment: Text.AlignVCenter
        // The 130-px column cut Indonesian's "Berkas tersembunyi".
        wrapMode: Text.WordWrap
        maximumLineCount: 2
        elide: Text.ElideRight
    }
}
