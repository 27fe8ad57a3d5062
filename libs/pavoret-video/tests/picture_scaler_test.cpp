// The CPU scaler of software renderers: BT.709 limited-range colours as the
// shader converts them, the same picture on one thread or several, and
// frames or cuts it cannot scale refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "pavoret-video/picture_scaler.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace pv = pavoret::video;

namespace {

struct Yuv {
    std::uint8_t y, u, v;
};

// A picture (64x48 unless told): left half `a`, right half `b`.
AVFrame* halves(Yuv a, Yuv b, int width = 64, int height = 48) {
    AVFrame* f = av_frame_alloc();
    f->format = AV_PIX_FMT_YUV420P;
    f->width = width;
    f->height = height;
    EXPECT_EQ(av_frame_get_buffer(f, 0), 0);
    for (int p = 0; p < 3; ++p) {
        const int w = p ? width / 2 : width, h = p ? height / 2 : height;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const Yuv& c = x < w / 2 ? a : b;
                f->data[p][y * f->linesize[p] + x] = p == 0 ? c.y : p == 1 ? c.u : c.v;
            }
    }
    return f;
}

const std::uint8_t* bgra_at(const AVFrame& f, int x, int y) { return f.data[0] + y * f.linesize[0] + x * 4; }

int lightness(const std::uint8_t* bgra) { return bgra[0] + bgra[1] + bgra[2]; }
int lightness(const std::array<int, 3>& rgb) { return rgb[0] + rgb[1] + rgb[2]; }

// Limited-range BT.709 colours.
constexpr Yuv kWhite{235, 128, 128}, kRed{63, 102, 240}, kGreen{173, 42, 26}, kBlue{32, 240, 118};

}  // namespace

TEST(PictureScaler, ConvertsLikeTheShaderOnAnyNumberOfThreads) {
    // Limited-range BT.709 white and pure red (R 255, G 0, B 0).
    AVFrame* frame = halves({235, 128, 128}, {63, 102, 240});
    const pv::PicturePlacement at = pv::place_picture({0, 0, 64, 48}, 32, 24, {}, 0, pv::ViewFit::Fill);
    ASSERT_EQ(at.scaled_width, 32);
    ASSERT_EQ(at.scaled_height, 24);
    pv::PictureScaler one(1), four(4);
    ASSERT_TRUE(one.scale(*frame, at));
    ASSERT_TRUE(four.scale(*frame, at));
    const AVFrame& out = one.output();
    ASSERT_EQ(out.width, 32);
    ASSERT_EQ(out.height, 24);
    const std::uint8_t* white = bgra_at(out, 4, 12);
    const std::uint8_t* red = bgra_at(out, 28, 12);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(white[i], 255, 3) << i;
    EXPECT_NEAR(red[0], 0, 6);
    EXPECT_NEAR(red[1], 0, 6);
    EXPECT_NEAR(red[2], 255, 6);
    EXPECT_EQ(white[3], 255);
    for (int y = 0; y < 24; ++y)
        EXPECT_EQ(std::memcmp(bgra_at(out, 0, y), bgra_at(four.output(), 0, y), 32 * 4), 0) << "row " << y;
    av_frame_free(&frame);

    // A big reduction, split into bands of rows: every band as on one thread.
    AVFrame* big = halves(kBlue, kWhite, 1920, 1080);
    for (int y = 0; y < 1080; y += 7) big->data[0][y * big->linesize[0] + y] = 16;
    const pv::PicturePlacement reduced = pv::place_picture({0, 0, 1920, 1080}, 1031, 580, {}, 0, pv::ViewFit::Contain);
    ASSERT_TRUE(one.scale(*big, reduced));
    ASSERT_TRUE(four.scale(*big, reduced));
    for (int y = 0; y < reduced.scaled_height; ++y)
        ASSERT_EQ(std::memcmp(bgra_at(one.output(), 0, y), bgra_at(four.output(), 0, y), reduced.scaled_width * 4), 0)
            << "row " << y;
    av_frame_free(&big);
}

// A cut of the right half alone shows only red; a cut past the frame, a
// frame without buffers and an empty size are refused.
TEST(PictureScaler, ScalesOnlyTheShownPartAndRefusesWhatItCannot) {
    AVFrame* frame = halves({235, 128, 128}, {63, 102, 240});
    pv::PictureScaler scaler(2);
    const pv::PicturePlacement right = pv::place_picture({0, 0, 64, 48}, 40, 30, {32, 0, 0, 0}, 0, pv::ViewFit::Fill);
    ASSERT_TRUE(scaler.scale(*frame, right));
    for (int x = 0; x < 40; x += 13) EXPECT_NEAR(bgra_at(scaler.output(), x, 15)[2], 255, 6) << x;
    for (int x = 0; x < 40; x += 13) EXPECT_NEAR(bgra_at(scaler.output(), x, 15)[1], 0, 6) << x;

    pv::PicturePlacement past = right;
    past.shown.right = 65;
    EXPECT_FALSE(scaler.scale(*frame, past));
    pv::PicturePlacement none = right;
    none.scaled_width = 0;
    EXPECT_FALSE(scaler.scale(*frame, none));
    AVFrame* bare = av_frame_alloc();
    bare->width = 64;
    bare->height = 48;
    EXPECT_FALSE(scaler.scale(*bare, right));
    av_frame_free(&bare);
    av_frame_free(&frame);
}

