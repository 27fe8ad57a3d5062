import QtQuick
import QtQuick.Layouts
import Quillet.Ui

// The Screen and Files tabs under the selected sidebar row. They carry no
// device: the application acts on its selected one. Screen needs an Android
// device, Files a ready one ("Files · soon" otherwise).
Item {
    id: tabs

    property string platform: ""
    property bool filesReady: false
    property bool screenOpen: false
    property bool filesOpen: false
    signal screenClicked()
    signal filesClicked()

    readonly property bool isAndroid: platform === "android"

    implicitHeight: 32 + 2 + 32

    SidebarTab {
        objectName: "screenTab"
        x: 22
        y: 0
        width: Math.max(0, tabs.width - 22)
        height: 32
        enabled: tabs.isAndroid
        glyph: "\uE7F4"
        label: Ui.tr("Screen")
        active: tabs.screenOpen
        onClicked: tabs.screenClicked()
    }
    SidebarTab {
        objectName: "filesTab"
        x: 22
        y: 34
        width: Math.max(0, tabs.width - 22)
        height: 32
        enabled: tabs.filesReady
        glyph: "\uE8B7"
        label: tabs.filesReady ? Ui.tr("Files") : Ui.tr("Files · soon")
        active: tabs.filesOpen
        onClicked: tabs.filesClicked()
    }
}
