import QtQuick
import QtQuick.Layouts
import Qt5Compat.GraphicalEffects
import Quillet.Ui

// The delete confirmation and the new-folder dialog over the dimmed panel.
// Clicks outside the card do nothing; Escape closes nothing.
Item {
    id: dialogs

    // The PhoneFilesPanel whose flags and name this layer reads and writes.
    property Item host
    readonly property bool deleteOpen: host && host.deleteDialogOpen
    readonly property bool newFolderOpen: host && host.newFolderDialogOpen
    readonly property string selectedName: {
        const marker = FileBrowser.rows.revision
        const i = FileBrowser.selectedRow
        return i >= 0 && i < FileBrowser.rows.count ? FileBrowser.rows.get(i).name : ""
    }

    function closeBoth() {
        host.deleteDialogOpen = false
        host.newFolderDialogOpen = false
    }
    function create(name) {
        if (name === "") return
        host.newFolderDialogOpen = false
        FileBrowser.createFolder(name)
    }

    Rectangle { objectName: "dialogScrim"; anchors.fill: parent; color: Theme.scrim }
    MouseArea {
        objectName: "dialogBlocker"
        anchors.fill: parent
        hoverEnabled: true
        acceptedButtons: Qt.AllButtons
        onWheel: (wheel) => wheel.accepted = true
    }

    RectangularGlow {
        anchors.fill: dialogCard
        anchors.topMargin: 5
        anchors.bottomMargin: -5
        glowRadius: 7
        cornerRadius: Theme.radius + glowRadius
        color: Theme.shadow
    }
    Rectangle {
        id: dialogCard
        objectName: "dialogCard"
        x: 40
        width: 360
        height: column.implicitHeight
        y: (dialogs.height - height) / 2
        radius: 14
        // The popup fill is a glass tint: laid on the window's base so the rows behind stay out.
        color: Theme.windowBase
        Rectangle { anchors.fill: parent; radius: 14; color: Theme.panel }
    }
    SheenBorder { anchors.fill: dialogCard; radius: 14 }

    Column {
        id: column
        x: 58
        y: dialogCard.y
        width: 324
        topPadding: 18
        bottomPadding: 18
        spacing: 12

        UiText {
            objectName: "deleteQuestion"
            visible: dialogs.deleteOpen
            width: 324
            text: Ui.tr("Delete \"") + dialogs.selectedName + Ui.tr("\" from the phone? This cannot be undone.")
            textSize: 12.5
            wrapMode: Text.Wrap
        }
        UiText {
            objectName: "folderNameLabel"
            visible: dialogs.newFolderOpen
            width: 324
            text: Ui.tr("New folder name")
            textSize: 12.5
        }
        Loader {
            objectName: "folderNameSlot"
            active: dialogs.newFolderOpen
            visible: active
            width: 324
            height: active ? 34 : 0
            sourceComponent: Rectangle {
                radius: 10
                color: Theme.control
                TextInput {
                    objectName: "folderNameField"
                    x: 10
                    width: 304
                    height: 34
                    font.family: Ui.fontFamily
                    font.pointSize: 12.5 * 0.75
                    color: Theme.text
                    selectionColor: palette.highlight
                    selectedTextColor: palette.highlightedText
                    verticalAlignment: TextInput.AlignVCenter
                    clip: true
                    Accessible.role: Accessible.EditableText
                    Component.onCompleted: forceActiveFocus()
                    onTextEdited: dialogs.host.newFolderName = text
                    onAccepted: dialogs.create(text)
                }
            }
        }
        Row {
            objectName: "dialogButtons"
            layoutDirection: Qt.RightToLeft
            width: 324
            height: 32
            spacing: 8
            // Right to left: the last of Cancel, Delete, Create comes first.
            ActionButton {
                objectName: "createButton"
                visible: dialogs.newFolderOpen
                label: Ui.tr("Create")
                primary: true
                width: implicitWidth
                height: 32
                onClicked: dialogs.create(dialogs.host.newFolderName)
            }
            ActionButton {
                objectName: "confirmDeleteButton"
                visible: dialogs.deleteOpen
                icon: "\ue74d"
                label: Ui.tr("Delete")
                primary: true
                width: implicitWidth
                height: 32
                onClicked: {
                    const row = FileBrowser.selectedRow
                    dialogs.host.deleteDialogOpen = false
                    FileBrowser.deleteRow(row)
                }
            }
            ActionButton {
                objectName: "dialogCancelButton"
                label: Ui.tr("Cancel")
                width: implicitWidth
                height: 32
                onClicked: dialogs.closeBoth()
            }
        }
    }
}
