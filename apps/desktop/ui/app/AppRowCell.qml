import QtQuick
import Quillet.Ui

// One app of an app list: its tile and name. A click opens the Android app on
// the phone, or sends the dropped files to the iPhone/iPad app.
HostedScreen {
    id: cell

    property bool android: true
    property int row: 0
    readonly property var app: {
        const model = android ? cell.root.androidApps : cell.root.iosFileApps
        return model ? model.get(row) : ({})
    }

    Rectangle {
        anchors.fill: parent
        anchors.margins: 4
        radius: 12
        color: area.containsMouse ? Theme.hoverTint : "transparent"
    }
    Rectangle {
        id: tile
        width: 44
        height: 44
        radius: 12
        y: 12
        anchors.horizontalCenter: parent.horizontalCenter
        color: cell.app.tileColor || Theme.control
        UiText {
            anchors.centerIn: parent
            text: cell.app.initials || ""
            textSize: 15
            font.weight: 700
            color: "white"
        }
    }
    UiText {
        anchors.top: tile.bottom
        anchors.topMargin: 6
        x: 6
        width: parent.width - 12
        horizontalAlignment: Text.AlignHCenter
        text: cell.app.name || ""
        textSize: 11.5
        elide: Text.ElideRight
    }
    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: cell.android ? cell.root.call("openPhoneApp", [cell.row, "phone"])
                                : cell.root.call("sendFilesToApp", [cell.row])
    }
}
