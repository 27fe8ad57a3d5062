import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quillet.Ui

// The welcome page: pick iPhone / iPad or Android, optionally remember it,
// and continue. Its host binds the inputs, animates `appear` on every
// creation and forwards the signals.
Item {
    id: screen

    property int androidCount: 0
    property bool appleDetected: false
    property string platform: ""
    property bool rememberPlatform: false
    property real appear: 0

    signal choose(string type, bool remember)
    signal openGuide()

    // A card or the switch writes these, which ends the binding to the stored value.
    property string selectedType: platform
    property bool remember: rememberPlatform
    readonly property bool canContinue: selectedType !== ""

    readonly property string appleDescription: Ui.tr("Mirror and control compatible Apple devices using USB or Wi-Fi.")
    readonly property var appleFeatures: [Ui.tr("Apple Driver or Vesk Studio"), Ui.tr("Wired or Wi-Fi")]
    readonly property string appleDetectedText: appleDetected ? Ui.tr("Detected") : ""
    readonly property string androidTitle: Ui.tr("Android Smartphone / Tablet")
    readonly property string androidDescription: Ui.tr("High-performance Android mirroring and control over USB or Wi-Fi.")
    readonly property var androidFeatures: [Ui.tr("Through ADB and scrcpy, no app on the phone"),
                                            Ui.tr("Wired or Wi-Fi, any Android brand")]
    readonly property string androidDetectedText: androidCount > 0 ? androidCount + Ui.tr(" detected") : ""
    readonly property bool bothDetected: appleDetected && androidCount > 0

    // Panel: at most 776 wide, 8 from the sides and 12 from top and bottom.
    readonly property real panelWidth: Math.min(width - 16, 776)
    readonly property bool wideWanted: panelWidth >= 530
    // Swapped right after the resize that asks for it: Qt's layouts crash when
    // a child is destroyed while they are arranging it.
    property bool wide: true
    onWideWantedChanged: Qt.callLater(() => { wide = wideWanted })
    Component.onCompleted: wide = wideWanted
    readonly property real preferredColumnHeight: column.implicitHeight + 36 + 14 + footer.height
    readonly property real panelHeight: Math.min(height - 24, preferredColumnHeight + 2)

    MouseArea {
        objectName: "clickShield"
        anchors.fill: parent
        acceptedButtons: Qt.AllButtons
        hoverEnabled: true
        onWheel: (wheel) => wheel.accepted = true
    }

    Item {
        id: panel
        objectName: "typePanel"
        opacity: screen.appear
        width: screen.panelWidth
        height: screen.panelHeight
        x: (screen.width - width) / 2
        y: (screen.height - height) / 2 + (1 - screen.appear) * 12

        ScrollView {
            id: scroll
            objectName: "typeScroll"
            anchors.fill: parent
            anchors.bottomMargin: 18 + footer.height
            // Wider than the panel only when the column cannot shrink that far:
            // the footer's two buttons, the cards' logo, ring and gaps.
            contentWidth: Math.max(panel.width, footer.implicitWidth + 36, (screen.wide ? 2 * 126 + 12 : 126) + 36)
            contentHeight: Math.max(panel.height - 18 - footer.height, column.implicitHeight + 18 + 14)
            ScrollBar.horizontal.policy: ScrollBar.AsNeeded

            ColumnLayout {
                id: column
                objectName: "typeColumn"
                x: 18
                y: 18
                width: scroll.contentWidth - 36
                height: scroll.contentHeight - 18 - 14
                spacing: 14

                DeviceTypeTitleCard {
                    objectName: "titleCard"
                    appear: screen.appear
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    Layout.minimumHeight: Math.max(126, preferredTextHeight + 38)
                    Layout.preferredHeight: Layout.minimumHeight
                }
                Loader {
                    objectName: "typeCards"
                    sourceComponent: screen.wide ? wideCards : narrowCards
                    Layout.fillWidth: true
                    Layout.preferredHeight: item ? item.implicitHeight : 0
                }
                Loader {
                    objectName: "bothDetectedNotice"
                    active: screen.bothDetected
                    visible: active
                    Layout.fillWidth: true
                    Layout.preferredHeight: item ? item.implicitHeight : 0
                    sourceComponent: UiText {
                        width: column.width
                        text: Ui.tr("Apple and Android devices are both connected. Choose the one to mirror.")
                        textSize: 11.5
                        color: Theme.warning
                        wrapMode: Text.WordWrap
                    }
                }
                RowLayout {
                    spacing: 10
                    Layout.fillWidth: true
                    Layout.preferredHeight: Math.max(rememberLabel.implicitHeight, 22)
                    UiText {
                        id: rememberLabel
                        objectName: "rememberLabel"
                        text: Ui.tr("Remember device type")
                        textSize: 12
                        Layout.fillWidth: true
                        Layout.alignment: Qt.AlignVCenter
                    }
                    ToggleSwitch {
                        objectName: "rememberSwitch"
                        checked: screen.remember
                        Layout.alignment: Qt.AlignTop
                        onToggled: (on) => screen.remember = on
                    }
                }
                UiText {
                    objectName: "typeHint"
                    text: Ui.tr("You can change it any time in Settings › Device type or with the Back button.")
                    textSize: 11
                    color: Theme.textFaint
                    wrapMode: Text.WordWrap
                    Layout.fillWidth: true
                }
            }
        }
        // The footer stays whole below the scrolling column, so Continue is
        // never half cut by the scroll view's edge (a click on that half did
        // nothing); it follows the column's sideways scroll.
        Item {
            x: 0
            y: panel.height - 18 - footer.height
            width: panel.width
            height: footer.height
            clip: true
            RowLayout {
                id: footer
                objectName: "typeFooter"
                x: 18 - scroll.contentItem.contentX
                width: scroll.contentWidth - 36
                spacing: 8
                height: 32
                ActionButton {
                    objectName: "guideButton"
                    icon: "\uE82D"
                    label: Ui.tr("Connection guide")
                    plainFill: Theme.card
                    Layout.fillHeight: true
                    onClicked: screen.openGuide()
                }
                Item { Layout.fillWidth: true }
                ActionButton {
                    objectName: "continueButton"
                    icon: "\uE72A"
                    label: Ui.tr("Continue")
                    primary: true
                    enabled: screen.canContinue
                    Layout.fillHeight: true
                    onClicked: screen.choose(screen.selectedType, screen.remember)
                }
            }
        }
    }

    Component { id: wideCards; DeviceTypeCardsWide { host: screen } }
    Component { id: narrowCards; DeviceTypeCardsNarrow { host: screen } }
}
