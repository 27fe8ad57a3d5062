import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Qt5Compat.GraphicalEffects
import Quillet.Ui

// The Android page: a card centred in the screen area with one scrolling
// column: header, adb install card, device rows, start options or the
// connecting line, status and busy lines, "Connect over Wi-Fi" and the
// pairing section, the video card, the USB-debugging steps, the beta note
// and "Change device type". It shows what the window holds and sends every
// request to the window's callbacks; its own state is only whether the
// pairing section was opened by hand (the video card keeps its own).
HostedScreen {
    id: panel

    // The area the card is centred in (the host's; tests may set others).
    property real availableWidth: width
    property real availableHeight: height
    property bool showWifiPairing: false

    readonly property string wifiLinkText: Ui.tr("Connect over Wi-Fi")
    readonly property string wifiHintText: Ui.tr("Scan a QR code, a pairing code or an IP:port address")
    readonly property string deviceTypeText: Ui.tr("Change device type")

    readonly property string phase: root.mainState.androidPhase
    readonly property real cardWidth: Math.min(availableWidth - 32, 460)
    // The column's preferred height with its 18 px paddings.
    readonly property real columnHeight: column.implicitHeight + 36
    readonly property real cardHeight: isNaN(availableHeight - 32) ? columnHeight + 2
                                                                    : Math.min(columnHeight + 2, availableHeight - 32)
    readonly property real cardX: (availableWidth - cardWidth) / 2
    readonly property real cardY: (availableHeight - cardHeight) / 2
    // Rows that cannot shrink: the header's badge and the start buttons.
    readonly property real minimumColumnWidth: 36 + Math.max(46, startOptionsSlot.item ? startOptionsSlot.item.Layout.minimumWidth : 0)
    readonly property real contentWidth: Math.max(cardWidth, minimumColumnWidth)
    readonly property real innerWidth: contentWidth - 36

    function toggleWifiPairing() { showWifiPairing = !showWifiPairing }
    function deviceTypeClicked() { root.call("toggleMirroring") }
    function applyPrefs(record) {
        // The window's record first, so the handler reads the new one.
        const copy = Object.assign({}, record)
        root.mainState.prefs = copy
        root.call("settingsChanged", [copy])
    }

    RectangularGlow {
        objectName: "panelShadow"
        x: panel.cardX
        y: panel.cardY + 5
        width: panel.cardWidth
        height: panel.cardHeight
        glowRadius: 7
        spread: 0
        cornerRadius: 20 + glowRadius
        color: Theme.shadow
    }
    Rectangle {
        id: card
        objectName: "panelCard"
        x: panel.cardX
        y: panel.cardY
        width: panel.cardWidth
        height: panel.cardHeight
        radius: 20
        color: Theme.border
        clip: true

        ScrollView {
            id: scroller
            objectName: "panelScroll"
            anchors.fill: parent
            contentWidth: panel.contentWidth
            contentHeight: Math.max(panel.cardHeight, panel.columnHeight)
            // The bars show while the content does not fit, not only while scrolling.
            ScrollBar.vertical.policy: contentHeight > height ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
            ScrollBar.horizontal.policy: contentWidth > width ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff

            Item {
                width: panel.contentWidth
                height: Math.max(panel.cardHeight, panel.columnHeight)

                ColumnLayout {
                    id: column
                    objectName: "panelColumn"
                    x: 18
                    y: 18
                    width: panel.innerWidth
                    spacing: 10

                    // Placed by bindings, not a row of nested layouts: a nested
                    // layout kept the height of a narrower moment after the
                    // title unwrapped, and the status line ran into the card below.
                    Item {
                        objectName: "panelHeader"
                        Layout.fillWidth: true
                        implicitHeight: Math.max(36, headerText.height)
                        AngleGradientRect {
                            objectName: "familyBadge"
                            width: 36
                            height: 36
                            y: (parent.height - 36) / 2
                            angle: 135
                            radius: 11
                            from: Theme.androidGreen
                            to: Qt.darker(Theme.androidGreen, 1.35)
                            IconGlyph {
                                text: "\uE70A"
                                textSize: 17
                                color: "#FFFFFF"
                                width: implicitWidth
                                height: implicitHeight
                                x: (36 - implicitWidth) / 2
                                y: (36 - implicitHeight) / 2
                            }
                        }
                        Item {
                            id: headerText
                            x: 46
                            width: Math.max(0, parent.width - 46)
                            height: panelTitle.height + adbStatusLine.height
                            y: (parent.height - height) / 2
                            UiText {
                                id: panelTitle
                                objectName: "panelTitle"
                                width: parent.width
                                text: Ui.tr("Android Smartphone / Tablet")
                                textSize: 15
                                font.weight: 800
                                color: Theme.text
                                // The smallest window leaves it too little room for one line.
                                wrapMode: Text.WordWrap
                            }
                            UiText {
                                id: adbStatusLine
                                objectName: "adbStatusLine"
                                y: panelTitle.height
                                width: parent.width
                                text: panel.root.mainState.adbStatus
                                textSize: 11.5
                                color: Theme.textMuted
                                wrapMode: Text.WordWrap
                            }
                        }
                    }

                    Loader {
                        objectName: "adbInstallCard"
                        active: panel.root.mainState.adbMissing
                        visible: active
                        Layout.fillWidth: true
                        sourceComponent: AdbInstallCard {
                            progress: panel.root.mainState.adbDownloadProgress
                            failureText: panel.root.mainState.adbDownloadText
                            downloadHost: panel.root.mainState.adbDownloadHost
                            onInstallAdb: panel.root.call("installAdb")
                        }
                    }

                    // The rows stack in a Column: a row the list drops leaves it at once.
                    Column {
                        id: deviceColumn
                        objectName: "deviceColumn"
                        Layout.fillWidth: true
                        visible: deviceRows.count > 0
                        spacing: column.spacing
                        Repeater {
                            id: deviceRows
                            objectName: "deviceRows"
                            model: panel.root.mainState.adbDevices
                            AndroidDeviceListRow {
                                // Roles through `model`: the row's own properties carry the role names.
                                objectName: "deviceRow" + index
                                width: deviceColumn.width
                                rowIndex: index
                                name: model.name
                                detail: model.detail
                                ready: model.ready
                                selected: model.selected
                                canSwitchToWifi: model.canSwitchToWifi
                                phase: panel.phase
                                pairingBusy: panel.root.mainState.wifiPairingBusy
                                onSelectDevice: (row) => panel.root.call("selectDevice", [row])
                                onSetupAndroidWifi: (row) => panel.root.call("setupAndroidWifi", [row])
                            }
                        }
                    }

                    Loader {
                        id: startOptionsSlot
                        objectName: "startOptions"
                        active: panel.phase !== "connecting"
                        visible: active
                        Layout.fillWidth: true
                        Layout.preferredHeight: 32
                        sourceComponent: AndroidStartOptions {
                            devices: panel.root.mainState.adbDevices
                            selectedIndex: panel.root.mainState.selectedAdbRow
                            onStartAndroidMirroring: (row) => panel.root.call("startAndroidMirroring", [row])
                            onStartAndroidMirroringOver: (row, transport) =>
                                panel.root.call("startAndroidMirroringOver", [row, transport])
                        }
                    }
                    Loader {
                        objectName: "connectingHint"
                        active: panel.phase === "connecting"
                        visible: active
                        Layout.fillWidth: true
                        sourceComponent: UiText {
                            text: Ui.tr("Connecting… the phone starts the scrcpy server.")
                            textSize: 11.5
                            color: Theme.accent
                            wrapMode: Text.WordWrap
                        }
                    }
                    Loader {
                        objectName: "statusMessageNote"
                        active: panel.root.mainState.androidMessage !== ""
                        visible: active
                        Layout.fillWidth: true
                        sourceComponent: UiText {
                            text: panel.root.mainState.androidMessage
                            textSize: 11.5
                            color: Theme.warning
                            wrapMode: Text.WordWrap
                        }
                    }
                    Loader {
                        objectName: "pairingWorkingRow"
                        active: panel.root.mainState.wifiPairingBusy
                        visible: active
                        Layout.fillWidth: true
                        sourceComponent: WorkingRow { text: panel.root.mainState.wifiPairingStatus }
                    }

                    RowLayout {
                        objectName: "wifiLinkRow"
                        Layout.fillWidth: true
                        spacing: 8
                        ActionButton {
                            objectName: "wifiLinkButton"
                            Layout.preferredHeight: 32
                            icon: "\uE701"
                            label: panel.wifiLinkText
                            tooltip: panel.wifiHintText
                            active: panel.showWifiPairing
                            onClicked: panel.toggleWifiPairing()
                        }
                        Item { Layout.fillWidth: true }
                    }
                    Loader {
                        objectName: "wifiPairingHost"
                        active: panel.showWifiPairing || panel.root.mainState.qrPairingOpen
                        visible: active
                        Layout.fillWidth: true
                        Layout.preferredHeight: item ? item.implicitHeight : 0
                        Layout.minimumHeight: item ? item.minimumHeight : 0
                        sourceComponent: WifiPairingSection {
                            busy: panel.root.mainState.wifiPairingBusy
                            qrOpen: panel.root.mainState.qrPairingOpen
                            qrImage: panel.root.mainState.pairingQrImage
                            qrStatus: panel.root.mainState.qrPairingStatus
                            onAdbConnect: (address) => panel.root.call("adbConnect", [address])
                            onAdbPair: (address, code) => panel.root.call("adbPair", [address, code])
                            onAdbPairQr: panel.root.call("adbPairQr")
                            onCancelPending: panel.root.call("cancelPending")
                        }
                    }

                    AndroidVideoCard {
                        objectName: "panelVideoCard"
                        // The Screen column shows the card while it is open: one card, not two.
                        visible: !panel.root.mainState.appsPanelOpen
                        Layout.fillWidth: true
                        Layout.fillHeight: false
                        Layout.minimumHeight: implicitHeight
                        Layout.preferredHeight: implicitHeight
                        Layout.maximumHeight: implicitHeight
                        prefs: panel.root.mainState.prefs
                        pcHevcOk: panel.root.mainState.hevcAvailable
                        onApplyPrefs: (record) => panel.applyPrefs(record)
                    }

                    StepList {
                        objectName: "usbStep1"
                        Layout.fillWidth: true
                        uiState: "todo"
                        title: Ui.tr("Turn on USB debugging")
                        detail: Ui.tr("Settings › About phone › tap Build number 7×, then Developer options › USB debugging.")
                    }
                    StepList {
                        objectName: "usbStep2"
                        Layout.fillWidth: true
                        uiState: "todo"
                        title: Ui.tr("Plug in the USB cable")
                        detail: Ui.tr("Use a data cable, not a charge-only cable.")
                    }
                    StepList {
                        objectName: "usbStep3"
                        Layout.fillWidth: true
                        uiState: "todo"
                        title: Ui.tr("Allow it on the phone")
                        detail: Ui.tr("Tap Allow on the Allow USB debugging prompt.")
                        last: true
                    }
                    UiText {
                        objectName: "betaNote"
                        Layout.fillWidth: true
                        text: Ui.tr("Beta: picture, sound (Android 11+) and control from the PC. No driver is installed or changed.")
                        textSize: 11
                        color: Theme.textFaint
                        wrapMode: Text.WordWrap
                    }
                    ActionButton {
                        objectName: "deviceTypeButton"
                        Layout.alignment: Qt.AlignLeft
                        Layout.preferredHeight: 32
                        Layout.maximumWidth: panel.innerWidth
                        icon: "\uE72B"
                        label: panel.deviceTypeText
                        onClicked: panel.deviceTypeClicked()
                    }
                }
            }
        }
    }
    SheenBorder {
        objectName: "panelBorder"
        x: panel.cardX
        y: panel.cardY
        width: panel.cardWidth
        height: panel.cardHeight
        radius: 20
    }
}
