import QtQuick
import QtQuick.Layouts
import Qt5Compat.GraphicalEffects
import Quillet.Ui

// The card over the page while a start runs or after it failed: the title
// naming the device, the percentage and bar, the four steps with their
// states and, after a failure, the error with Close and Try again. It only
// shows the panel's values; the application moves them.
Item {
    id: toast

    required property Item panel

    readonly property real cardWidth: Math.min(width - 32, 440)
    readonly property real columnWidth: cardWidth - 40
    readonly property real cardHeight: column.implicitHeight + 40
    readonly property real cardX: (width - cardWidth) / 2
    readonly property real cardY: (height - cardHeight) / 2
    readonly property string title: panel.connectFailed ? Ui.tr("Couldn't connect")
                                  : panel.connectStage > 3 ? Ui.tr("Connected")
                                  : panel.deviceName === "" ? Ui.tr("Connecting")
                                  : Ui.trArg("Connecting to {device}", panel.deviceName)
    readonly property string percentText: Math.round(panel.connectProgress * 100) + "%"

    // The state of step i: the failed one, those before the stage, the stage's own, the rest.
    function stepState(i) {
        const s = panel.connectStage
        if (panel.connectFailed && i === Math.max(s, 0)) return "failed"
        if (i < s) return "done"
        if (i === s) return "active"
        return "todo"
    }

    RectangularGlow {
        objectName: "toastShadow"
        x: toast.cardX
        y: toast.cardY
        width: toast.cardWidth
        height: toast.cardHeight
        glowRadius: 12
        spread: 0
        cornerRadius: 18 + glowRadius
        color: Theme.softShadow
    }
    Rectangle {
        objectName: "toastCard"
        x: toast.cardX
        y: toast.cardY
        width: toast.cardWidth
        height: toast.cardHeight
        radius: 18
        color: Theme.toastFill
        border.width: 1
        border.color: Theme.hoverTint

        ColumnLayout {
            id: column
            objectName: "toastColumn"
            x: 20
            y: 20
            width: toast.columnWidth
            spacing: 6

            RowLayout {
                objectName: "toastHeader"
                Layout.fillWidth: true
                spacing: 0
                UiText {
                    objectName: "toastTitle"
                    Layout.fillWidth: true
                    Layout.alignment: Qt.AlignTop
                    text: toast.title
                    textSize: 17
                    font.weight: 700
                    color: Theme.text
                    elide: Text.ElideRight
                }
                UiText {
                    objectName: "toastPercent"
                    Layout.alignment: Qt.AlignVCenter
                    text: toast.percentText
                    font.family: Ui.monoFamily
                    textSize: 11.5
                    color: Theme.textFaint
                }
            }
            Rectangle {
                objectName: "progressTrack"
                Layout.fillWidth: true
                Layout.preferredHeight: 4
                radius: 2
                color: Theme.hoverTint
                Rectangle {
                    objectName: "progressFill"
                    width: toast.columnWidth * toast.panel.connectProgress
                    height: 4
                    radius: 2
                    color: toast.panel.connectFailed ? Theme.stepFailed : Theme.text
                }
            }
            Item {
                Layout.preferredHeight: 6
            }
            // The steps stack in a Column: rows a new `steps` drops leave it at once.
            Column {
                id: stepColumn
                objectName: "toastSteps"
                Layout.fillWidth: true
                visible: stepRows.count > 0
                spacing: column.spacing
                Repeater {
                    id: stepRows
                    model: toast.panel.steps
                    StepList {
                        required property int index
                        required property var modelData
                        objectName: "toastStep" + index
                        width: stepColumn.width
                        title: modelData[0]
                        detail: modelData[1]
                        uiState: toast.stepState(index)
                        last: index === 3
                    }
                }
            }
            Loader {
                objectName: "toastActions"
                active: toast.panel.connectFailed
                visible: active
                Layout.fillWidth: true
                Layout.preferredHeight: item ? item.implicitHeight : 0
                sourceComponent: ConnectToastActions { panel: toast.panel; width: toast.columnWidth }
            }
        }
    }
}
