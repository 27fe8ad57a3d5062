import QtQuick
import QtQuick.Layouts
import Quillet.Ui

// Shown while the PC has no adb: what adb is, the install button, and while
// a download runs its bar and percentage instead; a failed download's
// message (shown as it comes) above a fresh button. It keeps no state.
ColumnLayout {
    id: card

    // 0…1 while a download runs, negative (−1) while none does.
    property real progress: -1
    property string failureText: ""
    // Where the archive comes from, named in the button's hint.
    property string downloadHost: ""
    signal installAdb()

    readonly property bool downloading: progress >= 0
    // round(progress × 100), halves away from zero.
    readonly property int percent: Math.sign(progress) * Math.round(Math.abs(progress) * 100)
    readonly property string hintId: "Download from " + downloadHost + ", checked with SHA-256"

    spacing: 8

    UiText {
        objectName: "adbExplanation"
        Layout.fillWidth: true
        text: Ui.tr("Android needs adb, Google's official tool (about 8 MB). Quillet downloads and installs it for you, once.")
        textSize: 12
        color: Theme.text
        wrapMode: Text.WordWrap
    }
    Loader {
        objectName: "adbProgressBar"
        active: card.downloading
        visible: active
        Layout.fillWidth: true
        Layout.minimumHeight: 6
        Layout.maximumHeight: 6
        Layout.minimumWidth: 0
        sourceComponent: Rectangle {
            objectName: "adbProgressTrack"
            radius: 3
            color: Theme.control
            clip: true
            Rectangle {
                objectName: "adbProgressFill"
                height: 6
                radius: 3
                color: Theme.accent
                width: parent.width * Math.max(0, Math.min(1, card.progress))
                Behavior on width { NumberAnimation { duration: 120; easing.type: Easing.Linear } }
            }
        }
    }
    Loader {
        objectName: "adbPercentLine"
        active: card.downloading
        visible: active
        Layout.fillWidth: true
        sourceComponent: UiText {
            text: Ui.tr("Downloading adb… ") + card.percent + "%"
            textSize: 11
            color: Theme.textMuted
            elide: Text.ElideRight
        }
    }
    Loader {
        objectName: "adbFailureLine"
        active: card.failureText !== ""
        visible: active
        Layout.fillWidth: true
        sourceComponent: UiText {
            text: card.failureText
            textSize: 11
            color: Theme.warning
            wrapMode: Text.WordWrap
        }
    }
    Loader {
        objectName: "adbInstallButton"
        active: !card.downloading
        visible: active
        Layout.alignment: Qt.AlignLeft
        Layout.preferredWidth: item ? item.implicitWidth : 0
        Layout.maximumWidth: card.width
        Layout.minimumWidth: item ? item.Layout.minimumWidth : 0
        Layout.preferredHeight: 32
        sourceComponent: ActionButton {
            icon: "\uE896"
            label: Ui.tr("Install adb")
            tooltip: Ui.tr(card.hintId)
            primary: true
            onClicked: card.installAdb()
        }
    }
}
