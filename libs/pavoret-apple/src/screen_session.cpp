// The screen session: its six activities raced on the session's task, the
// display stream loop up to reception, and the picture's on-screen check.
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <ostrel/core_device.h>
#include <ostrel/media_offer.h>
#include <ostrel/rsd.h>
#include <ostrel/xpc_connection.h>
#include <pavoret-core/log.h>

#include "pavoret-apple/reception.h"
#include "pavoret-apple/screen.h"
#include "pavoret-apple/screen_tasks.h"

namespace pavoret::apple {

namespace {

using namespace std::chrono_literals;

auto log() { return core::logger("Quillet::apple"); }
auto mirror_log() { return core::logger("pavoret_apple::mirror"); }

// The host's endpoint description sent with both offers.
ostrel::EndpointInfo endpoint_record() { return {0, 1, "Mac17,7", "2205.3.1", "25F71", std::nullopt, std::nullopt}; }

// One display stream run.
ostrel::Task<Result<void>> run_display_stream(ScreenSessionInputs& in, std::atomic<bool>& restart, bool& first_frame) {
    // An error from here ends the whole session, while a normal return lets display_stream_loop
    // start another run. Everything opened below is local, so each run begins with a new
    // connection and new sockets.
    auto it = in.directory->services.find(display_service);
    if (it == in.directory->services.end())
        co_return std::unexpected("display service: " +
                                  ostrel::OstrelError(ostrel::OstrelError::Kind::ServiceNotFound).display());
    auto stream = co_await in.net->connect_tunnel_port(it->second.port);
    if (!stream) co_return std::unexpected("display service: " + stream.error().text());
    auto connection = co_await ostrel::h2_connect(std::move(*stream));
    if (!connection) co_return std::unexpected("display service: " + connection.error().display());
    if (auto hs = co_await ostrel::xpc_handshake(*connection); !hs)
        co_return std::unexpected("display service: " + hs.error().display());

    // Both sockets are opened before the offers because the requests must name their local ports.
    auto audio = co_await in.net->open_udp(0);
    if (!audio) co_return std::unexpected("udp: " + audio.error().text());
    auto video = co_await in.net->open_udp(0);
    if (!video) co_return std::unexpected("udp: " + video.error().text());

    const std::string receiver_ip = in.net->host_address().to_string();
    const std::string sender_ip = in.net->peer_address().to_string();
    const ostrel::EndpointInfo endpoint = endpoint_record();
    // One identifier serves both requests, so sound and picture belong to the same client session.
    const ostrel::XpcUuid client_session = ostrel::random_uuid_v4();

    // These stay empty when the device's answer names no target; the stream is then received all
    // the same.
    std::optional<RtcpTarget> audio_target, video_target;
    auto audio_offer = ostrel::build_audio_stream_offer(new_call_id(), endpoint);
    if (!audio_offer) co_return std::unexpected("audio offer: " + audio_offer.error().display());
    auto audio_started = co_await ostrel::start_media_stream(
        *connection, ostrel::build_media_stream_request("audio", receiver_ip, (*audio)->local_port(), sender_ip, 50000,
                                                        std::move(*audio_offer), 140, client_session, std::nullopt));
    if (!audio_started) {
        // Sound is optional: a refused start is logged and the run goes on to the picture, whereas
        // a refused video start below ends it.
        mirror_log()->warn("sound: not started, mirroring without sound: {}",
                           map_media_stream_error(audio_started.error().debug()));
    } else if (!(audio_target = read_rtcp_target(*audio_started))) {
        mirror_log()->warn("sound: no RTCP target in the answer; the device may stop the sound after 20 s");
    }

    auto random = ostrel::random_u32();
    if (!random) co_return std::unexpected("video offer: " + random.error().display());
    auto video_offer = ostrel::build_video_stream_offer(new_call_id(), endpoint, *random);
    if (!video_offer) co_return std::unexpected("video offer: " + video_offer.error().display());
    auto video_started = co_await ostrel::start_media_stream(
        *connection, ostrel::build_media_stream_request("video", receiver_ip, (*video)->local_port(), sender_ip, 50001,
                                                        std::move(*video_offer), 140, client_session, 1));
    if (!video_started) {
        std::string mapped = map_media_stream_error(video_started.error().debug());
        // The phone call text is passed on without the prefix, so that it stays equal to
        // phone_call_text.
        if (mapped == phone_call_text) co_return std::unexpected(std::move(mapped));
        co_return std::unexpected("start video: " + mapped);
    }
    if (!(video_target = read_rtcp_target(*video_started)))
        mirror_log()->warn("screen: no RTCP target in the answer; keyframes cannot be requested");

    ReceptionInputs r;
    // Plain pointers: the sockets remain owned by this coroutine, which waits for reception to
    // finish before it lets them go.
    r.video = video->get();
    r.audio = audio->get();
    r.video_target = video_target;
    r.audio_target = audio_target;
    r.forwarder = in.forwarder;
    r.sound = &in.sound;
    r.session = in.session;
    // on_screen_check sets this flag from its side of the race; reception gets its address here.
    r.restart = &restart;
    r.first_frame = &first_frame;
    r.touch_only = in.touch_only;
    r.commands = in.commands_sender;
    r.now = in.now;
    auto result = co_await receive_screen_stream(std::move(r));
    (void)co_await ostrel::stop_media_stream(*connection, 3s);
    // The stop request above is made whether reception succeeded or not, and its own outcome does
    // not change the result.
    co_return result;
}

// Runs one stream after another until the session is stopped or a run fails.
ostrel::Task<Result<void>> display_stream_loop(ScreenSessionInputs& in, std::atomic<bool>& restart) {
    // Lives outside the loop, so a restarted stream does not count its first picture as the
    // session's first.
    bool first_frame = false;
    for (;;) {
        if (in.session->stop.load()) co_return Result<void>();
        // Cleared before each run; a request left over from the previous one would otherwise still
        // be set when the new stream starts.
        restart = false;
        if (auto r = co_await run_display_stream(in, restart, first_frame); !r) co_return r;
    }
}

// Turns the stop flag into a finished task, which is what ends the race in run_screen_session. A
// stop is noticed after at most about 250 ms, whatever the other activities are waiting for.
ostrel::Task<void> stop_poll(const AppleSession& session) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!session.stop.load()) {
        timer.expires_after(250ms);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

// Compares the current device with this session's every 50 ms, opening or closing the picture's
// channel to match. It never returns by itself; the end of the race cancels it. The stream keeps
// running while the picture is off screen, so coming back needs only a keyframe.
ostrel::Task<void> on_screen_check(ScreenSessionInputs& in, std::atomic<bool>& restart) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    VideoForwarder& f = *in.forwarder;
    for (;;) {
        const bool on_screen = is_current_apple_device(*in.state, in.device_id);
        const auto now = in.now();
        if (on_screen && !f.video) {
            auto [sender, receiver] = video_channel(120);
            f.video.emplace(std::move(sender));
            // From here the forwarder drops units until a keyframe comes; the time also starts the
            // 2.5 s limit below.
            f.keyframe_requested = now;
            in.session->keyframe_request = true;
            // The receiver is published last, when the sender and the keyframe request are already
            // in place.
            in.state->video_slot.set(std::pair{in.device_id, std::move(receiver)});
        } else if (!on_screen && f.video) {
            // With no sender the forwarder stops passing units on, and clearing the request keeps
            // the time limit from restarting a stream nobody is watching.
            f.video.reset();
            f.keyframe_requested.reset();
            in.session->keyframe_request = false;
            log()->info("apple: {} off screen, picture paused", in.device_id);
        } else if (f.keyframe_requested && now - *f.keyframe_requested > 2500ms && f.unit_seen) {
            log()->info("apple: no keyframe after 2.5s; restarting the stream");
            // Requires a unit from now on before another restart, so a stream that delivers
            // nothing is not restarted over and over.
            f.unit_seen = false;
            // Restarts the wait: after a request at 0 s and a restart just past 2.5 s, the next
            // cannot come before about 5 s.
            f.keyframe_requested = now;
            restart = true;
        }
        timer.expires_after(50ms);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

}  // namespace

// The inputs are taken by value and kept in this coroutine's frame, as are the flag, the HID
// context and the task inputs. The activities hold references to them, which stay valid because
// the race is awaited here.
ostrel::Task<Result<void>> run_screen_session(ScreenSessionInputs in) {
    using namespace asio::experimental::awaitable_operators;
    std::atomic<bool> restart{false};
    // The connections start out null and are made at the first HID use, so a session without input
    // opens none.
    HidContext hid{in.directory, in.net, nullptr};
    ScreenTaskInputs tasks;
    tasks.directory = in.directory;
    tasks.net = in.net;
    tasks.session = in.session;
    tasks.touch_only = in.touch_only;
    tasks.is_ipad = in.is_ipad;
    tasks.withhold_passcode = in.withhold_passcode;
    tasks.device_volume_lowered = in.device_volume_lowered;
    // The receiving end moves to the command loop, its only reader; the sender is copied because
    // reception needs it too.
    tasks.commands = std::move(in.commands);
    tasks.sender = in.commands_sender;
    tasks.hid = &hid;
    // The first activity to finish cancels the others. A returned error also counts as finishing,
    // since it is a value and not an exception. The display loop must stay the first operand,
    // because the index test below relies on it.
    auto ended = co_await (display_stream_loop(in, restart) || stop_poll(*in.session) || watch_orientation(tasks) ||
                           watch_lock_state(tasks) || run_command_loop(tasks) || on_screen_check(in, restart));
    // Only the display loop carries a result; when any other activity ends first, the session
    // counts as ended normally.
    if (ended.index() == 0) co_return std::move(std::get<0>(ended));
    co_return Result<void>();
}

}  // namespace pavoret::apple
