import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Qt5Compat.GraphicalEffects
import Quillet.Ui

// How an iPhone or iPad is reached: Apple's driver or Vesk Studio, wired or
// Wi-Fi, remembered or not. It changes nothing itself; Continue reports the
// three choices. Its host binds the inputs, animates `appear` on every
// creation and forwards the signals. Standing on its own (`inPage` false) it
// dims what lies behind it and adds the language row and the change hint.
Item {
    id: screen

    property string currentMode: ""
    property string currentConnection: "wired"
    property bool currentRemember: true
    property bool canCancel: false
    property bool inPage: false
    property real areaWidth: width
    property real areaHeight: height
    property var prefs: ({})
    property real appear: 0

    signal chooseConnectionMode(string mode, string connection, bool remember)
    signal cancel()
    signal back()
    signal settingsChanged(var record)

    // Bound to the inputs until the user changes them.
    property string selectedMode: currentMode
    property string selectedConnection: currentConnection
    property bool rememberChoice: currentRemember
    // Only a known mode can be reported.
    readonly property bool canContinue: selectedMode === "apple" || selectedMode === "usbdirect"

    readonly property var appleDriverLines: [
        { ok: true, text: Ui.tr("Up to 60 fps, HEVC (device-limited bitrate, about 4–6 Mbps)") },
        { ok: true, text: Ui.tr("Mouse touch, keyboard, gestures and buttons") },
        { ok: true, text: Ui.tr("Apple's own driver, nothing to install") },
        { ok: true, text: Ui.tr("Wired or Wi-Fi (after a one-time setup with the cable)") },
        { ok: false, text: Ui.tr("iOS 17–26: not mirrored, this build has no AirPlay receiver") },
        { ok: false, text: Ui.tr("iOS 16 or older: use Vesk Studio") }
    ]
    readonly property var veskStudioLines: [
        { ok: false, text: Ui.tr("Screen capture over the cable: not in this build") },
        { ok: false, text: Ui.tr("Wi-Fi through AirPlay: not in this build") },
        { ok: false, text: Ui.tr("Picture and sound only: no touch, keyboard or gestures") },
        { ok: false, text: Ui.tr("Apple apps can't see the device until you switch back") }
    ]

    readonly property real panelWidth: Math.min(areaWidth - 24, 560)
    readonly property real preferredColumnHeight: column.implicitHeight + 36
    readonly property real panelHeight: Math.min(areaHeight - 24, preferredColumnHeight + 2)
    readonly property real panelX: (areaWidth - panelWidth) / 2
    readonly property real panelY: (1 - appear) * 24 + (areaHeight - panelHeight) / 2
    readonly property real segmentWidth: Math.min(panelWidth * 0.47, 240)

    Rectangle {
        objectName: "backdrop"
        anchors.fill: parent
        visible: !screen.inPage
        color: Theme.scrim
        opacity: screen.appear
    }
    // Nothing behind the screen reacts to the pointer.
    MouseArea {
        objectName: "clickShield"
        anchors.fill: parent
        acceptedButtons: Qt.AllButtons
        hoverEnabled: true
        onWheel: (wheel) => wheel.accepted = true
    }

    Item {
        id: panel
        objectName: "modePanel"
        x: screen.panelX
        y: screen.panelY
        width: screen.panelWidth
        height: screen.panelHeight
        opacity: screen.appear
        transform: Scale {
            origin.x: panel.width / 2
            origin.y: panel.height / 2
            xScale: 0.96 + 0.04 * screen.appear
            yScale: xScale
        }

        RectangularGlow {
            x: 0
            y: 5
            width: parent.width
            height: parent.height
            glowRadius: 14
            spread: 0
            cornerRadius: 24 + glowRadius
            color: Theme.shadow
        }
        Rectangle {
            objectName: "panelFill"
            anchors.fill: parent
            radius: 24
            color: screen.inPage ? "transparent" : Theme.dialogCard
        }
        SheenBorder {
            anchors.fill: parent
            radius: 24
        }

        ScrollView {
            id: scroll
            objectName: "modeScroll"
            anchors.fill: parent
            clip: true
            contentWidth: Math.max(panel.width, footer.implicitWidth + 36)
            contentHeight: Math.max(panel.height, screen.preferredColumnHeight)

            ColumnLayout {
                id: column
                objectName: "modeColumn"
                x: 18
                y: 18
                width: scroll.contentWidth - 36
                spacing: 12

                RowLayout {
                    objectName: "headerRow"
                    spacing: 12
                    Layout.fillWidth: true
                    Layout.minimumHeight: 40

                    Image {
                        objectName: "appLogo"
                        source: "qrc:/Quillet/Ui/images/logo.png"
                        sourceSize: Qt.size(80, 80)
                        smooth: true
                        mipmap: true
                        Accessible.role: Accessible.Graphic
                        Layout.preferredWidth: 40
                        Layout.preferredHeight: 40
                        Layout.alignment: Qt.AlignTop
                    }
                    ColumnLayout {
                        spacing: 0
                        Layout.fillWidth: true
                        Layout.alignment: Qt.AlignVCenter
                        UiText {
                            objectName: "modeHeading"
                            text: Ui.tr("How should Quillet connect?")
                            textSize: 16
                            font.weight: 800
                            wrapMode: Text.WordWrap
                            Layout.fillWidth: true
                        }
                        UiText {
                            objectName: "modeSubheading"
                            text: Ui.tr("Nothing connects and no driver changes until you continue.")
                            textSize: 11.5
                            color: Theme.textMuted
                            wrapMode: Text.WordWrap
                            Layout.fillWidth: true
                        }
                    }
                    Loader {
                        objectName: "headerCancel"
                        active: screen.canCancel
                        visible: active
                        Layout.preferredWidth: 34
                        Layout.minimumWidth: 34
                        Layout.preferredHeight: 32
                        Layout.alignment: Qt.AlignTop
                        sourceComponent: ActionButton {
                            icon: "\uE711"
                            tooltip: Ui.tr("Cancel")
                            onClicked: screen.cancel()
                        }
                    }
                }
                Loader {
                    objectName: "languageRow"
                    active: !screen.inPage
                    visible: active
                    Layout.fillWidth: true
                    Layout.preferredHeight: item ? Math.max(item.implicitHeight, 32) : 0
                    sourceComponent: ConnectionLanguageRow {
                        prefs: screen.prefs
                        areaWidth: screen.areaWidth
                        onPicked: (record) => screen.settingsChanged(record)
                    }
                }
                ModeCard {
                    objectName: "appleDriverCard"
                    title: Ui.tr("Apple Driver")
                    subtitle: Ui.tr("Standard · full control")
                    badge: Ui.tr("Recommended")
                    description: Ui.tr("Uses Apple's own driver. Most compatible, stable and easy.")
                    lines: screen.appleDriverLines
                    icon: "\uE83D"
                    accent: Theme.ready
                    selected: screen.selectedMode === "apple"
                    onClicked: screen.selectedMode = "apple"
                    Layout.fillWidth: true
                    Layout.preferredHeight: implicitHeight
                }
                ModeCard {
                    objectName: "veskStudioCard"
                    title: "Vesk Studio"
                    subtitle: Ui.tr("For live streaming")
                    description: Ui.tr("Not in this build: Vesk Studio's direct USB capture is not included, so this mode mirrors nothing. Choose it only to manage the libusb0 driver.")
                    lines: screen.veskStudioLines
                    icon: "\uE945"
                    accent: Theme.tintMintDeep
                    selected: screen.selectedMode === "usbdirect"
                    onClicked: screen.selectedMode = "usbdirect"
                    Layout.fillWidth: true
                    Layout.preferredHeight: implicitHeight
                }
                RowLayout {
                    objectName: "connectionRow"
                    spacing: 10
                    Layout.fillWidth: true
                    Layout.preferredHeight: 30
                    UiText {
                        objectName: "connectionLabel"
                        text: Ui.tr("Connection")
                        textSize: 12
                        verticalAlignment: Text.AlignVCenter
                        Layout.fillWidth: true
                        Layout.fillHeight: true
                    }
                    Card {
                        objectName: "linkChoice"
                        options: ["wired", "wireless"]
                        labels: [Ui.tr("Wired"), "Wi-Fi"]
                        current: screen.selectedConnection
                        Layout.preferredWidth: screen.segmentWidth
                        Layout.minimumWidth: screen.segmentWidth
                        Layout.maximumWidth: screen.segmentWidth
                        Layout.preferredHeight: 30
                        Layout.alignment: Qt.AlignTop
                        onUiChanged: (value) => screen.selectedConnection = value
                    }
                }
                RowLayout {
                    objectName: "rememberRow"
                    spacing: 10
                    Layout.fillWidth: true
                    Layout.preferredHeight: Math.max(rememberLabel.implicitHeight, 22)
                    UiText {
                        id: rememberLabel
                        objectName: "rememberLabel"
                        text: Ui.tr("Remember my choice")
                        textSize: 12
                        verticalAlignment: Text.AlignVCenter
                        Layout.fillWidth: true
                        Layout.fillHeight: true
                    }
                    ToggleSwitch {
                        objectName: "rememberSwitch"
                        checked: screen.rememberChoice
                        stretchOn: "press"
                        Layout.alignment: Qt.AlignTop
                        onToggled: (on) => screen.rememberChoice = on
                    }
                }
                Loader {
                    objectName: "modeHint"
                    active: !screen.inPage
                    visible: active
                    Layout.fillWidth: true
                    Layout.preferredHeight: item ? item.implicitHeight : 0
                    sourceComponent: ModeChangeHint { width: column.width }
                }
                RowLayout {
                    id: footer
                    objectName: "modeFooter"
                    spacing: 8
                    Layout.fillWidth: true
                    Layout.minimumHeight: 32
                    ActionButton {
                        objectName: "backButton"
                        icon: "\uE72B"
                        label: Ui.tr("Back")
                        tooltip: Ui.tr("Change device type")
                        Layout.fillHeight: true
                        onClicked: screen.back()
                    }
                    Item { Layout.fillWidth: true }
                    Loader {
                        objectName: "footerCancel"
                        active: screen.canCancel
                        visible: active
                        Layout.fillHeight: true
                        Layout.preferredWidth: item ? item.implicitWidth : 0
                        sourceComponent: ActionButton {
                            label: Ui.tr("Cancel")
                            onClicked: screen.cancel()
                        }
                    }
                    ActionButton {
                        objectName: "continueButton"
                        icon: "\uE72A"
                        label: Ui.tr("Continue")
                        primary: true
                        enabled: screen.canContinue
                        Layout.fillHeight: true
                        onClicked: screen.chooseConnectionMode(screen.selectedMode, screen.selectedConnection,
                                                               screen.rememberChoice)
                    }
                }
            }
        }
    }
}
