import QtQuick
import QtQuick.Controls
import Quillet.Ui

// The places column of the file panel: the phone's name, one PlaceRow per
// place, the "Hidden files" box and the "PC download folder" button.
Item {
    id: places

    Rectangle { anchors.fill: parent; color: Theme.surface }

    Flickable {
        id: view
        objectName: "placesView"
        anchors.fill: parent
        clip: true
        contentWidth: width
        contentHeight: column.implicitHeight
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

        Column {
            id: column
            x: 10
            topPadding: 10
            bottomPadding: 10
            width: view.width - 20
            spacing: 2

            UiText {
                objectName: "phoneTitle"
                width: parent.width
                text: FileBrowser.deviceName
                textSize: 13
                font.weight: 650
                elide: Text.ElideRight
            }
            Item { width: 1; height: 8 }
            Repeater {
                objectName: "placeRows"
                model: FileBrowser.places
                PlaceRow {
                    width: column.width
                    icon: model.icon
                    label: model.label
                    path: model.path
                }
            }
            Item { width: 1; height: 10 }
            HiddenFilesToggle { objectName: "hiddenToggle"; width: column.width }
            Item { width: 1; height: 6 }
            ActionButton {
                objectName: "pcFolderButton"
                icon: "\ue8b7"
                label: Ui.tr("PC download folder")
                // The column's width: a longer caption ends in "…" inside the face.
                width: column.width
                height: 32
                onClicked: FileBrowser.openDownloadFolder()
            }
        }
    }
}
