/*
 * Turns pointer, pinch, key and named actions into binary control messages for the phone, and
 * reads the messages the phone sends back. Event functions build ControlMsg values, with points
 * scaled to the current video size, and send_control_messages writes each batch in one piece under
 * the control mutex. In the other direction read_device_messages loops over its own socket and
 * hands clipboard text to the installed sink. That sink and the pinch queue are global hooks
 * behind one mutex; while a hook is unset, its events are dropped.
 */
#include "pavoret-android/control.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include <pavoret-core/byte_order.h>
#include <pavoret-core/geometry.h>
#include <pavoret-core/log.h>

#include "pavoret-android/session.h"
#include "text.h"

namespace pavoret::android {
namespace {

auto log() { return core::logger("Quillet::android"); }
// The reader thread of the control socket logs with the session start.
auto mirror_log() { return core::logger("pavoret_android::mirror"); }

void put8(Bytes& o, std::uint8_t v) { o.push_back(v); }
void put64(Bytes& o, std::uint64_t v) {
    // Highest byte first, the same order that append_be gives the shorter fields.
    for (int s = 56; s >= 0; s -= 8) o.push_back(static_cast<std::uint8_t>(v >> s));
}
void put_position(Bytes& o, const Position& p) {
    // Twelve bytes: the point, then the video size it was computed for.
    append_be<std::uint32_t>(o, static_cast<std::uint32_t>(p.x));
    append_be<std::uint32_t>(o, static_cast<std::uint32_t>(p.y));
    append_be<std::uint16_t>(o, p.screen_width);
    append_be<std::uint16_t>(o, p.screen_height);
}
void put_text32(Bytes& o, std::string_view text, std::size_t limit) {
    const std::string_view cut = cut_utf8(text, limit);
    // The length counts bytes, not characters, and is taken after the cut so that it matches what
    // follows.
    append_be<std::uint32_t>(o, static_cast<std::uint32_t>(cut.size()));
    o.insert(o.end(), cut.begin(), cut.end());
}

// Guards the two hooks below. Users copy a hook under the lock and call it after release, so a
// slow hook, or one that installs another, can't block on this mutex.
std::mutex hooks_mutex;
ClipboardSink clipboard_sink;
PinchQueue pinch_queue;

std::vector<ControlMsg> key_pair(std::uint32_t code, std::uint32_t meta_state) {
    return {InjectKeycode{key_action::down, code, 0, meta_state}, InjectKeycode{key_action::up, code, 0, meta_state}};
}

void send_key_pair(AndroidShared& shared, std::uint32_t code) {
    const auto msgs = key_pair(code, 0);
    send_control_messages(shared, msgs);
}

void send_back(AndroidShared& shared) {
    const ControlMsg msgs[] = {BackOrScreenOn{key_action::down}, BackOrScreenOn{key_action::up}};
    send_control_messages(shared, msgs);
}

// The video size the coordinates refer to, or none while it is unknown.
std::optional<std::pair<std::uint16_t, std::uint16_t>> video_size(const AndroidShared& shared) {
    // Capped because the size travels in 16-bit fields.
    const std::uint32_t w = std::min<std::uint32_t>(shared.screen_width.load(), 65535);
    const std::uint32_t h = std::min<std::uint32_t>(shared.screen_height.load(), 65535);
    if (w == 0 || h == 0) return std::nullopt;
    return std::pair(static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h));
}

std::int32_t to_pixel(std::uint16_t value, std::uint16_t size) {
    // Here 0 to 65535 stands for the full width or height. With a size of 1080, 32768 gives pixel
    // 540, while 65535 gives 1080, which the clamp brings back to the last pixel, 1079. The size
    // must not be 0, or the clamp's bounds would cross; video_size sees to that.
    const double v = std::min(1.0, static_cast<double>(value) / 65535.0);
    const auto px = static_cast<std::int64_t>(static_cast<double>(size) * v);
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(px, 0, static_cast<std::int64_t>(size) - 1));
}

Position map_point(float x, float y, std::int32_t rotation, std::pair<std::uint16_t, std::uint16_t> size) {
    // The rotation is undone or applied on the normalised point first, so the scaling below uses
    // the width and height of the video as it arrives.
    const auto [rx, ry] = core::rotate_normalized_point(x, y, rotation);
    return {to_pixel(rx, size.first), to_pixel(ry, size.second), size.first, size.second};
}

