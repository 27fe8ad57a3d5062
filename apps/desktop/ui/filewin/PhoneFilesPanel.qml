import QtQuick
import QtQuick.Layouts
import Qt5Compat.GraphicalEffects
import Quillet.Ui

// The phone file browser in the side panel: toolbar, places column, the
// folder's list or state text, the hint or transfer line and the two dialogs.
// Everything it shows comes from the FileBrowser global; its host answers
// `closeFiles` (files-open off, showFiles(false), syncSidePanel).
Item {
    id: panel

    property bool newFolderDialogOpen: false
    property bool deleteDialogOpen: false
    // The new-folder field's text; empty each time the dialog opens.
    property string newFolderName: ""
    signal closeFiles()

    readonly property int rowCount: FileBrowser.rows.count
    readonly property bool validSelection: FileBrowser.selectedRow >= 0 && FileBrowser.selectedRow < rowCount
    readonly property bool selectionIsFile: {
        const marker = FileBrowser.rows.revision
        return validSelection && !FileBrowser.rows.get(FileBrowser.selectedRow).isFolder
    }
    readonly property bool canGoUp: FileBrowser.currentPath !== "/" && FileBrowser.currentPath !== "/sdcard"
    readonly property bool showList: FileBrowser.uiState === "ready" && rowCount > 0

    onNewFolderDialogOpenChanged: if (newFolderDialogOpen) newFolderName = ""

    width: 440

    RectangularGlow {
        anchors.fill: card
        anchors.topMargin: 5
        anchors.bottomMargin: -5
        glowRadius: 7
        cornerRadius: Theme.radius + glowRadius
        color: Theme.shadow
    }

    Rectangle {
        id: card
        objectName: "filesCard"
        anchors.fill: parent
        radius: 14
        color: Theme.border

        // Toolbar strip: rounded at the top only.
        Rectangle {
            x: 1; y: 1
            width: parent.width - 2
            height: 47
            radius: 13
            color: Theme.surface
            Rectangle { y: 14; width: parent.width; height: parent.height - 14; color: Theme.surface }
        }
        Rectangle { objectName: "toolbarLine"; y: 47; width: parent.width; height: 1; color: Theme.hoverTint }

        RowLayout {
            objectName: "toolbar"
            x: 10; y: 10
            width: parent.width - 20
            height: 32
            // 6 apart, not 8: this font's captions would leave the path field too narrow for "/sdcard/DCIM".
            spacing: 6
            ActionButton {
                objectName: "upButton"
                icon: "\ue74a"
                tooltip: Ui.tr("Up one folder")
                enabled: panel.canGoUp
                Layout.preferredHeight: 32
                onClicked: FileBrowser.goUp()
            }
            ActionButton {
                objectName: "refreshButton"
                icon: "\ue72c"
                tooltip: Ui.tr("Refresh")
                Layout.preferredHeight: 32
                onClicked: FileBrowser.refresh()
            }
            Rectangle {
                objectName: "pathField"
                Layout.fillWidth: true
                Layout.minimumWidth: 104
                Layout.preferredHeight: 28
                Layout.alignment: Qt.AlignTop
                radius: 6
                color: Theme.control
                UiText {
                    objectName: "pathText"
                    x: 12
                    width: parent.width - 24
                    height: 28
                    text: FileBrowser.currentPath
                    textSize: 12
                    color: Theme.textMuted
                    verticalAlignment: Text.AlignVCenter
                    // Cut at the start: the end names the folder shown.
                    elide: Text.ElideLeft
                }
            }
            ActionButton {
                objectName: "newFolderButton"
                icon: "\ue8f4"
                // A glyph with its name as tooltip: with the caption the path
                // field between Refresh and here was left a sliver.
                tooltip: Ui.tr("New folder")
                Layout.preferredHeight: 32
                onClicked: panel.newFolderDialogOpen = true
            }
            ActionButton {
                objectName: "copyButton"
                icon: "\ue896"
                label: Ui.tr("Copy to PC")
                primary: true
                enabled: panel.selectionIsFile
                Layout.preferredHeight: 32
                onClicked: FileBrowser.copyToPc(FileBrowser.selectedRow)
            }
            ActionButton {
                objectName: "deleteButton"
                icon: "\ue74d"
                tooltip: Ui.tr("Delete")
                enabled: panel.validSelection
                Layout.preferredHeight: 32
                onClicked: panel.deleteDialogOpen = true
            }
            ActionButton {
                objectName: "closeFilesButton"
                icon: "\ue711"
                tooltip: Ui.tr("Close files")
                Layout.preferredHeight: 32
                onClicked: panel.closeFiles()
            }
        }

        PlacesColumn {
            objectName: "placesColumn"
            x: 0; y: 48
            width: 150
            height: Math.max(0, parent.height - 88)
        }
        Rectangle { objectName: "placesLine"; x: 149; y: 48; width: 1; height: Math.max(0, parent.height - 88); color: Theme.hoverTint }

        Loader {
            objectName: "fileListSlot"
            active: panel.showList
            x: 150; y: 48
            width: parent.width - 150
            height: Math.max(0, parent.height - 88)
            sourceComponent: FileList { objectName: "fileList" }
        }
        Loader {
            objectName: "folderStateSlot"
            active: !panel.showList
            x: 150; y: 48
            width: parent.width - 150
            height: Math.max(0, parent.height - 88)
            sourceComponent: FolderStateView { objectName: "folderState" }
        }

        Rectangle { objectName: "bottomLine"; y: parent.height - 40; width: parent.width; height: 1; color: Theme.hoverTint }
        Loader {
            objectName: "hintSlot"
            active: !FileBrowser.transferBusy
            x: 14; y: parent.height - 40
            width: parent.width - 24
            height: 40
            sourceComponent: FileListHint { objectName: "fileHint" }
        }
        Loader {
            objectName: "transferSlot"
            active: FileBrowser.transferBusy
            x: 14; y: parent.height - 40
            width: parent.width - 24
            height: 40
            sourceComponent: TransferBar { objectName: "transferBar" }
        }
    }
    SheenBorder {
        anchors.fill: card
        radius: 14
    }

    Loader {
        objectName: "dialogSlot"
        active: panel.deleteDialogOpen || panel.newFolderDialogOpen
        anchors.fill: parent
        sourceComponent: FileDialogLayer {
            objectName: "fileDialogs"
            host: panel
        }
    }
}
