import QtQuick
import QtQuick.Layouts
import Qt5Compat.GraphicalEffects
import Quillet.Ui

// A card over the mirror area listing a phone's apps: the Android app list,
// or the iPhone/iPad app that receives dropped files.
Item {
    id: card

    required property var root
    property bool android: true
    property bool wanted: false
    property string title: ""
    property string status: ""
    property bool loading: false
    property bool showMenu: false
    property var apps: null
    signal closeRequested()

    readonly property int appCount: apps ? apps.count : 0
    readonly property int columns: Math.max(1, Math.floor((width - 32) / 96))
    readonly property real cellWidth: (width - 32) / columns
    readonly property real gridHeight: Math.ceil(appCount / columns) * 100
    readonly property bool exists: opacity > 0.01

    visible: exists
    opacity: wanted ? 1 : 0
    Behavior on opacity { NumberAnimation { duration: 220; easing.type: Easing.Bezier; easing.bezierCurve: [0.2, 0.9, 0.3, 1, 1, 1] } }

    DropShadow {
        anchors.fill: body
        source: body
        verticalOffset: 8
        radius: 22
        samples: 45
        color: Theme.popupShadow
    }
    Rectangle {
        id: body
        anchors.fill: parent
        radius: 22
        border.width: 0.75
        border.color: Theme.popupBorder
        color: Theme.popupFill
    }
    // Clicks on the card never reach the mirror below.
    MouseArea {
        anchors.fill: parent
        hoverEnabled: true
        acceptedButtons: Qt.AllButtons
        onWheel: (wheel) => wheel.accepted = true
    }

    ColumnLayout {
        x: 16
        y: 16 + (1 - card.opacity) * 14
        width: card.width - 32
        height: card.height - 16 - 8
        spacing: 10

        RowLayout {
            spacing: 8
            Layout.fillWidth: true
            Image {
                source: "qrc:/Quillet/Ui/images/logo.png"
                sourceSize: Qt.size(44, 44)
                Layout.preferredWidth: 22
                Layout.preferredHeight: 22
                Accessible.role: Accessible.Graphic
            }
            UiText {
                objectName: "appListTitle"
                text: card.title
                textSize: 14
                font.weight: 700
                elide: Text.ElideRight
                verticalAlignment: Text.AlignVCenter
                Layout.fillWidth: true
            }
            Loader {
                active: card.android && card.showMenu
                visible: active
                Layout.preferredWidth: 210
                Layout.preferredHeight: 30
                sourceComponent: AppMenuPopup { root: card.root }
            }
            Loader {
                objectName: "closeButton"
                Layout.minimumWidth: 34
                Layout.preferredHeight: Math.max(32, implicitHeight)
                sourceComponent: AppListCloseButton { onClicked: card.closeRequested() }
            }
        }
        Loader {
            objectName: "searchField"
            active: card.android && !card.loading
            visible: active
            Layout.fillWidth: true
            Layout.preferredHeight: 32
            sourceComponent: AppSearchField { root: card.root }
        }
        Loader {
            objectName: "busyBar"
            active: card.loading
            visible: active
            Layout.fillWidth: true
            Layout.preferredHeight: 3
            sourceComponent: UiBusyIndicator {}
        }
        Loader {
            objectName: "statusLine"
            active: card.status !== ""
            visible: active
            Layout.fillWidth: true
            sourceComponent: UiText {
                text: card.status
                textSize: 12
                color: Theme.textMuted
                wrapMode: Text.WordWrap
            }
        }
        Flickable {
            objectName: "appGrid"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            contentWidth: width
            contentHeight: card.gridHeight
            Repeater {
                model: card.apps
                AppRowCell {
                    required property int index
                    root: card.root
                    android: card.android
                    row: index
                    x: (index % card.columns) * card.cellWidth
                    y: Math.floor(index / card.columns) * 100
                    width: card.cellWidth
                    height: 100
                }
            }
        }
    }
}
