pragma Singleton
import QtQuick
import Quillet.Ui

// Helpers every component shares: the translation hook, the window font and
// the standard animation curves.
QtObject {
    // Every visible text passes through here. Reading the marker and the code
    // makes the calling binding depend on them, so installing a handler,
    // switching the language or loading a catalogue re-evaluates the text.
    function tr(text) {
        const marker = Language.catalogueRevision
        return Language.translate(text, Language.code, "")
    }
    function trArg(text, arg) {
        const marker = Language.catalogueRevision
        return Language.translate(text, Language.code, arg)
    }

    // The window's one tooltip (PopupAnchor): the hovered element's text, the
    // horizontal anchor `centerX` from its left edge, and the bubble's place
    // `below` its top edge.
    function openTooltip(item, text, centerX, below) {
        const p = item.mapToItem(null, 0, 0)
        PopupAnchor.tipText = text
        PopupAnchor.anchorX = p.x + centerX
        PopupAnchor.anchorY = p.y
        PopupAnchor.tipY = p.y + below
        PopupAnchor.tipOpen = true
    }
    // On leave: close only while the tooltip still shows this element's text.
    function closeOwnTooltip(text) {
        if (PopupAnchor.tipText === text) PopupAnchor.tipOpen = false
    }

    // Whether a panel with this opening progress exists. Progress values are
    // 32-bit floats on the application's side, so compare them as such.
    function panelShown(progress) { return Math.fround(progress) > Math.fround(0.001) }

    readonly property string fontFamily: Language.code === "zh_CN" ? "Microsoft YaHei UI"
                                        : Language.code === "ja" ? "Yu Gothic UI" : "Segoe UI Variable Text"
    readonly property string monoFamily: "Cascadia Mono"

    // Hover and press feedback: 140 ms, cubic-bezier(0, 0, 0.58, 1).
    readonly property int feedbackMs: 140
    readonly property var easeOut: [0, 0, 0.58, 1, 1, 1]
    // Dialog entrance: 300 ms, cubic-bezier(0.05, 0.7, 0.1, 1).
    readonly property int enterMs: 300
    readonly property var easeEnter: [0.05, 0.7, 0.1, 1, 1, 1]
    // Knobs and dots that overshoot a little: cubic-bezier(0.34, 1.56, 0.64, 1).
    readonly property var easeOvershoot: [0.34, 1.56, 0.64, 1, 1, 1]
}
