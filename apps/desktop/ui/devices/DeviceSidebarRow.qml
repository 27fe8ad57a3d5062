import QtQuick
import QtQuick.Layouts
import Quillet.Ui

// One device of the sidebar: platform glyph, name with a state dot, detail
// line. The selected row is emphasised (unless the connect screen is shown)
// and unfolds the view tabs; a device that can own a window gets the move
// button, which lies above the card's touch area.
Item {
    id: row

    property int rowIndex: -1
    property string platform: ""
    property string stateWord: ""
    property string detail: ""
    property string name: ""
    property bool filesReady: false
    property bool canOwnWindow: false
    property bool selected: false
    // The window's connect screen and side panel flags.
    property bool connectOpen: false
    property bool screenOpen: false
    property bool filesOpen: false
    signal selectRow(int row)
    signal openRowWindow(int row)
    signal toggleScreenPanel()
    signal toggleFilesPanel()

    readonly property bool emphasised: selected && !connectOpen
    readonly property bool tabsShown: emphasised && stateWord !== "window"
    readonly property bool hovered: touch.containsMouse
    readonly property color dotColor: stateWord === "live" ? Theme.accent
        : stateWord === "ready" || stateWord === "window" ? Theme.success
        : stateWord === "need" ? Theme.warning : Theme.textFaint

    // The texts the card cuts, whole, one a line; empty when all fit.
    readonly property string cutText: [nameText.truncated ? name : "", detailText.truncated ? detailText.text : ""]
                                      .filter((t) => t !== "").join("\n")

    implicitWidth: 188
    implicitHeight: 46 + (tabsShown ? 2 + tabsSlot.implicitHeight : 0)
    Layout.preferredWidth: 188
    Layout.preferredHeight: implicitHeight

    Rectangle {
        id: card
        objectName: "rowCard"
        x: 0
        y: 0
        width: row.width
        height: 46
        radius: 7
        border.width: 1
        border.color: row.emphasised ? Theme.hoverTint : "transparent"
        color: row.emphasised ? Theme.accentSoft : row.hovered ? Theme.control : "transparent"

        MouseArea {
            id: touch
            objectName: "rowTouch"
            anchors.fill: parent
            hoverEnabled: true
            cursorShape: Qt.PointingHandCursor
            onClicked: row.selectRow(row.rowIndex)
            // A name or detail cut with "…" shows whole in the shared tooltip.
            onContainsMouseChanged: {
                if (containsMouse && row.cutText !== "")
                    Ui.openTooltip(card, row.cutText, card.width / 2, 46)
                else
                    Ui.closeOwnTooltip(row.cutText)
            }
        }
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 10
            anchors.rightMargin: 6
            spacing: 10
            IconGlyph {
                objectName: "rowGlyph"
                Layout.minimumWidth: 18
                Layout.maximumWidth: 18
                Layout.preferredWidth: 18
                Layout.fillHeight: true
                text: row.platform === "apple" ? "\uE70A" : "\uE8EA"
                textSize: 16
                color: row.emphasised ? Theme.accent : Theme.textMuted
            }
            ColumnLayout {
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignVCenter
                spacing: 0
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 6
                    UiText {
                        id: nameText
                        objectName: "rowName"
                        // Cut with "…", it shows whole in the row's tooltip.
                        readonly property bool wholeInTooltip: true
                        Layout.fillWidth: true
                        text: row.name
                        textSize: 12.5
                        font.weight: 600
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        color: row.emphasised ? Theme.accent : Theme.text
                    }
                    Rectangle {
                        objectName: "stateDot"
                        Layout.minimumWidth: 7
                        Layout.maximumWidth: 7
                        Layout.preferredWidth: 7
                        Layout.preferredHeight: 7
                        Layout.alignment: Qt.AlignVCenter
                        radius: 3.5
                        color: row.dotColor
                    }
                }
                UiText {
                    id: detailText
                    objectName: "rowDetail"
                    readonly property bool wholeInTooltip: true
                    Layout.fillWidth: true
                    text: row.stateWord === "window" ? Ui.tr("Own window") : row.detail
                    textSize: 10.5
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    color: Theme.textFaint
                }
            }
            Loader {
                objectName: "moveButton"
                active: row.canOwnWindow
                visible: active
                Layout.minimumWidth: 26
                Layout.maximumWidth: 26
                Layout.preferredWidth: 26
                Layout.fillHeight: true
                sourceComponent: MoveToWindowButton {
                    rowIndex: row.rowIndex
                    onOpenWindow: (index) => row.openRowWindow(index)
                }
            }
        }
    }
    Loader {
        id: tabsSlot
        objectName: "viewTabs"
        active: row.tabsShown
        visible: active
        x: 0
        y: 48
        width: row.width
        height: implicitHeight
        sourceComponent: DeviceViewTabs {
            platform: row.platform
            filesReady: row.filesReady
            screenOpen: row.screenOpen
            filesOpen: row.filesOpen
            onScreenClicked: row.toggleScreenPanel()
            onFilesClicked: row.toggleFilesPanel()
        }
    }
}
