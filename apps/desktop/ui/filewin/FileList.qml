import QtQuick
import QtQuick.Controls
import Quillet.Ui

// The rows of the shown folder, in the order the application gives them.
// Only the rows in view exist as items: a folder of thousands of entries
// must not build thousands of rows on the UI thread.
ListView {
    id: list

    objectName: "fileRows"
    clip: true
    topMargin: 8
    bottomMargin: 8
    spacing: 1
    boundsBehavior: Flickable.StopAtBounds
    ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
    model: FileBrowser.rows

    delegate: FileListRow {
        objectName: "fileRow" + index
        x: 8
        width: list.width - 16
        name: model.name
        icon: model.icon
        date: model.date
        size: model.size
        isFolder: model.isFolder
        selected: FileBrowser.selectedRow === index
        onClicked: FileBrowser.selectedRow = index
        onDoubleClicked: FileBrowser.openRow(index)
    }
}
