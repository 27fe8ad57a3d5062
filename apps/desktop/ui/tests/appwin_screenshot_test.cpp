// Pictures of the app window under X (Xvfb + Mesa in the test run): app and
// screen mode, connecting, streaming and failed, the default width and 300 px;
// dark and light.
#include <QDir>
#include <QImage>

#include "quillet-ui/app_window.h"
#include "ui_fixture.h"

namespace quillet::ui::testing {
namespace {

// Puts the app window into each listed combination of theme, screen mode, session state and width,
// grabs what it draws, checks the picture and writes it out as a PNG. One table row at the end
// drives one test run, and its file name serves both as the output name and, stripped down, as the
// test name. The window has to be configured, resized, shown and settled before the grab, because
// the picture holds only what was drawn by then. The brightness and width checks do not stop a
// run, so the picture is still saved for a look when they fail.
struct AppShot {
    const char* file;
    bool dark;
    bool screen;
    const char* state;
    int width;
};

class AppWindowScreenshotTest : public ::testing::TestWithParam<AppShot> {};

TEST_P(AppWindowScreenshotTest, WritesThePicture) {
    if (qEnvironmentVariableIsEmpty("DISPLAY")) GTEST_SKIP() << "needs an X display (scripts/test starts Xvfb)";
    const AppShot shot = GetParam();
    ui_app();
    auto created = PhoneAppWindow::create();
    ASSERT_TRUE(created.has_value()) << created.error();
    auto w = *created;
    w->language().on_translate(
        [](const QString& t, const QString&, const QString& a) { return translate_with({}, t, a); });
    w->language().mark_catalogue_changed();
    w->theme().set_dark(shot.dark);
    w->theme().sync_palette_scheme();
    w->set_app_name("Maps");
    w->set_device_name("Pixel 8");
    w->set_screen_mode(shot.screen);
    w->set_session_state(shot.state);
    // Only the failed state carries a message; the other states keep the window's own status text.
    if (std::string(shot.state) == "error")
        w->set_status_text("The phone is no longer connected. Connect it again, then Try again.");
    w->handle()->resize(shot.width, 820);
    ASSERT_TRUE(w->show().has_value());
    settle_frames(w->handle());

    const QImage picture = w->handle()->grabWindow();
    ASSERT_FALSE(picture.isNull());
    // grabWindow returns device pixels while resize took logical ones, so sizes and probe points
    // are scaled: at a ratio of 2, a width of 430 gives a picture 860 wide.
    const qreal s = w->handle()->devicePixelRatio();
    EXPECT_EQ(picture.width(), shot.width * s);
    // The video panel shows the theme, idle or streaming.
    const QColor panel = picture.pixelColor(30 * s, 100 * s);
    // Lightness runs from 0 to 255. A value from 90 to 150 fails in both themes, so a half-applied
    // palette is caught too.
    if (shot.dark) EXPECT_LT(panel.lightness(), 90);
    else EXPECT_GT(panel.lightness(), 150);
    // QImage::save does not create folders, so the directory has to exist first.
    QDir().mkpath(QUILLET_SCREENSHOT_DIR);
    const QString path = QString(QUILLET_SCREENSHOT_DIR) + "/" + shot.file;
    ASSERT_TRUE(picture.save(path, "PNG")) << path.toStdString();
}

INSTANTIATE_TEST_SUITE_P(AppWindow, AppWindowScreenshotTest,
                         ::testing::Values(AppShot{"appwin-dark-app-connecting.png", true, false, "connecting", 430},
                                           AppShot{"appwin-dark-screen-streaming.png", true, true, "streaming", 430},
                                           AppShot{"appwin-dark-screen-failed.png", true, true, "error", 430},
                                           AppShot{"appwin-dark-screen-300.png", true, true, "streaming", 300},
                                           AppShot{"appwin-light-screen-connecting.png", false, true, "connecting",
                                                   430},
                                           AppShot{"appwin-light-app-streaming.png", false, false, "streaming", 430},
                                           AppShot{"appwin-light-app-failed.png", false, false, "error", 430},
                                           AppShot{"appwin-light-app-300.png", false, false, "connecting", 300}),
                         [](const auto& info) {
                             std::string name = info.param.file;
                             std::string out;
                             // Test names may hold only letters, digits and underscores. Dropping
                             // the last four characters removes ".png", so
                             // "appwin-dark-screen-300.png" becomes "appwindarkscreen300". File
                             // names must still differ after this, since duplicate test names are
                             // rejected.
                             for (char ch : name.substr(0, name.size() - 4))
                                 if (std::isalnum(static_cast<unsigned char>(ch))) out += ch;
                             return out;
                         });

}  // namespace
}  // namespace quillet::ui::testing