// A second request for the same panel collapses it; a request for the other one expands that
// instead. What counts is the panel last recorded in open_panel, as the phone isn't asked.
void toggle_panel(AndroidShared& shared, const char* panel, const ControlMsg& expand) {
    bool collapse;
    {
        // Test and update share one lock, so two quick requests can't both see the old state. The
        // message goes out after release, so a slow socket write doesn't hold this mutex.
        std::lock_guard lock(shared.open_panel_mutex);
        collapse = shared.open_panel == panel;
        if (collapse) shared.open_panel.reset();
        else shared.open_panel = panel;
    }
    if (collapse) send_control_message(shared, CollapsePanels{});
    else send_control_message(shared, expand);
}

// The range from which the key table takes its arrow and paging codes. Codes in it without an
// entry there must not be typed as text.
bool is_private_nav(char32_t c) { return c >= 0xF700 && c <= 0xF8FF; }

}  // namespace

std::uint8_t control_msg_type(const ControlMsg& msg) {
    // Indexed by the variant's position, so the entries must stay in the order of ControlMsg's
    // alternatives, and a new alternative needs its entry at the same place. The index can't serve
    // as the type itself, because the numbers have gaps: index 12 gives 16.
    static constexpr std::uint8_t types[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 16, 17, 21};
    return types[msg.index()];
}

std::uint16_t touch_pressure(float p) {
    // Tested first because clamp would let NaN through, and converting NaN to an integer is
    // undefined.
    if (std::isnan(p)) p = 0;
    p = std::clamp(p, 0.0f, 1.0f);
    // 0.5 gives 32768, but 1.0 would give 65536, one more than 16 bits hold, so full pressure is
    // set to the maximum directly.
    if (p == 1.0f) return 0xFFFF;
    return static_cast<std::uint16_t>(std::min(65535.0, std::floor(static_cast<double>(p) * 65536.0)));
}

std::int16_t scroll_amount(float wheel_steps) {
    if (std::isnan(wheel_steps)) return 0;
    // Sixteen steps are full scale: one step gives 2048 and -16 gives -32768. +16 would give
    // 32768, which a signed 16-bit value can't hold, so the next line stops at 32767.
    const double v = std::clamp(static_cast<double>(wheel_steps) / 16.0, -1.0, 1.0) * 32768.0;
    return static_cast<std::int16_t>(std::min(32767.0, std::trunc(v)));
}

std::string_view cut_utf8(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut);
}

void append_control_msg(Bytes& o, const ControlMsg& msg) {
    // The type byte comes first, then the fields in wire order. An alternative without a branch
    // below, such as CollapsePanels, is sent as its type byte alone; a new message with fields
    // needs a branch, or they are silently left out.
    put8(o, control_msg_type(msg));
    std::visit(
        [&](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, InjectKeycode>) {
                put8(o, m.action), append_be<std::uint32_t>(o, m.keycode), append_be<std::uint32_t>(o, m.repeat),
                    append_be<std::uint32_t>(o, m.meta_state);
            } else if constexpr (std::is_same_v<T, InjectText>) {
                put_text32(o, m.text, inject_text_max);
            } else if constexpr (std::is_same_v<T, InjectTouch>) {
                put8(o, m.action), put64(o, m.pointer_id), put_position(o, m.position);
                append_be<std::uint16_t>(o, touch_pressure(m.pressure)), append_be<std::uint32_t>(o, m.action_button),
                    append_be<std::uint32_t>(o, m.buttons);
            } else if constexpr (std::is_same_v<T, InjectScroll>) {
                put_position(o, m.position);
                // The cast keeps the two's complement bits, so a scroll of -2048 is sent as
                // 0xF800.
                append_be<std::uint16_t>(o, static_cast<std::uint16_t>(scroll_amount(m.horizontal)));
                append_be<std::uint16_t>(o, static_cast<std::uint16_t>(scroll_amount(m.vertical)));
                append_be<std::uint32_t>(o, m.buttons);
            } else if constexpr (std::is_same_v<T, BackOrScreenOn>) {
                put8(o, m.action);
            } else if constexpr (std::is_same_v<T, GetClipboard>) {
                put8(o, m.copy_key);
            } else if constexpr (std::is_same_v<T, SetClipboard>) {
                put64(o, m.sequence), put8(o, m.paste ? 1 : 0), put_text32(o, m.text, set_clipboard_max);
            } else if constexpr (std::is_same_v<T, SetDisplayPower>) {
                put8(o, m.on ? 1 : 0);
            } else if constexpr (std::is_same_v<T, StartApp>) {
                const std::string_view cut = cut_utf8(m.name, start_app_max);
                // The length has a single byte here, unlike the other texts, so start_app_max must
                // not exceed 255.
                put8(o, static_cast<std::uint8_t>(cut.size()));
                o.insert(o.end(), cut.begin(), cut.end());
            } else if constexpr (std::is_same_v<T, ResizeDisplay>) {
                append_be<std::uint16_t>(o, m.width), append_be<std::uint16_t>(o, m.height);
            }
        },
        msg);
}

