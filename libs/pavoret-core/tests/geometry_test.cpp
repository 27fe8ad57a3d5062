/*
 * Checks rotated points scaled to 0..65535 and rounded; input outside 0..1 lands on the nearest
 * edge.
 */
#include "pavoret-core/geometry.h"

#include <gtest/gtest.h>

#include <limits>

using pavoret::core::rotate_normalized_point;

TEST(RotateNormalizedPoint, Table) {
    struct Case {
        float x, y;
        int degrees;
        unsigned rx, ry;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // 0.25 * 65535 = 16383.75 rounds to 16384. At 90 degrees (x, y) becomes (y, 1 - x); 45 and -90
    // leave the point unrotated, and NaN becomes 0.
    const Case cases[] = {
        {0.25f, 0.75f, 0, 16384, 49151},   {0.25f, 0.75f, 90, 49151, 49151}, {0.25f, 0.75f, 180, 49151, 16384},
        {0.25f, 0.75f, 270, 16384, 16384}, {0.25f, 0.75f, 45, 16384, 49151}, {0.25f, 0.75f, -90, 16384, 49151},
        {-0.5f, 1.5f, 0, 0, 65535},        {1.5f, -0.5f, 90, 0, 0},          {0.0f, 1.0f, 0, 0, 65535},
        {nan, 0.5f, 0, 0, 32768},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y << " @" << c.degrees);
        auto [x, y] = rotate_normalized_point(c.x, c.y, c.degrees);
        EXPECT_EQ(x, c.rx);
        EXPECT_EQ(y, c.ry);
    }
}
