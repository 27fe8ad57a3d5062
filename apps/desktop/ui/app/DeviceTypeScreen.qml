import QtQuick
import Quillet.Ui

// The device-type chooser (not built yet). Its host binds the inputs,
// animates `appear` on every creation and forwards the signals.
Item {
    id: screen

    property int androidCount: 0
    property bool appleDetected: false
    property string platform: ""
    property bool rememberPlatform: false
    property real appear: 0

    signal choose(string type, bool remember)
    signal openGuide()
}
