import QtQuick
import Quillet.Ui

// The known iPhones and iPads: connected ones first, then the saved ones, in
// the rows the application builds. At most 360 wide, centred; rows 44 high,
// 6 apart. A row click selects, the cross of a saved device forgets it.
Item {
    id: list

    required property Item panel

    readonly property real columnWidth: Math.min(width, 360)

    implicitHeight: rows.implicitHeight

    Column {
        id: rows
        objectName: "deviceRows"
        x: Math.max(0, list.width - list.columnWidth) / 2
        width: list.columnWidth
        spacing: 6
        Repeater {
            model: list.panel.devices
            AppleDeviceListRow {
                objectName: "appleRow" + index
                width: list.columnWidth
                deviceId: model.deviceId
                stateWord: model.stateWord
                detail: model.detail
                name: model.name
                selected: model.selected
                onSelectDevice: (id) => list.panel.selectAppleDevice(id)
                onForgetDevice: (id) => list.panel.forgetAppleDevice(id)
            }
        }
    }
}
