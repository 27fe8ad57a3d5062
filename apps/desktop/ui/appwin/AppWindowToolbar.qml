import QtQuick
import QtQuick.Layouts
import Qt5Compat.GraphicalEffects
import Quillet.Ui

// The app window's floating toolbar: a pill as narrow as its buttons allow,
// centred in its row; in a window narrower than the pill the pill takes the
// row and the buttons scroll sideways. The phone buttons work only while the
// session streams.
Item {
    id: bar

    property bool screenMode: false
    property bool streaming: false
    signal appAction(string id)

    // Buttons: Back, then Home and Recent apps (screen) or Restart (app), then five.
    readonly property int buttonCount: screenMode ? 8 : 7
    // 6 + 6 padding, 34 per button, the 1-px separator, 4 between cells.
    readonly property real rowMinimum: 12 + 34 * buttonCount + 1 + 4 * buttonCount
    readonly property real pillWidth: Math.min(width, rowMinimum)

    RectangularGlow {
        x: pill.x
        y: 5
        width: pill.width
        height: pill.height
        glowRadius: 14
        spread: 0
        cornerRadius: 21 + glowRadius
        color: Theme.shadow
    }
    Rectangle {
        id: pill
        objectName: "pill"
        x: (bar.width - bar.pillWidth) / 2
        y: 0
        width: bar.pillWidth
        height: 42
        radius: 21
        color: Theme.border
        clip: true

        Flickable {
            id: scroller
            objectName: "toolbarScroll"
            anchors.fill: parent
            contentWidth: bar.rowMinimum
            contentHeight: 42
            flickableDirection: Flickable.HorizontalFlick
            boundsBehavior: Flickable.StopAtBounds
            interactive: bar.rowMinimum > bar.pillWidth

            WheelHandler {
                enabled: scroller.interactive
                onWheel: (event) => {
                    const step = event.angleDelta.y !== 0 ? event.angleDelta.y : event.angleDelta.x
                    scroller.contentX = Math.max(0, Math.min(scroller.contentWidth - scroller.width,
                                                             scroller.contentX - step / 2))
                }
            }

            RowLayout {
                x: 6
                y: 4
                height: 34
                spacing: 4

                component ToolButton: ActionButton {
                    Layout.preferredWidth: 34
                    Layout.minimumWidth: 34
                    Layout.maximumWidth: 34
                    Layout.preferredHeight: 34
                    enabled: bar.streaming
                }

                ToolButton {
                    objectName: "backButton"
                    icon: "\uE72B"
                    tooltip: Ui.tr("Back")
                    onClicked: bar.appAction("back")
                }
                Loader {
                    objectName: "homeSlot"
                    active: bar.screenMode
                    visible: active
                    Layout.preferredWidth: 34
                    Layout.preferredHeight: 34
                    sourceComponent: ToolButton {
                        objectName: "homeButton"
                        icon: "\uE80F"
                        tooltip: Ui.tr("Home")
                        onClicked: bar.appAction("home")
                    }
                }
                Loader {
                    objectName: "recentsSlot"
                    active: bar.screenMode
                    visible: active
                    Layout.preferredWidth: 34
                    Layout.preferredHeight: 34
                    sourceComponent: ToolButton {
                        objectName: "recentsButton"
                        icon: "\uE8A9"
                        tooltip: Ui.tr("Recent apps")
                        onClicked: bar.appAction("switcher")
                    }
                }
                Loader {
                    objectName: "restartSlot"
                    active: !bar.screenMode
                    visible: active
                    Layout.preferredWidth: 34
                    Layout.preferredHeight: 34
                    sourceComponent: ToolButton {
                        objectName: "restartButton"
                        icon: "\uE777"
                        tooltip: Ui.tr("Restart the app")
                        onClicked: bar.appAction("restart-app")
                    }
                }
                Rectangle {
                    Layout.preferredWidth: 1
                    Layout.minimumWidth: 1
                    Layout.maximumWidth: 1
                    Layout.preferredHeight: 34
                    color: Theme.separator
                }
                ToolButton {
                    objectName: "quickSettingsButton"
                    icon: "\uE9E9"
                    tooltip: "Quick Settings"
                    onClicked: bar.appAction("quick-settings")
                }
                ToolButton {
                    objectName: "notificationsButton"
                    icon: "\uEA8F"
                    tooltip: Ui.tr("Notifications")
                    onClicked: bar.appAction("notifications")
                }
                ToolButton {
                    objectName: "volumeDownButton"
                    icon: "\uE993"
                    tooltip: Ui.tr("Phone volume down")
                    onClicked: bar.appAction("vol-down")
                }
                ToolButton {
                    objectName: "volumeUpButton"
                    icon: "\uE995"
                    tooltip: Ui.tr("Phone volume up")
                    onClicked: bar.appAction("vol-up")
                }
                ToolButton {
                    objectName: "powerButton"
                    icon: "\uE72E"
                    tooltip: Ui.tr("Power button (lock / wake the screen)")
                    onClicked: bar.appAction("lock")
                }
            }
        }
    }
    SheenBorder {
        x: pill.x
        width: pill.width
        height: 42
        radius: 21
    }
}
