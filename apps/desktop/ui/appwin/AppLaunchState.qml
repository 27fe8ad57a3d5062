import QtQuick
import QtQuick.Layouts
import Quillet.Ui

// What the app window's video panel shows until the session streams: the
// opening line, or after a failure the reason and "Try again".
Item {
    id: launch

    property string sessionState: "connecting"
    property string statusText: ""
    property bool screenMode: false
    property string appName: ""
    property string deviceName: ""
    signal retry()

    readonly property bool failed: sessionState === "error"
    readonly property real lineWidth: Math.max(0, width - 48)

    ColumnLayout {
        id: column
        x: 24
        y: 24
        width: launch.lineWidth
        height: Math.max(0, launch.height - 48)
        spacing: 12

        Item { Layout.fillHeight: true }
        UiText {
            objectName: "launchText"
            Layout.preferredWidth: launch.lineWidth
            text: launch.failed ? (launch.statusText !== "" ? launch.statusText : Ui.tr("The app could not be opened."))
                : launch.screenMode ? Ui.tr("Connecting to ") + launch.deviceName + "…"
                : Ui.tr("Opening ") + launch.appName + "…"
            textSize: 13
            color: launch.failed ? Theme.warning : Theme.textMuted
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
        }
        Loader {
            objectName: "retryRow"
            active: launch.failed
            visible: active
            Layout.preferredWidth: launch.lineWidth
            Layout.preferredHeight: 32
            sourceComponent: Item {
                ActionButton {
                    objectName: "retryButton"
                    primary: true
                    icon: "\uE72C"
                    label: Ui.tr("Try again")
                    width: Math.max(label === "" ? 34 : 0, Math.min(implicitWidth, launch.lineWidth))
                    height: Math.max(parent.height, 32)
                    x: Math.max(0, (launch.lineWidth - width) / 2)
                    onClicked: launch.retry()
                }
            }
        }
        Item { Layout.fillHeight: true }
    }
}
