// Pictures of the iPhone/iPad page under X, dark and light: no device, a
// ready device, Trust, the AirPlay wait with the firewall card, the toast at
// stage 2, a failed toast with a long error, and a 400 px panel. Each is read
// back: the phone where its card puts it in the status tone, or the toast
// centred with its bar filled as far as its stage.
#include <QDir>
#include <QImage>
#include <QJsonObject>
#include <algorithm>

#include "ui_fixture.h"

namespace quillet::ui::testing {
namespace {

// Puts the main window into a listed scene, grabs it from an X display, checks the picture against
// the item geometry and saves it as a PNG. A scene index and a theme flag form the test parameter;
// the scene supplies the window width, a setup function and the kind of picture to expect, which
// selects the toast or the phone checks. Shared settings are applied before the scene's own, and
// everything is set before the window is shown. Colours are sampled from the same image that is
// saved.
AppleDeviceRow row(const char* id, const char* state, bool selected, const char* name, const char* detail) {
    AppleDeviceRow r;
    r.device_id = id;
    r.state_word = state;
    r.name = name;
    r.detail = QString::fromUtf8(detail);
    r.selected = selected;
    return r;
}

// What the picture must show: the waiting card's phone in its status tone,
// or the connection toast with its bar.
enum class Shows { waiting_grey, waiting_green, waiting_amber, toast_running, toast_failed };

// `set` is a plain function pointer, so the lambdas in the table cannot capture anything. `name`
// ends up in both the file name and the test name and must therefore be unique.
struct Scene {
    const char* name;
    int width;
    void (*set)(MainWindow& w);
    Shows shows;
};

// The test parameter is an index into this table, and its range follows the table's size, so a new
// entry is run in both themes without further changes.
const Scene scenes[] = {
    {"no-device", 900, [](MainWindow&) {}, Shows::waiting_grey},
    {"ready", 900,
     [](MainWindow& w) {
         w.set_apple_device_label("Ann's iPhone");
         w.set_connection_mode("apple");
         w.set_apple_devices({row("U1", "ready", true, "Ann's iPhone", "iPhone 15 Pro · USB · iOS 17.4 · ready"),
                              row("K1", "offline", false, "Office iPad", "iPad Air · saved · not connected")});
     },
     Shows::waiting_green},
    {"trust", 900,
     [](MainWindow& w) {
         w.set_apple_device_label("Ann's iPhone");
         // The pending action alone turns the phone amber; no device list is needed.
         w.set_driver_action("trust");
     },
     Shows::waiting_amber},
    {"airplay-firewall", 900,
     [](MainWindow& w) {
         w.set_apple_device_label("iPad");
         // The phone stays green while AirPlay waits, even though the firewall is reported as
         // blocked in the same scene.
         w.set_airplay_connecting(true);
         w.set_firewall_blocked(true);
         w.set_firewall_status(QString::fromUtf8("Reading the firewall's rules again…"));
     },
     Shows::waiting_green},
    {"toast-stage2", 900,
     [](MainWindow& w) {
         w.set_apple_device_label("Ann's iPhone");
         // The index is the stage: 2 fills the bar by half, and the failed scene's 1 fills it by a
         // quarter.
         w.set_apple_picker_index(2);
     },
     Shows::toast_running},
    {"toast-failed", 900,
     [](MainWindow& w) {
         w.set_apple_device_label("Ann's iPhone");
         w.set_apple_picker_index(1);
         w.set_apple_picker_open(true);
         QStringList words;
         // Twelve sentences make the error long enough to wrap, so the centring check also covers
         // a card whose height comes from its text.
         for (int i = 0; i < 12; ++i) words << "The device closed the encrypted tunnel before the handshake ended.";
         w.set_apple_error(words.join(' '));
     },
     Shows::toast_failed},
    {"narrow-400", 416, [](MainWindow&) {}, Shows::waiting_grey},
};

class ApplePanelShot : public WindowTest, public ::testing::WithParamInterface<std::tuple<int, bool>> {
protected:
    void SetUp() override {
        // An empty DISPLAY counts as unset. The skip returns before the base SetUp(), so that
        // setup is not run without a display.
        if (qEnvironmentVariableIsEmpty("DISPLAY")) GTEST_SKIP() << "needs an X display (scripts/test starts Xvfb)";
        WindowTest::SetUp();
    }
};

TEST_P(ApplePanelShot, WritesThePicture) {
    const auto [index, dark] = GetParam();
    const Scene& scene = scenes[index];
    english_with_panels_closed();
    w->theme().set_dark(dark);
    w->theme().sync_palette_scheme();
    w->set_prefs(QJsonObject{{"fit", "contain"}, {"dots", false}});
    w->set_page("apple");
    w->set_sidebar_open(false);
    w->set_settings_open(false);
    // Comes after the shared settings so that the scene's values win.
    scene.set(*w);
    w->handle()->resize(scene.width, 760);
    ASSERT_TRUE(w->show().has_value());
    settle_frames(w->handle(), 600);
    QQuickItem* panel = loaded_item("applePanel");
    ASSERT_TRUE(panel);
    // With the sidebar and settings closed, 16 of the window's width lies outside the panel: 416 −
    // 16 = 400.
    if (scene.width == 416) {
        EXPECT_DOUBLE_EQ(panel->width(), 400);
    }

    const QImage picture = w->handle()->grabWindow();
    ASSERT_FALSE(picture.isNull());
    const qreal dpr = w->handle()->devicePixelRatio();
    // Item coordinates are logical while the image is in device pixels. At a ratio of 2 the spot
    // (10, 20) is read from pixel (20, 40).
    const auto at = [&](qreal x, qreal y) { return picture.pixelColor((QPointF(x, y) * dpr).toPoint()); };
    // Adds up the differences of the three channels: 10, 15 and 15 make 40, which just passes a
    // tolerance of 40. Alpha is ignored.
    const auto near = [](const QColor& a, const QColor& b, int tolerance) {
        return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue()) <=
               tolerance;
    };
    // The two directions use different tolerances. An expected colour may be off by 40, which
    // leaves room for blending at edges, while a spot that must not have it fails only within 12,
    // so a merely similar background is accepted.
    const auto expect_colour = [&](const char* what, QPointF spot, const QColor& want, bool there) {
        const QColor got = at(spot.x(), spot.y());
        if (there)
            EXPECT_TRUE(near(got, want, 40))
                << what << ": " << got.name().toStdString() << " where " << want.name().toStdString() << " belongs";
        else
            EXPECT_FALSE(near(got, want, 12))
                << what << ": " << want.name().toStdString() << " runs out to " << spot.x() << "," << spot.y();
    };
    const QPointF panel_at = panel->mapToScene({0, 0});
    const qreal W = panel->width(), H = panel->height();
    if (scene.shows == Shows::toast_running || scene.shows == Shows::toast_failed) {
        // The card min(W − 32, 440) wide, centred both ways; the bar 20 in
        // from its left, filled a quarter per stage, red after a failure.
        QQuickItem* card = item("toastCard");
        ASSERT_TRUE(card);
        const QRectF r = card->mapRectToScene(QRectF(0, 0, card->width(), card->height()));
        // The cap applies from a panel width of 472; a 400 panel would give 368.
        const qreal cw = std::min(W - 32, 440.0);
        EXPECT_DOUBLE_EQ(r.width(), cw);
        EXPECT_NEAR(r.x(), panel_at.x() + (W - cw) / 2, 0.5);
        EXPECT_NEAR(r.y(), panel_at.y() + (H - r.height()) / 2, 0.5);
        QQuickItem* track = item("progressTrack");
        ASSERT_TRUE(track);
        // Two pixels below the track's top, so that the samples fall inside the bar rather than on
        // its edge.
        const QPointF bar = track->mapToScene({0, 2});
        EXPECT_NEAR(bar.x(), r.x() + 20, 0.5);
        const QColor fill = scene.shows == Shows::toast_failed ? QColor("#FF6961")
                            : dark                             ? QColor("#EDF7FA")
                                                               : QColor("#132B37");
        // 40 is the margin of 20 on both sides. A 440 card has a track of 400: stage 2 fills 200,
        // sampled at 3, 197 and 204, and the failed stage 1 fills 100, sampled at 3, 97 and 104.
        const qreal filled = (cw - 40) * (scene.shows == Shows::toast_failed ? 0.25 : 0.5);
        expect_colour("the bar's start", bar + QPointF(3, 0), fill, true);
        expect_colour("the bar's end", bar + QPointF(filled - 3, 0), fill, true);
        expect_colour("the bar past its progress", bar + QPointF(filled + 4, 0), fill, false);
    } else {
        // The phone outline, 86 × 160, centred in the row 24 in from each side,
        // its 2-px border in the status tone; not the space beside it.
        QQuickItem* outline = item("phoneOutline");
        ASSERT_TRUE(outline);
        const QRectF r = outline->mapRectToScene(QRectF(0, 0, outline->width(), outline->height()));
        // For the 400 panel this is 24 + (400 − 48 − 86) / 2 = 157.
        EXPECT_NEAR(r.x(), panel_at.x() + 24 + (W - 48 - 86) / 2, 0.5);
        EXPECT_EQ(r.size(), QSizeF(86, 160));
        const QColor tone = scene.shows == Shows::waiting_grey    ? (dark ? QColor("#83A6B3") : QColor("#50737F"))
                            : scene.shows == Shows::waiting_green ? (dark ? QColor("#6CE4A8") : QColor("#116943"))
                                                                  : (dark ? QColor("#FFD08A") : QColor("#8A5106"));
        // Half of the height of 160, where the sides are straight and the rounded corners are far
        // away.
        const qreal mid = r.y() + 80;
        // One pixel in is the middle of the 2-px border, so rounding does not move the sample off
        // it.
        expect_colour("the outline's left edge", {r.x() + 1, mid}, tone, true);
        expect_colour("the outline's right edge", {r.right() - 1, mid}, tone, true);
        expect_colour("the space left of the outline", {r.x() - 4, mid}, tone, false);
        // 43 is half of the width of 86. The outline must be hollow, so the tone may not appear
        // here.
        expect_colour("the inside of the outline", {r.x() + 43, mid}, tone, false);
    }
    QDir().mkpath(QUILLET_SCREENSHOT_DIR);
    const QString path =
        QString(QUILLET_SCREENSHOT_DIR) + "/apple-" + scene.name + (dark ? "-dark" : "-light") + ".png";
    // Failed colour checks do not end the test, so the picture is still written and can be looked
    // at.
    ASSERT_TRUE(picture.save(path, "PNG")) << path.toStdString();
}

INSTANTIATE_TEST_SUITE_P(ApplePage, ApplePanelShot,
                         ::testing::Combine(::testing::Range(0, int(std::size(scenes))), ::testing::Bool()),
                         [](const auto& info) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // names, so "no-device" in dark becomes "no_device_dark".
                             std::string name = scenes[std::get<0>(info.param)].name;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name + (std::get<1>(info.param) ? "_dark" : "_light");
                         });

}  // namespace
}  // namespace quillet::ui::testing
