/*
 * Plays the audio of a session on its own thread: it reads packets from the audio socket, pushes
 * frames to the sound output and once a second publishes the current delay in the shared session.
 * Mute and volume come from one process-wide set of cells.
 */
#include "pavoret-android/sound.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <pavoret-audio/output.h>
#include <pavoret-core/log.h>

#include "pavoret-android/media.h"
#include "pavoret-android/mirror.h"
#include "pavoret-android/session.h"

namespace pavoret::android {
namespace {

auto log() { return core::logger("Quillet::android"); }

// Buffer and output latency are added and rounded, so 12.3 and 20.4 give 33. The result is at
// least 1, because 0 is what run_android_audio stores when it ends; the negated test also catches
// NaN.
std::uint32_t delay_ms(const audio::AudioStats& stats) {
    const double ms = std::round(static_cast<double>(stats.buffered_ms) + static_cast<double>(stats.output_latency_ms));
    if (!(ms >= 1.0)) return 1;
    if (ms >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
        return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(ms);
}

}  // namespace

SoundSettings& sound_settings() {
    // One set for the whole process, so the settings carry over from one session to the next.
    static SoundSettings cells;
    return cells;
}

// Wireless links get a larger buffer to ride out uneven arrival.
float android_audio_latency_ms(bool wireless) { return wireless ? 60.0f : 40.0f; }

void spawn_android_audio(TcpSocket socket, std::uint32_t /*codec*/, std::shared_ptr<AndroidShared> shared,
                         bool wireless) {
    // Without a thread the socket is closed with the body (not shut down:
    // the server's other sockets go on).
    auto sock = std::make_shared<TcpSocket>(std::move(socket));
    spawn_named_thread(audio_thread_name, [sock, shared, wireless]() mutable {
        run_android_audio(std::move(*sock), std::move(shared), wireless);
    });
}

void run_android_audio(TcpSocket socket, std::shared_ptr<AndroidShared> shared, bool wireless) {
    AndroidShared& s = *shared;
    auto opened = audio::open_audio_output();
    if (!opened) {
        log()->warn("android: no sound output ({}); video only", opened.error());
        // Returning closes the socket, as this function owns it. The video goes on.
        return;
    }
    audio::AudioOutput& out = *opened;
    out.set_audio_adaptive(true);
    out.set_audio_latency(android_audio_latency_ms(wireless));
    SoundSettings& cells = sound_settings();
    auto mark = std::chrono::steady_clock::now();
    while (!s.stop_requested) {
        auto packet = read_media_packet(socket);
        // Covers the end of the stream as well as errors. A stop is noticed after a packet or
        // through a failed read.
        if (!packet) break;
        // Packets are still read while off screen, so old sound does not pile up in the socket; it
        // is just not played.
        if (auto* frame = std::get_if<FramePacket>(&*packet); frame && !s.off_screen) {
            // Applied with each frame, so a changed setting takes effect with the next one.
            out.set_muted(cells.muted);
            out.set_volume(std::clamp(cells.volume.load(), 0.0f, 1.0f));
            out.push_audio(frame->data);
        }
        if (const auto now = std::chrono::steady_clock::now(); now - mark >= std::chrono::seconds(1)) {
            mark = now;
            const audio::AudioStats stats = out.audio_stats();
            s.audio_delay_ms = delay_ms(stats);
            if (std::getenv("TQ_STATS_LOG"))
                log()->info("sound stats queue={:.0f} output={:.1f} underruns={} dropped={:.0f}", stats.buffered_ms,
                            stats.output_latency_ms, stats.gaps, stats.dropped_ms);
        }
    }
    s.audio_delay_ms = 0;
}

}  // namespace pavoret::android
