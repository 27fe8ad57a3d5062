import QtQuick
import QtQuick.Layouts
import Quillet.Ui

// One way of connecting an iPhone or iPad on the connection-mode screen: icon
// tile, title and subtitle, optional badge, selection ring, description and
// the feature list ({ok, text} entries). Selected, it takes its accent; it
// brightens under the pointer and shrinks a little while held.
Item {
    id: card

    property string title: ""
    property string subtitle: ""
    property string badge: ""
    property string description: ""
    property var lines: []
    property string icon: ""
    property color accent: Theme.ready
    property bool selected: false
    signal clicked()

    readonly property bool hovered: area.containsMouse
    readonly property bool pressed: area.pressed
    property real dotSize: selected ? 8 : 0
    Behavior on dotSize { NumberAnimation { duration: 300; easing.type: Easing.Bezier; easing.bezierCurve: Ui.easeOvershoot } }

    readonly property color fill: selected ? Theme.withAlpha(accent, Theme.dark ? 0.14 : 0.10)
                                : hovered ? Theme.withAlpha(Theme.edgeLight, Theme.dark ? 0.1 : 0.5)
                                : Theme.modeCardFill

    implicitHeight: column.implicitHeight + 28

    transform: Scale {
        origin.x: card.width / 2
        origin.y: card.height / 2
        xScale: card.pressed ? 0.985 : 1
        yScale: xScale
        Behavior on xScale {
            NumberAnimation {
                duration: card.pressed ? 120 : 320
                easing.type: Easing.Bezier
                easing.bezierCurve: [0.34, 1.45, 0.64, 1, 1, 1]
            }
        }
    }

    Rectangle {
        objectName: "body"
        anchors.fill: parent
        radius: 16
        color: card.fill
        border.width: card.selected ? 1.5 : 1
        border.color: card.selected ? card.accent : Theme.hoverTint
        Behavior on color { ColorAnimation { duration: 220; easing.type: Easing.Bezier; easing.bezierCurve: Ui.easeOut } }
        Behavior on border.color { ColorAnimation { duration: 220; easing.type: Easing.Bezier; easing.bezierCurve: Ui.easeOut } }

        MouseArea {
            id: area
            objectName: "cardArea"
            anchors.fill: parent
            hoverEnabled: true
            cursorShape: Qt.PointingHandCursor
            onClicked: card.clicked()
        }

        ColumnLayout {
            id: column
            x: 14
            y: 14
            width: card.width - 28
            spacing: 8

            RowLayout {
                spacing: 10
                Layout.fillWidth: true

                AngleGradientRect {
                    objectName: "iconTile"
                    angle: 135
                    from: card.accent
                    to: Theme.darken(card.accent, 0.35)
                    radius: 10
                    Layout.preferredWidth: 32
                    Layout.preferredHeight: 32
                    Layout.alignment: Qt.AlignTop
                    IconGlyph {
                        objectName: "iconGlyph"
                        x: (32 - implicitWidth) / 2
                        y: (32 - implicitHeight) / 2
                        text: card.icon
                        textSize: 15
                        color: Theme.tileText
                    }
                }
                ColumnLayout {
                    spacing: 0
                    Layout.fillWidth: true
                    Layout.alignment: Qt.AlignTop
                    UiText {
                        objectName: "modeTitle"
                        text: card.title
                        textSize: 14
                        font.weight: 700
                        Layout.fillWidth: true
                    }
                    UiText {
                        objectName: "modeSubtitle"
                        text: card.subtitle
                        textSize: 11
                        color: Theme.textMuted
                        wrapMode: Text.WordWrap
                        Layout.fillWidth: true
                    }
                }
                Loader {
                    objectName: "badgeLoader"
                    active: card.badge !== ""
                    visible: active
                    Layout.alignment: Qt.AlignTop
                    Layout.preferredWidth: item ? item.implicitWidth : 0
                    Layout.preferredHeight: 20
                    sourceComponent: PillBadge { text: card.badge; accent: card.accent }
                }
                Item {
                    objectName: "mark"
                    Layout.preferredWidth: 20
                    Layout.preferredHeight: 20
                    Layout.alignment: Qt.AlignTop
                    Rectangle {
                        objectName: "ring"
                        width: 20
                        height: 20
                        radius: 10
                        color: card.selected ? card.accent : "transparent"
                        border.width: card.selected ? 0 : 1.5
                        border.color: Theme.textFaint
                        Behavior on color { ColorAnimation { duration: 200 } }
                        Rectangle {
                            objectName: "dot"
                            x: (20 - width) / 2
                            y: (20 - height) / 2
                            width: card.dotSize
                            height: card.dotSize
                            radius: card.dotSize / 2
                            color: Theme.checkMark
                        }
                    }
                }
            }
            UiText {
                objectName: "modeDescription"
                text: card.description
                textSize: 12
                color: Theme.textMuted
                wrapMode: Text.WordWrap
                Layout.fillWidth: true
            }
            // The lines stack in a Column: lines a new list drops leave it at once.
            Column {
                id: featureColumn
                objectName: "modeFeatures"
                Layout.fillWidth: true
                visible: featureLines.count > 0
                spacing: column.spacing
                Repeater {
                    id: featureLines
                    model: card.lines
                    FeatureLine {
                        required property var modelData
                        objectName: "modeFeature"
                        width: featureColumn.width
                        text: modelData.text
                        ok: modelData.ok
                    }
                }
            }
        }
    }
}
