// The body of one Apple session: the link, the identity over Wi-Fi, the
// screen size, the preparation, the channels and the sound thread, the
// screen session, and the device's volume put back at the end.
#include <array>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <ostrel/connection.h>
#include <ostrel/lockdown.h>
#include <pavoret-core/log.h>

#include "pavoret-apple/command_channel.h"
#include "pavoret-apple/ddi.h"
#include "pavoret-apple/device_address.h"
#include "pavoret-apple/hid_input.h"
#include "pavoret-apple/host.h"
#include "pavoret-apple/link.h"
#include "pavoret-apple/prepare.h"
#include "pavoret-apple/screen.h"
#include "pavoret-apple/screen_tasks.h"
#include "pavoret-apple/session.h"
#include "pavoret-apple/sound.h"

namespace pavoret::apple {

namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

auto log() { return core::logger("Quillet::apple"); }

// CoreDevice's sound: AAC-ELD, 48 kHz, two channels.
const std::vector<std::uint8_t> core_device_audio_config = {0xF8, 0xE6, 0x50, 0x00};

// Gives nullopt when the time is up. The `||` cancels the loser and waits for it to finish, so a
// task slow to react to cancelling can overrun the limit. A task that throws does not win the
// race: the timer still runs out and the answer is nullopt.
template <class T>
ostrel::Task<std::optional<T>> within(ostrel::Task<T> task, std::chrono::milliseconds limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto first = co_await (std::move(task) || timer.async_wait(asio::use_awaitable));
    if (first.index() == 0) co_return std::move(std::get<0>(first));
    co_return std::nullopt;
}

// Each failure gives nullopt, without a reason, because the session can go on without the size. A
// zero or negative value counts as unknown too.
ostrel::Task<std::optional<std::pair<std::uint32_t, std::uint32_t>>> read_screen_size(const DeviceLink& link) {
    auto it = link.directory.services.find(trusted_lockdown_service);
    if (it == link.directory.services.end() || !link.net) co_return std::nullopt;
    auto stream = co_await link.net->connect_tunnel_port(it->second.port);
    if (!stream) co_return std::nullopt;
    ostrel::DeviceConnection connection(std::move(*stream), "");
    // The check-in has to be done on the raw connection before the lockdown client takes it over.
    if (auto r = co_await ostrel::rsd_checkin(connection); !r) co_return std::nullopt;
    auto lockdown = ostrel::new_lockdown_client(std::move(connection));
    std::uint32_t size[2] = {0, 0};
    int i = 0;
    for (const char* key : {"ScreenWidth", "ScreenHeight"}) {
        auto v = co_await ostrel::lockdown_get_value(lockdown, key, "com.apple.mobile.iTunes");
        if (!v || !v->as_integer()) co_return std::nullopt;
        auto n = v->as_integer()->as_unsigned();
        if (!n || *n == 0) co_return std::nullopt;
        // Filled in the order of the keys, so index 0 is the width and index 1 the height.
        size[i++] = std::uint32_t(*n);
    }
    co_return std::pair{size[0], size[1]};
}

// Sends ten presses with 80 ms between them and none before the first: nine pauses, 720 ms plus
// the sending time, well within the caller's 5 s. The first failed press ends it.
ostrel::Task<Result<void>> restore_volume(HidContext& hid, std::string_view button) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int i = 0; i < 10; ++i) {
        if (i > 0) {
            timer.expires_after(80ms);
            co_await timer.async_wait(asio::use_awaitable);
        }
        auto r = co_await send_hid_command(hid, ButtonCommand{button});
        if (!r) co_return std::unexpected(r.error());
    }
    co_return Result<void>();
}

// The presses' last release must reach the device before the link goes:
// our end of the button connection is closed and the device's close
// awaited (the caller bounds the wait).
ostrel::Task<bool> close_buttons(HidConnections& connections) {
    // No button connection was ever opened, so there is nothing to wait for.
    if (!connections.indigo || !connections.indigo->socket) co_return true;
    auto& stream = *connections.indigo->socket;
    // Flush comes before shutdown so that queued bytes go out first. What the device still sends
    // is read and thrown away until it closes; a read error counts as closed as well.
    if (!co_await stream.flush() || !co_await stream.shutdown()) co_return false;
    std::array<std::uint8_t, 512> buffer;
    for (;;) {
        auto n = co_await stream.read(buffer);
        if (!n || *n == 0) co_return true;
    }
}

std::string translate(const std::string& text) {
    const auto host = apple_host();
    return host.tr ? host.tr(text) : text;
}

}  // namespace

