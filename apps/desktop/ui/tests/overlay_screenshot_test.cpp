// Pictures of the device strip, the connection guide, the app list with its
// open-mode chooser, the toast and the transfer bubble on the real window
// under X, dark and light, written into the build folder as PNG.
#include <QDir>
#include <QImage>
#include <QTimer>

#include "ui_fixture.h"

namespace quillet::ui::testing {
namespace {

struct OverlayShot {
    const char* name;  // also the file's stem, with "-dark" or "-light"
    bool dark;
};

class OverlayScreenshotTest : public WindowTest, public ::testing::WithParamInterface<OverlayShot> {
protected:
    void SetUp() override {
        if (qEnvironmentVariableIsEmpty("DISPLAY")) GTEST_SKIP() << "needs an X display (scripts/test starts Xvfb)";
        WindowTest::SetUp();
    }
};

std::vector<PhoneAppRow> phone_apps() {
    const std::pair<const char*, const char*> apps[] = {
        {"Ca", "Calendar"},   {"Ch", "Chrome"},     {"Cl", "Clock"},   {"Co", "Contacts"},     {"Dr", "Drive"},
        {"Gm", "Gmail"},      {"Ke", "Keep Notes"}, {"Ma", "Maps"},    {"Me", "Messages"},     {"Ph", "Photos"},
        {"Pl", "Play Store"}, {"Se", "Settings"},   {"Sp", "Spotify"}, {"Yo", "YouTube Music"}};
    std::vector<PhoneAppRow> out;
    for (const auto& [initials, name] : apps) {
        const QString pkg = QString("com.example.") + QString(name).toLower().remove(' ');
        out.push_back({initials, name, pkg, tile_color(pkg)});
    }
    return out;
}

TEST_P(OverlayScreenshotTest, WritesThePicture) {
    const OverlayShot shot = GetParam();
    const std::string name = shot.name;
    install_english();
    w->theme().set_dark(shot.dark);
    w->theme().sync_palette_scheme();
    w->set_prefs(QJsonObject{{"fit", "contain"}, {"dots", false}});
    w->set_settings_open(false);
    w->set_settings_progress(0);
    int width = 1000, height = 640;
    const char* hover = nullptr;
    if (name.starts_with("strip-apple")) {
        w->set_page("apple");
        w->set_phase("streaming");
        w->set_connection_mode("apple");
        w->set_apple_device_label("iPad Air");
        hover = "strip-control-center";
    } else {
        w->set_page("android");
        w->set_android_phase("streaming");
        w->set_android_device_name("Pixel 8");
        w->set_android_status(QString::fromUtf8("USB · Android 14"));
    }
    if (name == "strip-android-wide") hover = "strip-home";
    if (name == "strip-android-narrow") {
        width = 700;
        w->set_narrow_mirror(true);
        w->set_narrow_window(true);
        hover = "strip-vol-up";
    }
    if (name == "guide") {
        w->set_page("platform");
        w->set_guide_open(true);
    }
    if (name == "app-list") {
        w->set_app_list_title("Apps on Pixel 8");
        w->set_app_list_status("14 apps.");
        w->set_android_apps(phone_apps());
        w->set_app_menu_open(true);
        w->set_app_open_mode("window");
        w->set_app_list_open(true);
    }
    if (name == "toast") w->set_toast_text("Copied from the phone. Paste it on the PC with Ctrl+V.");
    if (name == "bubble") {
        w->set_send_progress_text(QString::fromUtf8("Sending holiday-2026.jpg…"));
        w->set_send_progress(0.42f);
    }
    w->handle()->resize(width, height);
    ASSERT_TRUE(w->show().has_value());
    settle_frames(w->handle(), 500);
    if (hover) {
        QQuickItem* target = item(hover);
        ASSERT_TRUE(target) << hover;
        // The pointer may rest there from the previous picture, and other
        // windows on a shared display can take it meanwhile: leave and come
        // back until the tooltip shows. The hover itself is tested offscreen;
        // a picture without the tooltip is still written.
        const QPoint spot = target->mapToScene({target->width() / 2, target->height() / 2}).toPoint();
        wait_until(
            [&] {
                if (!w->popup_anchor().tip_open) {
                    QTest::mouseMove(w->handle(), QPoint(width / 2, 200));
                    QTest::mouseMove(w->handle(), spot);
                }
                return w->tooltip_shown() && item("tooltip")->opacity() == 1.0;
            },
            4000);
    }
    settle_frames(w->handle(), 600);

    const QImage picture = w->handle()->grabWindow();
    ASSERT_FALSE(picture.isNull());
    if (name.starts_with("strip")) {
        // The strip's panel shows the theme: dark or light.
        QQuickItem* strip = loaded_item("deviceControlStrip");
        ASSERT_TRUE(strip);
        const QPointF inside = strip->mapToScene({4, 23}) * w->handle()->devicePixelRatio();
        const QColor panel = picture.pixelColor(inside.toPoint());
        if (shot.dark) EXPECT_LT(panel.lightness(), 90);
        else EXPECT_GT(panel.lightness(), 180);
    }
    // Each overlay where the layout puts it, read back from the picture: a spot
    // inside shows the overlay's own fill, a spot just outside does not.
    const qreal dpr = w->handle()->devicePixelRatio();
    const auto at = [&](qreal x, qreal y) { return picture.pixelColor((QPointF(x, y) * dpr).toPoint()); };
    const auto near = [](const QColor& a, const QColor& b, int tolerance) {
        return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue()) <=
               tolerance;
    };
    const auto drawn = [&](const char* what, qreal x, qreal y, const QColor& want, qreal out_x, qreal out_y) {
        const QColor in = at(x, y), out = at(out_x, out_y);
        EXPECT_TRUE(near(in, want, 30)) << what << ": " << in.name().toStdString() << " where "
                                        << want.name().toStdString() << " belongs";
        EXPECT_FALSE(near(out, want, 6)) << what << ": its fill runs out to " << out_x << "," << out_y;
    };
    const Theme& theme = w->theme();
    if (name == "guide") {
        // 550 wide, centred; #142C3A / #F6FBFA.
        QQuickItem* panel = item("guidePanel");
        ASSERT_TRUE(panel);
        const QRectF r = panel->mapRectToScene(QRectF(0, 0, panel->width(), panel->height()));
        EXPECT_EQ(r.width(), 550);
        EXPECT_EQ(r.x(), (width - 550) / 2);
        EXPECT_NEAR(r.y(), (height - r.height()) / 2, 0.5);
        drawn("guide", r.x() + 8, r.center().y(), QColor(shot.dark ? 0x142C3A : 0xF6FBFA), r.x() - 8, r.center().y());
    }
    if (name == "app-list") {
        // 10 px inside the mirror area on every side, in the popup fill.
        const QRectF r(w->mirror_x() + 10, w->mirror_y() + 10, w->mirror_width() - 20, w->mirror_height() - 20);
        QQuickItem* list = item("androidAppList");
        ASSERT_TRUE(list);
        EXPECT_EQ(list->mapRectToScene(QRectF(0, 0, list->width(), list->height())), r);
        drawn("app list", r.x() + 6, r.center().y(), theme.popup_fill(), r.x() - 5, r.center().y());
    }
    if (name == "toast") {
        // Centred in the page column beside the device list, its top 104 px
        // above the window's bottom, 36 high, in the panel fill.
        QQuickItem* toast = item("toast");
        ASSERT_TRUE(toast);
        const qreal tw = toast->width();
        EXPECT_EQ(toast->mapToScene({0, 0}), QPointF(w->mirror_x() + (w->mirror_width() - tw) / 2, height - 104));
        // Its fill is translucent: the same colour at both ends of the pill,
        // another just left of it and just above it.
        const qreal left = w->mirror_x() + (w->mirror_width() - tw) / 2, mid = height - 104 + 18;
        const QColor fill = at(left + 5, mid);
        EXPECT_TRUE(near(at(left + tw - 5, mid), fill, 6)) << "the pill's two ends differ";
        EXPECT_FALSE(near(at(left - 6, mid), fill, 12)) << "no pill edge on the left";
        EXPECT_FALSE(near(at(left + 5, height - 104 - 8), fill, 12)) << "no pill edge at the top";
    }
    if (name == "bubble") {
        // 360 wide, centred in the page column beside the device list, 150 px
        // above the bottom; the track 14 px in at y 29, filled to 42 % in the
        // accent, the rest in the control fill.
        const qreal x = w->mirror_x() + (w->mirror_width() - 360) / 2.0, y = height - 150;
        QQuickItem* bubble = item("sendProgress");
        ASSERT_TRUE(bubble);
        EXPECT_EQ(bubble->mapRectToScene(QRectF(0, 0, bubble->width(), bubble->height())), QRectF(x, y, 360, 40));
        const qreal filled = (360 - 28) * 0.42;
        drawn("transfer fill", x + 14 + filled / 2, y + 31, theme.accent(), x + 14 + filled + 20, y + 31);
    }
    QDir().mkpath(QUILLET_SCREENSHOT_DIR);
    const QString path = QString(QUILLET_SCREENSHOT_DIR) + "/" + QString::fromStdString(name) +
                         (shot.dark ? "-dark" : "-light") + ".png";
    ASSERT_TRUE(picture.save(path, "PNG")) << path.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Overlays, OverlayScreenshotTest,
    ::testing::Values(OverlayShot{"strip-android-wide", true}, OverlayShot{"strip-android-wide", false},
                      OverlayShot{"strip-android-narrow", true}, OverlayShot{"strip-android-narrow", false},
                      OverlayShot{"strip-apple", true}, OverlayShot{"strip-apple", false}, OverlayShot{"guide", true},
                      OverlayShot{"guide", false}, OverlayShot{"app-list", true}, OverlayShot{"app-list", false},
                      OverlayShot{"toast", true}, OverlayShot{"toast", false}, OverlayShot{"bubble", true},
                      OverlayShot{"bubble", false}),
    [](const auto& info) {
        std::string n = info.param.name;
        std::erase(n, '-');
        return n + (info.param.dark ? "Dark" : "Light");
    });

}  // namespace
}  // namespace quillet::ui::testing
