// The sound output against a real PulseAudio daemon started by each test,
// listening to what reaches the sink through its monitor.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

#include <pavoret-testing/log_capture.h>
#include <pavoret-audio-testing/pulse.h>
#include <pavoret-audio-testing/tone.h>

#include "pavoret-audio/output.h"

using namespace pavoret;
using namespace pavoret::audio;
using namespace pavoret::audio::testing;
using pavoret::testing::LogCapture;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kMs = 48;  // frames per millisecond

AudioOutput open_or_fail() {
    auto opened = open_audio_output();
    if (!opened) throw std::runtime_error("open_audio_output: " + opened.error());
    return std::move(*opened);
}

// Starts recording, waits until the monitor delivers, then runs `play` and
// records `tail_ms` past its end.
std::vector<std::int16_t> record_while(const PulseDaemon& daemon, const std::function<void()>& play,
                                       std::size_t tail_ms, const std::string& sink = PulseDaemon::kSink) {
    Recorder rec(daemon, sink);
    if (!rec.wait_frames(100 * kMs)) throw std::runtime_error("the monitor delivers nothing");
    play();
    const std::size_t until = rec.frames() + tail_ms * kMs;
    if (!rec.wait_frames(until)) throw std::runtime_error("the recording stopped early");
    rec.stop();
    return rec.samples();
}

}  // namespace

TEST(PulseOutput, PlaysTheToneAtItsFrequencyAndLevel) {
    struct Case {
        const char* name;
        float volume;
        bool muted;
        bool adaptive;
        float latency_ms;
    };
    const Case cases[] = {
        // A 30 ms floor keeps slow (sanitizer) builds free of underruns.
        {"full volume, fixed rate", 1.0f, false, false, 30},
        {"half volume halves the amplitude (truncated)", 0.5f, false, false, 30},
        {"muted plays silence", 1.0f, true, false, 0},
        {"adaptive rate with a 60 ms floor", 1.0f, false, true, 60},
    };
    PulseDaemon daemon;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = open_or_fail();
        out.set_volume(c.volume);
        out.set_muted(c.muted);
        out.set_audio_adaptive(c.adaptive);
        out.set_audio_latency(c.latency_ms);
        // 800 ms of tone in two halves, so the second half's trimming shows
        // apart from the start (the server's first real request comes tens of
        // ms after the open, and a fixed-rate buffer trims what piled up).
        AudioStats half;
        const auto samples = record_while(
            daemon,
            [&] {
                TonePlayer(std::bind_front(&AudioOutput::push_audio, &out), 40).join();
                half = out.audio_stats();
                TonePlayer(std::bind_front(&AudioOutput::push_audio, &out), 40).join();
            },
            300);
        const AudioStats stats = out.audio_stats();
        SCOPED_TRACE(::testing::Message()
                     << "gaps " << stats.gaps << ", dropped " << half.dropped_ms << " + "
                     << stats.dropped_ms - half.dropped_ms << " ms, margin " << stats.target_ms << " ms");
        EXPECT_TRUE(stats.output_open);
        // The buffer attributes hold: blocks of ~10 ms (a late request can be
        // larger), not the ~200 ms the server picks on its own.
        EXPECT_LT(stats.block_ms, 60.0f);

        if (c.muted) {
            EXPECT_EQ(first_sound(samples), static_cast<std::size_t>(-1)) << "a muted output is silent";
            // Undrained, the second 400 ms would nearly all be trimmed (~350 ms).
            EXPECT_LT(stats.dropped_ms - half.dropped_ms, 200.0f) << "muted sound is still drained, not trimmed";
            continue;
        }
        const auto table = tone_table(c.volume);
        const double left_peak = kLeftAmplitude * c.volume, right_peak = kRightAmplitude * c.volume;
        if (!c.adaptive) {
            // Unchanged samples (or exactly the truncated product) for at least 100 ms on end.
            const ToneRun run = longest_tone_run(samples, table);
            ASSERT_GE(run.frames, 100 * kMs) << "longest exact stretch " << run.frames / kMs << " ms";
            const auto left = channel(samples, run.start, run.frames, 0);
            const auto right = channel(samples, run.start, run.frames, 1);
            EXPECT_NEAR(tone_frequency(left), 1000.0, 0.5);
            EXPECT_NEAR(tone_frequency(right), 1000.0, 0.5);
            EXPECT_EQ(peak(left), left_peak);
            EXPECT_EQ(peak(right), right_peak);
        } else {
            // Interpolated at up to ±0.5 % speed: the tone stays within that.
            const ToneRun run = longest_sound(samples);
            ASSERT_GE(run.frames, 100 * kMs) << "longest stretch without a gap " << run.frames / kMs << " ms";
            const auto left = channel(samples, run.start, run.frames, 0);
            const auto right = channel(samples, run.start, run.frames, 1);
            EXPECT_NEAR(tone_frequency(left), 1000.0, 6.0);
            EXPECT_NEAR(tone_frequency(right), 1000.0, 6.0);
            EXPECT_NEAR(peak(left), left_peak, left_peak * 0.01);
            EXPECT_NEAR(peak(right), right_peak, right_peak * 0.01);
            EXPECT_GE(stats.target_ms, 60.0f);
        }
    }
}

