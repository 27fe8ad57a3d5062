import QtQuick
import QtQuick.Layouts
import Quillet.Ui

// A collapsible card of the settings page: the section's tile, its title, the
// info button (while it has an explanation) and the chevron; the explanation
// and a hairline while they are open; then the body, clipped to 0 while the
// card is collapsed. Owners set the width and put their rows inside; the body
// stacks them 10 apart, each as wide as `rowWidth`.
Item {
    id: section

    property string title: ""
    property string info: ""
    // Section id of the tile table (SettingsRules.tileTint).
    property string tile: ""
    // Follows InfoState.showInfo until the info button is clicked.
    property bool showInfo: InfoState.showInfo
    property bool collapsed: false
    default property alias content: body.data

    readonly property real rowWidth: Math.max(0, width - 28)
    // The narrowest this card can be: its header's fixed cells, or a row
    // that cannot be made narrower (a line that never wraps, a key chip).
    // The page widens every card to the widest of these when it exceeds 360.
    readonly property real minimumWidth: 28 + Math.max(headerMinimum, rowsMinimum())
    readonly property real headerMinimum: 26 + 9 + (section.info !== "" && !section.collapsed ? 9 + 24 : 0) + 9 + 24
    readonly property real headerHeight: header.implicitHeight
    readonly property real bodyHeight: collapsed ? 0 : body.implicitHeight

    // A row's own floor: its `minimumWidth` when it states one, the natural
    // width of a text that neither wraps nor elides, else nothing.
    function rowsMinimum() {
        let widest = 0
        for (let i = 0; i < body.children.length; ++i) {
            const child = body.children[i]
            const row = child.sourceComponent !== undefined ? (child.active ? child.item : null) : child
            if (!row || !child.visible) continue
            if (row.minimumWidth !== undefined)
                widest = Math.max(widest, row.minimumWidth)
            else if (row.wrapMode === Text.NoWrap && row.elide === Text.ElideNone)
                widest = Math.max(widest, row.implicitWidth)
        }
        return widest
    }

    // 12 above the column, 14 below. The body keeps its cell and the spacing
    // above it while it is 0 high (the column skips empty items, so that
    // spacing is added here): a folded card is the header + 36.
    implicitHeight: 12 + column.implicitHeight + (bodyHeight > 0 ? 0 : 10) + 14
    height: implicitHeight

    Rectangle {
        objectName: "sectionFill"
        anchors.fill: parent
        radius: 14
        color: Theme.card
    }
    SheenBorder {
        anchors.fill: parent
        radius: 14
    }

    Column {
        id: column
        x: 14
        y: 12
        width: section.rowWidth
        spacing: 10

        RowLayout {
            id: header
            objectName: "sectionHeader"
            width: section.rowWidth
            spacing: 9

            SectionIconTile {
                objectName: "sectionTile"
                section: section.tile
            }
            UiText {
                objectName: "sectionTitle"
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.minimumWidth: 0
                Layout.preferredWidth: implicitWidth
                text: section.title
                textSize: 13.5
                font.weight: 650
                color: Theme.text
                verticalAlignment: Text.AlignVCenter
                elide: Text.ElideRight
                MouseArea {
                    objectName: "titleTouch"
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onClicked: section.collapsed = !section.collapsed
                }
            }
            Loader {
                objectName: "sectionInfoButton"
                active: section.info !== "" && !section.collapsed
                visible: active
                Layout.preferredWidth: 24
                Layout.preferredHeight: 24
                Layout.minimumWidth: 24
                Layout.maximumWidth: 24
                Layout.alignment: Qt.AlignTop
                sourceComponent: InfoToggleButton {
                    open: section.showInfo
                    // A plain value from here on: the global flag no longer moves it.
                    onToggled: section.showInfo = !section.showInfo
                }
            }
            Rectangle {
                objectName: "chevronButton"
                Layout.preferredWidth: 24
                Layout.preferredHeight: 24
                Layout.minimumWidth: 24
                Layout.maximumWidth: 24
                Layout.alignment: Qt.AlignTop
                radius: 12
                color: chevronArea.containsMouse ? Theme.edgeLight : "transparent"
                IconGlyph {
                    objectName: "chevronGlyph"
                    text: section.collapsed ? "\uE70D" : "\uE70E"
                    textSize: 11
                    color: Theme.textFaint
                    width: implicitWidth
                    height: implicitHeight
                    x: (24 - implicitWidth) / 2
                    y: (24 - implicitHeight) / 2
                }
                MouseArea {
                    id: chevronArea
                    objectName: "chevronTouch"
                    anchors.fill: parent
                    hoverEnabled: true
                    cursorShape: Qt.PointingHandCursor
                    onClicked: section.collapsed = !section.collapsed
                }
            }
        }
        Loader {
            objectName: "sectionInfoText"
            // An absent block takes no space in the column.
            active: section.showInfo && !section.collapsed
            visible: active
            width: section.rowWidth
            sourceComponent: UiText {
                text: section.info
                textSize: 11.5
                color: Theme.textMuted
                wrapMode: Text.WordWrap
            }
        }
        Loader {
            objectName: "sectionInfoDivider"
            active: section.showInfo && !section.collapsed
            visible: active
            width: section.rowWidth
            height: 1
            sourceComponent: Rectangle { color: Theme.hoverTint }
        }
        Item {
            objectName: "sectionBody"
            width: section.rowWidth
            height: section.bodyHeight
            clip: true

            Column {
                id: body
                objectName: "sectionBodyColumn"
                width: section.rowWidth
                spacing: 10
            }
        }
    }
}