// Output into memory the owner gives (the window's shared segment): the same
// pixels as into its own buffer, with the owner's row length, asked again
// only when the size changes; no memory, no picture.
TEST(PictureScaler, WritesIntoMemoryItIsGiven) {
    AVFrame* frame = halves({235, 128, 128}, {63, 102, 240});
    const pv::PicturePlacement at = pv::place_picture({0, 0, 64, 48}, 30, 22, {}, 0, pv::ViewFit::Fill);
    pv::PictureScaler own(2), given(2);
    constexpr int kRow = 32 * 4;  // 30 pixels, rows padded to 16 bytes
    std::vector<std::uint8_t> memory(kRow * 22 + 64, 0xAB);
    int asked = 0;
    given.set_output_memory([&](std::int32_t w, std::int32_t h, int& row) -> std::uint8_t* {
        ++asked;
        EXPECT_EQ(w, 30);
        EXPECT_EQ(h, 22);
        row = kRow;
        return memory.data();
    });
    ASSERT_TRUE(own.scale(*frame, at));
    ASSERT_TRUE(given.scale(*frame, at));
    ASSERT_TRUE(given.scale(*frame, at));
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(given.output().data[0], memory.data());
    EXPECT_EQ(given.output().linesize[0], kRow);
    for (int y = 0; y < 22; ++y)
        EXPECT_EQ(std::memcmp(bgra_at(own.output(), 0, y), memory.data() + y * kRow, 30 * 4), 0) << "row " << y;
    // Nothing past the picture's rows is written.
    for (std::size_t i = kRow * 22; i < memory.size(); ++i) EXPECT_EQ(memory[i], 0xAB) << i;

    pv::PictureScaler none(1);
    none.set_output_memory([](std::int32_t, std::int32_t, int& row) -> std::uint8_t* {
        row = 0;
        return nullptr;
    });
    EXPECT_FALSE(none.scale(*frame, at));
    av_frame_free(&frame);
}

// One colour of a row of `left | right` halves (`n` samples) read at
// `at` (0..1) as a GL texture filters it: between the two nearest samples'
// centres, the edge ones held.
double filtered(std::uint8_t left, std::uint8_t right, int n, double at) {
    const double t = std::clamp(at * n - 0.5, 0.0, n - 1.0);
    const int i = static_cast<int>(t);
    const auto sample = [&](int k) { return k < n / 2 ? double(left) : double(right); };
    return sample(i) + (sample(std::min(i + 1, n - 1)) - sample(i)) * (t - i);
}

// What the shader draws at column x of `out_w` for such halves `w` wide:
// luma and the half-width chroma each filtered there, then converted.
std::array<int, 3> shader_rgb(Yuv l, Yuv r, int w, int out_w, int x) {
    const double at = (x + 0.5) / out_w;
    const double y = 1.164 * (filtered(l.y, r.y, w, at) - 16), u = filtered(l.u, r.u, w / 2, at) - 128,
                 v = filtered(l.v, r.v, w / 2, at) - 128;
    const auto c = [](double t) { return static_cast<int>(std::clamp(std::lround(t), 0l, 255l)); };
    return {c(y + 1.793 * v), c(y - 0.213 * u - 0.533 * v), c(y + 2.112 * u)};
}

// A small picture with a hard colour edge scaled up (a phone's picture in a
// big window) blends across the edge as the shader does: no column is
// lighter than both of its neighbours beyond what that blend gives, as a
// light seam at the edge would be.
TEST(PictureScaler, UpscaledHardEdgeHasNoLightSeam) {
    struct Case {
        const char* name;
        Yuv left, right;
        int w, h, out_w, out_h;
    };
    const Case cases[] = {
        {"red|green 2.2x", kRed, kGreen, 240, 320, 528, 704},
        {"blue|white 2.2x", kBlue, kWhite, 240, 320, 528, 704},
        {"red|green 2.3x, edge on an odd chroma column", kRed, kGreen, 100, 60, 230, 138},
        {"green|red 1.7x", kGreen, kRed, 64, 48, 109, 82},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AVFrame* frame = halves(c.left, c.right, c.w, c.h);
        const pv::PicturePlacement at = pv::place_picture({0, 0, c.w, c.h}, c.out_w, c.out_h, {}, 0, pv::ViewFit::Fill);
        ASSERT_EQ(at.scaled_width, c.out_w);
        pv::PictureScaler scaler(2);
        ASSERT_TRUE(scaler.scale(*frame, at));
        const AVFrame& out = scaler.output();
        for (int y : {0, c.out_h / 2, c.out_h - 1}) {
            int far_off = 0;
            for (int x = 0; x < c.out_w; ++x) {
                const std::uint8_t* got = bgra_at(out, x, y);
                const std::array<int, 3> want = shader_rgb(c.left, c.right, c.w, c.out_w, x);
                for (int i = 0; i < 3; ++i) far_off += std::abs(got[2 - i] - want[i]) > 12;
                if (x == 0 || x + 1 == c.out_w) continue;
                const int here = lightness(got), left = lightness(bgra_at(out, x - 1, y)),
                          right = lightness(bgra_at(out, x + 1, y));
                const int bump = std::min(here - left, here - right);
                const int want_bump = want[0] + want[1] + want[2] -
                                      std::max(lightness(shader_rgb(c.left, c.right, c.w, c.out_w, x - 1)),
                                               lightness(shader_rgb(c.left, c.right, c.w, c.out_w, x + 1)));
                EXPECT_LE(bump, std::max(want_bump, 0) + 12)
                    << "column " << x << " row " << y << ": " << here << " beside " << left << " and " << right;
            }
            EXPECT_EQ(far_off, 0) << "row " << y;
        }
        av_frame_free(&frame);
    }
}
