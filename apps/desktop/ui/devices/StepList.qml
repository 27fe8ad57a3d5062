import QtQuick
import QtQuick.Layouts
import QtQuick.Shapes
import Quillet.Ui

// One step of a guide: a state badge, a one-line title, a wrapped detail and
// a hairline under it unless it is the last. Hosts stack one per step, set
// the width and take the height from implicitHeight (the step never stretches).
Item {
    id: step

    property string title: ""
    property string detail: ""
    // "todo", "active", "done" or "failed"; anything else draws like "todo"
    // with the title in the normal text colour.
    property string uiState: ""
    property bool last: false

    readonly property color stateColor: uiState === "done" ? Theme.success
                                      : uiState === "active" ? Theme.stepActive
                                      : uiState === "failed" ? Theme.stepFailed
                                      : Theme.textFaint
    readonly property bool filled: uiState === "done" || uiState === "failed"
    readonly property real columnWidth: Math.max(0, width - 34)
    readonly property real columnHeight: titleText.implicitHeight + 3 + detailText.implicitHeight

    implicitWidth: 34 + Math.max(titleText.implicitWidth, detailMeasure.implicitWidth)
    implicitHeight: 10 + Math.max(22, columnHeight) + 10
    Layout.minimumHeight: implicitHeight
    Layout.preferredHeight: implicitHeight
    Layout.maximumHeight: implicitHeight

    Rectangle {
        id: badge
        objectName: "badge"
        x: 0
        y: 10
        width: 22
        height: 22
        radius: 11
        color: step.filled ? step.stateColor : "transparent"
        border.width: step.filled ? 0 : 1.5
        border.color: step.uiState === "active" ? Theme.withAlpha(step.stateColor, 0.35)
                                                : Theme.withAlpha(step.stateColor, 0.5)

        Loader {
            objectName: "mark"
            active: step.filled
            anchors.fill: parent
            sourceComponent: Item {
                IconGlyph {
                    objectName: "markGlyph"
                    text: step.uiState === "done" ? "\uE73E" : "\uE711"
                    textSize: 11
                    color: Theme.stepMark
                    x: (22 - implicitWidth) / 2
                    y: (22 - implicitHeight) / 2
                    width: implicitWidth
                    height: implicitHeight
                }
            }
        }
        Loader {
            objectName: "spinner"
            active: step.uiState === "active"
            anchors.fill: parent
            sourceComponent: Item {
                id: spinner
                objectName: "spinnerArc"
                width: 22
                height: 22
                transformOrigin: Item.Center
                NumberAnimation on rotation {
                    from: 0
                    to: 360
                    duration: 900
                    loops: Animation.Infinite
                    running: true
                }
                // A quarter circle of radius 9.5 from twelve to three o'clock in a
                // 22 × 22 box, drawn inset by half the stroke (box → 1…21).
                function at(v) { return 1 + v * 20 / 22 }
                Shape {
                    anchors.fill: parent
                    // Smooth edges come from multisampling the shape's layer.
                    layer.enabled: true
                    layer.samples: 4
                    ShapePath {
                        strokeColor: step.stateColor
                        strokeWidth: 2
                        fillColor: "transparent"
                        capStyle: ShapePath.FlatCap
                        startX: spinner.at(11); startY: spinner.at(1.5)
                        PathQuad { controlX: spinner.at(14.935); controlY: spinner.at(1.5); x: spinner.at(17.7175); y: spinner.at(4.2825) }
                        PathQuad { controlX: spinner.at(20.5); controlY: spinner.at(7.065); x: spinner.at(20.5); y: spinner.at(11) }
                    }
                }
            }
        }
    }

    Item {
        objectName: "textColumn"
        x: 34
        y: 10
        width: step.columnWidth
        height: Math.max(0, step.height - 20)
        // A title wider than the column is cut at its edge: no wrap, no ellipsis.
        clip: true

        UiText {
            id: titleText
            objectName: "title"
            width: parent.width
            text: step.title
            textSize: 13.5
            font.weight: 600
            wrapMode: Text.NoWrap
            color: step.uiState === "todo" ? Theme.textFaint
                 : step.uiState === "active" ? step.stateColor
                 : Theme.text
        }
        UiText {
            id: detailText
            objectName: "detail"
            y: titleText.implicitHeight + 3
            width: parent.width
            text: step.detail
            textSize: 11.5
            wrapMode: Text.WordWrap
            color: step.uiState === "active" ? Theme.text : Theme.textFaint
        }
    }
    // The detail's unwrapped width, for the preferred width only.
    UiText {
        id: detailMeasure
        visible: false
        text: step.detail
        textSize: 11.5
    }

    Loader {
        objectName: "divider"
        active: !step.last
        x: 0
        y: step.height - 1
        width: step.width
        height: 1
        sourceComponent: Rectangle { color: Theme.hoverTint }
    }
}
