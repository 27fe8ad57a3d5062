/*
 * Turns a Qt key press into the KeyEvent the UI passes on: modifier flags plus a text that names
 * the key. Keys with a fixed code are looked up first; the rest use Qt's text or, where Ctrl has
 * spoiled it, the key code. A key that fits none of these leaves the text empty.
 */
#include "quillet-ui/keys.h"

namespace quillet::ui {

// Counts from 1: F1 is U+F704 and F24, 23 places on, is U+F71B.
QString key_text::function_key(int n) { return QString(QChar(static_cast<char16_t>(0xF704 + n - 1))); }

namespace {

QString special_key_text(int key) {
    auto one = [](char16_t c) { return QString(QChar(c)); };
    if (key >= Qt::Key_F1 && key <= Qt::Key_F24) return key_text::function_key(key - Qt::Key_F1 + 1);
    switch (key) {
    case Qt::Key_Backspace: return one(0x08);
    case Qt::Key_Tab: return one(0x09);
    // Same text as Tab; only the shift flag tells the two apart.
    case Qt::Key_Backtab: return one(0x09);
    case Qt::Key_Return:
    case Qt::Key_Enter: return one(0x0A);
    case Qt::Key_Escape: return one(0x1B);
    case Qt::Key_Delete: return one(0x7F);
    case Qt::Key_Space: return one(0x20);
    case Qt::Key_Shift: return one(0x10);
    case Qt::Key_Control: return one(0x11);
    case Qt::Key_Alt: return one(0x12);
    case Qt::Key_AltGr: return one(0x13);
    case Qt::Key_CapsLock: return one(0x14);
    case Qt::Key_Meta: return one(0x17);
    case Qt::Key_Up: return one(key_text::up);
    case Qt::Key_Down: return one(key_text::down);
    case Qt::Key_Left: return one(key_text::left);
    case Qt::Key_Right: return one(key_text::right);
    case Qt::Key_Insert: return one(key_text::insert);
    case Qt::Key_Home: return one(key_text::home);
    case Qt::Key_End: return one(key_text::end);
    case Qt::Key_PageUp: return one(key_text::page_up);
    case Qt::Key_PageDown: return one(key_text::page_down);
    case Qt::Key_ScrollLock: return one(0xF72F);
    case Qt::Key_Pause: return one(0xF730);
    case Qt::Key_SysReq: return one(0xF731);
    case Qt::Key_Stop: return one(0xF734);
    case Qt::Key_Menu: return one(0xF735);
    default: return {};
    }
}

}  // namespace

KeyEvent key_event_from_qt(int qt_key, const QString& text, Qt::KeyboardModifiers modifiers, bool repeat) {
    KeyEvent e;
    e.control = modifiers.testFlag(Qt::ControlModifier);
    e.shift = modifiers.testFlag(Qt::ShiftModifier);
    e.alt = modifiers.testFlag(Qt::AltModifier);
    e.meta = modifiers.testFlag(Qt::MetaModifier);
    e.repeat = repeat;
    // Must come before Qt's own text is considered, which for Return would be a carriage return
    // instead of the 0x0A used here.
    e.text = special_key_text(qt_key);
    if (!e.text.isEmpty()) return e;
    const bool printable_text = !text.isEmpty() && text.front().unicode() >= 0x20 && text.front().unicode() != 0x7F;
    if (printable_text && !e.control) {
        e.text = text;
    } else if (qt_key >= Qt::Key_A && qt_key <= Qt::Key_Z) {
        // Ctrl turns letters into control characters in Qt's text; keep the letter.
        const QChar letter(static_cast<char16_t>(qt_key));
        // Ctrl+C arrives as the control character 0x03 with key code C and leaves as "c", or as
        // "C" with Shift. Caps Lock plays no part here, unlike in the text taken from Qt.
        e.text = e.shift ? QString(letter) : QString(letter.toLower());
    } else if (printable_text) {
        e.text = text;
    } else if (qt_key >= 0x20 && qt_key < 0x7F) {
        // Last resort for ASCII symbols, whose Qt key codes equal their characters: Ctrl+[ may
        // arrive as 0x1B and becomes "[".
        e.text = QString(QChar(static_cast<char16_t>(qt_key)));
    }
    return e;
}

}  // namespace quillet::ui
