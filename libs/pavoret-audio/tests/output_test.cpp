// The owner's side of the sound output and the render fill, without a sound
// server: an AudioOutput with no thread and an injected clock.
#include <gtest/gtest.h>

#include <pavoret-testing/log_capture.h>

#include "pavoret-audio/output.h"

using namespace pavoret;
using namespace pavoret::audio;
using namespace std::chrono_literals;

namespace {

struct FakeClock {
    // The statistics test counts its step times from this same instant, so a change here must be
    // made there too.
    Instant now = Instant{} + 1h;
};

struct Fixture {
    // Declared before out, because members are initialised in declaration order and the lambda
    // below copies this pointer. Both then share one clock, so setting now in a test changes the
    // time the output sees.
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    AudioOutput out{std::make_shared<AudioShared>([c = clock] { return c->now; }), pavoret::platform::NamedThread{}};
    AudioShared& shared() { return *out.shared(); }
    SampleJitterBuffer& buffer() { return shared().buffer; }
};

Bytes pcm(const std::vector<std::int16_t>& samples) {
    Bytes b;
    for (auto s : samples) {
        // Low byte first: -1001 is 0xFC17 and becomes 0x17, 0xFC.
        b.push_back(static_cast<std::uint8_t>(s & 0xFF));
        b.push_back(static_cast<std::uint8_t>((static_cast<std::uint16_t>(s) >> 8) & 0xFF));
    }
    return b;
}

// `frames` frames cycling through the given stereo pairs.
std::vector<std::int16_t> pattern(std::size_t frames, const std::vector<std::int16_t>& pairs) {
    std::vector<std::int16_t> s;
    for (std::size_t k = 0; k < frames; ++k) {
        // The index wraps at the end of the list, so pairs must be non-empty and of even length,
        // or left and right would swap on every pass. With six values, frame 3 starts again at
        // index 0.
        s.push_back(pairs[(2 * k) % pairs.size()]);
        s.push_back(pairs[(2 * k + 1) % pairs.size()]);
    }
    return s;
}

}  // namespace

