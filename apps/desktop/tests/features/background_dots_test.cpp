// The background dots: grid, tiles, disc coverage, what a frame redraws,
// and the tick's rules on a real main window (offscreen).
#include <gtest/gtest.h>

#include <quillet-ui/main_window.h>

#include "../app_window_fixture.h"
#include "features/background_dots.h"
#include "shell/tray.h"

using namespace quillet;
using namespace std::chrono_literals;

TEST(Dots, GridPositions) {
    EXPECT_EQ(dot_positions(100), (std::vector<double>{6, 28, 50, 72, 94}));
    EXPECT_EQ(dot_positions(22), (std::vector<double>{0}));
    EXPECT_EQ(dot_positions(23).front(), 0.5);
    EXPECT_TRUE(dot_positions(0).empty());
}

TEST(Dots, TilesOfAThousandBySevenHundred) {
    DotsState state;
    EXPECT_TRUE(render_dots(state, 1000, 700, 1.0, 0, {}, true));
    ASSERT_EQ(state.tiles.size(), 35u);  // 7 × 5
    EXPECT_EQ(state.tiles[6].width, 40);
    EXPECT_EQ(state.tiles[6].height, 160);
    EXPECT_EQ(state.tiles[34].x, 960);
    EXPECT_EQ(state.tiles[34].y, 640);
    EXPECT_EQ(state.tiles[34].height, 60);
    // The model in logical pixels: half the physical size at scale 2.
    DotsState hidpi;
    render_dots(hidpi, 500, 350, 2.0, 0, {}, true);
    ASSERT_EQ(hidpi.model.size(), 35u);
    EXPECT_EQ(hidpi.model[34].x, 480);
    EXPECT_EQ(hidpi.model[34].width, 20);
    EXPECT_EQ(hidpi.model[34].image.size(), QSize(40, 60));
}

TEST(Dots, DiscCoverage) {
    std::vector<std::uint8_t> buf(4 * 4 * 4, 0);
    const std::uint8_t white[3] = {255, 255, 255};
    draw_disc(buf.data(), 4, 4, 2, 2, 1, white, 1.0);
    const auto px = [&](int x, int y, int c) { return static_cast<int>(buf[(y * 4 + x) * 4 + c]); };
    // Pixel (1, 1): its centre 0.707 from the disc's: coverage 1.5 − 0.707.
    EXPECT_EQ(px(1, 1, 3), std::lround(255 * (1.5 - std::hypot(0.5, 0.5))));
    EXPECT_EQ(px(1, 1, 0), px(1, 1, 3));
    EXPECT_EQ(px(0, 0, 3), 0) << "outside the disc";
    EXPECT_EQ(px(3, 3, 3), 0);
    // Half alpha over a colour already there.
    std::vector<std::uint8_t> one{100, 0, 0, 200};
    const std::uint8_t red[3] = {255, 0, 0};
    draw_disc(one.data(), 1, 1, 0.5, 0.5, 3, red, 0.5);
    EXPECT_EQ(one, (std::vector<std::uint8_t>{178, 0, 0, 228}));
}

TEST(Dots, StaticLayerOnlyOnItsInputs) {
    DotsState state;
    EXPECT_TRUE(render_dots(state, 300, 200, 1, 0, {}, true));
    EXPECT_FALSE(render_dots(state, 300, 200, 1, 0.5, {true, 10, 10}, true)) << "time and pointer do not rebuild";
    EXPECT_TRUE(render_dots(state, 300, 200, 1, 0.5, {}, false)) << "theme";
    EXPECT_TRUE(render_dots(state, 300, 200, 1.5, 0.5, {}, false)) << "scale";
    EXPECT_TRUE(render_dots(state, 301, 200, 1.5, 0.5, {}, false)) << "size";
    // A static tile holds faint dots in the theme's colour.
    DotsState dark;
    render_dots(dark, 44, 44, 1, 0, {}, true);
    const QImage& img = dark.model[0].image;
    // The dot at (22, 22) covers pixel (22, 22) by 1.5 − 0.707; the blend
    // gives premultiplied values, which the picture is made of.
    EXPECT_EQ(img.format(), QImage::Format_RGBA8888_Premultiplied);
    const QColor dot = img.pixelColor(22, 22);
    EXPECT_NEAR(dot.alpha(), 255 * 0.15 * (1.5 - std::hypot(0.5, 0.5)), 1);
    EXPECT_NEAR(dot.red(), 255, 8);
    EXPECT_NEAR(dot.green(), 115, 8);
    EXPECT_NEAR(dot.blue(), 188, 8);
}

