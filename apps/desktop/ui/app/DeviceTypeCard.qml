import QtQuick
import QtQuick.Layouts
import Qt5Compat.GraphicalEffects
import Quillet.Ui

// One device-type card of the welcome screen: logo tile, title, detection
// badge, selection ring, description and feature lines. A click selects it;
// a double click or Return selects and activates it; Space only selects.
Item {
    id: card

    property string platform: ""
    property string title: ""
    property string description: ""
    property string badge: ""
    property var lines: []
    property color accent: Theme.accent
    property bool selected: false
    signal select()
    signal activate()

    readonly property bool hovered: area.containsMouse
    readonly property bool pressed: area.pressed
    readonly property bool focused: focusScope.activeFocus
    // The content's preferred height plus 10: the card's floor.
    readonly property real contentHeight: content.implicitHeight + 36 + 10
    readonly property real lift: !pressed && (hovered || selected) ? 1 : 0
    property real liftShown: lift
    Behavior on liftShown { NumberAnimation { duration: 210; easing.type: Easing.Bezier; easing.bezierCurve: Ui.easeOut } }
    readonly property real dotTarget: selected ? 8 : 0
    property real dotSize: dotTarget
    Behavior on dotSize { NumberAnimation { duration: 300; easing.type: Easing.Bezier; easing.bezierCurve: Ui.easeOvershoot } }

    implicitWidth: content.implicitWidth + 36
    implicitHeight: contentHeight

    transform: Scale {
        origin.x: card.width / 2
        origin.y: card.height / 2
        xScale: card.pressed ? 0.99 : 1
        yScale: xScale
        Behavior on xScale { NumberAnimation { duration: 150; easing.type: Easing.Bezier; easing.bezierCurve: Ui.easeOut } }
    }

    RectangularGlow {
        x: 0
        y: 3 * card.liftShown
        width: card.width
        height: card.height
        glowRadius: 10 * card.liftShown
        spread: 0
        cornerRadius: Theme.radius + glowRadius
        color: Theme.shadow
        visible: card.liftShown > 0
    }
    Rectangle {
        id: body
        objectName: "cardBody"
        anchors.fill: parent
        radius: 14
        color: card.selected ? Theme.accentSoft : (card.hovered ? Theme.edgeLight : Theme.card)
        Behavior on color { ColorAnimation { duration: 160; easing.type: Easing.Bezier; easing.bezierCurve: Ui.easeOut } }
        border.width: card.selected || card.focused ? 2 : 1
        border.color: card.selected || card.focused ? card.accent : Theme.hoverTint
        Behavior on border.color { ColorAnimation { duration: 160; easing.type: Easing.Bezier; easing.bezierCurve: Ui.easeOut } }
        Accessible.role: Accessible.Button
        Accessible.name: card.title
        Accessible.description: card.description
        Accessible.onPressAction: card.select()

        Rectangle {
            objectName: "accentBar"
            x: 1
            y: 12
            width: 3
            height: card.height - 24
            radius: 1.5
            color: card.selected ? card.accent : Theme.hoverTint
        }
        Item {
            id: focusScope
            objectName: "cardFocus"
            anchors.fill: parent
            activeFocusOnTab: true
            Keys.onPressed: (event) => {
                if (event.text === " ") {
                    card.select()
                    event.accepted = true
                } else if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
                    card.select()
                    card.activate()
                    event.accepted = true
                }
            }
        }
        MouseArea {
            id: area
            objectName: "cardArea"
            anchors.fill: parent
            hoverEnabled: true
            cursorShape: Qt.PointingHandCursor
            onClicked: {
                focusScope.forceActiveFocus()
                card.select()
            }
            onDoubleClicked: {
                card.select()
                card.activate()
            }
        }
        ColumnLayout {
            id: content
            x: 18
            y: 18
            width: card.width - 36
            spacing: 10

            RowLayout {
                spacing: 12
                Layout.fillWidth: true
                Layout.minimumHeight: 46
                Item {
                    id: logoBox
                    objectName: "logoBox"
                    Layout.preferredWidth: 46
                    Layout.preferredHeight: 46
                    Layout.alignment: Qt.AlignTop
                    readonly property var line: Theme.cssGradientLine(135, 46, 46)
                    Rectangle {
                        id: logoShape
                        anchors.fill: parent
                        radius: 14
                        color: card.accent  // seen where the shaded gradient is not drawn
                    }
                    LinearGradient {
                        anchors.fill: parent
                        source: logoShape
                        start: Qt.point(logoBox.line.x1, logoBox.line.y1)
                        end: Qt.point(logoBox.line.x2, logoBox.line.y2)
                        gradient: Gradient {
                            GradientStop { position: 0; color: card.accent }
                            GradientStop { position: 1; color: Theme.darken(card.accent, 0.35) }
                        }
                    }
                    Loader {
                        objectName: "logo"
                        x: 10.5
                        y: 10.5
                        width: 25
                        height: 25
                        sourceComponent: card.platform === "apple" ? appleLogo : androidLogo
                    }
                }
                ColumnLayout {
                    spacing: 4
                    Layout.fillWidth: true
                    Layout.alignment: Qt.AlignVCenter
                    UiText {
                        objectName: "cardTitle"
                        text: card.title
                        textSize: 17
                        font.weight: 650
                        wrapMode: Text.WordWrap
                        Layout.fillWidth: true
                    }
                    Loader {
                        objectName: "badgeLoader"
                        active: card.badge !== ""
                        Layout.preferredHeight: 20
                        Layout.preferredWidth: item ? item.implicitWidth : 0
                        visible: active
                        sourceComponent: PillBadge { text: card.badge; accent: card.accent }
                    }
                }
                Item {
                    Layout.preferredWidth: 20
                    Layout.minimumHeight: 20
                    Layout.fillHeight: true
                    Rectangle {
                        objectName: "selectionRing"
                        width: 20
                        height: 20
                        radius: 10
                        color: card.selected ? card.accent : "transparent"
                        Behavior on color { ColorAnimation { duration: 200 } }
                        border.width: card.selected ? 0 : 1.5
                        border.color: Theme.textFaint
                        Rectangle {
                            objectName: "selectionDot"
                            x: (20 - width) / 2
                            y: (20 - height) / 2
                            width: card.dotSize
                            height: card.dotSize
                            radius: card.dotSize / 2
                            color: Theme.knob
                        }
                    }
                }
            }
            UiText {
                objectName: "cardDescription"
                text: card.description
                textSize: 12
                color: Theme.textMuted
                wrapMode: Text.WordWrap
                Layout.fillWidth: true
            }
            // A device-type card always lists two statements.
            FeatureLine {
                text: card.lines.length > 0 ? card.lines[0] : ""
                Layout.fillWidth: true
            }
            FeatureLine {
                text: card.lines.length > 1 ? card.lines[1] : ""
                Layout.fillWidth: true
            }
        }
    }
    Component { id: appleLogo; AppleLogo {} }
    Component { id: androidLogo; AndroidLogo {} }
}
