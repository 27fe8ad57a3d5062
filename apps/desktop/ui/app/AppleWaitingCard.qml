import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quillet.Ui

// What the iPhone/iPad page shows while no start is under way: the phone
// drawing in the status colour, the title, the badge or hint, the numbered
// guide, the firewall card, the device list, the mode badge and one command
// button (none once Start was refused for a device this build cannot mirror). Rows exist while their conditions hold; every action goes
// to the panel.
Item {
    id: card

    required property Item panel

    readonly property real rowWidth: panel.contentWidth
    readonly property bool hasDevice: panel.deviceName !== ""
    readonly property string title: panel.airplayActive ? Ui.tr("Waiting for the iPhone / iPad")
                                  : !hasDevice ? Ui.tr("Plug in an iPhone or iPad")
                                  : panel.need === "" ? Ui.trArg("{device} ready", panel.deviceName)
                                  : panel.needTitle
    // A device that this build cannot mirror keeps Start until an attempt
    // said why; one that did not answer can be tried again at once.
    readonly property bool mirrorButton: panel.need === "" || panel.need === "trust" || panel.need === "unanswered"
                                         || (panel.need === "airplay" && panel.errorText === "")
    readonly property string driverLabel: panel.need === "restore" ? Ui.tr("Restore Apple driver")
                                        : panel.need === "bind" ? Ui.tr("Install driver")
                                        : panel.need === "removefilter" ? Ui.tr("Remove filter")
                                        : panel.need === "mode" ? Ui.tr("Choose mode")
                                        : panel.need === "service" ? Ui.tr("Get usbmuxd")
                                        : Ui.tr("Open settings")

    // Centred while it fits; in a lower window (510 × 420 at the least) the
    // rows scroll with the wheel, so Start stays reachable.
    Flickable {
        id: scroller
        objectName: "waitingScroller"
        anchors.fill: parent
        clip: true
        contentWidth: width
        contentHeight: Math.max(height, column.implicitHeight + 24)
        readonly property bool overflows: column.implicitHeight + 24 > height
        // The wheel moves it 48 px a notch (the Flickable's own wheel glide
        // stops short of the end); no drag-flicking on a desktop page.
        interactive: false
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar { policy: scroller.overflows ? ScrollBar.AsNeeded : ScrollBar.AlwaysOff }
        WheelHandler {
            objectName: "waitingWheel"
            enabled: scroller.overflows
            acceptedDevices: PointerDevice.Mouse | PointerDevice.TouchPad
            onWheel: (event) => {
                const step = event.pixelDelta.y !== 0 ? event.pixelDelta.y : event.angleDelta.y / 120 * 48
                scroller.contentY = Math.max(0, Math.min(scroller.contentHeight - scroller.height, scroller.contentY - step))
            }
        }

        ColumnLayout {
            id: column
            objectName: "waitingColumn"
            x: 24
            y: Math.max(12, (card.height - implicitHeight) / 2)
            width: card.rowWidth
            spacing: 12

            Item {
                objectName: "pictureRow"
                Layout.fillWidth: true
                Layout.preferredHeight: 196
                Layout.minimumHeight: 196
                Layout.maximumHeight: 196
                Rectangle {
                    objectName: "phoneOutline"
                    x: (card.rowWidth - 86) / 2
                    y: 0
                    width: 86
                    height: 160
                    radius: 18
                    color: Theme.quietFill
                    border.width: 2
                    border.color: card.panel.statusTone
                    Rectangle {
                        objectName: "speakerSlot"
                        x: 30
                        y: 8
                        width: 26
                        height: 6
                        radius: 3
                        color: card.panel.statusTone
                        opacity: 0.6
                    }
                }
                Loader {
                    objectName: "cable"
                    active: !card.panel.wireless && !card.panel.overWifi
                    x: (card.rowWidth - 2) / 2
                    y: 160
                    width: 2
                    height: 36
                    sourceComponent: Rectangle {
                        color: card.hasDevice ? card.panel.statusTone : Theme.withAlpha(Theme.textFaint, 0.5)
                    }
                }
            }
            Loader {
                objectName: "readyBadge"
                active: card.hasDevice && card.panel.deviceCount === 0 && !card.panel.airplayActive
                visible: active
                Layout.fillWidth: true
                Layout.preferredHeight: 28
                sourceComponent: AppleReadyBadge { panel: card.panel }
            }
            UiText {
                objectName: "waitingTitle"
                Layout.fillWidth: true
                text: card.title
                textSize: 20
                font.weight: 700
                color: Theme.text
                horizontalAlignment: Text.AlignHCenter
                elide: Text.ElideRight
                Accessible.role: Accessible.Heading
            }
            Loader {
                objectName: "unlockHint"
                active: !card.panel.showGuide
                visible: active
                Layout.fillWidth: true
                Layout.preferredHeight: item ? item.implicitHeight : 0
                sourceComponent: UiText {
                    readonly property bool error: card.panel.errorText !== ""
                    width: card.rowWidth
                    text: error ? card.panel.errorText
                        : card.hasDevice && card.panel.need !== "" ? card.panel.needDetail
                        : Ui.tr("Unlock it, then press Start mirroring.")
                    textSize: 12.5
                    color: error ? Theme.errorText : Theme.textMuted
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WordWrap
                }
            }
            Loader {
                objectName: "guideBlock"
                active: card.panel.showGuide
                visible: active
                Layout.preferredWidth: Math.min(card.rowWidth, 420)
                Layout.alignment: Qt.AlignHCenter
                Layout.preferredHeight: item ? item.implicitHeight : 0
                sourceComponent: NumberedStepList {
                    objectName: "guideList"
                    width: Math.min(card.rowWidth, 420)
                    steps: card.panel.guide
                }
            }
            Loader {
                objectName: "firewallCard"
                active: card.panel.airplayActive && card.panel.firewallBlocked
                visible: active
                Layout.fillWidth: true
                Layout.preferredHeight: item ? item.implicitHeight : 0
                sourceComponent: FirewallCard { panel: card.panel; width: card.rowWidth }
            }
            Loader {
                objectName: "deviceList"
                active: card.panel.deviceCount > 0 && !card.panel.airplayActive
                visible: active
                Layout.fillWidth: true
                Layout.preferredHeight: item ? item.implicitHeight : 0
                sourceComponent: AppleDeviceList { panel: card.panel; width: card.rowWidth }
            }
            Loader {
                objectName: "modeBadge"
                active: !card.hasDevice || card.panel.need === ""
                visible: active
                Layout.fillWidth: true
                Layout.preferredHeight: 36
                sourceComponent: ModeBadge { panel: card.panel; width: card.rowWidth }
            }
            Loader {
                objectName: "stopWaitingButton"
                active: card.panel.airplayActive
                visible: active
                Layout.alignment: Qt.AlignHCenter
                Layout.preferredHeight: 32
                Layout.preferredWidth: item ? Math.min(item.implicitWidth, card.rowWidth) : 0
                sourceComponent: ActionButton {
                    label: Ui.tr("Stop waiting")
                    icon: "\uE71A"
                    onClicked: card.panel.stopAllSessions()
                }
            }
            Loader {
                objectName: "startButton"
                active: !card.hasDevice && !card.panel.airplayActive
                visible: active
                Layout.alignment: Qt.AlignHCenter
                Layout.preferredHeight: 32
                Layout.preferredWidth: item ? Math.min(item.implicitWidth, card.rowWidth) : 0
                sourceComponent: ActionButton {
                    label: Ui.tr("Start")
                    icon: "\uE768"
                    primary: true
                    onClicked: card.panel.startAppleMirroring()
                }
            }
            Loader {
                objectName: "mirrorButton"
                active: card.hasDevice && !card.panel.airplayActive && card.mirrorButton
                visible: active
                Layout.alignment: Qt.AlignHCenter
                Layout.preferredHeight: 32
                Layout.preferredWidth: item ? Math.min(item.implicitWidth, card.rowWidth) : 0
                sourceComponent: ActionButton {
                    label: card.panel.need === "" || card.panel.need === "airplay" ? Ui.tr("Start mirroring") : Ui.tr("Try again")
                    icon: "\uE768"
                    primary: true
                    onClicked: card.panel.startAppleMirroring()
                }
            }
            Loader {
                objectName: "driverButton"
                active: card.hasDevice && !card.panel.airplayActive && !card.mirrorButton && card.panel.need !== "airplay"
                visible: active
                Layout.alignment: Qt.AlignHCenter
                Layout.preferredHeight: 32
                Layout.preferredWidth: item ? Math.min(item.implicitWidth, card.rowWidth) : 0
                sourceComponent: ActionButton {
                    label: card.driverLabel
                    icon: "\uE90F"
                    primary: true
                    onClicked: card.panel.runDriverAction()
                }
            }
        }
    }
}
