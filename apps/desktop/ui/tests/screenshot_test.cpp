// Pictures of the real main window under X (Xvfb + Mesa in the test run):
// dark and light, wide and narrow, written into the build folder as PNG.
#include <QDir>
#include <QImage>
#include <QTimer>

#include "ui_fixture.h"

namespace quillet::ui::testing {
namespace {

struct Shot {
    const char* file;
    bool dark;
    int width;
    bool narrow;
};

// Waits until the window is exposed, its 140 ms colour animations are over and
// it has drawn a few frames with the final state.
void settle(QQuickWindow* window) {
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window));
    QTest::qWait(400);
    for (int i = 0; i < 3; ++i) {
        QEventLoop loop;
        QObject::connect(window, &QQuickWindow::frameSwapped, &loop, &QEventLoop::quit);
        QTimer::singleShot(1000, &loop, &QEventLoop::quit);
        window->requestUpdate();
        loop.exec();
    }
}

class ScreenshotTest : public WindowTest, public ::testing::WithParamInterface<Shot> {
protected:
    void SetUp() override {
        if (qEnvironmentVariableIsEmpty("DISPLAY")) GTEST_SKIP() << "needs an X display (scripts/test starts Xvfb)";
        WindowTest::SetUp();
    }
};

TEST_P(ScreenshotTest, WritesThePicture) {
    const Shot shot = GetParam();
    install_english();
    w->theme().set_dark(shot.dark);
    w->theme().sync_palette_scheme();
    w->set_prefs(QJsonObject{{"fit", "contain"}, {"dots", false}, {"stats", true}});
    if (shot.dark) {
        // Android streaming: sidebar, mirror area and device strip; statistics in the header.
        w->set_page("android");
        w->set_android_phase("streaming");
        w->set_android_device_name("Pixel 7");
        w->set_android_status(QString::fromUtf8("USB · Android 14"));
        w->set_stats_summary(QString::fromUtf8("1080×2400  ·  60 fps  ·  8.4 Mbps  ·  sound 42 ms"));
        w->set_settings_open(false);
        w->set_settings_progress(0);
    } else {
        // Apple page waiting for AirPlay: settings panel open, sidebar closed, a toast.
        w->set_page("apple");
        w->set_phase("connecting");
        w->set_airplay_connecting(true);
        w->set_apple_device_label("iPad Air");
        w->set_connection_label(QString::fromUtf8("Apple · Wi-Fi"));
        w->set_sidebar_open(false);
        w->set_sidebar_progress(0);
        w->set_settings_open(true);
        w->set_audio_muted(true);
        w->set_toast_text("Sound on the PC: off (Alt+M)");
    }
    w->set_narrow_window(shot.narrow);
    w->handle()->resize(shot.width, 640);
    ASSERT_TRUE(w->show().has_value());
    settle(w->handle());

    const QImage picture = w->handle()->grabWindow();
    ASSERT_FALSE(picture.isNull());
    EXPECT_EQ(picture.width(), shot.width * w->handle()->devicePixelRatio());
    // The frame's surface shows the theme: dark or light.
    const QColor frame = picture.pixelColor(4, picture.height() / 2);
    if (shot.dark)
        EXPECT_LT(frame.lightness(), 90);
    else
        EXPECT_GT(frame.lightness(), 150);

    QDir().mkpath(QUILLET_SCREENSHOT_DIR);
    const QString path = QString(QUILLET_SCREENSHOT_DIR) + "/" + shot.file;
    ASSERT_TRUE(picture.save(path, "PNG")) << path.toStdString();
}

INSTANTIATE_TEST_SUITE_P(MainWindow, ScreenshotTest,
                         ::testing::Values(Shot{"main-window-dark-wide.png", true, 1000, false},
                                           Shot{"main-window-dark-narrow.png", true, 700, true},
                                           Shot{"main-window-light-wide.png", false, 1000, false},
                                           Shot{"main-window-light-narrow.png", false, 700, true}),
                         [](const auto& info) {
                             return std::string(info.param.dark ? "Dark" : "Light") +
                                    (info.param.narrow ? "Narrow" : "Wide");
                         });

}  // namespace
}  // namespace quillet::ui::testing
