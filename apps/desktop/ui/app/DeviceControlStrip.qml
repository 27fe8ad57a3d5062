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

    // Glyph, action id, shown on Android, shown on Apple; null is the separator.
    readonly property var buttons: [
        ["\uE76B", "swipe-left", false, true],
        ["\uE72B", "back", true, false],
        ["\uE80F", "home", true, true],
        ["\uE8A9", "switcher", true, true],
        ["\uE76C", "swipe-right", false, true],
        null,
        ["\uE9E9", "control-center", false, true],
        ["\uE71D", "apps", true, false],
        ["\uE9E9", "quick-settings", true, false],
        ["\uEA8F", "notifications", true, true],
        ["\uE993", "vol-down", true, false],
        ["\uE995", "vol-up", true, false],
        ["\uE72E", "lock", true, true]
    ]
    // The volume buttons never have a caption.
    function labelFor(id) {
        switch (id) {
        case "swipe-left": return Ui.tr("Swipe left")
        case "back": return Ui.tr("Back")
        case "home": return Ui.tr("Home")
        case "switcher": return Ui.tr("Recent apps")
        case "swipe-right": return Ui.tr("Swipe right")
        case "control-center": return Ui.tr("Control Center")
        case "apps": return Ui.tr("Apps")
        case "quick-settings": return Ui.tr("Quick Settings")
        case "notifications": return Ui.tr("Alerts")
        case "lock": return Ui.tr("Lock")
        }
        return ""
    }
    function tipFor(id) {
        switch (id) {
        case "swipe-left": return Ui.tr("Swipe from the right edge (forward)")
        case "back": return Ui.tr("Back (right click works too)")
        case "home": return Ui.tr("Home screen")
        case "switcher": return Ui.tr("Recent apps")
        case "swipe-right": return Ui.tr("Swipe from the left edge (back, also Alt+←)")
        case "control-center": return Ui.tr("Control Center")
        case "apps": return Ui.tr("Phone apps (open on the phone or in a new window)")
        case "quick-settings": return Ui.tr("Quick Settings")
        case "notifications": return Ui.tr("Notifications")
        case "vol-down": return Ui.tr("Phone volume down")
        case "vol-up": return Ui.tr("Phone volume up")
        case "lock": return isAndroid ? Ui.tr("Power button (lock / wake the screen)") : Ui.tr("Lock screen")
        }
        return ""
    }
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
                        readonly property bool wanted: separator || (strip.isAndroid ? modelData[2] : modelData[3])
                        active: wanted
                        visible: wanted
                        width: item ? item.implicitWidth : 0
                        height: 32
                        sourceComponent: separator ? separatorLine : buttonComponent

                        Component {
                            id: buttonComponent
                            DeviceControlButton {
                                objectName: "strip-" + modelData[1]
                                icon: modelData[0]
                                // Narrow strips show glyphs only; tooltips stay.
                                label: strip.narrow ? "" : strip.labelFor(modelData[1])
                                tip: strip.tipFor(modelData[1])
                                onClicked: strip.action(modelData[1])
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
