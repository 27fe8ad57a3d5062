#pragma once
// scrcpy control messages: their wire form, the mapping of the mirror
// view's pointer events and of key texts to messages, the named button
// actions, the one-lock sending path, and the reader of the messages the
// phone sends back on the control socket.
//
// Hooks the application installs once at start-up:
//   install_clipboard_sink(fn)  text copied on the phone (fn runs on the
//                               reader thread; post to the UI from there)
//   install_pinch_queue(fn)     hands Ctrl+wheel to the pinch worker, which
//                               calls the given target with each pinch step
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <pavoret-core/bytes.h>

#include "pavoret-android/socket.h"

namespace pavoret::android {

struct AndroidShared;

namespace key_action {
inline constexpr std::uint8_t down = 0, up = 1, move = 2;
}
namespace keycode {
inline constexpr std::uint32_t home = 3, dpad_up = 19, dpad_down = 20, dpad_left = 21, dpad_right = 22, volume_up = 24,
                               volume_down = 25, power = 26, a = 29, z = 54, tab = 61, enter = 66, del = 67,
                               page_up = 92, page_down = 93, escape = 111, forward_del = 112, move_home = 122,
                               move_end = 123, app_switch = 187;
}
namespace meta {
inline constexpr std::uint32_t shift = 0x1, alt = 0x2, ctrl = 0x1000;
}
inline constexpr std::uint64_t mouse_pointer_id = 0xFFFFFFFFFFFFFFFEull;  // -2
inline constexpr std::uint64_t pinch_pointer_a = 10, pinch_pointer_b = 11;
inline constexpr std::size_t inject_text_max = 300;
inline constexpr std::size_t set_clipboard_max = 262130;
inline constexpr std::size_t start_app_max = 255;
inline constexpr std::size_t clipboard_message_max = 262144;

struct Position {
    std::int32_t x = 0, y = 0;
    std::uint16_t screen_width = 0, screen_height = 0;
};

struct InjectKeycode {
    std::uint8_t action;
    std::uint32_t keycode, repeat, meta_state;
};
struct InjectText {
    std::string text;
};
struct InjectTouch {
    std::uint8_t action;
    std::uint64_t pointer_id;
    Position position;
    float pressure;
    std::uint32_t action_button, buttons;
};
struct InjectScroll {
    Position position;
    float horizontal, vertical;
    std::uint32_t buttons;
};
struct BackOrScreenOn {
    std::uint8_t action;
};
struct ExpandNotificationPanel {};
struct ExpandSettingsPanel {};
struct CollapsePanels {};
struct GetClipboard {
    std::uint8_t copy_key;
};  // 0 none, 1 copy, 2 cut
struct SetClipboard {
    std::uint64_t sequence;
    bool paste;
    std::string text;
};
struct SetDisplayPower {
    bool on;
};
struct RotateDevice {};
struct StartApp {
    std::string name;
};
struct ResetVideo {};
struct ResizeDisplay {
    std::uint16_t width, height;
};

using ControlMsg = std::variant<InjectKeycode, InjectText, InjectTouch, InjectScroll, BackOrScreenOn,
                                ExpandNotificationPanel, ExpandSettingsPanel, CollapsePanels, GetClipboard,
                                SetClipboard, SetDisplayPower, RotateDevice, StartApp, ResetVideo, ResizeDisplay>;

// The wire type byte of a message (its first byte).
std::uint8_t control_msg_type(const ControlMsg& msg);
void append_control_msg(Bytes& out, const ControlMsg& msg);
Bytes serialize_control_msg(const ControlMsg& msg);

std::uint16_t touch_pressure(float p);
std::int16_t scroll_amount(float wheel_steps);
// The longest prefix of at most `limit` bytes that does not split a character.
std::string_view cut_utf8(std::string_view text, std::size_t limit);

// Writes the messages in one piece under the control lock; a failed write
// closes the control socket (input stops, video and sound go on).
void send_control_messages(AndroidShared& shared, std::span<const ControlMsg> messages);
inline void send_control_message(AndroidShared& shared, const ControlMsg& msg) {
    send_control_messages(shared, std::span(&msg, 1));
}

// A pointer event of the mirror view. kind: 0 pressed, 1 moved while
// pressed, 2 released, 3 Back button released, 4 right button released,
// 5 middle button released, 6 wheel, 7 wheel with Ctrl. x and y: 0..1
// across the displayed picture; wheel in notches.
struct AndroidPointerEvent {
    std::uint32_t kind = 0;
    float x = 0, y = 0;
    float wheel = 0;
};

// The pinch worker's target: phase 0 down, 1 move, 2 up; two points 0..1.
using PinchTarget = std::function<void(std::uint8_t phase, float x1, float y1, float x2, float y2)>;
using PinchQueue = std::function<void(float x, float y, float amount, PinchTarget target)>;
void install_pinch_queue(PinchQueue queue);

// The process-wide phone-clipboard sink.
using ClipboardSink = std::function<void(std::string text)>;
void install_clipboard_sink(ClipboardSink sink);

void send_pointer_event(const std::shared_ptr<AndroidShared>& shared, const AndroidPointerEvent& event,
                        std::int32_t rotation);
void send_pinch_event(AndroidShared& shared, std::int32_t rotation, std::uint8_t phase, float x1, float y1, float x2,
                      float y2);

// What a key text becomes: nothing (the key goes elsewhere), messages, or a
// paste request (the caller takes the PC clipboard and calls paste_text_to_phone).
struct PasteRequest {
    bool operator==(const PasteRequest&) const = default;
};
using KeyMessages = std::variant<std::monostate, std::vector<ControlMsg>, PasteRequest>;
KeyMessages key_to_android_messages(std::string_view text, bool ctrl, bool shift, bool alt);
void paste_text_to_phone(AndroidShared& shared, std::string_view text);
// "back", "home", "lock", "vol-up", "vol-down", "switcher", "rotate-device",
// "notifications", "quick-settings"; false for anything else.
bool send_android_action(AndroidShared& shared, std::string_view action);

// Thread body of the control socket's reader.
void read_device_messages(TcpSocket reader);

}  // namespace pavoret::android
