import QtQuick
import Quillet.Ui

// "Edge crop (fine)": one slider per side, 0 … 200 device pixels in steps of
// 2, and a reset of all four sides in one edit.
SettingsSection {
    id: section
    property var prefs: ({})
    signal edit(string key, var value)
    // One record with every side at 0.
    signal editAll(var changes)

    tile: "edge-crop"
    title: Ui.tr("Edge crop (fine)")
    info: Ui.tr("Trim black bars or borders off the picture, in device pixels. Touches still land in the right place.")

    Repeater {
        model: [
            { label: QT_TR_NOOP("Top"), key: "cropT" },
            { label: QT_TR_NOOP("Bottom"), key: "cropB" },
            { label: QT_TR_NOOP("Left"), key: "cropL" },
            { label: QT_TR_NOOP("Right"), key: "cropR" }
        ]
        Column {
            id: cropRow
            required property var modelData
            readonly property real cropValue: section.prefs[modelData.key] !== undefined ? Number(section.prefs[modelData.key]) : 0
            objectName: "cropRow_" + modelData.key
            width: section.rowWidth
            spacing: 2

            Item {
                width: cropRow.width
                implicitHeight: Math.max(cropLabel.implicitHeight, cropValueText.implicitHeight)
                height: implicitHeight
                UiText {
                    id: cropLabel
                    objectName: "cropLabel"
                    width: Math.max(0, parent.width - cropValueText.implicitWidth - 10)
                    y: (parent.height - implicitHeight) / 2
                    text: Ui.tr(cropRow.modelData.label)
                    textSize: 13
                    wrapMode: Text.WordWrap
                }
                UiText {
                    id: cropValueText
                    objectName: "cropValue"
                    x: parent.width - implicitWidth
                    height: parent.height
                    text: SettingsRules.pixelsText(cropRow.cropValue)
                    textSize: 12
                    color: Theme.textMuted
                    verticalAlignment: Text.AlignVCenter
                }
            }
            SettingsSlider {
                objectName: "cropSlider"
                width: cropRow.width
                maximum: 200
                step: 2
                value: cropRow.cropValue
                onUiChanged: (value) => section.edit(cropRow.modelData.key, value)
            }
        }
    }
    Item {
        objectName: "cropResetRow"
        width: section.rowWidth
        height: 32
        ActionButton {
            objectName: "cropResetButton"
            x: Math.max(0, parent.width - width)
            width: Math.min(implicitWidth, parent.width)
            height: 32
            label: Ui.tr("Reset (0 px)")
            onClicked: section.editAll({ cropT: 0, cropB: 0, cropL: 0, cropR: 0 })
        }
    }
}
