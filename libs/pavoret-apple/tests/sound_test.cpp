// The Apple sound thread with ffmpeg-made AAC-LC on a private PulseAudio
// daemon's null sink: sound arrives, mute silences it, a bad config only
// logs; and the sound settings.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <thread>

#include <pavoret-audio-testing/pulse.h>
#include <pavoret-testing/log_capture.h>
#include <pavoret-testing/process.h>

#include "pavoret-apple/sound.h"

using namespace pavoret::apple;
using pavoret::audio::testing::PulseDaemon;
using pavoret::audio::testing::Recorder;

namespace {

// AAC-LC, 48 kHz, two channels.
const std::vector<std::uint8_t> lc_config = {0x11, 0x90};

// Raw AAC frames of a 1 kHz tone made by ffmpeg (ADTS headers taken off).
const std::vector<AccessUnit>& tone_packets() {
    // The static is filled by its first caller, so ffmpeg runs once per process and later calls
    // return the same packets. Two seconds at 48 kHz are 96000 frames, or about 94 packets of
    // 1024.
    static const std::vector<AccessUnit> packets = [] {
        pavoret::testing::TempDir dir;
        const auto file = dir.path() / "tone.aac";
        pavoret::testing::run_capture({"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                                       "sine=frequency=1000:sample_rate=48000:duration=2", "-ac", "2", "-c:a", "aac",
                                       "-b:a", "128k", "-f", "adts", file.string()},
                                      {"PATH=/usr/bin:/bin"});
        const std::string all = pavoret::testing::read_file(file);
        std::vector<AccessUnit> out;
        // An ADTS header takes at least 7 bytes, so this bound keeps the reads up to p[5] inside
        // the file.
        for (std::size_t at = 0; at + 7 <= all.size();) {
            const auto* p = reinterpret_cast<const std::uint8_t*>(all.data() + at);
            // A set low bit means the header has no checksum; a clear one adds two checksum bytes.
            const std::size_t header = (p[1] & 1) ? 7 : 9;
            // The 13-bit frame length is spread over three bytes and counts the header too. With
            // p[3] & 3 = 0, p[4] = 0x2E and p[5] = 0x7F it is 46 * 8 + 3 = 371, which leaves 364
            // bytes after a 7-byte header.
            const std::size_t length = std::size_t(p[3] & 3) << 11 | std::size_t(p[4]) << 3 | p[5] >> 5;
            // A length shorter than its own header would make a reversed range, and one past the
            // end would read outside the file.
            if (length < header || at + length > all.size()) break;
            out.emplace_back(p + header, p + length);
            at += length;
        }
        return out;
    }();
    return packets;
}

// Root mean square of the samples from index `from` on. The index counts single samples, two per
// stereo frame; a start at or past the end gives 0 instead of a division by zero.
double level(const std::vector<std::int16_t>& s, std::size_t from) {
    double sum = 0;
    for (std::size_t i = from; i < s.size(); ++i) sum += double(s[i]) * s[i];
    return s.size() > from ? std::sqrt(sum / double(s.size() - from)) : 0;
}

// Plays the tone (again and again, at its pace) through the thread until
// `enough` holds for what was recorded since, or 15 s pass.
std::vector<std::int16_t> play(PulseDaemon& daemon, std::vector<std::uint8_t> config,
                               const std::function<bool(const std::vector<std::int16_t>&)>& enough) {
    Recorder rec(daemon);
    EXPECT_TRUE(rec.wait_frames(4800)) << "the recorder runs";
    // Counted in frames, hence the doubling below: 4800 frames already recorded skip 9600 samples.
    const std::size_t before = rec.frames();
    auto recorded = [&] {
        auto s = rec.samples();
        return std::vector<std::int16_t>(s.begin() + std::ptrdiff_t(before * 2), s.end());
    };
    auto [tx, rx] = video_channel(64);
    std::thread t([rx = std::move(rx), config]() mutable {
        run_apple_audio_thread({std::move(rx), false, std::move(config), 48000});
    });
    const auto start = std::chrono::steady_clock::now();
    const auto& packets = tone_packets();
    // Each send is due at an absolute time, so delays do not add up: packet 100 is followed by a
    // wait until 2.1333 s after the start. Only Full is retried, so any other result cannot hang
    // the loop when the thread has already returned.
    for (std::size_t i = 0; std::chrono::steady_clock::now() - start < std::chrono::seconds(15); ++i) {
        while (tx.try_send(packets[i % packets.size()]) == SendResult::Full) std::this_thread::yield();
        // 1024 frames a packet.
        std::this_thread::sleep_until(start + std::chrono::microseconds(21333) * i);
        // recorded() copies the whole recording, so it is checked on every tenth packet, about
        // every 213 ms. Packet 0 counts too, so a condition that is always true stops after one
        // packet.
        if (i % 10 == 0 && enough(recorded())) break;
    }
    { auto gone = std::move(tx); }
    // The sender is destroyed before the join, so the thread is not left waiting for more packets.
    t.join();
    return recorded();
}

// The level of the last second recorded.
double recent_level(const std::vector<std::int16_t>& s) { return s.size() > 96000 ? level(s, s.size() - 96000) : 0; }

}  // namespace