TEST(PulseOutput, ReopensAfterTheSinkIsUnloadedAndReloaded) {
    PulseDaemon daemon;
    LogCapture log;
    auto out = open_or_fail();
    out.set_audio_latency(30);  // margin against scheduling stalls in slow builds
    EXPECT_EQ(log.count("[info] pavoret_audio::pulse: sound: PulseAudio, buffer "), 1u)
        << ::testing::PrintToString(log.lines());
    TonePlayer player(std::bind_front(&AudioOutput::push_audio, &out));

    auto heard = [&] {
        const auto samples = record_while(
            daemon, [] {}, 400);
        return longest_tone_run(samples, tone_table()).frames;
    };
    EXPECT_GE(heard(), 100 * kMs) << "before the sink goes away";

    daemon.pactl({"unload-module", "module-null-sink"});
    ASSERT_TRUE(log.wait_for("[warning] pavoret_audio::pulse: sound: output stopped: "));
    // With no sink at all every attempt fails and says so.
    ASSERT_TRUE(log.wait_for("[warning] pavoret_audio::pulse: sound: reopening the output failed: "));
    const AudioStats lost = out.audio_stats();
    EXPECT_FALSE(lost.output_open);
    EXPECT_EQ(lost.block_ms, 0.0f) << "the buffer was reset and nothing pulls without a sink";

    daemon.load_sink(PulseDaemon::kSink);
    daemon.pactl({"set-default-sink", PulseDaemon::kSink});
    ASSERT_TRUE(log.wait_for("[info] pavoret_audio::pulse: sound: PulseAudio, buffer ", 2));
    EXPECT_TRUE(out.audio_stats().output_open);
    EXPECT_GE(heard(), 100 * kMs) << "after the sink came back";
    EXPECT_EQ(log.count("sound: output stopped: "), 1u);
}

TEST(PulseOutput, FollowsTheDefaultSink) {
    PulseDaemon daemon;
    daemon.load_sink("other");
    LogCapture log;
    auto out = open_or_fail();
    out.set_audio_latency(30);
    TonePlayer player(std::bind_front(&AudioOutput::push_audio, &out));
    const auto samples = record_while(
        daemon,
        [&] {
            daemon.pactl({"set-default-sink", "other"});
        },
        400, "other");
    EXPECT_GE(longest_tone_run(samples, tone_table()).frames, 100 * kMs);
    EXPECT_EQ(log.count("sound: output stopped"), 0u) << "moved, not reopened";
}

TEST(PulseOutput, DroppingStopsAndJoinsTheThread) {
    PulseDaemon daemon;
    {
        auto out = open_or_fail();
        EXPECT_EQ(threads_named("pavoret-audio"), 1);
        EXPECT_TRUE(out.audio_stats().output_open);
        EXPECT_GT(out.audio_stats().output_latency_ms, 0.0f);
    }
    EXPECT_TRUE(no_thread_named("pavoret-audio"));
}

TEST(PulseOutput, WithoutAServerOpeningFailsAtOnceAndLeavesNoThread) {
    TempDir tmp;
    pavoret::testing::write_file(tmp.path() / "client.conf", "autospawn = no\n");
    ScopedEnv server("PULSE_SERVER", ("unix:" + (tmp.path() / "nothing-here").string()).c_str());
    ScopedEnv config("PULSE_CLIENTCONFIG", (tmp.path() / "client.conf").c_str());
    ScopedEnv home("HOME", tmp.path().c_str());
    ScopedEnv runtime("XDG_RUNTIME_DIR", tmp.path().c_str());
    ScopedEnv pulse_runtime("PULSE_RUNTIME_PATH", tmp.path().c_str());

    const auto started = std::chrono::steady_clock::now();
    auto opened = open_audio_output();
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), "Connection refused");
    EXPECT_LT(took, 1s);
    EXPECT_TRUE(no_thread_named("pavoret-audio"));
}

TEST(PulseOutput, AServerThatNeverAnswersGivesUpAfter10sAndTheThreadEnds) {
    TempDir tmp;
    pavoret::testing::write_file(tmp.path() / "client.conf", "autospawn = no\n");
    // A socket that takes connections into its backlog and never says a word.
    const auto path = tmp.path() / "silent";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ScopedEnv server("PULSE_SERVER", ("unix:" + path.string()).c_str());
    ScopedEnv config("PULSE_CLIENTCONFIG", (tmp.path() / "client.conf").c_str());
    ScopedEnv home("HOME", tmp.path().c_str());
    ScopedEnv runtime("XDG_RUNTIME_DIR", tmp.path().c_str());
    ScopedEnv pulse_runtime("PULSE_RUNTIME_PATH", tmp.path().c_str());

    auto opened = open_audio_output();
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), "the sound output did not open");
    // Told to stop, the detached thread leaves within one main-loop wait.
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (threads_named("pavoret-audio") != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);  // a detached thread has nothing to wait on
    }
    EXPECT_TRUE(no_thread_named("pavoret-audio"));
    ::close(listener);
}
