import QtQuick
import Quillet.Ui

// The Apple connection-mode chooser (not built yet). Its host binds the
// inputs, animates `appear` on every creation and forwards the signals.
Item {
    id: screen

    property string activeMode: ""
    property bool canCancel: false
    property string link: "wired"
    property bool rememberDefault: false
    property var prefs: ({})
    property bool embedded: false
    property real appear: 0

    signal choose(string mode, string link, bool remember)
    signal cancel()
    signal changeDeviceType()
    signal settingsChanged(var record)
}
