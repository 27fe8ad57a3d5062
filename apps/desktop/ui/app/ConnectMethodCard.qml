import QtQuick
import QtQuick.Layouts
import Quillet.Ui

// A choice card of the connect screen (device kind, Android method): icon
// tile, title and subtitle on one line each. Selected it takes its tint;
// it brightens under the pointer and shrinks a little while held.
Item {
    id: card

    property string title: ""
    property string subtitle: ""
    property bool selected: false
    property color tint: Theme.accent
    // The white symbol drawn 19 x 19 in the middle of the tile.
    property Component icon
    signal clicked()

    readonly property bool hovered: area.containsMouse
    readonly property bool pressed: area.pressed
    readonly property color fill: selected ? Theme.withAlpha(tint, Theme.dark ? 0.16 : 0.12)
                                : hovered ? Theme.withAlpha(Theme.edgeLight, Theme.dark ? 0.1 : 0.5)
                                : Theme.quietFill

    implicitWidth: 54 + Math.max(titleText.implicitWidth, subtitleText.implicitWidth) + 10
    implicitHeight: Math.max(34, texts.implicitHeight) + 20

    transform: Scale {
        origin.x: card.width / 2
        origin.y: card.height / 2
        xScale: card.pressed ? 0.98 : 1
        yScale: xScale
        Behavior on xScale {
            NumberAnimation {
                duration: card.pressed ? 120 : 300
                easing.type: Easing.Bezier
                easing.bezierCurve: [0.34, 1.45, 0.64, 1, 1, 1]
            }
        }
    }

    Rectangle {
        objectName: "body"
        anchors.fill: parent
        radius: 14
        color: card.fill
        border.width: card.selected ? 1.5 : 1
        border.color: card.selected ? card.tint : Theme.hoverTint
        Behavior on color { ColorAnimation { duration: 200; easing.type: Easing.Bezier; easing.bezierCurve: Ui.easeOut } }
        Behavior on border.color { ColorAnimation { duration: 200; easing.type: Easing.Bezier; easing.bezierCurve: Ui.easeOut } }
        Accessible.role: Accessible.Button
        Accessible.name: card.title
        Accessible.onPressAction: card.clicked()
    }
    MouseArea {
        id: area
        objectName: "cardArea"
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: card.clicked()
    }
    AngleGradientRect {
        objectName: "iconTile"
        x: 10
        y: 10
        width: 34
        height: 34
        radius: 10
        angle: 135
        from: card.tint
        to: Theme.darken(card.tint, 0.35)
        opacity: card.selected ? 1 : 0.75
        Loader {
            objectName: "tileIcon"
            x: 7.5
            y: 7.5
            width: 19
            height: 19
            sourceComponent: card.icon
        }
    }
    ColumnLayout {
        id: texts
        x: 54
        y: 10
        width: card.width - 64
        height: card.height - 20
        spacing: 0
        Item { Layout.fillHeight: true }
        UiText {
            id: titleText
            objectName: "cardTitle"
            text: card.title
            textSize: 13
            font.weight: 700
            elide: Text.ElideRight
            Layout.fillWidth: true
        }
        UiText {
            id: subtitleText
            objectName: "cardSubtitle"
            text: card.subtitle
            textSize: 10.5
            color: Theme.textMuted
            elide: Text.ElideRight
            Layout.fillWidth: true
        }
        Item { Layout.fillHeight: true }
    }
}
