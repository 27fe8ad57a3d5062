import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quillet.Ui

// How to connect a device, in three steps for each way (Android over USB,
// AirPlay, Apple over USB). It only raises `close`; its owner clears
// guideOpen. Every opening is a fresh instance that starts at "android".
Item {
    id: guide

    property string tab: "android"
    property real appear: 0
    signal close()

    readonly property var ways: ["android", "wifi", "apple"]
    readonly property real panelWidth: Math.max(0, Math.min(width - 32, 550))
    readonly property real panelHeight: Math.max(0, Math.min(column.implicitHeight + 36 + 32, height - 32))

    function step(delta) {
        const at = ways.indexOf(tab)
        tab = at < 0 ? "android" : ways[(at + delta + ways.length) % ways.length]
    }
    function bodies() {
        if (tab === "android")
            return [Ui.tr("On the phone, enable Developer options and USB debugging. Use a USB data cable to connect it to this PC."),
                    Ui.tr("Choose Android and continue. If prompted, install the official ADB component. Approve the USB debugging prompt on the phone."),
                    Ui.tr("Select the authorized phone and press Start. Click the picture to control it. If the phone is missing, check the USB cable and the authorization prompt.")]
        if (tab === "wifi")
            // This build has no AirPlay receiver: the tab says so, as the mode chooser does.
            return [Ui.tr("Not in this build: this Linux build has no AirPlay receiver, so an iPhone or iPad cannot be mirrored through AirPlay."),
                    Ui.tr("Use Apple USB instead: an iPhone or iPad on iOS 27 or later is mirrored over the cable, and over Wi-Fi after a one-time set-up with the cable."),
                    Ui.tr("Devices on iOS 26 or earlier need the AirPlay receiver and cannot be mirrored with this build.")]
        return [Ui.tr("Make sure usbmuxd is installed and running. Unlock the iPhone or iPad, connect a USB data cable and confirm Trust on the device."),
                Ui.tr("Choose iPhone / iPad, continue and select Apple Driver with a wired connection. Follow any setup instructions shown for your device."),
                Ui.tr("When the device is ready, press Start. Available controls depend on the device and iOS version. Use Stop in the toolbar to finish.")]
    }

    NumberAnimation on appear {
        from: 0
        to: 1
        duration: 240
        easing.type: Easing.Bezier
        easing.bezierCurve: Ui.easeOut
    }

    Rectangle {
        objectName: "guideBackdrop"
        anchors.fill: parent
        color: Theme.withAlpha(Theme.guideBackdrop, 0.55 * guide.appear)
    }
    MouseArea {
        objectName: "guideBackdropArea"
        anchors.fill: parent
        acceptedButtons: Qt.AllButtons
        onClicked: (mouse) => { if (mouse.button === Qt.LeftButton) guide.close() }
        onWheel: (wheel) => wheel.accepted = true
    }
    // Every key stops here while the guide is open.
    Item {
        id: keys
        objectName: "guideKeys"
        anchors.fill: parent
        focus: true
        Keys.onPressed: (event) => {
            if (event.key === Qt.Key_Escape) guide.close()
            else if (event.key === Qt.Key_Left) guide.step(-1)
            else if (event.key === Qt.Key_Right) guide.step(1)
            event.accepted = true
        }
    }
    Component.onCompleted: keys.forceActiveFocus()

    Item {
        id: panel
        objectName: "guidePanel"
        x: (guide.width - guide.panelWidth) / 2
        y: (guide.height - guide.panelHeight) / 2 + 12 * (1 - guide.appear)
        width: guide.panelWidth
        height: guide.panelHeight
        opacity: guide.appear

        Rectangle {
            anchors.fill: parent
            radius: 18
            color: Theme.guideFill
        }
        SheenBorder {
            anchors.fill: parent
            radius: 18
        }
        // The panel's empty parts never reach the backdrop.
        MouseArea {
            anchors.fill: parent
            acceptedButtons: Qt.AllButtons
            onWheel: (wheel) => wheel.accepted = true
        }
        Flickable {
            id: scroller
            objectName: "guideScroll"
            x: 6
            y: 6
            width: panel.width - 12
            height: panel.height - 12
            clip: true
            contentWidth: width
            contentHeight: Math.max(height, column.implicitHeight + 36)
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

            ColumnLayout {
                id: column
                x: 18
                y: 18
                width: scroller.width - 36
                spacing: 14

                RowLayout {
                    spacing: 0
                    Layout.fillWidth: true
                    Layout.fillHeight: false
                    Layout.preferredHeight: Math.max(title.implicitHeight, 32)
                    UiText {
                        id: title
                        objectName: "guideTitle"
                        text: Ui.tr("Connection guide")
                        textSize: 23
                        font.weight: 700
                        wrapMode: Text.WordWrap
                        verticalAlignment: Text.AlignVCenter
                        Layout.fillWidth: true
                    }
                    ActionButton {
                        objectName: "guideClose"
                        icon: "\uE711"
                        tooltip: Ui.tr("Close")
                        Layout.fillHeight: true
                        onClicked: guide.close()
                    }
                }
                Card {
                    objectName: "guideWays"
                    Layout.fillWidth: true
                    Layout.preferredHeight: 30
                    // The ways' names read the same in every language.
                    labels: ["Android USB", "AirPlay", "Apple USB"]
                    options: guide.ways
                    current: guide.tab
                    onUiChanged: (value) => guide.tab = value
                }
                Repeater {
                    model: 3
                    GuideDialogStep {
                        required property int index
                        objectName: "guideStep" + index
                        Layout.fillWidth: true
                        heading: [Ui.tr("1 · Prepare your device"), Ui.tr("2 · Connect in Quillet"), Ui.tr("3 · Use the mirrored screen")][index]
                        body: guide.bodies()[index]
                    }
                }
            }
        }
    }
}
