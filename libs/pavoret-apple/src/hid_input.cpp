/*
 * Turns one input command (touch, button, text, key set or named action) into messages for two
 * services of the device. The command picks a method, which builds its data, opens the needed
 * connection through the service directory and tunnel if it is not open yet, and sends. The
 * connections and the keyboard id live in the caller's HidConnections, so they outlast a command
 * and are reused by the next. A failed send drops the connection it used, so that the next command
 * opens a fresh one. Success is an empty string, failure a text.
 */
#include "pavoret-apple/hid_input.h"

#include <span>
#include <string_view>
#include <vector>

#include "pavoret-apple/typing.h"

namespace pavoret::apple {

namespace {

using ostrel::Task;
using ostrel::XpcConnection;
using Message = Result<std::string>;

constexpr std::string_view uhid_label = "universal HID";
constexpr std::string_view indigo_label = "buttons";

// Returns a pointer into the slot, so it holds good only until that slot is reset. The slot is
// filled after the handshake has succeeded: a failure on the way leaves it empty, and the next
// call starts again from the directory.
Task<Result<XpcConnection*>> open(const ostrel::RsdDirectory& directory, ostrel::TunnelNet& tunnel,
                                  std::optional<XpcConnection>& slot, std::string_view name, std::string_view label) {
    if (slot) co_return &*slot;
    auto stream = co_await ostrel::connect_rsd_service(directory, tunnel, name);
    if (!stream) co_return std::unexpected(labelled(label, stream.error()));
    auto c = co_await ostrel::h2_connect(std::move(*stream));
    if (!c) co_return std::unexpected(labelled(label, c.error()));
    if (auto r = co_await ostrel::xpc_handshake(*c); !r) co_return std::unexpected(labelled(label, r.error()));
    slot.emplace(std::move(*c));
    co_return &*slot;
}

// The keyboard lives on its connection: both go together.
void drop_uhid(HidConnections& h) {
    h.uhid.reset();
    h.keyboard.reset();
}

std::string keyboard_error(ostrel::MainKeyboardError::Kind kind) {
    return std::string(ostrel::MainKeyboardError{kind}.message());
}

// Made anew for one command. It holds references, so the directory, tunnel and connections must
// outlive every await inside it.
class Hid {
public:
    Hid(const ostrel::RsdDirectory& directory, ostrel::TunnelNet& tunnel, HidConnections& h)
        : directory_(directory), tunnel_(tunnel), h_(h) {}

    Task<Message> touch(std::span<const ostrel::TouchContact> contacts) {
        // Built before the connection is opened: contacts that cannot form a report fail here
        // without touching the network or an open connection.
        auto report = ostrel::build_touch_report(contacts, std::nullopt);
        if (!report) co_return std::unexpected(report.error().display());
        auto c = co_await open(directory_, tunnel_, h_.uhid, ostrel::uhid_service_name, uhid_label);
        if (!c) co_return std::unexpected(std::move(c.error()));
        if (auto r = co_await ostrel::send_uhid_report(**c, *report, ostrel::touchscreen_service_id); !r) {
            drop_uhid(h_);
            co_return std::unexpected(labelled(uhid_label, r.error()));
        }
        co_return std::string();
    }

    Task<Message> press(std::string_view name) {
        // An unknown name is refused before anything is opened. Buttons use their own connection,
        // so a failure here leaves the touch and keyboard connection as it is.
        const auto* button = ostrel::find_hardware_button(name);
        if (!button) co_return std::unexpected("unknown button " + std::string(name));
        auto c = co_await open(directory_, tunnel_, h_.indigo, ostrel::indigo_service_name, indigo_label);
        if (!c) co_return std::unexpected(std::move(c.error()));
        if (auto r = co_await ostrel::press_hardware_button(**c, *button, h_.sleep); !r) {
            h_.indigo.reset();
            co_return std::unexpected(labelled(indigo_label, r.error()));
        }
        co_return std::string();
    }

    // One report with exactly these keys down.
    Task<Message> keys(std::span<const std::uint8_t> usages) {
        std::array<std::uint8_t, ostrel::keyboard_bitmap_size> bitmap{};
        for (auto u : usages) {
            // The whole list is checked before the keyboard is made or anything is sent, so a bad
            // usage leaves the device's keys as they were. The upper limit also bounds the index:
            // 231 / 8 gives byte 28.
            if (u == 0 || u > 231)
                co_return std::unexpected(keyboard_error(ostrel::MainKeyboardError::Kind::UsageOutOfRange));
            // One bit per usage: 0x19 is 25, so byte 3, bit 1.
            auto& byte = bitmap[u / 8];
            const auto bit = std::uint8_t(1u << (u % 8));
            if (byte & bit)
                co_return std::unexpected(keyboard_error(ostrel::MainKeyboardError::Kind::KeyAlreadyPressed));
            byte |= bit;
        }
        // This also makes sure that h_.uhid is filled, which the send below relies on when it
        // dereferences it.
        auto id = co_await keyboard();
        if (!id) co_return std::unexpected(std::move(id.error()));
        const auto report = ostrel::build_keyboard_report(bitmap);
        if (auto r = co_await ostrel::send_uhid_report(*h_.uhid, report, *id); !r) {
            drop_uhid(h_);
            co_return std::unexpected(labelled(uhid_label, r.error()));
        }
        co_return std::string();
    }

