import QtQuick
import Qt5Compat.GraphicalEffects
import Quillet.Ui

// The device buttons under the mirror. Its host binds the three inputs and
// forwards `action` (the button's action id) to deviceButton. The row is
// centred; when the column is narrower than the row it scrolls sideways.
Item {
    id: strip

    property bool isAndroid: false
    property bool narrow: false
    property real availableWidth: 0
    signal action(string id)

    // Glyph, label id, tooltip id, action id, shown on Android / on Apple.
    readonly property var buttons: [
        ["\uE76B", "Swipe left", "Swipe from the right edge (forward)", "swipe-left", false, true],
        ["\uE72B", "Back", "Back (right click works too)", "back", true, false],
        ["\uE80F", "Home", "Home screen", "home", true, true],
        ["\uE8A9", "Recent apps", "Recent apps", "switcher", true, true],
        ["\uE76C", "Swipe right", "Swipe from the left edge (back, also Alt+\u2190)", "swipe-right", false, true],
        null,
        ["\uE9E9", "Control Center", "Control Center", "control-center", false, true],
        ["\uE71D", "Apps", "Phone apps (open on the phone or in a new window)", "apps", true, false],
        ["\uE9E9", "Quick Settings", "Quick Settings", "quick-settings", true, false],
        ["\uEA8F", "Alerts", "Notifications", "notifications", true, true],
        ["\uE993", "", "Phone volume down", "vol-down", true, false],
        ["\uE995", "", "Phone volume up", "vol-up", true, false],
        ["\uE72E", "Lock", "", "lock", true, true]
    ]
    readonly property real rowWidth: row.implicitWidth + 18
    readonly property real contentWidth: Math.max(availableWidth, rowWidth)

    width: availableWidth
    height: 46

    RectangularGlow {
        x: 0
        y: 5
        width: strip.width
        height: 46
        glowRadius: 14
        spread: 0
        cornerRadius: Theme.radius + glowRadius
        color: Theme.shadow
    }
    Rectangle {
        anchors.fill: parent
        radius: 14
        color: Theme.surface
        clip: true

        Flickable {
            id: scroller
            objectName: "stripScroll"
            anchors.fill: parent
            contentWidth: strip.contentWidth
            contentHeight: 46
            interactive: strip.rowWidth > strip.availableWidth
            flickableDirection: Flickable.HorizontalFlick
            boundsBehavior: Flickable.StopAtBounds
            clip: true

            Row {
                id: row
                objectName: "stripRow"
                x: (strip.contentWidth - width) / 2
                y: 7
                spacing: 6

                Repeater {
                    model: strip.buttons
                    Loader {
                        required property var modelData
                        readonly property bool separator: modelData === null
                        readonly property bool wanted: separator || (strip.isAndroid ? modelData[4] : modelData[5])
                        active: wanted
                        visible: wanted
                        width: item ? item.implicitWidth : 0
                        height: 32
                        sourceComponent: separator ? separatorLine : buttonComponent

                        Component {
                            id: buttonComponent
                            DeviceControlButton {
                                objectName: "strip-" + modelData[3]
                                icon: modelData[0]
                                // Volume has no caption; narrow strips show glyphs only.
                                label: strip.narrow || modelData[1] === "" ? "" : Ui.tr(modelData[1])
                                tip: modelData[3] === "lock"
                                     ? Ui.tr(strip.isAndroid ? "Power button (lock / wake the screen)" : "Lock screen")
                                     : Ui.tr(modelData[2])
                                onClicked: strip.action(modelData[3])
                            }
                        }
                    }
                }
            }
        }
    }
    SheenBorder {
        anchors.fill: parent
        radius: 14
    }
    Component {
        id: separatorLine
        Rectangle {
            objectName: "stripSeparator"
            implicitWidth: 1
            width: 1
            height: 32
            color: Theme.hoverTint
        }
    }
}
