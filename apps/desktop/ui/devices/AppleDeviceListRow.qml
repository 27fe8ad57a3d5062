import QtQuick
import QtQuick.Layouts
import Quillet.Ui

// One iPhone/iPad of the Apple list: status dot, name over detail, a check
// mark when it is the current device and, for a saved device that is not
// connected, a cross that forgets it. The cross lies above the row's touch
// area, so forgetting does not select as well.
Item {
    id: row

    property string deviceId: ""
    property string stateWord: ""
    property string detail: ""
    property string name: ""
    property bool selected: false
    signal selectDevice(string deviceId)
    signal forgetDevice(string deviceId)

    readonly property bool hovered: touch.containsMouse
    readonly property bool offline: stateWord === "offline"
    readonly property color dotColor: stateWord === "live" ? Theme.accent
                                    : stateWord === "ready" ? Theme.success
                                    : stateWord === "need" ? Theme.warning
                                    : Theme.withAlpha(Theme.textFaint, 0.6)

    // The texts the row cuts, whole, one a line; empty when all fit.
    readonly property string cutText: [nameText.truncated ? name : "", detailText.truncated ? detail : ""]
                                      .filter((t) => t !== "").join("\n")

    // The width at which name and reason show whole: dot, texts, the check
    // mark and the cross, with the row's insets and gaps.
    readonly property real naturalWidth: 12 + 8 + 10 + Math.ceil(Math.max(nameText.implicitWidth, detailText.implicitWidth))
                                         + (checkMark.item ? 10 + checkMark.item.implicitWidth : 0) + (offline ? 10 + 26 : 0) + 8

    height: 44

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
        onClicked: row.selectDevice(row.deviceId)
        // A name or reason cut with "…" shows whole in the shared tooltip.
        onContainsMouseChanged: {
            if (containsMouse && row.cutText !== "")
                Ui.openTooltip(row, row.cutText, row.width / 2, row.height)
            else
                Ui.closeOwnTooltip(row.cutText)
        }
        // A MouseArea takes the wheel by itself: it goes on to the card's scroller.
        onWheel: (wheel) => wheel.accepted = false
    }

    RowLayout {
        x: 12
        width: Math.max(0, row.width - 20)
        height: 44
        spacing: 10

        Rectangle {
            objectName: "statusDot"
            Layout.preferredWidth: 8
            Layout.minimumWidth: 8
            Layout.maximumWidth: 8
            Layout.preferredHeight: 8
            Layout.alignment: Qt.AlignVCenter
            radius: 4
            color: row.dotColor
        }
        Column {
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
            spacing: 1
            UiText {
                id: nameText
                objectName: "rowName"
                width: parent.width
                text: row.name
                textSize: 12.5
                font.weight: 600
                color: row.offline ? Theme.textMuted : Theme.text
                elide: Text.ElideRight
            }
            UiText {
                id: detailText
                objectName: "rowDetail"
                width: parent.width
                text: row.detail
                textSize: 11
                color: Theme.textFaint
                elide: Text.ElideRight
            }
        }
        Loader {
            id: checkMark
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
        Loader {
            objectName: "forgetButton"
            active: row.offline
            visible: active
            Layout.preferredWidth: 26
            Layout.preferredHeight: 26
            Layout.alignment: Qt.AlignVCenter
            sourceComponent: Rectangle {
                radius: 13
                color: forgetArea.containsMouse ? Theme.hoverTint : "transparent"
                IconGlyph {
                    anchors.centerIn: parent
                    text: "\uE711"
                    textSize: 10
                    color: Theme.textFaint
                }
                MouseArea {
                    id: forgetArea
                    objectName: "forgetTouch"
                    anchors.fill: parent
                    hoverEnabled: true
                    cursorShape: Qt.PointingHandCursor
                    onClicked: row.forgetDevice(row.deviceId)
                    onWheel: (wheel) => wheel.accepted = false
                }
            }
        }
    }
}
