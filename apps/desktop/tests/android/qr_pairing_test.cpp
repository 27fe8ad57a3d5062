// The pairing QR code: its text, its modules and its picture.
#include <gtest/gtest.h>

#include "android/qr_pairing.h"

using namespace quillet;

namespace {
std::string sample_text() { return pavoret::android::QrPairing{"pavoret-abcdefgh", "abcdefghij"}.qr_text(); }
}  // namespace

TEST(QrPairing, ModulesOfALengthGiveTheVersionsSize) {
    // "WIFI:T:ADB;S:pavoret-xxxxxxxx;P:yyyyyyyyyy;;" is 44 bytes: version 3 (29 modules) at level M.
    const auto m = encode_qr(sample_text());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->size, 29);
    // Finder patterns: the corners' 7x7 squares have a dark border and a light ring.
    for (auto [ox, oy] : {std::pair{0, 0}, {22, 0}, {0, 22}}) {
        EXPECT_TRUE(m->at(ox, oy));
        EXPECT_TRUE(m->at(ox + 6, oy + 6));
        EXPECT_FALSE(m->at(ox + 1, oy + 1));
        EXPECT_TRUE(m->at(ox + 3, oy + 3));
    }
    EXPECT_FALSE(m->at(-1, 0));
    EXPECT_FALSE(m->at(29, 0));
}

TEST(QrPairing, PictureHasAQuietZoneAndSixPixelModules) {
    const auto m = encode_qr(sample_text());
    ASSERT_TRUE(m);
    const QImage image = draw_qr(*m);
    ASSERT_EQ(image.width(), 222);
    ASSERT_EQ(image.height(), 222);
    ASSERT_EQ(image.format(), QImage::Format_RGBA8888);
    const auto pixel = [&](int x, int y) { return image.pixelColor(x, y); };
    for (int y = 0; y < 222; ++y)
        for (int x = 0; x < 222; ++x) {
            const QColor c = pixel(x, y);
            ASSERT_EQ(c.alpha(), 255);
            const bool dark = m->at(x / 6 - 4, y / 6 - 4);
            ASSERT_EQ(c.red(), dark ? 0 : 255) << x << "," << y;
            ASSERT_EQ(c.green(), c.red());
            ASSERT_EQ(c.blue(), c.red());
        }
    EXPECT_EQ(pixel(23, 23), QColor(Qt::white));  // quiet zone
    EXPECT_EQ(pixel(24, 24), QColor(Qt::black));  // finder corner
    EXPECT_EQ(pixel(29, 29), QColor(Qt::black));
    EXPECT_EQ(pixel(30, 30), QColor(Qt::white));  // finder's light ring
}
