// Stream options, the codec note, the mirror rectangle, the statistics
// texts and the pinch steps.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "android/mirroring.h"
#include "main_window/view_input.h"
#include "main_window/mirror_layout.h"

using namespace quillet;
namespace pa = pavoret::android;

// Each row sets four text preferences and the phone's sound abilities, then checks the stream
// options made from them. Text that is empty or not usable falls back to that value's default
// instead of failing.
TEST(AndroidCasting, StreamSettingsFromPreferences) {
    struct Case {
        const char *max_size, *bitrate, *fps, *audio_out;
        bool sound_capable, api_known;
        std::uint32_t api;
        std::uint32_t want_size, want_rate, want_fps;
        bool audio, dup;
    };
    // The bit rate is typed in Mbit/s and sent in bit/s as 32 bits: "8" gives 8,000,000, "4294"
    // still fits as 4,294,000,000, and "5000" would be 5,000,000,000, so it stops at
    // 4,294,967,295. A leading plus is accepted. A size of "0" is a valid value and stays 0, while
    // "-1" becomes 1920. Sound on "both" sides needs API 33 for the duplicate: at 32 the audio
    // stays on without it.
    const Case cases[] = {
        {"1920", "8", "60", "pc", true, true, 34, 1920, 8'000'000, 60, true, false},
        {"-1", "5000", "+90", "both", true, true, 32, 1920, 4'294'967'295u, 90, true, false},
        {"0", "+8", "", "both", true, true, 33, 0, 8'000'000, 60, true, true},
        {"", "", "x", "device", true, true, 34, 1920, 8'000'000, 60, false, false},
        {"2560", "4294", "120", "both", false, false, 0, 2560, 4'294'000'000u, 120, false, false},
    };
    for (const auto& c : cases) {
        Prefs p = default_prefs();
        p.androidMaxSize = c.max_size;
        p.androidBitrate = c.bitrate;
        p.androidFps = c.fps;
        p.audioOut = c.audio_out;
        const auto o = android_stream_settings(p, c.sound_capable, c.api_known, c.api);
        // The row's texts name the failing case. The std::string has to come first, since two char
        // pointers cannot be added.
        SCOPED_TRACE(std::string(c.max_size) + "/" + c.bitrate + "/" + c.fps + "/" + c.audio_out);
        EXPECT_EQ(o.max_size, c.want_size);
        EXPECT_EQ(o.video_bit_rate, c.want_rate);
        EXPECT_EQ(o.max_fps, c.want_fps);
        EXPECT_EQ(o.audio, c.audio);
        EXPECT_EQ(o.audio_dup, c.dup);
        // The rows leave codec and encoder at their defaults, so these three expectations hold for
        // every row: control on, H.264, and no encoder named.
        EXPECT_TRUE(o.control);
        EXPECT_EQ(o.video_codec, "h264");
        EXPECT_FALSE(o.video_encoder);
    }
}

TEST(AndroidCasting, CodecNote) {
    pa::AndroidStatus s;
    // A status without a codec gives an empty note, not a separator or a placeholder.
    EXPECT_EQ(android_codec_note(s), "");
    s.codec = "h264";
    EXPECT_EQ(android_codec_note(s), "H.264");
    s.codec = "av1";
    EXPECT_EQ(android_codec_note(s), "AV1");
    s.codec = "h265";
    // The encoder is appended to the display name of the codec; the earlier steps show that
    // without one no separator is left over.
    s.encoder = "c2.qti.hevc.encoder";
    EXPECT_EQ(android_codec_note(s), "H.265 · c2.qti.hevc.encoder");
}

TEST(MirrorLayout, RectangleMarginAndLetterbox) {
    // A portrait picture in a landscape area: a centred pillar-box inside the margin.
    auto r = mirror_rect({0, 0, 1000, 600}, 1, "contain", 1080, 2400);
    // The margin is 6 on each side: 600 - 12 = 588 high. The width follows from the picture's
    // shape, 588 · 1080 / 2400 = 264.6, and the rest of the 988 is split evenly, which puts x at
    // 367.7.
    EXPECT_FLOAT_EQ(r.h, 588);
    EXPECT_NEAR(r.w, 588 * 1080.0 / 2400, 0.01);
    EXPECT_NEAR(r.x, 6 + (988 - r.w) / 2, 0.01);
    EXPECT_FLOAT_EQ(r.y, 6);
    // Fill: no margin, no letterbox; cover: margin only. Scale 2 doubles everything.
    r = mirror_rect({10, 20, 500, 300}, 2, "fill", 1080, 2400);
    EXPECT_FLOAT_EQ(r.x, 20);
    EXPECT_FLOAT_EQ(r.w, 1000);
    r = mirror_rect({10, 20, 500, 300}, 2, "cover", 1080, 2400);
    // The margin is scaled together with the area: (10 + 6) · 2 = 32, and the height is (300 - 12)
    // · 2 = 576.
    EXPECT_FLOAT_EQ(r.x, 32);
    EXPECT_FLOAT_EQ(r.h, 576);
    // Unknown source size: no letterbox.
    r = mirror_rect({0, 0, 100, 100}, 1, "contain", 0, 0);
    // A size of 0 × 0 has no aspect ratio to divide by, so the whole area inside the margin is
    // used: 100 - 12 = 88.
    EXPECT_FLOAT_EQ(r.w, 88);
    // Rotation texts.
    EXPECT_EQ(parse_rotation_text("90"), 90u);
    // The remainder is taken here, so the test accepts 450 as well as an already reduced 90.
    // Negative, empty and overflowing numbers below count as no rotation.
    EXPECT_EQ(parse_rotation_text("+450") % 360, 90u);
    EXPECT_EQ(parse_rotation_text("-90"), 0u);
    EXPECT_EQ(parse_rotation_text("+"), 0u);
    EXPECT_EQ(parse_rotation_text("99999999999"), 0u);
    // Converting NaN or an out-of-range float to an integer is undefined in C++, so to_pixels has
    // to handle both before the cast. A half goes up: 2.5 gives 3, where rounding to even would
    // give 2.
    EXPECT_EQ(to_pixels(std::nanf("")), 0);
    EXPECT_EQ(to_pixels(1e12f), INT32_MAX);
    EXPECT_EQ(to_pixels(2.5f), 3);
}

TEST(MirrorLayout, StatisticsTexts) {
    pavoret::video::ViewStats s;
    s.width = 1080, s.height = 2400, s.decoded_fps = 59.94f, s.presented_fps = 59.5f, s.superseded_frames = 3;
    s.decode_ms = 4.567f, s.present_ms = 1.234f, s.bitrate_mbps = 7.96f;
    // The flag governs two places: with true the lines end in the configured cap and the summary
    // in the sound delay, with false both are gone although the same cap and delay are passed.
    auto t = stats_texts(s, true, "60", 120);
    EXPECT_EQ(
        t.lines,
        "Received resolution   1080 × 2400\nDecoded   59.9 fps (CPU)\nNew frames presented   59.5 fps\n"
        "Superseded frames   3\nLast frame decode   4.57 ms\nDecoded to submission   1.23 ms\nBitrate   8.0 Mbps\n"
        "Configured frame cap   60 fps");
    EXPECT_EQ(t.summary, "1080×2400  ·  60 fps  ·  8.0 Mbps  ·  sound 120 ms");
    t = stats_texts(s, false, "60", 120);
    EXPECT_EQ(t.summary, "1080×2400  ·  60 fps  ·  8.0 Mbps");
    EXPECT_EQ(t.lines.find("Configured"), std::string::npos);
}

TEST(Pinch, StepsSpreadFromTheCentre) {
    // One entry per call: phase, then x and y of the first finger and of the second. The phase is
    // 0 for press, 1 for move and 2 for release.
    std::vector<std::array<float, 5>> calls;
    const PinchTarget target = [&](std::uint8_t phase, float x1, float y1, float x2, float y2) {
        calls.push_back({float(phase), x1, y1, x2, y2});
    };
    const float t = pinch_steps(0.5f, 0.4f, 0.06f, 2, target, {});
    // Each notch multiplies the distance from centre to finger by 1.25, so two notches give 0.06 ·
    // 1.25² = 0.09375. The steps are moves alone; press and release are left to the caller.
    EXPECT_NEAR(t, 0.06f * 1.5625f, 1e-6);
    ASSERT_EQ(calls.size(), 4u);
    for (const auto& c : calls) {
        EXPECT_EQ(c[0], 1);
        EXPECT_NEAR(c[1] + c[3], 1.0f, 1e-6);  // symmetric about the pointer
        EXPECT_EQ(c[2], 0.4f);
        EXPECT_EQ(c[4], 0.4f);
    }
    EXPECT_NEAR(calls.back()[3] - 0.5f, t, 1e-6);
    // Limits: 0.02..0.45, and never outside the picture.
    calls.clear();
    // The returned distance stops at 0.45, but the finger would then be at 0.95 + 0.45 = 1.4, so
    // its position is limited to 1.0 separately. A NaN notch count leaves the distance as it was.
    EXPECT_FLOAT_EQ(pinch_steps(0.95f, 0.5f, 0.3f, 40, target, {}), 0.45f);
    EXPECT_FLOAT_EQ(calls.back()[3], 1.0f);
    EXPECT_FLOAT_EQ(pinch_steps(0.5f, 0.5f, 0.3f, -40, target, {}), 0.02f);
    EXPECT_FLOAT_EQ(pinch_steps(0.5f, 0.5f, 0.3f, std::nanf(""), target, {}), 0.3f);
}

// Notches that come while a pinch runs extend it: one press, the moves of
// both notches, one release; a notch after the release starts a new pinch.
TEST(Pinch, NotchesWithinAPinchExtendIt) {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::array<float, 5>> calls;
    PinchTarget target = [&](std::uint8_t phase, float x1, float y1, float x2, float y2) {
        std::lock_guard lock(m);
        calls.push_back({float(phase), x1, y1, x2, y2});
        // The second notch arrives while the first is being played.
        if (calls.size() == 2) queue_pinch_gesture(0.2f, 0.9f, -1, target);
        cv.notify_all();
    };
    const auto released = [&](std::size_t n) {
        std::unique_lock lock(m);
        // The releases are counted from the start of the test, so the second gesture waits for 2.
        // After five seconds without them the result is false and the test fails instead of
        // hanging.
        return cv.wait_for(lock, std::chrono::seconds(5), [&] {
            return std::count_if(calls.begin(), calls.end(), [](const auto& c) { return c[0] == 2; }) ==
                   static_cast<long>(n);
        });
    };
    queue_pinch_gesture(0.5f, 0.5f, 3, target);
    ASSERT_TRUE(released(1));
    {
        std::lock_guard lock(m);
        // One press, four moves for the first notch, four for the second and one release make 10.
        // The inner scope gives the lock back before the next gesture, which needs it to record
        // its calls.
        ASSERT_EQ(calls.size(), 10u);
        EXPECT_EQ(calls.front()[0], 0);
        for (std::size_t i = 1; i < 9; ++i) EXPECT_EQ(calls[i][0], 1) << i;
        // The second notch came with the centre 0.2, 0.9. Had it been taken over, y would change
        // to 0.9 and the two x values would add up to 0.4.
        for (const auto& c : calls) {
            EXPECT_EQ(c[2], 0.5f) << "the first notch's centre is kept";
            EXPECT_NEAR(c[1] + c[3], 1.0f, 1e-6);
        }
        // 0.06 · 1.25³ after the first notch, then back by one: 0.06 · 1.25².
        EXPECT_NEAR(calls[4][3] - calls[4][1], 2 * 0.06f * 1.953125f, 1e-5);
        EXPECT_NEAR(calls[8][3] - calls[8][1], 2 * 0.06f * 1.5625f, 1e-5);
        // The fingers lift where the last move left them, so the release adds no movement of its
        // own.
        EXPECT_EQ(calls[9][1], calls[8][1]);
    }
    target = [&](std::uint8_t phase, float x1, float y1, float x2, float y2) {
        std::lock_guard lock(m);
        calls.push_back({float(phase), x1, y1, x2, y2});
        cv.notify_all();
    };
    queue_pinch_gesture(0.5f, 0.5f, -1, target);
    ASSERT_TRUE(released(2));
    std::lock_guard lock(m);
    // The first gesture's 10 calls are still in the list; the new one adds a press, four moves and
    // a release.
    ASSERT_EQ(calls.size(), 16u);
    EXPECT_EQ(calls[10][0], 0);
    // The press has the fingers 0.3 from the centre on each side, against the 0.06 a zoom in
    // starts from, which leaves room to close them.
    EXPECT_NEAR(calls[10][3] - calls[10][1], 0.6f, 1e-5) << "a zoom out starts wide";
}
