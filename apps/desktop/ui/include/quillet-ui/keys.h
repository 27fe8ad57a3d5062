// Key presses as the window hands them to the application: the key's text and
// its modifiers. Keys without text are private-use characters, the same that
// the device key tables use (U+F700 up, U+F701 down, U+F702 left, U+F703
// right, U+F704 + n - 1 for Fn, U+F729 Home, U+F72B End, U+F72C Page Up,
// U+F72D Page Down); with Ctrl held a letter stays a letter ("c", not ^C).
#pragma once

#include <QString>
#include <Qt>

namespace quillet::ui {

struct KeyEvent {
    QString text;
    bool control = false;
    bool shift = false;
    bool alt = false;
    bool meta = false;
    bool repeat = false;
    bool operator==(const KeyEvent&) const = default;
};

namespace key_text {
inline constexpr char16_t up = 0xF700;
inline constexpr char16_t down = 0xF701;
inline constexpr char16_t left = 0xF702;
inline constexpr char16_t right = 0xF703;
inline constexpr char16_t insert = 0xF727;
inline constexpr char16_t home = 0xF729;
inline constexpr char16_t end = 0xF72B;
inline constexpr char16_t page_up = 0xF72C;
inline constexpr char16_t page_down = 0xF72D;
// The text of function key Fn (1 to 24).
QString function_key(int n);
}  // namespace key_text

KeyEvent key_event_from_qt(int qt_key, const QString& text, Qt::KeyboardModifiers modifiers, bool repeat);

}  // namespace quillet::ui