    // Down and up, per character that has a key.
    Task<Message> type(std::string_view text) {
        // A report states the full set of keys down, so the empty one after each stroke is the
        // release. Without it the same character twice in a row would give two equal reports, with
        // no second press. The first failure ends the text, and what was sent before it stays
        // typed.
        for (const auto& stroke : collect_key_strokes(text)) {
            if (auto r = co_await keys(stroke); !r) co_return r;
            if (auto r = co_await keys({}); !r) co_return r;
        }
        co_return std::string();
    }

    // Both keys go down in one report and come up together in the empty one. A usage equal to
    // left_gui_usage would be refused by keys() as pressed twice.
    Task<Message> chord(std::uint8_t usage) {
        const std::uint8_t down[] = {left_gui_usage, usage};
        if (auto r = co_await keys(down); !r) co_return r;
        co_return co_await keys({});
    }

    Task<Message> action(const ActionCommand& a) {
        // The steps run in order and stop at the first that fails: home button, a pause of
        // passcode_delay, the argument as text, then return down and up. With no argument the
        // button press is all that is done.
        if (a.name == "wake") {
            if (auto r = co_await press("home"); !r) co_return r;
            if (a.argument.empty()) co_return std::string();
            co_await h_.sleep(passcode_delay);
            if (auto r = co_await type(a.argument); !r) co_return r;
            const std::uint8_t enter[] = {return_usage};
            if (auto r = co_await keys(enter); !r) co_return r;
            co_return co_await keys({});
        }
        if (a.name == "lock") co_return co_await press("lock");
        if (a.name == "toggle-keyboard") co_return co_await press("eject");
        if (a.name == "paste-pc") co_return co_await type(a.argument);
        // The usages here are pressed together with left_gui_usage. "paste" is such a chord on the
        // device, while "paste-pc" above types out the text it was given.
        static constexpr std::pair<std::string_view, std::uint8_t> chords[] = {
            {"select-all", 0x04}, {"copy", 0x06}, {"cut", 0x1B}, {"undo", 0x1D}, {"paste", 0x19}};
        for (const auto& [name, usage] : chords)
            if (a.name == name) co_return co_await chord(usage);
        co_return std::unexpected("unknown action " + a.name);
    }

private:
    // Opens the connection first and only then looks at the stored id, because the id belongs to
    // that connection. An id is stored once creation has succeeded, so a failed creation is tried
    // again by the next key command.
    Task<Result<std::uint64_t>> keyboard() {
        auto c = co_await open(directory_, tunnel_, h_.uhid, ostrel::uhid_service_name, uhid_label);
        if (!c) co_return std::unexpected(std::move(c.error()));
        if (h_.keyboard) co_return *h_.keyboard;
        auto id = co_await ostrel::create_main_keyboard(**c);
        if (!id) {
            // A transport failure leaves the connection unusable; a failed
            // check was rolled back on a working one.
            if (std::holds_alternative<ostrel::OstrelError>(id.error())) drop_uhid(h_);
            co_return std::unexpected(ostrel::display(id.error()));
        }
        h_.keyboard = *id;
        co_return *id;
    }

    const ostrel::RsdDirectory& directory_;
    ostrel::TunnelNet& tunnel_;
    HidConnections& h_;
};

}  // namespace

Task<Result<std::string>> carry_out_hid_command(const ostrel::RsdDirectory& directory, ostrel::TunnelNet& tunnel,
                                                HidConnections& connections, const AppleCommand& command) {
    // Costs nothing to build per command, as it opens no connection until a method needs one.
    Hid hid(directory, tunnel, connections);
    if (const auto* t = std::get_if<TouchCommand>(&command)) {
        const ostrel::TouchContact contact[] = {{t->x, t->y, touch_identity, t->down}};
        co_return co_await hid.touch(contact);
    }
    if (const auto* t = std::get_if<TwoFingerTouchCommand>(&command)) {
        // The two contacts need different identities to be told apart. The first shares its
        // identity with the single touch above, and one down flag serves both, so the fingers land
        // and lift together.
        const ostrel::TouchContact contacts[] = {{t->x1, t->y1, touch_identity, t->down},
                                                 {t->x2, t->y2, second_touch_identity, t->down}};
        co_return co_await hid.touch(contacts);
    }
    if (const auto* b = std::get_if<ButtonCommand>(&command)) co_return co_await hid.press(b->name);
    if (const auto* t = std::get_if<TextCommand>(&command)) co_return co_await hid.type(t->text);
    if (const auto* k = std::get_if<KeysCommand>(&command)) co_return co_await hid.keys(k->usages);
    if (const auto* a = std::get_if<ActionCommand>(&command)) co_return co_await hid.action(*a);
    co_return std::unexpected(std::string("not an input command"));
}

}  // namespace pavoret::apple
