// Fitting, insets, the point mapping of pointer events and the view's shape.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "pavoret-video/geometry.h"
#include "pavoret-video/picture_scaler.h"

using namespace pavoret::video;

TEST(Geometry, FitContentRect) {
    struct Case {
        std::int32_t dw, dh;
        std::uint32_t sw, sh;
        std::int32_t rotation;
        ViewFit fit;
        DestRect want;
    };
    const Case cases[] = {
        {1000, 500, 1080, 2400, 0, ViewFit::Contain, {387, 0, 612, 500}},
        {1000, 500, 1080, 2400, 0, ViewFit::Cover, {0, -861, 1000, 1361}},
        {1000, 500, 1080, 2400, 90, ViewFit::Contain, {0, 25, 1000, 475}},
        {1000, 500, 1080, 2400, 270, ViewFit::Contain, {0, 25, 1000, 475}},
        {1000, 500, 1080, 2400, 180, ViewFit::Contain, {387, 0, 612, 500}},
        {1000, 500, 1080, 2400, 45, ViewFit::Contain, {387, 0, 612, 500}},  // other angles: unturned
        {1000, 500, 1080, 2400, 0, ViewFit::Fill, {0, 0, 1000, 500}},
        {1000, 500, 0, 2400, 0, ViewFit::Contain, {0, 0, 1000, 500}},
        {0, 500, 1080, 2400, 0, ViewFit::Contain, {0, 0, 0, 500}},
        {400, 300, 320, 240, 0, ViewFit::Contain, {0, 0, 400, 300}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fit_content_rect(c.dw, c.dh, c.sw, c.sh, c.rotation, c.fit), c.want)
            << c.dw << "x" << c.dh << " src " << c.sw << "x" << c.sh << " rot " << c.rotation;
}

TEST(Geometry, ContentInsetsAreLimitedToHalfThePicture) {
    EXPECT_EQ(content_insets(1080, 2400, {10, 20, 30, 40}), (ContentInsets{1040, 2340, 10, 20}));
    EXPECT_EQ(content_insets(100, 50, {80, 40, 90, 30}), (ContentInsets{0, 0, 50, 25}));
    EXPECT_EQ(content_insets(101, 51, {80, 40, 0, 0}), (ContentInsets{51, 26, 50, 25}));
    EXPECT_EQ(content_insets(0, 0, {5, 5, 5, 5}), (ContentInsets{0, 0, 0, 0}));
}

namespace {

// Where the presenter draws source pixel (sx, sy): the shader's mapping run
// forwards. Returns the client point.
std::pair<float, float> drawn_at(const PointMapping& m, float sx, float sy) {
    const ContentInsets c = content_insets(m.picture_width, m.picture_height, m.insets);
    const DestRect d = fit_content_rect(m.client_width, m.client_height, c.width, c.height, m.rotation, m.fit);
    const float su = (sx - c.left) / c.width, sv = (sy - c.top) / c.height;
    float fu = su, fv = sv;
    if (m.rotation == 90) fu = 1 - sv, fv = su;
    if (m.rotation == 180) fu = 1 - su, fv = 1 - sv;
    if (m.rotation == 270) fu = sv, fv = 1 - su;
    return {d.left + fu * d.width(), d.top + fv * d.height()};
}

// The source pixel as a normalised point of the whole picture, shown turned.
std::pair<float, float> shown_point(const PointMapping& m, float sx, float sy) {
    const float x = sx / m.picture_width, y = sy / m.picture_height;
    switch (m.rotation) {
    case 90: return {1 - y, x};
    case 180: return {1 - x, 1 - y};
    case 270: return {y, 1 - x};
    default: return {x, y};
    }
}

}  // namespace

// A click lands on the picture pixel drawn under it, for every rotation and
// inset: the insets are applied in the picture's own orientation.
TEST(Geometry, ClientPointMapsToThePixelDrawnThere) {
    const ViewInsets inset_sets[] = {{0, 0, 0, 0}, {0, 120, 0, 0}, {30, 0, 0, 80}, {10, 20, 40, 60}};
    const ViewFit fits[] = {ViewFit::Contain, ViewFit::Cover, ViewFit::Fill};
    const std::pair<float, float> pixels[] = {{100, 300}, {500, 2000}, {1000, 150}, {540, 1200}};
    for (std::int32_t rotation : {0, 90, 180, 270})
        for (const ViewInsets& insets : inset_sets)
            for (ViewFit fit : fits) {
                const PointMapping m{1000, 500, 1080, 2400, insets, rotation, fit};
                for (auto [sx, sy] : pixels) {
                    const auto [px, py] = drawn_at(m, sx, sy);
                    const auto [x, y] = client_to_content_point(m, px, py);
                    const auto [wx, wy] = shown_point(m, sx, sy);
                    EXPECT_NEAR(x, wx, 1e-3)
                        << "rotation " << rotation << " fit " << int(fit) << " pixel " << sx << "," << sy;
                    EXPECT_NEAR(y, wy, 1e-3)
                        << "rotation " << rotation << " fit " << int(fit) << " pixel " << sx << "," << sy;
                }
            }
}

TEST(Geometry, ClientPointOfTheDrawnEdges) {
    // Portrait 1080x2400 turned by 90 into a 1000x500 view: drawn at
    // (0, 25)-(1000, 475); its left edge is the picture's bottom row.
    PointMapping m{1000, 500, 1080, 2400, {0, 120, 0, 0}, 90, ViewFit::Contain};
    auto [x0, y0] = client_to_content_point(m, 0, 250);
    EXPECT_NEAR(x0, 0.0f, 1e-4);  // bottom row, no bottom inset
    EXPECT_NEAR(y0, 0.5f, 1e-4);
    auto [x1, y1] = client_to_content_point(m, 1000, 250);
    EXPECT_NEAR(x1, 1.0f - 120.0f / 2400, 1e-4);  // top row below the top inset
    // A letterbox bar maps outside 0..1.
    auto [xb, yb] = client_to_content_point(m, 500, 10);
    EXPECT_LT(yb, 0.0f);
    (void)xb, (void)y1;
}

TEST(Geometry, ViewRegionRoundsCornersAndCutsOverlays) {
    const std::vector<ViewRect> none;
    const QRegion plain = view_region(200, 100, 0, none, 0, 0);
    EXPECT_EQ(plain, QRegion(0, 0, 200, 100));

    const QRegion round = view_region(200, 100, 16, none, 0, 0);
    EXPECT_FALSE(round.contains(QPoint(0, 0)));
    EXPECT_FALSE(round.contains(QPoint(199, 99)));
    EXPECT_FALSE(round.contains(QPoint(2, 97)));
    EXPECT_TRUE(round.contains(QPoint(16, 0)));
    EXPECT_TRUE(round.contains(QPoint(0, 50)));
    EXPECT_TRUE(round.contains(QPoint(100, 50)));
    EXPECT_TRUE(round.contains(QPoint(183, 99)));

    // Cut-outs are in parent pixels; the view sits at (50, 40).
    const std::vector<ViewRect> touching = {{250, 40, 30, 30}, {50, 140, 30, 30}, {10, 10, 40, 30}, {60, 50, 0, 10}};
    EXPECT_EQ(view_region(200, 100, 0, touching, 50, 40), QRegion(0, 0, 200, 100));
    const std::vector<ViewRect> overlapping = {{230, 120, 100, 100}};
    const QRegion cut = view_region(200, 100, 0, overlapping, 50, 40);
    EXPECT_FALSE(cut.contains(QPoint(190, 90)));
    EXPECT_FALSE(cut.contains(QPoint(180, 80)));
    EXPECT_TRUE(cut.contains(QPoint(179, 90)));
    EXPECT_TRUE(cut.contains(QPoint(190, 79)));
    EXPECT_EQ(cut, QRegion(0, 0, 200, 100) - QRegion(180, 80, 20, 20));
}

// What the CPU scaler cuts from the picture and the size it scales it to:
// the whole picture when it fits, the band inside the window when Cover cuts
// it (in the picture's own orientation when turned), the edge crop first.
TEST(Geometry, PlacedPictureShowsThePartInsideTheWindow) {
    struct Case {
        const char* name;
        ViewFit fit;
        std::int32_t rotation;
        ViewInsets insets;
        std::int32_t w, h;
        CropRect shown;
        std::int32_t scaled_w, scaled_h;
        int turn;
    };
    const Case cases[] = {
        {"contain", ViewFit::Contain, 0, {}, 400, 200, {0, 0, 320, 240}, 267, 200, 0},
        {"cover cuts rows", ViewFit::Cover, 0, {}, 400, 200, {0, 40, 320, 200}, 400, 200, 0},
        {"cover turned cuts columns", ViewFit::Cover, 90, {}, 400, 200, {100, 0, 220, 240}, 200, 400, 1},
        {"cover turned back", ViewFit::Cover, 270, {}, 400, 200, {100, 0, 220, 240}, 200, 400, 3},
        {"upside down", ViewFit::Contain, 180, {}, 400, 200, {0, 0, 320, 240}, 267, 200, 2},
        {"edge crop", ViewFit::Contain, 0, {160, 0, 0, 0}, 400, 200, {160, 0, 320, 240}, 133, 200, 0},
        {"edge crop past half", ViewFit::Fill, 0, {0, 500, 0, 0}, 100, 100, {0, 120, 320, 240}, 100, 100, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PicturePlacement p = place_picture({0, 0, 320, 240}, c.w, c.h, c.insets, c.rotation, c.fit);
        EXPECT_NEAR(p.shown.left, c.shown.left, 1);
        EXPECT_NEAR(p.shown.top, c.shown.top, 1);
        EXPECT_NEAR(p.shown.right, c.shown.right, 1);
        EXPECT_NEAR(p.shown.bottom, c.shown.bottom, 1);
        EXPECT_NEAR(p.scaled_width, c.scaled_w, 1);
        EXPECT_NEAR(p.scaled_height, c.scaled_h, 1);
        EXPECT_EQ(p.turn, c.turn);
        // Scaled before its turn, the picture is exactly the visible part.
        const bool quarter = c.turn % 2 == 1;
        EXPECT_EQ(quarter ? p.scaled_height : p.scaled_width, p.visible.width());
        EXPECT_EQ(quarter ? p.scaled_width : p.scaled_height, p.visible.height());
    }
    // A picture with nothing left covers the window, at least a pixel of it.
    const PicturePlacement empty = place_picture({0, 0, 0, 240}, 50, 40, {}, 0, ViewFit::Contain);
    EXPECT_EQ(empty.visible, (DestRect{0, 0, 50, 40}));
    EXPECT_GE(empty.shown.width(), 1);
}
