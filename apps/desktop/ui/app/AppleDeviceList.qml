import QtQuick
import Quillet.Ui

// The known iPhones and iPads: connected ones first, then the saved ones, in
// the rows the application builds. 360 wide, centred, or as wide as the
// widest row's texts need, up to the panel's width; rows 44 high, 6 apart. A
// row click selects, the cross of a saved device forgets it.
Item {
    id: list

    required property Item panel

    // Bumped as rows come and go, so the widest row is read again.
    property int rowsRevision: 0
    readonly property real widestRow: {
        list.rowsRevision
        let most = 0
        for (let i = 0; i < rowRepeater.count; ++i) {
            const r = rowRepeater.itemAt(i)
            if (r) most = Math.max(most, r.naturalWidth)
        }
        return most
    }
    // A fixed 360 cut a reason with "…" beside a thousand free pixels.
    readonly property real columnWidth: Math.min(width, Math.max(360, widestRow))

    implicitHeight: rows.implicitHeight

    Column {
        id: rows
        objectName: "deviceRows"
        x: Math.max(0, list.width - list.columnWidth) / 2
        width: list.columnWidth
        spacing: 6
        Repeater {
            id: rowRepeater
            model: list.panel.devices
            onItemAdded: list.rowsRevision++
            onItemRemoved: list.rowsRevision++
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