// A stop during the link or the preparation ends it with success, not an error. The early returns
// all come before the command channel is published, so they have nothing to take back.
asio::awaitable<Result<void>> run_apple_session(std::shared_ptr<AppleState> state,
                                                std::shared_ptr<AppleSession> session, AppleDevice row,
                                                bool touch_only) {
    // Copied because `row` is moved into the link opening below, while the id is needed until the
    // end.
    const std::string id = row.udid;
    const std::string version = state->saved_devices.with([&](const SavedDevices& m) {
        auto it = m.find(id);
        return it == m.end() ? std::string() : it->second.version;
    });

    // Two layers of failure: the outer optional is empty on a timeout, which gets its own text,
    // and the inner result carries the link's own error unchanged.
    auto bounded = [](AppleDevice r) -> asio::awaitable<Result<DeviceLink>> {
        auto got = co_await within(open_device_link(r.udid, to_endpoint(r.address)), 30s);
        if (got) co_return std::move(*got);
        co_return std::unexpected(std::string("the device did not answer in 30 s: unlock it and try again"));
    };
    auto opened = co_await race_link_with_stop(bounded(std::move(row)), session->stop);
    // The stop is checked before the error, since a race cut short by the user must not be shown
    // as a failed connection.
    if (session->stop.load()) co_return Result<void>();
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    DeviceLink link = std::move(*opened);

    // Read once per device for the life of the state. A timeout, an error or an empty productType
    // leaves the device unmarked, so the next session asks again; none of them ends this one, they
    // cost at most about 10 s.
    if (link.over_wifi && !state->info_read.with([&](const auto& s) { return s.contains(id); })) {
        auto info = co_await within(open_lockdown_over_rsd(link), 10s);
        if (!info) {
            log()->info("apple: device info over Wi-Fi: timed out");
        } else if (!*info) {
            log()->info("apple: device info over Wi-Fi: {}", info->error());
        } else if (!(*info)->productType.empty()) {
            const SavedAppleDevice record = **info;
            // An empty name must not replace the one the session was given at its start.
            if (!record.name.empty())
                session->status.with([&](SessionStatus& s) {
                    s.name = record.name;
                    s.wifi = true;
                });
            state->info_read.with([&](auto& s) { s.insert(id); });
            remember_saved_device(*state, id, record);
        }
    }

    const auto size = co_await read_screen_size(link);
    if (size) log()->info("apple: screen {}x{}", size->first, size->second);
    else log()->info("apple: screen size unknown");
    session->screen_size.set(size);

    // A display service already in the directory means the preparation can be skipped. Otherwise
    // the phase moves to "activating" first, so that a failure here is recorded as step 2 and not
    // as the connection's step 1.
    if (!ostrel::has_rsd_service(link.directory, display_service)) {
        set_session_status(*session, "activating", ddi_preparation_status(ddi_kind_for_version(version)), std::nullopt);
        auto prepared = co_await race_link_with_stop(prepare_core_device(link, version), session->stop);
        if (session->stop.load()) co_return Result<void>();
        if (!prepared) {
            // Matched by its exact text: if prepare_core_device words it differently, the user
            // gets the raw error instead of these instructions.
            if (prepared.error() == "Developer Mode is off")
                co_return std::unexpected(translate(
                    "Developer Mode is off. On the iPhone/iPad open Settings › Privacy & Security › Developer Mode, "
                    "turn it on, restart the device, tap Turn On, then try again."));
            co_return std::unexpected(std::move(prepared.error()));
        }
    }

    auto [sender, receiver] = command_channel(co_await asio::this_coro::executor);
    // From here on send_session_command reaches this session. The session holds a copy of the
    // sender; the original goes to the screen session.
    session->commands.set(std::make_shared<CommandSender>(sender));
    const bool is_ipad = state->saved_devices.with([&](const SavedDevices& m) {
        auto it = m.find(id);
        return it != m.end() && it->second.deviceClass == "iPad";
    });
    auto [sound_sender, sound_receiver] = video_channel(64);
    // Started even if no sound ever comes: the thread opens neither decoder nor output before its
    // first packet.
    spawn_apple_audio_thread(std::move(sound_receiver), link.over_wifi, core_device_audio_config, 48000);

    // This flag, the forwarder and the link live in this coroutine's frame and are handed over as
    // plain pointers, so nothing begun by the screen session may use them after it returns.
    std::atomic<bool> volume_lowered{false};
    VideoForwarder forwarder;
    ScreenSessionInputs in;
    in.state = state;
    in.session = session;
    in.device_id = id;
    in.directory = &link.directory;
    in.net = link.net.get();
    in.touch_only = touch_only;
    in.is_ipad = is_ipad;
    in.withhold_passcode = link.device_unverified;
    in.device_volume_lowered = &volume_lowered;
    in.commands_sender = std::move(sender);
    in.commands = std::move(receiver);
    in.sound.emplace(std::move(sound_sender));
    in.forwarder = &forwarder;
    in.now = session_clock();
    Result<void> result = co_await run_screen_session(std::move(in));
    // Let go before the volume is put back, which can take up to about 6 s (5 for the presses, 1
    // for the close).
    forwarder.video.reset();

    if (volume_lowered.load()) {
        const std::uint32_t rotation = session->status.with([](const SessionStatus& s) { return s.rotation; });
        // Which button raises the volume depends on how an iPad is turned: an iPad at 270 gets
        // "volume-down", while an iPad at 90 or an iPhone at 270 gets "volume-up".
        const char* button = is_ipad && rotation == 270 ? "volume-down" : "volume-up";
        // Uses a fresh set of connections, since this function keeps none from the screen session.
        HidContext hid{&link.directory, link.net.get(), std::make_shared<HidConnections>()};
        auto restored = co_await within(restore_volume(hid, button), 5s);
        // A failure is only logged and leaves `result` as the screen session gave it. The close is
        // awaited only after all presses went out.
        if (!restored || !*restored) log()->info("apple: device volume not restored (link gone)");
        else co_await within(close_buttons(*hid.connections), 1s);
    }
    // Later commands are dropped instead of queued for a session that no longer reads them.
    session->commands.set(nullptr);
    co_return result;
}

}  // namespace pavoret::apple