Bytes serialize_control_msg(const ControlMsg& msg) {
    Bytes out;
    append_control_msg(out, msg);
    return out;
}

void send_control_messages(AndroidShared& shared, std::span<const ControlMsg> messages) {
    // Held over the whole write, so messages from another thread can't land between the down and
    // up of one batch.
    std::lock_guard lock(shared.control_mutex);
    // Without a control socket the messages are dropped and the caller isn't told. The reset after
    // a failed write leads here on later calls.
    if (!shared.control) return;
    Bytes buf;
    for (const auto& m : messages) append_control_msg(buf, m);
    if (auto r = shared.control->write_all(buf); !r) {
        // Closed, not shut down: the server ends a session whose control
        // socket ends, and video and sound are to go on.
        log()->info("android: control socket closed: {}", r.error().display());
        shared.control.reset();
    }
}

void install_pinch_queue(PinchQueue queue) {
    std::lock_guard lock(hooks_mutex);
    pinch_queue = std::move(queue);
}

void install_clipboard_sink(ClipboardSink sink) {
    std::lock_guard lock(hooks_mutex);
    clipboard_sink = std::move(sink);
}

void send_pointer_event(const std::shared_ptr<AndroidShared>& shared, const AndroidPointerEvent& e,
                        std::int32_t rotation) {
    // Pinches go to the queue, which calls back with two finger positions for each phase. They are
    // handled ahead of the size check because send_pinch_event makes its own when the callback
    // runs.
    if (e.kind == 7) {
        PinchQueue queue;
        {
            std::lock_guard lock(hooks_mutex);
            queue = pinch_queue;
        }
        if (!queue) return;
        // The callback may run later, so it must not keep the session alive; once the session is
        // gone its events do nothing.
        std::weak_ptr<AndroidShared> weak = shared;
        queue(e.x, e.y, e.wheel, [weak, rotation](std::uint8_t phase, float x1, float y1, float x2, float y2) {
            if (auto s = weak.lock()) send_pinch_event(*s, rotation, phase, x1, y1, x2, y2);
        });
        return;
    }
    const auto size = video_size(*shared);
    // Until the video size is known, every remaining kind is dropped, those without a position
    // included.
    if (!size) return;
    const Position pos = map_point(e.x, e.y, rotation, *size);
    switch (e.kind) {
    case 0:
        forget_open_panel(*shared);
        send_control_message(*shared, InjectTouch{key_action::down, mouse_pointer_id, pos, 1.0f, 0, 0});
        break;
    case 1: send_control_message(*shared, InjectTouch{key_action::move, mouse_pointer_id, pos, 1.0f, 0, 0}); break;
    case 2: send_control_message(*shared, InjectTouch{key_action::up, mouse_pointer_id, pos, 0.0f, 0, 0}); break;
    case 5: send_key_pair(*shared, keycode::home); break;
    case 6: send_control_message(*shared, InjectScroll{pos, 0.0f, e.wheel, 0}); break;
    // Each kind not listed above acts as the back key.
    default:
        forget_open_panel(*shared);
        send_back(*shared);
        break;
    }
}

