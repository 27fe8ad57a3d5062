#include "pavoret-android/keys.h"

namespace pavoret::android {

std::string key_event_text(int key, bool ctrl, std::string_view text) {
    switch (key) {
        case qt_key::backspace: return "\x08";
        case qt_key::tab:
        case qt_key::backtab: return "\t";
        case qt_key::return_:
        case qt_key::enter: return "\r";
        case qt_key::escape: return "\x1b";
        case qt_key::del: return "\x7f";
        case qt_key::up: return "\xEF\x9C\x80";         // U+F700
        case qt_key::down: return "\xEF\x9C\x81";       // U+F701
        case qt_key::left: return "\xEF\x9C\x82";       // U+F702
        case qt_key::right: return "\xEF\x9C\x83";      // U+F703
        case qt_key::home: return "\xEF\x9C\xA9";       // U+F729
        case qt_key::end: return "\xEF\x9C\xAB";        // U+F72B
        case qt_key::page_up: return "\xEF\x9C\xAC";    // U+F72C
        case qt_key::page_down: return "\xEF\x9C\xAD";  // U+F72D
        default: break;
    }
    // With Ctrl, Qt's text is a control character ("\x03" for C) or empty.
    if (ctrl && key >= qt_key::a && key <= qt_key::z) return std::string(1, static_cast<char>(key - qt_key::a + 'a'));
    return std::string(text);
}

}  // namespace pavoret::android
