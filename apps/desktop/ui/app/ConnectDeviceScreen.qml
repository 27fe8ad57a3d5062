import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Qt5Compat.GraphicalEffects
import Quillet.Ui

// "Connect a new device": pick Android or iPhone / iPad, read what to do,
// change the language, close. The screen connects nothing itself: the
// Android blocks raise the application's requests and the screen passes them
// on. Its host binds the inputs and forwards the signals; the screen never
// reads the window.
Item {
    id: screen

    property bool adbMissing: false
    // Written by the two device cards; from then on it keeps the written value.
    property string platform: "android"
    property var prefs: ({})
    property var pairQrImage: undefined
    property bool pairQrShown: false
    property string pairQrStatus: ""
    property bool wifiBusy: false
    property string wifiProgress: ""
    // The Android method ("usb" or "wifi"); kept while the device kind changes.
    property string androidMethod: "usb"

    signal close()
    signal installAdb()
    signal settingsChanged(var record)
    signal adbConnect(string address)
    signal adbPair(string address, string code)
    signal adbPairQr()
    signal cancelPending()

    readonly property bool androidSelected: platform === "android"
    readonly property bool appleSelected: platform === "apple"
    readonly property real panelWidth: Math.min(width - 32, 480)
    readonly property real optionsWidth: panelWidth
    readonly property real preferredColumnHeight: column.implicitHeight + 36
    readonly property real panelHeight: Math.min(height - 32, preferredColumnHeight + 2)
    readonly property real pickerWidth: Math.min(0.4 * width, 160)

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
        objectName: "connectPanel"
        x: (screen.width - width) / 2
        y: (screen.height - height) / 2
        width: screen.panelWidth
        height: screen.panelHeight

        RectangularGlow {
            x: 0
            y: 5
            width: parent.width
            height: parent.height
            glowRadius: 14
            spread: 0
            cornerRadius: 20 + glowRadius
            color: Theme.shadow
        }
        Rectangle {
            objectName: "panelFill"
            anchors.fill: parent
            radius: 20
            color: Theme.dialogCard
        }
        SheenBorder {
            anchors.fill: parent
            radius: 20
        }

        ScrollView {
            id: scroll
            objectName: "connectScroll"
            anchors.fill: parent
            clip: true
            // Wider than the panel only when the header's one-line title, tile and button cannot fit.
            contentWidth: Math.max(panel.width, 36 + 10 + titleText.implicitWidth + 10 + 34 + 36)
            contentHeight: Math.max(panel.height, screen.preferredColumnHeight)
            ScrollBar.horizontal.policy: ScrollBar.AsNeeded

            ColumnLayout {
                id: column
                objectName: "connectColumn"
                x: 18
                y: 18
                width: scroll.contentWidth - 36
                spacing: 12

                RowLayout {
                    id: header
                    objectName: "connectHeader"
                    spacing: 10
                    Layout.fillWidth: true
                    Layout.minimumHeight: 36

                    AngleGradientRect {
                        objectName: "headerTile"
                        angle: 135
                        from: Theme.accent
                        to: Theme.darken(Theme.accent, 0.35)
                        radius: 11
                        Layout.preferredWidth: 36
                        Layout.preferredHeight: 36
                        Layout.alignment: Qt.AlignTop
                        IconGlyph {
                            objectName: "headerGlyph"
                            anchors.centerIn: parent
                            text: "\uE710"
                            textSize: 17
                            color: Theme.tileText
                        }
                    }
                    ColumnLayout {
                        spacing: 0
                        Layout.fillWidth: true
                        Layout.alignment: Qt.AlignVCenter
                        UiText {
                            id: titleText
                            objectName: "connectTitle"
                            text: Ui.tr("Connect a new device")
                            textSize: 15
                            font.weight: 800
                            Layout.fillWidth: true
                        }
                        UiText {
                            objectName: "connectSubtitle"
                            text: Ui.tr("Once connected, the device shows up in the menu on the left.")
                            textSize: 11.5
                            color: Theme.textMuted
                            wrapMode: Text.WordWrap
                            Layout.fillWidth: true
                        }
                    }
                    ActionButton {
                        objectName: "closeButton"
                        icon: "\uE711"
                        tooltip: Ui.tr("Close")
                        plainFill: Theme.card
                        plainHoverFill: Theme.controlRaised
                        Layout.preferredWidth: 34
                        Layout.preferredHeight: 32
                        Layout.alignment: Qt.AlignTop
                        onClicked: screen.close()
                    }
                }
                RowLayout {
                    objectName: "languageRow"
                    spacing: 10
                    Layout.fillWidth: true
                    Layout.preferredHeight: Math.max(languageLabel.implicitHeight, 30)
                    UiText {
                        id: languageLabel
                        objectName: "languageLabel"
                        text: Ui.tr("Language")
                        textSize: 11.5
                        color: Theme.textMuted
                        verticalAlignment: Text.AlignVCenter
                        Layout.fillWidth: true
                        Layout.fillHeight: true
                    }
                    LanguageSelector {
                        objectName: "languagePicker"
                        Layout.minimumWidth: screen.pickerWidth
                        Layout.maximumWidth: screen.pickerWidth
                        Layout.preferredWidth: screen.pickerWidth
                        Layout.preferredHeight: 30
                        Layout.alignment: Qt.AlignTop
                        onSelected: (code) => {
                            const record = Object.assign({}, screen.prefs)
                            record.lang = code
                            screen.settingsChanged(record)
                        }
                    }
                }
                RowLayout {
                    objectName: "platformRow"
                    spacing: 8
                    Layout.fillWidth: true
                    Layout.preferredHeight: Math.max(androidCard.implicitHeight, appleCard.implicitHeight)
                    ConnectMethodCard {
                        id: androidCard
                        objectName: "androidCard"
                        title: "Android"
                        subtitle: Ui.tr("Phones & tablets, any brand")
                        selected: screen.androidSelected
                        tint: Theme.androidGreen
                        icon: Component { AndroidLogo {} }
                        onClicked: screen.platform = "android"
                        Layout.fillWidth: true
                        Layout.fillHeight: true
                        Layout.preferredWidth: 1
                    }
                    ConnectMethodCard {
                        id: appleCard
                        objectName: "appleCard"
                        title: "iPhone / iPad"
                        subtitle: Ui.tr("Cable, then Wi-Fi")
                        selected: screen.appleSelected
                        tint: Theme.tintApple
                        icon: Component { AppleLogo {} }
                        onClicked: screen.platform = "apple"
                        Layout.fillWidth: true
                        Layout.fillHeight: true
                        Layout.preferredWidth: 1
                    }
                }
                Loader {
                    objectName: "androidOptions"
                    active: screen.androidSelected
                    visible: active
                    Layout.fillWidth: true
                    Layout.preferredHeight: item ? item.implicitHeight : 0
                    sourceComponent: AndroidConnectOptions { host: screen }
                }
                Loader {
                    objectName: "appleSteps"
                    active: screen.appleSelected
                    visible: active
                    Layout.fillWidth: true
                    Layout.preferredHeight: item ? item.implicitHeight : 0
                    sourceComponent: AppleSetupSteps {}
                }
            }
        }
    }
}