// Phase 0 puts both fingers down, 2 lifts them, and any other value moves them. Both travel in one
// batch, so no other message comes between them.
void send_pinch_event(AndroidShared& shared, std::int32_t rotation, std::uint8_t phase, float x1, float y1, float x2,
                      float y2) {
    const auto size = video_size(shared);
    if (!size) return;
    const Position a = map_point(x1, y1, rotation, *size);
    const Position b = map_point(x2, y2, rotation, *size);
    if (phase == 0) forget_open_panel(shared);
    if (phase == 2) {
        // Lifted in the reverse of the order in which they went down, with the pressure at 0.
        const ControlMsg msgs[] = {InjectTouch{key_action::up, pinch_pointer_b, b, 0.0f, 0, 0},
                                   InjectTouch{key_action::up, pinch_pointer_a, a, 0.0f, 0, 0}};
        send_control_messages(shared, msgs);
        return;
    }
    const std::uint8_t action = phase == 0 ? key_action::down : key_action::move;
    const ControlMsg msgs[] = {InjectTouch{action, pinch_pointer_a, a, 1.0f, 0, 0},
                               InjectTouch{action, pinch_pointer_b, b, 1.0f, 0, 0}};
    send_control_messages(shared, msgs);
}

KeyMessages key_to_android_messages(std::string_view text, bool ctrl, bool shift, bool alt) {
    const std::u32string cps = text::decode(text);
    // Exactly one code point is a key press; empty or longer text yields no messages.
    if (cps.size() != 1) return std::monostate{};
    const char32_t c = cps[0];
    const std::uint32_t meta_state = (ctrl ? meta::ctrl : 0) | (shift ? meta::shift : 0) | (alt ? meta::alt : 0);
    std::optional<std::uint32_t> special;
    switch (c) {
    // Android's DEL key deletes backwards, so backspace maps to it and the Delete character, 0x7F,
    // maps to forward_del.
    case 0x08: special = keycode::del; break;
    case 0x09: special = keycode::tab; break;
    case 0x0A:
    case 0x0D: special = keycode::enter; break;
    case 0x1B: special = keycode::escape; break;
    case 0x7F: special = keycode::forward_del; break;
    case 0xF700: special = keycode::dpad_up; break;
    case 0xF701: special = keycode::dpad_down; break;
    case 0xF702: special = keycode::dpad_left; break;
    case 0xF703: special = keycode::dpad_right; break;
    case 0xF729: special = keycode::move_home; break;
    case 0xF72B: special = keycode::move_end; break;
    case 0xF72C: special = keycode::page_up; break;
    case 0xF72D: special = keycode::page_down; break;
    default: break;
    }
    // Comes before the control character filter, which would otherwise discard tab, enter, escape
    // and the arrows.
    if (special) return key_pair(*special, meta_state);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || is_private_nav(c)) return std::monostate{};
    if (ctrl) {
        // With shift or caps lock the letter arrives as a capital; folding it lets the shortcuts
        // match either way. Shift itself still counts through its flag.
        const char32_t letter = c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
        // Copy and cut are sent as clipboard requests with a copy key instead of key presses. With
        // shift or alt held, the letters go on as ordinary key presses below.
        if (letter == 'c' && !shift && !alt) return std::vector<ControlMsg>{GetClipboard{1}};
        if (letter == 'x' && !shift && !alt) return std::vector<ControlMsg>{GetClipboard{2}};
        // No clipboard text is at hand here, so the caller gets a request instead of messages.
        // Shift and alt make no difference.
        if (letter == 'v') return PasteRequest{};
        // Android's letter codes run from 29 to 54 in alphabetical order: 'a' is 97, and 97 - 68 =
        // 29.
        if (letter >= 'a' && letter <= 'z') return key_pair(static_cast<std::uint32_t>(letter) - 68, meta_state);
        return std::monostate{};
    }
    // Sends the text as it came, since shift is already part of the character. A character with
    // alt but no ctrl yields nothing.
    if (!alt) return std::vector<ControlMsg>{InjectText{std::string(text)}};
    return std::monostate{};
}

void paste_text_to_phone(AndroidShared& shared, std::string_view text) {
    // One message sets the phone's clipboard and asks for the paste, so the two can't be separated
    // by other input.
    send_control_message(shared, SetClipboard{0, true, std::string(text)});
}

