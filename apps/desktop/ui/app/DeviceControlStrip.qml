import QtQuick
import Qt5Compat.GraphicalEffects
import Quillet.Ui

// The device buttons under the mirror. Its host binds the three inputs and
// forwards `action` (the button's action id) to deviceButton. The buttons carry
// captions only while every caption fits whole (never in a narrow column);
// else glyphs, the words in the tooltips. Wide enough, the row keeps its
// cells' preferred widths and is centred; narrower, the glyph buttons shrink
// toward their minimum to fit exactly; narrower still, the row keeps its
// minimum and scrolls sideways (drag or wheel); a button cut by an edge is
// dimmed and the row fades out there.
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
    // Bumped as cells come and go, so the sums below see every cell.
    property int cellsRevision: 0
    // The row with every caption whole: read from each button's labelled
    // width, which does not follow whether it shows its caption.
    readonly property real labelledRowWidth: {
        strip.cellsRevision
        let sum = 0, n = 0
        for (let i = 0; i < cells.count; ++i) {
            const c = cells.itemAt(i)
            if (!c || !c.wanted) continue
            ++n
            if (c.separator) sum += 1
            else if (c.item) sum += c.item.labelledWidth
        }
        return sum + 6 * Math.max(0, n - 1) + 18
    }
    // Captions only while all of them fit: a caption cut to "…" did not say
    // what its button does ("最近の…", "Apli…" twice).
    readonly property bool labelled: !narrow && availableWidth >= labelledRowWidth
    // [preferred, minimum] of each shown cell, left to right.
    readonly property var cellSizes: {
        strip.cellsRevision
        const out = []
        for (let i = 0; i < cells.count; ++i) {
            const c = cells.itemAt(i)
            if (!c || !c.wanted) continue
            if (c.separator) out.push([1, 1])
            else if (c.item) out.push([c.item.implicitWidth, c.item.minimumWidth])
        }
        return out
    }
    // The gaps between the cells and the padding at both ends.
    readonly property real rowGaps: 6 * Math.max(0, cellSizes.length - 1) + 18
    function rowSum(which) {
        let sum = 0
        for (const c of cellSizes) sum += c[which]
        return sum + rowGaps
    }
    readonly property real preferredRowWidth: rowSum(0)
    readonly property real minimumRowWidth: rowSum(1)
    // The widest a cell may be: between the minimum and the preferred row,
    // the one cap at which the cells, each held to its own limits, fill the
    // strip exactly. So the widest captions shrink first and short ones stay
    // whole as long as they can.
    readonly property real widthCap: {
        if (availableWidth >= preferredRowWidth) return Infinity
        if (availableWidth <= minimumRowWidth) return 0
        const budget = availableWidth - rowGaps
        const fill = (cap) => {
            let sum = 0
            for (const c of cellSizes) sum += Math.max(c[1], Math.min(c[0], cap))
            return sum
        }
        // The fill grows linearly between the cells' limits: find the span
        // where it reaches the budget, then the cap inside it.
        const points = []
        for (const c of cellSizes) points.push(c[0], c[1])
        points.sort((a, b) => a - b)
        let low = points[0]
        for (const high of points) {
            if (fill(high) < budget) {
                low = high
                continue
            }
            let free = 0
            for (const c of cellSizes) if (c[1] <= low && c[0] >= high) ++free
            return free > 0 ? low + (budget - fill(low)) / free : high
        }
        return Infinity
    }
    function cellWidth(preferred, minimum) { return Math.max(minimum, Math.min(preferred, widthCap)) }
    readonly property real rowWidth: availableWidth >= preferredRowWidth ? preferredRowWidth
                                   : availableWidth <= minimumRowWidth ? minimumRowWidth : availableWidth
    readonly property real contentWidth: Math.max(availableWidth, minimumRowWidth)
    // Whether the row's buttons run on past the left or the right edge (its
    // 9-px ends are no more to see).
    readonly property bool moreLeft: scroller.interactive && scroller.contentX > row.x + 0.5
    readonly property bool moreRight: scroller.interactive && scroller.contentX + scroller.width < row.x + row.width - 0.5
    // Where the row may rest: each button an edge cuts keeps at least half of
    // itself in view, so its glyph shows through the fade. A thinner sliver
    // read as a blank tab at the row's end. Worked out from the cells' sizes
    // (a scrolling row has every cell at its minimum, from x 9), not from the
    // laid-out row, which lags a new width.
    function restsWell(x) {
        if (!scroller.interactive) return true
        let l = 9 - x
        for (const c of cellSizes) {
            const w = c[1]
            const shown = Math.min(l + w, scroller.width) - Math.max(l, 0)
            if (w > 1 && shown > 0.5 && shown < w / 2 - 0.5) return false
            l += w + 6
        }
        return true
    }
    // The nearest resting place from `x`, first toward `ahead` (+1 right,
    // -1 left, 0 either way nearest), within the row's scroll range.
    function restFrom(x, ahead) {
        const most = Math.max(0, scroller.contentWidth - scroller.width)
        x = Math.max(0, Math.min(most, x))
        if (restsWell(x)) return x
        for (let d = 1; d <= most; ++d) {
            const first = x + (ahead < 0 ? -d : d), second = x + (ahead < 0 ? d : -d)
            if (first >= 0 && first <= most && restsWell(first)) return first
            if (ahead === 0 && second >= 0 && second <= most && restsWell(second)) return second
        }
        if (ahead !== 0) return restFrom(x, 0)
        return x
    }
    // A row at rest (after a drag, a flick, the wheel or a new width) moves
    // to the nearest resting place; a moving one is left to the hand.
    function settle() {
        if (!scroller.interactive || scroller.moving) return
        const to = restFrom(scroller.contentX, 0)
        if (Math.abs(to - scroller.contentX) > 0.01) scroller.contentX = to
    }

    width: availableWidth
    height: 46
    onCellSizesChanged: settle()
    onAvailableWidthChanged: settle()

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
            interactive: strip.minimumRowWidth > strip.availableWidth
            flickableDirection: Flickable.HorizontalFlick
            boundsBehavior: Flickable.StopAtBounds
            clip: true
            onContentXChanged: strip.settle()
            onMovementEnded: strip.settle()
            onWidthChanged: strip.settle()
            onContentWidthChanged: strip.settle()
            onInteractiveChanged: strip.settle()

            Row {
                id: row
                objectName: "stripRow"
                x: (strip.contentWidth - (strip.rowWidth - 18)) / 2
                y: 7
                spacing: 6

                Repeater {
                    id: cells
                    model: strip.buttons
                    Loader {
                        required property var modelData
                        readonly property bool separator: modelData === null
                        readonly property bool wanted: separator || (strip.isAndroid ? modelData[2] : modelData[3])
                        active: wanted
                        visible: wanted
                        width: !item ? 0 : separator ? 1 : strip.cellWidth(item.implicitWidth, item.minimumWidth)
                        height: 32
                        onItemChanged: strip.cellsRevision++
                        // A button cut by an edge of the panel is dimmed: there is more that way.
                        readonly property bool cut: scroller.interactive && (row.x + x < scroller.contentX - 0.5
                                                                             || row.x + x + width > scroller.contentX + scroller.width + 0.5)
                        opacity: cut ? 0.5 : 1
                        sourceComponent: separator ? separatorLine : buttonComponent

                        Component {
                            id: buttonComponent
                            DeviceControlButton {
                                objectName: "strip-" + modelData[1]
                                icon: modelData[0]
                                // Without room for every caption, glyphs only; tooltips stay.
                                wholeLabel: strip.labelFor(modelData[1])
                                label: strip.labelled ? wholeLabel : ""
                                tip: strip.tipFor(modelData[1])
                                onClicked: strip.action(modelData[1])
                            }
                        }
                    }
                }
            }
        }
        // The wheel scrolls a row that does not fit (either wheel direction).
        MouseArea {
            objectName: "stripWheel"
            anchors.fill: parent
            acceptedButtons: Qt.NoButton
            onWheel: (wheel) => {
                const most = scroller.contentWidth - scroller.width
                if (!scroller.interactive || most <= 0) {
                    wheel.accepted = false
                    return
                }
                const d = wheel.pixelDelta.x !== 0 ? wheel.pixelDelta.x
                        : wheel.pixelDelta.y !== 0 ? wheel.pixelDelta.y
                        : (wheel.angleDelta.x !== 0 ? wheel.angleDelta.x : wheel.angleDelta.y) / 120 * 48
                scroller.contentX = strip.restFrom(scroller.contentX - d, d < 0 ? 1 : -1)
            }
        }
        // The row fades into the panel at each edge it runs past. The fade's
        // own rounded ends match the panel's corners; no input.
        Repeater {
            model: [true, false]  // left, right
            Rectangle {
                required property bool modelData
                objectName: modelData ? "stripFadeLeft" : "stripFadeRight"
                x: modelData ? 0 : parent.width - width
                width: 44
                height: 46
                radius: 14
                visible: modelData ? strip.moreLeft : strip.moreRight
                // Half covering at the very edge: the dimmed cut button must
                // still show through, or the row looks whole and ends there.
                gradient: Gradient {
                    orientation: Gradient.Horizontal
                    GradientStop { position: 0; color: Theme.withAlpha(Theme.surface, modelData ? 0.5 : 0) }
                    GradientStop { position: 1; color: Theme.withAlpha(Theme.surface, modelData ? 0 : 0.5) }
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
