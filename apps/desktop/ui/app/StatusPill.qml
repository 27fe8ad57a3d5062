import QtQuick
import Quillet.Ui

// The status word in a rounded label; tinted only while mirroring.
Item {
    id: pill

    property bool streaming: false
    property bool waiting: false
    property bool connecting: false
    property bool actionNeeded: false

    readonly property string word: streaming ? Ui.tr("Mirroring")
                                 : waiting ? Ui.tr("Waiting for the device")
                                 : connecting ? Ui.tr("Connecting…")
                                 : actionNeeded ? Ui.tr("Action needed")
                                 : Ui.tr("Ready")

    implicitWidth: label.implicitWidth + 16
    implicitHeight: 36

    Rectangle {
        objectName: "pillFrame"
        y: 6
        width: pill.implicitWidth
        height: 24
        radius: 12
        border.width: 1
        border.color: Theme.hoverTint
        color: pill.streaming ? Theme.accentSoft : Theme.panel

        UiText {
            id: label
            objectName: "pillText"
            text: pill.word
            textSize: 11
            font.weight: 600
            color: pill.streaming ? Theme.accent : Theme.textMuted
            x: (parent.width - implicitWidth) / 2
            anchors.verticalCenter: parent.verticalCenter
        }
    }
}