TEST(AudioFill, VolumeTruncatesAndMuteDrains) {
    // Three stereo pairs with odd values and both extremes. At half volume 1001 gives 500.5 and
    // -1001 gives -500.5, so 500 and -500 tell truncation from rounding down.
    const std::vector<std::int16_t> in = {1001, -1001, 32767, -32768, 3, -3};
    struct Case {
        const char* name;
        float volume;
        bool muted;
        std::vector<std::int16_t> expected;
    };
    const Case cases[] = {
        {"full volume passes samples unchanged", 1.0f, false, in},
        {"0.999 counts as full volume", 0.9995f, false, in},
        {"half volume truncates toward zero", 0.5f, false, {500, -500, 16383, -16384, 1, -1}},
        {"volume 0 is silence", 0.0f, false, {0, 0, 0, 0, 0, 0}},
        {"muted is silence", 1.0f, true, {0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.out.set_volume(c.volume);
        f.out.set_muted(c.muted);
        f.out.push_audio(pcm(pattern(480, in)));
        f.out.push_audio(pcm(pattern(480, in)));  // 960 queued: primed at the first 480-frame pull
        // 960 samples are 480 stereo frames. No case expects 1234, so a sample the fill leaves
        // unwritten shows up, even where silence is expected.
        std::vector<std::int16_t> out(960, 1234);
        fill_audio_output(f.shared(), out);
        EXPECT_EQ(out, pattern(480, c.expected)) << c.name;
        EXPECT_EQ(f.buffer().have(), 480u) << c.name << ": the buffer drains either way";
    }
}

TEST(AudioFill, SilenceWhileWaitingForTheBound) {
    Fixture f;
    // 100 frames are too few to start playback: the pull must write zeros over the whole block and
    // leave the queue as it was.
    f.out.push_audio(pcm(pattern(100, {5, 6})));
    std::vector<std::int16_t> out(960, 1234);
    fill_audio_output(f.shared(), out);
    EXPECT_EQ(out, std::vector<std::int16_t>(960, 0));
    EXPECT_EQ(f.buffer().have(), 100u);
}

TEST(AudioOutputOwner, PushReadsLittleEndianWholeFrames) {
    Fixture f;
    f.out.push_audio(Bytes{0x01, 0x02, 0xFF, 0xFF, 0x34, 0x12, 0x99});  // 3 samples, odd byte ignored
    ASSERT_EQ(f.buffer().samples.size(), 2u) << "the lone third sample is dropped";
    EXPECT_EQ(f.buffer().samples[0], 0x0201);
    EXPECT_EQ(f.buffer().samples[1], -1);
    // Leftovers are not carried over: had 0x34, 0x12 and 0x99 been kept, this byte would complete
    // a second frame and the size would be 4.
    f.out.push_audio(Bytes{0x00});
    EXPECT_EQ(f.buffer().samples.size(), 2u);
}

TEST(AudioOutputOwner, LatencyRaisesTargetButLoweringOnlyMovesTheBase) {
    struct Step {
        float ms;
        std::uint64_t base, target;
    };
    // At 48 frames per millisecond, 60 ms is 2880 frames. A negative latency counts as 0, and a
    // value too large for the integer saturates.
    const Step steps[] = {
        {60, 2880, 2880},  {40, 1920, 2880}, {0, 0, 2880},
        {100, 4800, 4800}, {-5, 0, 4800},    {1e30f, UINT64_MAX, UINT64_MAX},
    };
    // One output serves all steps, so their order matters: the target of 2880 at 40 ms is left
    // from the 60 ms step.
    Fixture f;
    for (const auto& s : steps) {
        f.out.set_audio_latency(s.ms);
        EXPECT_EQ(f.buffer().base, s.base) << s.ms;
        EXPECT_EQ(f.buffer().target, s.target) << s.ms;
    }
}

TEST(AudioOutputOwner, SettingsAndStatistics) {
    Fixture f;
    f.out.set_volume(1.7f);
    EXPECT_EQ(f.shared().volume.load(), 1.0f);
    f.out.set_volume(-0.2f);
    EXPECT_EQ(f.shared().volume.load(), 0.0f);
    f.out.set_volume(0.25f);
    EXPECT_EQ(f.shared().volume.load(), 0.25f);
    f.out.set_audio_adaptive(true);
    EXPECT_TRUE(f.buffer().adaptive);

    f.out.push_audio(pcm(pattern(960, {1, 2})));
    // The counters are in frames and set by hand, as nothing pulls here. Divided by 48, 96 dropped
    // frames are 2 ms, the 480-frame pull is 10 ms and the 960 queued frames are 20 ms.
    f.buffer().gaps = 2;
    f.buffer().dropped = 96;
    f.buffer().peak_pull = 480;
    f.shared().output_latency_ms = 42.5f;
    const AudioStats s = f.out.audio_stats();
    EXPECT_EQ(s.gaps, 2u);
    EXPECT_FLOAT_EQ(s.buffered_ms, 20.0f);
    EXPECT_FLOAT_EQ(s.dropped_ms, 2.0f);
    EXPECT_FLOAT_EQ(s.block_ms, 10.0f);
    EXPECT_FLOAT_EQ(s.target_ms, 10.0f);
    EXPECT_FLOAT_EQ(s.output_latency_ms, 42.5f);
    EXPECT_FALSE(s.output_open);
}

TEST(AudioOutputOwner, StatisticsLineAtMostEvery5sAndOnlyAfterTrouble) {
    pavoret::testing::LogCapture log;
    Fixture f;
    f.buffer().peak_pull = 480;
    // 48 frames, or 1 ms, per push; the line at 5 s comes with the second push, hence "queued 2
    // ms".
    const Bytes packet = pcm(pattern(48, {1, 1}));
    struct Step {
        std::chrono::milliseconds at;
        std::uint64_t add_gaps;
        std::uint64_t add_dropped;
        const char* line;  // nullptr: nothing logged
    };
    const Step steps[] = {
        {4s, 1, 0, nullptr},  // too early
        {5s, 0, 0, "sound: 1 gaps, 0 ms dropped in 5 s; margin 10.0 ms, output block 10.0 ms, queued 2 ms"},
        {11s, 0, 0, nullptr},  // nothing new: no line, but the 5 s restart here
        {15s, 1, 0, nullptr},  // 4 s since the last check
        {16s, 0, 0, "sound: 1 gaps, 0 ms dropped in 5 s"},
        {22s, 0, 40, nullptr},  // 0.8 ms dropped is not worth a line
        {28s, 0, 48, "sound: 0 gaps, 1 ms dropped in 6 s"},
    };
    std::size_t expected_lines = 0;
    for (const auto& s : steps) {
        // The counters only grow, while a line reports what was added since the last check. The
        // gap added at 4 s is therefore still reported at 5 s, and the 40 frames passed over at 22
        // s are not added to the 48 at 28 s.
        f.buffer().gaps += s.add_gaps;
        f.buffer().dropped += s.add_dropped;
        // Set before the push, since push_audio is what reads the clock and writes the line.
        f.clock->now = Instant{} + 1h + s.at;
        f.out.push_audio(packet);
        if (s.line) ++expected_lines;
        const auto lines = log.lines();
        // Stops the test on a mismatch, so lines.back() below is never called on an empty list.
        ASSERT_EQ(lines.size(), expected_lines) << "at " << s.at.count() << " ms";
        if (s.line) {
            EXPECT_NE(lines.back().find(std::string("[info] pavoret_audio: ") + s.line), std::string::npos)
                << lines.back();
        }
    }
}