TEST(AppleSound, DecodesAacLc) {
    auto d = load_aac_decoder(lc_config, 48000);
    ASSERT_TRUE(d) << d.error();
    std::vector<std::int16_t> pcm;
    std::size_t frames = 0, last = 0;
    // `last` takes the count of this packet before it is added to the sum. The bound below asks
    // for 18432 of the possible 20480 frames, leaving two packets for the decoder's start.
    for (std::size_t i = 0; i < 20; ++i) frames += last = d->decode(tone_packets()[i], pcm);
    EXPECT_GE(frames, 18u * 1024);
    // Only the last packet's stereo samples are measured.
    pcm.resize(last * 2);
    EXPECT_GT(level(pcm, 0), 1000.0);
    EXPECT_EQ(d->decode(std::vector<std::uint8_t>{0xFF, 0x00, 0x13}, pcm), 0u) << "a bad packet gives nothing";

    for (const auto& bad : {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{0xF8, 0x00}}) {
        auto r = load_aac_decoder(bad, 48000);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "AAC decoder did not open (bad codec config)");
    }
}

TEST(AppleSound, ReachesTheSoundServerAndFollowsMute) {
    if (::access("/usr/bin/pulseaudio", X_OK) != 0) GTEST_SKIP() << "no pulseaudio";
    PulseDaemon daemon;
    set_apple_audio_output(true, 1.0f, false);
    const auto loud = play(daemon, lc_config, [](const auto& s) { return recent_level(s) > 1000.0; });
    EXPECT_GT(recent_level(loud), 1000.0) << "the tone is heard";
    // Muted: once the output plays (a second recorded), what it plays is silence.
    set_apple_audio_output(true, 1.0f, true);
    // More than three seconds must be recorded, so the last second measured lies well after the
    // start.
    const auto muted = play(daemon, lc_config, [](const auto& s) { return s.size() > 3 * 96000; });
    EXPECT_LT(recent_level(muted), 1.0) << "muted from the following packet on";
    // The settings are process-wide, so the mute is taken back for what runs next.
    set_apple_audio_output(true, 1.0f, false);

    pavoret::testing::LogCapture logs;
    play(daemon, {0xF8, 0x00}, [](const auto&) { return true; });
    EXPECT_EQ(logs.count("apple: no sound (AAC decoder did not open (bad codec config)); picture only"), 1u);
}

TEST(AppleSound, SettingsAreClamped) {
    set_apple_audio_output(true, 1.5f, false);
    EXPECT_EQ(APPLE_VOLUME.load(), 1.0f);
    set_apple_audio_output(true, -0.2f, true);
    EXPECT_EQ(APPLE_VOLUME.load(), 0.0f);
    EXPECT_TRUE(APPLE_MUTED.load());
    set_apple_audio_output(false, 1.0f, false);
    EXPECT_FALSE(APPLE_SOUND_ON_PC.load());
    set_apple_audio_output(true, 1.0f, false);
    EXPECT_TRUE(APPLE_SOUND_ON_PC.load());
}
