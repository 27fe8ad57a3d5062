import QtQuick
import QtQuick.Layouts
import Quillet.Ui

// One phone that adb reports: status dot, name and detail line, the switch
// to Wi-Fi while the phone is on the cable alone, and a check mark when it is
// the picked one. A click on the row picks it; the Wi-Fi button lies above
// the row's touch area, so its click does not pick the row as well.
Item {
    id: row

    property int rowIndex: -1
    property string name: ""
    property string detail: ""
    property bool ready: false
    property bool selected: false
    property bool canSwitchToWifi: false
    // The session's phase: no Wi-Fi switch while a start is under way.
    property string phase: "idle"
    // A Wi-Fi job runs: the switch is dimmed and takes no pointer.
    property bool pairingBusy: false
    signal selectDevice(int row)
    signal setupAndroidWifi(int row)

    readonly property bool hovered: touch.containsMouse

    implicitHeight: content.implicitHeight + 20
    Layout.fillWidth: true
    Layout.preferredHeight: implicitHeight

    Rectangle {
        objectName: "rowSurface"
        anchors.fill: parent
        radius: 12
        border.width: 1
        border.color: row.selected ? Theme.rowSelectedBorder : Theme.hoverTint
        color: row.selected ? Theme.rowSelected : row.hovered ? Theme.rowHover : Theme.rowFill
        Behavior on color { ColorAnimation { duration: 160; easing.type: Easing.Linear } }
        Behavior on border.color { ColorAnimation { duration: 160; easing.type: Easing.Linear } }
    }
    MouseArea {
        id: touch
        objectName: "rowTouch"
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: row.selectDevice(row.rowIndex)
    }

    RowLayout {
        id: content
        x: 12
        y: 10
        width: Math.max(0, row.width - 22)
        height: Math.max(0, row.height - 20)
        spacing: 10

        Rectangle {
            objectName: "statusDot"
            Layout.preferredWidth: 8
            Layout.minimumWidth: 8
            Layout.maximumWidth: 8
            Layout.preferredHeight: 8
            Layout.alignment: Qt.AlignLeft | Qt.AlignVCenter
            radius: 4
            color: row.ready ? Theme.success : Theme.warning
        }
        ColumnLayout {
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
            spacing: 0
            UiText {
                objectName: "rowName"
                Layout.fillWidth: true
                text: row.name
                textSize: 12.5
                font.weight: 600
                color: Theme.text
                wrapMode: Text.Wrap
            }
            UiText {
                objectName: "rowDetail"
                Layout.fillWidth: true
                text: row.detail
                textSize: 11
                color: Theme.textMuted
                wrapMode: Text.Wrap
            }
        }
        Loader {
            objectName: "wifiSwitch"
            active: row.canSwitchToWifi && row.phase !== "connecting"
            visible: active
            Layout.preferredWidth: item ? item.implicitWidth : 0
            Layout.preferredHeight: 32
            Layout.alignment: Qt.AlignVCenter
            sourceComponent: ActionButton {
                icon: "\uE701"
                label: "Wi-Fi"
                tooltip: Ui.tr("Switch to Wi-Fi: once connected, you can unplug the cable")
                enabled: !row.pairingBusy
                onClicked: row.setupAndroidWifi(row.rowIndex)
            }
        }
        Loader {
            objectName: "checkMark"
            active: row.selected
            visible: active
            Layout.alignment: Qt.AlignVCenter
            sourceComponent: IconGlyph {
                text: "\uE73E"
                textSize: 12
                color: Theme.accent
            }
        }
    }
}
