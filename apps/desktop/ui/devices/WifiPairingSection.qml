import QtQuick
import Quillet.Ui

// The Android wireless-debugging pairing section (not built yet). Hosts give
// it a minimum height of contentHeight + 16.
HostedScreen {
    readonly property real contentHeight: 0
    implicitHeight: contentHeight + 16
}
