/*
 * Carries input events from senders to a consumer through a mutex-guarded queue, and maps a typed
 * character plus modifiers to a shortcut action. One process-wide handle, built on first request,
 * holds the channel and a rotation value. Events are accepted only between attach_receiver and
 * detach_receiver, and never after close.
 */
#include "input.h"

#include <string_view>

#include <pavoret-core/utf8.h>

namespace quillet {

bool InputChannel::send(InputEvent event) {
    {
        std::lock_guard lock(mutex_);
        // Refusing here keeps the queue from growing while nobody drains it; false means the event
        // was dropped.
        if (!receiver_ || closed_) return false;
        queue_.push_back(std::move(event));
    }
    // Notifying after the lock is released spares the woken receiver an immediate wait on the
    // mutex.
    ready_.notify_one();
    return true;
}

void InputChannel::attach_receiver() {
    std::lock_guard lock(mutex_);
    receiver_ = true;
}

void InputChannel::detach_receiver() {
    std::lock_guard lock(mutex_);
    receiver_ = false;
    // Leftover events must not reach a receiver that attaches later. A receive already waiting is
    // not woken by this.
    queue_.clear();
}

std::optional<InputEvent> InputChannel::receive() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    // The wait ends with an empty queue only after close, so nullopt here means the end; from
    // try_receive it may just mean nothing is queued.
    if (queue_.empty()) return std::nullopt;
    InputEvent e = std::move(queue_.front());
    queue_.pop_front();
    return e;
}

std::optional<InputEvent> InputChannel::try_receive() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    InputEvent e = std::move(queue_.front());
    queue_.pop_front();
    return e;
}

void InputChannel::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        // Pending events are discarded, not drained, and closed_ is not reset here.
        queue_.clear();
    }
    ready_.notify_all();
}

namespace {
InputHandle g_handle;
std::once_flag g_handle_once;
}  // namespace

InputHandle start_input_thread() {
    // The consumer joins with the Apple session; until then the channel has
    // no receiver and sends are dropped.
    std::call_once(g_handle_once, [] {
        g_handle.channel = std::make_shared<InputChannel>();
        g_handle.rotation = std::make_shared<std::atomic<std::uint32_t>>(0);
    });
    return g_handle;
}

InputHandle input_handle() { return start_input_thread(); }

void send_input_event(const InputHandle& handle, InputEvent event) {
    // A handle without a channel drops the event silently, as does a refused send.
    if (handle.channel) handle.channel->send(std::move(event));
}

std::optional<char32_t> single_code_point(const std::string& text) {
    if (text.empty() || !pavoret::core::is_valid_utf8(text)) return std::nullopt;
    const auto [cp, length] = pavoret::core::code_point_at(text, 0);
    // The first code point must span the whole text: "é" as one two-byte code point passes, while
    // "e" plus a combining accent (one byte of three) is refused.
    if (length != text.size()) return std::nullopt;
    return cp;
}

std::optional<ShortcutAction> parse_action_name(const std::string& text, bool android, bool control, bool shift, bool alt) {
    using K = ShortcutAction::Kind;
    auto cp = single_code_point(text);
    // Exactly one of control and alt must be held; both or neither gives no action.
    if (!cp || control == alt) return std::nullopt;
    char32_t c = *cp;
    // Shift may deliver a capital, so 'V' is folded to 'v' before matching; only ASCII letters
    // change.
    if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
    const auto button = [](std::string name) { return ShortcutAction{K::DeviceButton, std::move(name), false}; };
    const auto device = [&](std::string name) -> std::optional<ShortcutAction> {
        if (android) return std::nullopt;
        return ShortcutAction{K::DeviceAction, std::move(name), false};
    };
    if (alt) {
        switch (c) {
            case U'm': return ShortcutAction{K::Mute, {}};
            case U'h': return ShortcutAction{K::Rotate, {}};
            case U'c': return ShortcutAction{K::CopyScreenText, {}};
            case U'r': return ShortcutAction{K::ClearCopyHistory, {}};
            case U'l': return ShortcutAction{K::Lock, {}};
            case U'p': return ShortcutAction{K::Snapshot, {}, shift};
            case 0xF702: return ShortcutAction{K::Back, {}};
            case U'n': return button("notifications");
            case U'q': return button(android ? "quick-settings" : "control-center");
            case U's': return android ? std::optional(button("switcher")) : std::nullopt;
            case 0xF700: return android ? std::optional(button("vol-up")) : std::nullopt;
            case 0xF701: return android ? std::optional(button("vol-down")) : std::nullopt;
            case U'u': return device("wake");
            case U'd': return device("stealth");
            case U'v': return device("paste-pc");
            default: return std::nullopt;
        }
    }
    if (c == U',') return ShortcutAction{K::Settings, {}};
    // Tested before the plain switch, otherwise control+shift+v would yield "paste-pc" instead of
    // "paste".
    if (shift) return c == U'v' ? device("paste") : std::nullopt;
    switch (c) {
        case U'a': return device("select-all");
        case U'c': return device("copy");
        case U'k': return device("toggle-keyboard");
        case U'v': return device("paste-pc");
        case U'x': return device("cut");
        case U'z': return device("undo");
        default: return std::nullopt;
    }
}

}  // namespace quillet