TEST(Dots, OnlyTouchedTilesAreRedrawn) {
    DotsState state;
    render_dots(state, 1000, 700, 1, 0, {}, true);
    std::vector<qint64> keys;
    for (const auto& row : state.model) keys.push_back(row.image.cacheKey());
    // t = 0: the ring's radius is −120, no dot is near it; a pointer at the
    // top-left corner glows.
    render_dots(state, 1000, 700, 1, 0, {true, 5, 5}, true);
    std::vector<int> redrawn;
    for (std::size_t i = 0; i < state.model.size(); ++i)
        if (state.model[i].image.cacheKey() != keys[i]) redrawn.push_back(static_cast<int>(i));
    EXPECT_EQ(redrawn, (std::vector<int>{0})) << "the glow of 140 px stays in the first tile";
    EXPECT_TRUE(state.tiles[0].highlighted);
    // The pointer gone: the first tile is drawn once more (plain), then left alone.
    const qint64 glowing = state.model[0].image.cacheKey();
    render_dots(state, 1000, 700, 1, 0, {}, true);
    EXPECT_NE(state.model[0].image.cacheKey(), glowing);
    EXPECT_FALSE(state.tiles[0].highlighted);
    const qint64 plain = state.model[0].image.cacheKey();
    render_dots(state, 1000, 700, 1, 0, {}, true);
    EXPECT_EQ(state.model[0].image.cacheKey(), plain);
    // The ring at 300 px from the centre (t = 3.5 s): the centre tile stays, the ring's tiles change.
    keys.clear();
    for (const auto& row : state.model) keys.push_back(row.image.cacheKey());
    render_dots(state, 1000, 700, 1, 3.5, {}, true);
    EXPECT_EQ(state.model[2 * 7 + 3].image.cacheKey(), keys[2 * 7 + 3]) << "the centre tile (3, 2)";
    int changed = 0;
    for (std::size_t i = 0; i < state.model.size(); ++i) changed += state.model[i].image.cacheKey() != keys[i];
    EXPECT_GT(changed, 0);
    EXPECT_LT(changed, 35);
}

namespace {
class DotsTick : public quillet::testing::AppWindowTest {
protected:
    void SetUp() override {
        make_window();
        window->set_prefs(QJsonObject{{"dots", true}});
        hidden_to_tray = false;
    }
    quillet::testing::SteppedClock clock;
};
}  // namespace

TEST_F(DotsTick, FramesFocusAndStop) {
    ASSERT_TRUE(window->dots_visible());
    ASSERT_GT(window->mirror_width(), 0);
    // Unfocused, the first frame is still drawn; later ones wait for the focus.
    dots_tick(*window, false, false, false);
    const auto tiles = window->dots_tiles();
    ASSERT_FALSE(tiles.empty());
    clock.advance(500ms);
    dots_tick(*window, false, false, false);
    EXPECT_EQ(window->dots_tiles(), tiles) << "still while another window has the focus";
    clock.advance(500ms);
    dots_tick(*window, false, false, true);
    EXPECT_NE(window->dots_tiles(), tiles) << "the ring moved once focused";
    const auto moved = window->dots_tiles();
    clock.advance(10ms);
    dots_tick(*window, false, false, true);
    EXPECT_EQ(window->dots_tiles(), moved) << "at most one frame per 30 ms";

    // A visible picture, a minimised window, the tray or the preference off stop them.
    dots_tick(*window, true, false, true);
    EXPECT_TRUE(window->dots_tiles().empty());
    EXPECT_FALSE(read_app_state([](const AppState& s) { return s.dots_state != nullptr; }));
    clock.advance(40ms);
    dots_tick(*window, false, true, true);
    EXPECT_TRUE(window->dots_tiles().empty());
    clock.advance(40ms);
    hidden_to_tray = true;
    dots_tick(*window, false, false, true);
    EXPECT_TRUE(window->dots_tiles().empty());
    hidden_to_tray = false;
    window->set_prefs(QJsonObject{{"dots", false}});
    clock.advance(40ms);
    dots_tick(*window, false, false, true);
    EXPECT_TRUE(window->dots_tiles().empty());
}
