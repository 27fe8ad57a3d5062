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
        {"Ca", "Calendar"}, {"Ch", "Chrome"},       {"Cl", "Clock"},  {"Co", "Contacts"},      {"Dr", "Drive"},
        {"Gm", "Gmail"},    {"Ke", "Keep Notes"},   {"Ma", "Maps"},   {"Me", "Messages"},      {"Ph", "Photos"},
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
    QDir().mkpath(QUILLET_SCREENSHOT_DIR);
    const QString path = QString(QUILLET_SCREENSHOT_DIR) + "/" + QString::fromStdString(name) + (shot.dark ? "-dark" : "-light") + ".png";
    ASSERT_TRUE(picture.save(path, "PNG")) << path.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Overlays, OverlayScreenshotTest,
    ::testing::Values(OverlayShot{"strip-android-wide", true}, OverlayShot{"strip-android-wide", false},
                      OverlayShot{"strip-android-narrow", true}, OverlayShot{"strip-android-narrow", false},
                      OverlayShot{"strip-apple", true}, OverlayShot{"strip-apple", false},
                      OverlayShot{"guide", true}, OverlayShot{"guide", false},
                      OverlayShot{"app-list", true}, OverlayShot{"app-list", false},
                      OverlayShot{"toast", true}, OverlayShot{"toast", false},
                      OverlayShot{"bubble", true}, OverlayShot{"bubble", false}),
    [](const auto& info) {
        std::string n = info.param.name;
        std::erase(n, '-');
        return n + (info.param.dark ? "Dark" : "Light");
    });

}  // namespace
}  // namespace quillet::ui::testing
