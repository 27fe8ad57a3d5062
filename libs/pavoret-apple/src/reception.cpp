/*
 * Receives the screen and sound streams of one session and passes whole pictures and sound packets
 * on. A video datagram is parsed, matched to the latched stream, put in order, depacketized and
 * gathered into an access unit, which goes to the forwarder once its last packet is in. Four loops
 * share one Reception without locks, as they run on one thread: video, audio, keyframe requests
 * and a one-second watch. Lost packets throw away the picture in work and raise a keyframe
 * request. The first loop to return ends the whole run with its result.
 */
#include "pavoret-apple/reception.h"

#include <thread>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <ostrel/rtp.h>
#include <pavoret-core/log.h>
#include <pavoret-platform/threads.h>

#include "pavoret-apple/session.h"
#include "pavoret-apple/sound.h"

namespace pavoret::apple {

namespace {
auto mirror_log() { return core::logger("pavoret_apple::mirror"); }

using namespace std::chrono_literals;

// RTCP carries its packet type in the second byte, where RTP has the marker bit and payload type.
// The size check lets shorter datagrams through as "not RTCP", and the RTP parser decides about
// them.
bool is_rtcp(std::span<const std::uint8_t> d) { return d.size() >= 2 && d[1] >= 200 && d[1] <= 206; }
}  // namespace

// Chooses which source counts as the stream. The first to bring 2 packets is latched; after that
// another must collect 30 to take over, so a few stray packets do not switch the picture. Packets
// held until then are handed out together with the switched flag, so none of them is lost.
std::optional<LatchedPackets> latch_rtp_stream(StreamLatch& latch, std::uint32_t ssrc, ReceivedPacket packet) {
    if (latch.latched && ssrc == latch.ssrc) {
        LatchedPackets out;
        out.packets.push_back(std::move(packet));
        return out;
    }
    auto& list = latch.pending[ssrc];
    list.push_back(std::move(packet));
    const std::size_t threshold = latch.latched ? 30 : 2;
    if (list.size() >= threshold) {
        // The list is a reference into pending, so it must be moved out before the map is cleared.
        LatchedPackets out{std::move(list), true};
        latch.pending.clear();
        latch.latched = true;
        latch.ssrc = ssrc;
        return out;
    }
    // Bounds the map when many sources appear: beyond 8, those with a single packet are forgotten.
    if (latch.pending.size() > 8) std::erase_if(latch.pending, [](const auto& e) { return e.second.size() < 2; });
    return std::nullopt;
}

void push_reorder_packet(RtpReorderBuffer& b, ReceivedPacket packet) {
    if (!b.expected) b.expected = packet.sequence;
    // The signed 16-bit difference keeps order across the wrap: with 65535 expected, packet 0 is 1
    // ahead and stays, while with 10 expected, packet 8 is 2 behind and is dropped.
    if (std::int16_t(std::uint16_t(packet.sequence - *b.expected)) < 0) return;  // late
    b.waiting.try_emplace(packet.sequence, std::move(packet));                   // a duplicate stays out
}

// Gives out at most one packet, so callers repeat it until it returns nothing. The flag is true
// when numbers were skipped to reach the packet.
std::optional<std::pair<ReceivedPacket, bool>> pop_reorder_packet(RtpReorderBuffer& b, Clock::time_point now) {
    if (!b.expected) return std::nullopt;
    if (b.waiting.empty()) {
        b.deadline.reset();
        return std::nullopt;
    }
    auto take = [&](std::map<std::uint16_t, ReceivedPacket>::iterator it, bool gap) {
        ReceivedPacket p = std::move(it->second);
        b.waiting.erase(it);
        b.expected = std::uint16_t(p.sequence + 1);
        b.deadline.reset();
        return std::pair{std::move(p), gap};
    };
    if (auto it = b.waiting.find(*b.expected); it != b.waiting.end()) return take(it, false);
    // The wait starts when a pop first finds the next number missing, and each packet given out
    // clears it. It ends after 24 ms or once 48 packets wait, whichever comes first.
    if (!b.deadline) b.deadline = now + 24ms;
    if (now < *b.deadline && b.waiting.size() < 48) return std::nullopt;
    // The map is sorted by plain number, which is wrong across the wrap, so the nearest is found
    // by distance. With 65534 expected and 2 and 65535 waiting, the distances are 4 and 1, and
    // 65535 is taken.
    auto best = b.waiting.begin();
    for (auto it = b.waiting.begin(); it != b.waiting.end(); ++it)
        if (std::uint16_t(it->first - *b.expected) < std::uint16_t(best->first - *b.expected)) best = it;
    return take(best, true);
}

// Widens a 16-bit number with a count of wraps in the upper half; 0 means none seen yet. From
// 65534, number 1 lies 65533 lower, which counts as a wrap and gives 65537. From 100, a late 90
// leaves 100 in place.
std::uint32_t extend_sequence(std::uint32_t e, std::uint16_t s) {
    if (e == 0) return s;
    const std::uint16_t low = std::uint16_t(e);
    const bool wrapped = s < low && std::uint16_t(low - s) >= 32769;
    const std::uint32_t candidate = ((e >> 16) + (wrapped ? 1 : 0)) << 16 | s;
    return std::int32_t(candidate - e) < 0 ? e : candidate;
}

std::optional<std::string> take_ingress_line(IngressStats& s, Clock::time_point now) {
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(now - s.window_start);
    if (whole < 5s) return std::nullopt;
    // The rate uses the true length of the window, not the 5 seconds: 330 pictures in 5.5 seconds
    // give 60.0 fps. The counters start afresh only when a line is made.
    const double seconds = std::chrono::duration<double>(now - s.window_start).count();
    std::string line = fmt::format("screen ingress: {:.1f} fps, {} RTP gaps, {} intervals >40 ms, max {} ms",
                                   s.pictures / seconds, s.gaps, s.long_intervals, s.longest_ms);
    s = IngressStats{};
    s.window_start = now;
    return line;
}

namespace {

// One run's reception state, shared by its loops on the session's thread.
struct Reception {
    ReceptionInputs in;
    StreamLatch latch{};
    RtpReorderBuffer reorder{};
    ostrel::HevcDepacketizer depacketizer{};
    AccessUnit unit{};
    // The first is the timestamp of the picture being gathered, the second that of a picture given
    // up, whose further packets are skipped.
    std::optional<std::uint32_t> picture_ts{}, dropped_ts{};
    std::uint32_t video_seq = 0, audio_seq = 0;
    IngressStats stats{};
    Clock::time_point last_datagram{}, last_picture{};
    std::optional<Clock::time_point> previous_picture{};
    std::uint8_t request_number = 0;
    std::optional<asio::steady_timer> tick200{};
    std::optional<asio::steady_timer> reorder_timer{};
    bool kick = false;
    // Once set, the loops return at their next check; drain() stops handing out packets at once.
    std::optional<Result<void>> ended{};

