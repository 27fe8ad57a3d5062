// Pictures of the device sidebar under X (Xvfb + Mesa in the test run): empty,
// and with a selected phone and its tabs, a phone in its own window, a phone
// that needs attention and an Apple device; dark and light.
#include <QDir>
#include <QImage>
#include <QJsonObject>

#include "ui_fixture.h"

namespace quillet::ui::testing {
namespace {

// Each value of this type describes one picture, and the parameterised test turns it into a PNG.
// The fixture builds the window only when a display is there. The test then sets theme, page, rows
// and panels, shows the window, lets the frames settle and grabs it. A brightness check on one
// panel pixel comes before the save, so a grab in the wrong theme is reported as well as written.
struct SidebarShot {
    const char* file;
    bool dark;
    bool rows;
};

class SidebarScreenshotTest : public WindowTest, public ::testing::WithParamInterface<SidebarShot> {
protected:
    // GTEST_SKIP returns from here, so without a display the base SetUp never builds a window and
    // the test body does not run.
    void SetUp() override {
        if (qEnvironmentVariableIsEmpty("DISPLAY")) GTEST_SKIP() << "needs an X display (scripts/test starts Xvfb)";
        WindowTest::SetUp();
    }
};

// The list row takes the detail before the name, the reverse of the parameters here, and ready
// fills two flags in turn. Only the detail goes through fromUtf8 explicitly, since it holds "·".
DeviceListRow row(const char* platform, const char* state, const char* name, const char* detail, bool ready,
                  bool selected) {
    return {platform, state, QString::fromUtf8(detail), name, ready, ready, selected};
}

TEST_P(SidebarScreenshotTest, WritesThePicture) {
    const SidebarShot shot = GetParam();
    install_english();
    w->theme().set_dark(shot.dark);
    w->theme().sync_palette_scheme();
    w->set_prefs(QJsonObject{{"dots", false}});
    w->set_settings_open(false);
    w->set_settings_progress(0);
    if (shot.rows) {
        w->set_page("android");
        w->set_device_rows({row("android", "live", "Pixel 8", "USB · Mirroring", true, true),
                            row("android", "window", "Galaxy S23", "Wi-Fi · Ready", false, false),
                            row("android", "need", "Moto G", "USB · Allow USB debugging", false, false),
                            row("apple", "ready", "iPhone 15", "Apple · Wi-Fi", false, false)});
        w->set_files_open(true);
    }
    w->handle()->resize(760, 640);
    ASSERT_TRUE(w->show().has_value());
    settle_frames(w->handle());

    const QImage picture = w->handle()->grabWindow();
    ASSERT_FALSE(picture.isNull());
    const qreal s = w->handle()->devicePixelRatio();
    // The sidebar's column: the panel in the theme's colours, left of the mirror area.
    const QImage panel = picture.copy(QRect(QPoint(0, 0), QSize(232 * s, picture.height())));
    // The grab is in device pixels, hence the factor s: at ratio 1 and height 640 this reads pixel
    // (100, 520), at ratio 2 pixel (200, 1040).
    const QColor fill = panel.pixelColor(100 * s, picture.height() - 120 * s);
    // Lightness runs from 0 to 255. The gap between 90 and 150 makes a mid-grey panel fail in both
    // themes.
    if (shot.dark) EXPECT_LT(fill.lightness(), 90);
    else EXPECT_GT(fill.lightness(), 150);
    // QImage::save does not create folders, so the directory has to exist first; mkpath also
    // succeeds when it already does.
    QDir().mkpath(QUILLET_SCREENSHOT_DIR);
    const QString path = QString(QUILLET_SCREENSHOT_DIR) + "/" + shot.file;
    ASSERT_TRUE(picture.save(path, "PNG")) << path.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Sidebar, SidebarScreenshotTest,
                         ::testing::Values(SidebarShot{"sidebar-dark-empty.png", true, false},
                                           SidebarShot{"sidebar-dark-rows.png", true, true},
                                           SidebarShot{"sidebar-light-empty.png", false, false},
                                           SidebarShot{"sidebar-light-rows.png", false, true}),
                         [](const auto& info) {
                             return std::string(info.param.dark ? "Dark" : "Light") +
                                    (info.param.rows ? "Rows" : "Empty");
                         });

}  // namespace
}  // namespace quillet::ui::testing
