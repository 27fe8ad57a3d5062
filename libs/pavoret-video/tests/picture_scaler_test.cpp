// The CPU scaler of software renderers: BT.709 limited-range colours as the
// shader converts them, the same picture on one thread or several, and
// frames or cuts it cannot scale refused.
#include <gtest/gtest.h>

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

// A 64x48 picture: left half `a`, right half `b`.
AVFrame* halves(Yuv a, Yuv b) {
    AVFrame* f = av_frame_alloc();
    f->format = AV_PIX_FMT_YUV420P;
    f->width = 64;
    f->height = 48;
    EXPECT_EQ(av_frame_get_buffer(f, 0), 0);
    for (int p = 0; p < 3; ++p) {
        const int w = p ? 32 : 64, h = p ? 24 : 48;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const Yuv& c = x < w / 2 ? a : b;
                f->data[p][y * f->linesize[p] + x] = p == 0 ? c.y : p == 1 ? c.u : c.v;
            }
    }
    return f;
}

const std::uint8_t* bgra_at(const AVFrame& f, int x, int y) { return f.data[0] + y * f.linesize[0] + x * 4; }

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