// True means that the name is known, not that the phone got the message: without a control socket
// the result is the same.
bool send_android_action(AndroidShared& shared, std::string_view action) {
    if (action == "back") {
        forget_open_panel(shared);
        send_back(shared);
    } else if (action == "home") {
        forget_open_panel(shared);
        send_key_pair(shared, keycode::home);
    } else if (action == "lock") {
        send_key_pair(shared, keycode::power);
    } else if (action == "vol-up") {
        send_key_pair(shared, keycode::volume_up);
    } else if (action == "vol-down") {
        send_key_pair(shared, keycode::volume_down);
    } else if (action == "switcher") {
        forget_open_panel(shared);
        send_key_pair(shared, keycode::app_switch);
    } else if (action == "rotate-device") {
        send_control_message(shared, RotateDevice{});
    } else if (action == "notifications") {
        toggle_panel(shared, "notifications", ExpandNotificationPanel{});
    } else if (action == "quick-settings") {
        toggle_panel(shared, "quick-settings", ExpandSettingsPanel{});
    } else {
        return false;
    }
    return true;
}

namespace {

// Reads through an 8 KiB buffer.
class BufferedReader {
public:
    // Keeps a reference only, so the socket must outlive the reader. Nothing else should read from
    // it while messages are being parsed, as bytes may already wait in the buffer.
    explicit BufferedReader(TcpSocket& s) : s_(s) {}
    Result<void> read_exact(std::uint8_t* out, std::size_t n) {
        while (n > 0) {
            // Refills only once the buffer is used up, so a message may span several reads. If the
            // stream ends midway, the call fails and `out` is left partly written.
            if (pos_ == len_) {
                auto got = s_.read_some(buf_);
                if (!got) return std::unexpected(got.error());
                if (*got == 0) return std::unexpected(Error::eof());
                pos_ = 0, len_ = *got;
            }
            const std::size_t take = std::min(n, len_ - pos_);
            std::memcpy(out, buf_ + pos_, take);
            pos_ += take, out += take, n -= take;
        }
        return {};
    }
    Result<void> skip(std::size_t n) {
        std::uint8_t tmp[256];
        while (n > 0) {
            const std::size_t take = std::min(n, sizeof tmp);
            if (auto r = read_exact(tmp, take); !r) return r;
            n -= take;
        }
        return {};
    }

private:
    TcpSocket& s_;
    std::uint8_t buf_[8192];
    std::size_t pos_ = 0, len_ = 0;
};

}  // namespace

// Blocks until the stream ends or a read fails, so it needs a thread of its own. It owns the
// socket and closes it on the way out.
void read_device_messages(TcpSocket reader) {
    BufferedReader in(reader);
    // Set only when the data can't be followed any further. An ended or failed connection leaves
    // it empty and skips the warning and the draining below.
    std::string own_error;
    for (;;) {
        std::uint8_t type;
        if (!in.read_exact(&type, 1)) break;
        if (type == 0) {
            std::uint8_t len[4];
            if (!in.read_exact(len, 4)) break;
            const std::uint32_t n = load_be<std::uint32_t>(len);
            // Checked before the string is allocated, so a bad length can't demand up to 4 GiB.
            if (n > clipboard_message_max) {
                own_error = "clipboard message too long";
                break;
            }
            std::string bytes(n, '\0');
            if (!in.read_exact(reinterpret_cast<std::uint8_t*>(bytes.data()), n)) break;
            ClipboardSink sink;
            {
                // Fetched for each message, so a newly installed sink takes effect with the next
                // one. The text is read off the stream even when there is no sink, which keeps the
                // next type byte in step.
                std::lock_guard lock(hooks_mutex);
                sink = clipboard_sink;
            }
            if (sink) sink(text::utf8_lossy(bytes));
        } else if (type == 1) {
            // The eight bytes aren't used but must be consumed to reach the next message.
            if (!in.skip(8)) break;
        } else if (type == 2) {
            std::uint8_t head[4];
            if (!in.read_exact(head, 4)) break;
            // The last two bytes of the head are the length of what follows, high byte first: 1
            // and 2 mean 258 bytes to skip.
            if (!in.skip(static_cast<std::size_t>(head[2]) << 8 | head[3])) break;
        } else {
            // The length of an unknown message can't be told, so the start of the next one can't
            // be found either.
            own_error = "device message type " + std::to_string(type);
            break;
        }
    }
    if (!own_error.empty()) {
        mirror_log()->warn("android: {}; ignoring further device messages", own_error);
        std::uint8_t sink[4096];
        for (;;) {
            // Keeps reading and discarding instead of closing at once, because the end of the
            // control socket would end the session. It also keeps the phone's writes from piling
            // up unread.
            auto n = reader.read_some(sink);
            if (!n || *n == 0) break;
        }
    }
    reader.close();
}

}  // namespace pavoret::android
