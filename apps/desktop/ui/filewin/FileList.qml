import QtQuick
import QtQuick.Controls
import Quillet.Ui

// The rows of the shown folder, in the order the application gives them.
Flickable {
    id: list

    clip: true
    contentWidth: width
    contentHeight: Math.max(height, column.implicitHeight)
    boundsBehavior: Flickable.StopAtBounds
    ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

    Column {
        id: column
        x: 8
        topPadding: 8
        bottomPadding: 8
        width: list.width - 16
        spacing: 1
        Repeater {
            objectName: "fileRows"
            model: FileBrowser.rows
            FileListRow {
                objectName: "fileRow" + index
                width: column.width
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
    }
}
