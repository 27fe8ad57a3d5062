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

    readonly property string fontFamily: Language.code === "zh_CN" ? "Microsoft YaHei UI" : "Segoe UI Variable Text"
    readonly property string monoFamily: "Cascadia Mono"

    // Hover and press feedback: 140 ms, cubic-bezier(0, 0, 0.58, 1).
    readonly property int feedbackMs: 140
    readonly property var easeOut: [0, 0, 0.58, 1, 1, 1]
}
