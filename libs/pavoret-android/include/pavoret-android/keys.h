#pragma once
// The key text of a PC key event as key_to_android_messages expects it.
// Qt gives navigation keys with an empty text and Ctrl+letter as a control
// character; the phone side wants the private-use key characters (U+F700 ...)
// and the plain letter with the control flag. Qt-free: the key is Qt's key
// code as a plain number (the values below are Qt::Key's).
#include <string>
#include <string_view>

namespace pavoret::android {

namespace qt_key {
inline constexpr int escape = 0x01000000, tab = 0x01000001, backtab = 0x01000002, backspace = 0x01000003,
                     return_ = 0x01000004, enter = 0x01000005, del = 0x01000007, home = 0x01000010,
                     end = 0x01000011, left = 0x01000012, up = 0x01000013, right = 0x01000014, down = 0x01000015,
                     page_up = 0x01000016, page_down = 0x01000017, a = 0x41, z = 0x5A;
}

// `text` is the event's text (UTF-8); the result may be empty (nothing to send).
std::string key_event_text(int key, bool ctrl, std::string_view text);

}  // namespace pavoret::android