    // Forgets the picture in work but keeps the packets that wait in the reorder buffer, as they
    // may belong to later pictures. fresh_video() drops those too.
    void fresh_assembly() {
        depacketizer = ostrel::HevcDepacketizer{};
        picture_ts.reset();
        unit.clear();
    }
    void fresh_video() {
        fresh_assembly();
        reorder = RtpReorderBuffer{};
        dropped_ts.reset();
    }
    void request_keyframe() {
        // Only the change from false to true wakes the loop early; while the flag stays set, the
        // loop repeats the request every 200 ms by itself. The kick covers the case where the loop
        // is not waiting at this moment and the cancel would reach nobody.
        const bool was = in.session->keyframe_request.exchange(true);
        if (!was) {
            kick = true;
            tick200->cancel();
        }
    }
    void complete_picture() {
        const auto now = in.now();
        last_picture = now;
        if (previous_picture) {
            const auto ms =
                std::uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(now - *previous_picture).count());
            stats.longest_ms = std::max(stats.longest_ms, ms);
            if (ms > 40) ++stats.long_intervals;
        }
        previous_picture = now;
        ++stats.pictures;
        AccessUnit au = std::move(unit);
        unit.clear();
        // Stop and restart are looked at once per whole picture; the run then ends as a success,
        // and this picture is not forwarded.
        if (in.session->stop.load() || in.restart->load()) {
            ended = Result<void>();
            return;
        }
        if (!*in.first_frame) {
            *in.first_frame = true;
            set_session_status(*in.session, "streaming", "", std::nullopt);
            // The thread sleeps past this call and may outlive the run, so it holds its own copy
            // of the sender and nothing of Reception.
            auto started = platform::start_detached_thread("apple-audio-route", [sender = in.commands] {
                std::this_thread::sleep_for(3s);
                sender.send(ApplyAudioRouteCommand{});
            });
            // Without the late one the route stays as the session applied it at start.
            if (!started) mirror_log()->warn("apple: the audio route's late apply did not start: {}", started.error());
        }
        // The request stays set until the forwarder reports true for a picture, so a picture that
        // did not get that answer keeps the repeats going.
        if (forward_hevc_access_unit(*in.forwarder, std::move(au), now)) in.session->keyframe_request = false;
    }
    // Moves everything that is ready from the reorder buffer to pictures, then sets the timer for
    // what still waits. The loops call it after their own work, so a wait that has run out is
    // noticed by whichever wakes first.
    void drain() {
        while (!ended) {
            auto popped = pop_reorder_packet(reorder, in.now());
            if (!popped) break;
            auto& [p, gap] = *popped;
            if (gap) {
                ++stats.gaps;
                // The lost packets may have been part of this packet's picture, so the rest of
                // that timestamp is given up as well, even if it arrives whole.
                dropped_ts = p.timestamp;
                fresh_assembly();
                request_keyframe();
            }
            if (dropped_ts && p.timestamp == *dropped_ts) continue;
            // The timestamp changed though no marker closed the last picture: that one is dropped
            // as incomplete, but this packet still starts the new one.
            if (picture_ts && *picture_ts != p.timestamp) {
                ++stats.gaps;
                fresh_assembly();
                request_keyframe();
            }
            picture_ts = p.timestamp;
            ostrel::push_hevc_rtp_payload(depacketizer, p.sequence, p.timestamp, p.payload);
            auto bytes = depacketizer.take_output();
            unit.insert(unit.end(), bytes.begin(), bytes.end());
            if (p.marker) {
                picture_ts.reset();
                if (!unit.empty()) complete_picture();
            }
        }
        if (reorder_timer) {
            // The deadline is on the session's clock; the timer waits in real time.
            if (reorder.deadline)
                reorder_timer->expires_after(std::max(*reorder.deadline - in.now(), Clock::duration::zero()));
            else reorder_timer->expires_at(Clock::time_point::max());
        }
    }
    void on_video(std::span<const std::uint8_t> d) {
        // Set before the RTCP check, so control packets too count as a sign of life for the 8
        // second limit.
        last_datagram = in.now();
        if (is_rtcp(d)) return;
        auto rtp = ostrel::parse_rtp_packet(d);
        if (!rtp) return;
        ReceivedPacket p{{rtp->payload.begin(), rtp->payload.end()}, rtp->timestamp, rtp->sequence_number, rtp->marker};
        auto latched = latch_rtp_stream(latch, rtp->ssrc, std::move(p));
        if (!latched) return;
        if (latched->switched) {
            mirror_log()->info("screen: RTP stream {:08x}", rtp->ssrc);
            // A new stream has its own numbering, so the old expected number and highest sequence
            // would make its packets look late.
            fresh_video();
            video_seq = 0;
        }
        for (auto& packet : latched->packets) {
            video_seq = extend_sequence(video_seq, packet.sequence);
            push_reorder_packet(reorder, std::move(packet));
        }
    }
    void on_audio(std::span<const std::uint8_t> d) {
        if (is_rtcp(d)) return;
        auto rtp = ostrel::parse_rtp_packet(d);
        if (!rtp) return;
        // Counted even when the sound is not played here, because the receiver report sends this
        // number back.
        audio_seq = extend_sequence(audio_seq, rtp->sequence_number);
        if (!rtp->payload.empty() && APPLE_SOUND_ON_PC.load() && in.forwarder->video && *in.sound)
            (*in.sound)->try_send(AccessUnit(rtp->payload.begin(), rtp->payload.end()));
    }
};

// Never returns by itself; it ends when the loops' race cancels it.
ostrel::Task<void> forever() {
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (;;) {
        t.expires_after(std::chrono::hours(24));
        co_await t.async_wait(asio::use_awaitable);
    }
}

ostrel::Task<Result<void>> video_loop(Reception& r) {
    using namespace asio::experimental::awaitable_operators;
    std::vector<std::uint8_t> buffer(65536);
    while (!r.ended) {
        // Setting the timer anew in drain() cancels this wait. The error goes into ec, so that a
        // cancelled wait simply leads to another round instead of throwing.
        asio::error_code ec;
        auto which = co_await (r.in.video->receive(buffer) ||
                               r.reorder_timer->async_wait(asio::redirect_error(asio::use_awaitable, ec)));
        if (which.index() == 0) {
            auto& got = std::get<0>(which);
            if (!got) co_return std::unexpected("video: " + got.error().text());
            r.on_video(std::span(buffer.data(), *got));
        }
        r.drain();
    }
    co_return std::move(*r.ended);
}

// Must not return when sound is absent or fails, as the first loop to return ends the run; it
// waits in forever() instead.
ostrel::Task<Result<void>> audio_loop(Reception& r) {
    std::vector<std::uint8_t> buffer(65536);
    if (r.in.audio)
        for (;;) {
            auto got = co_await r.in.audio->receive(buffer);
            if (!got) break;  // the picture goes on without sound
            r.on_audio(std::span(buffer.data(), *got));
            r.drain();
        }
    co_await forever();
    co_return Result<void>();
}

ostrel::Task<Result<void>> keyframe_loop(Reception& r) {
    for (;;) {
        // A kick skips the wait, so a request raised meanwhile goes out at once.
        if (!r.kick) {
            r.tick200->expires_after(200ms);
            asio::error_code ec;
            co_await r.tick200->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        r.kick = false;
        if (r.in.session->keyframe_request.load() && r.in.video_target) {
            const RtcpTarget& t = *r.in.video_target;
            ++r.request_number;
            // Before a stream is latched there is no source to name, so the target's own
            // local_ssrc stands in.
            const std::uint32_t media = r.latch.latched ? r.latch.ssrc : t.local_ssrc;
            const ostrel::RtcpReportBlock block{.ssrc = media, .extended_highest_sequence = r.video_seq};
            auto bytes = ostrel::build_rtcp_keyframe_request(t.remote_ssrc, "pavoret", media, std::span(&block, 1),
                                                             r.request_number);
            (void)co_await r.in.video->send_to_peer(t.source_port, bytes);
        }
        r.drain();
        if (r.ended) co_return std::move(*r.ended);
    }
}

ostrel::Task<Result<void>> second_loop(Reception& r) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // The first round does not wait, so the first sound report leaves at the start and not a
    // second later.
    for (bool first = true;; first = false) {
        if (!first) {
            timer.expires_after(1s);
            co_await timer.async_wait(asio::use_awaitable);
        }
        const auto now = r.in.now();
        if (!r.in.touch_only) {
            if (now - r.last_datagram > 8s) co_return std::unexpected(std::string(stopped_sending_text));
            if (auto line = take_ingress_line(r.stats, now)) mirror_log()->info("{}", *line);
            if (now - r.last_picture > 3s && r.latch.latched) {
                // Starts the 3 seconds again, so a stream that stays without pictures is reset
                // once per 3 seconds and not on each round. Unlatched streams are left to the 8
                // second limit.
                r.last_picture = now;
                r.fresh_video();
                r.request_keyframe();
                mirror_log()->info("screen: no complete frame for 3 s; requesting keyframe");
            }
        }
        if (r.in.audio_target && r.in.audio) {
            const RtcpTarget& t = *r.in.audio_target;
            const ostrel::RtcpReportBlock block{.ssrc = t.local_ssrc, .extended_highest_sequence = r.audio_seq};
            auto bytes = ostrel::build_rtcp_receiver_report(t.remote_ssrc, std::span(&block, 1));
            // Report and source description travel as one compound datagram.
            auto sdes = ostrel::build_rtcp_sdes(t.remote_ssrc, "pavoret");
            bytes.insert(bytes.end(), sdes.begin(), sdes.end());
            (void)co_await r.in.audio->send_to_peer(t.source_port, bytes);
        }
        r.drain();
        if (r.ended) co_return std::move(*r.ended);
    }
}

}  // namespace

ostrel::Task<Result<void>> receive_screen_stream(ReceptionInputs in) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    Reception r{std::move(in)};
    // The loops dereference both timers, so these must exist before the race starts.
    r.tick200.emplace(ex);
    r.reorder_timer.emplace(ex, Clock::time_point::max());
    // Left at their default, these times would lie far in the past, and the first round of
    // second_loop would end the run as silent.
    r.last_datagram = r.last_picture = r.stats.window_start = r.in.now();
    r.kick = true;  // both timers fire at once at the start
    // The loops hold references to r, which lives in this coroutine's frame until the race has
    // ended. A returned error counts as finishing too, so it wins and cancels the others.
    auto result = co_await (video_loop(r) || audio_loop(r) || keyframe_loop(r) || second_loop(r));
    Result<void> out;
    std::visit([&](auto& x) { out = std::move(x); }, result);
    co_return out;
}

}  // namespace pavoret::apple
