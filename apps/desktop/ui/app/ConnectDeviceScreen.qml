import QtQuick
import Quillet.Ui

// The flow that connects a new device (not built yet). Its host binds the
// inputs and forwards the signals; the screen never reads the window.
Item {
    id: screen

    property bool adbMissing: false
    property string platform: "android"
    property var prefs: ({})
    property var pairQrImage: undefined
    property bool pairQrShown: false
    property string pairQrStatus: ""
    property bool wifiBusy: false
    property string wifiProgress: ""

    signal close()
    signal installAdb()
    signal settingsChanged(var record)
    signal adbConnect(string address)
    signal adbPair(string address, string code)
    signal adbPairQr()
    signal cancelPending()
}
