// Pictures of the phone file panel on the real window under X, dark and
// light: loading, a selection, an empty folder, an error, a transfer with
// waiting jobs, both dialogs and the drop hint over the open panel.
#include <QDir>
#include <QImage>

#include "ui_fixture.h"

namespace quillet::ui::testing {
namespace {

// Each parameterised case puts the real window into one state of the phone file panel, grabs it
// and saves a PNG in QUILLET_SCREENSHOT_DIR. A FilesShot carries the state's name and the theme;
// the name picks the branches in the test body and also ends up in the file name and the gtest
// case name. Browser and window state is set before the window is shown, but the dialog flags are
// properties of the panel item, so they wait until that item has been found. sample_rows and
// places supply fixed content.
struct FilesShot {
    const char* name;  // the file is filewin-<name>-dark.png or -light.png
    bool dark;
};

class FilesScreenshotTest : public WindowTest, public ::testing::WithParamInterface<FilesShot> {
protected:
    // The display check runs before the base SetUp, so without X the window fixture is not set up
    // at all. GTEST_SKIP returns from here, and gtest then leaves out the test body.
    void SetUp() override {
        if (qEnvironmentVariableIsEmpty("DISPLAY")) GTEST_SKIP() << "needs an X display (scripts/test starts Xvfb)";
        WindowTest::SetUp();
    }
};

// The order matters because the test selects by index: row 2 is the JPG, row 3 the video that the
// transfer text also names, and row 4 the PDF that the delete dialog asks about.
std::vector<FileRow> sample_rows() {
    const QString folder(QChar(0xE8B7)), image(QChar(0xEB9F)), video(QChar(0xE714)), doc(QChar(0xE8A5)),
        app(QChar(0xE7B8));
    return {{"2026-11-02", folder, "Camera", {}, true},
            {"2026-10-14", folder, "Screenshots", {}, true},
            {"2026-12-01", image, "IMG_20261201_094512.jpg", "3.4 MB", false},
            {"2026-12-03", video, "VID_20261203_181200.mp4", "148 MB", false},
            {"2026-09-21", doc, "boarding-pass.pdf", "212 KB", false},
            {"2026-08-30", app, "F-Droid.apk", "12 MB", false}};
}

std::vector<FolderShortcut> places() {
    return {{QString(QChar(0xEDA2)), "Internal storage", "/sdcard"},
            {QString(QChar(0xE722)), "Camera", "/sdcard/DCIM/Camera"},
            {QString(QChar(0xE896)), "Download", "/sdcard/Download"},
            {QString(QChar(0xEB9F)), "Pictures", "/sdcard/Pictures"},
            {QString(QChar(0xE714)), "Movies", "/sdcard/Movies"},
            {QString(QChar(0xE8A5)), "Documents", "/sdcard/Documents"},
            {QString(QChar(0xE8D6)), "Music", "/sdcard/Music"}};
}

TEST_P(FilesScreenshotTest, WritesThePicture) {
    const FilesShot shot = GetParam();
    const std::string name = shot.name;
    install_english();
    w->theme().set_dark(shot.dark);
    w->theme().sync_palette_scheme();
    w->set_prefs(QJsonObject{{"fit", "contain"}, {"dots", false}});
    w->set_settings_open(false);
    w->set_settings_progress(0);
    w->set_sidebar_progress(0);
    w->set_page("android");
    w->set_android_phase("streaming");
    w->set_android_device_name("Pixel 8");
    auto& fb = w->file_browser();
    fb.set_device_name("Pixel 8");
    fb.set_places(places());
    fb.set_current_path("/sdcard/DCIM");
    fb.set_rows(sample_rows());
    // Ready with the full list is the base that the branches below change. So "empty" is still
    // ready, only with no rows, while "delete", "newfolder" and "drop" keep all six rows.
    fb.set_ui_state("ready");
    if (name == "loading") fb.set_ui_state("loading");
    if (name == "selection") fb.set_selected_row(2);
    if (name == "empty") fb.set_rows({});
    if (name == "error") {
        fb.set_current_path("/data");
        fb.set_error_text("Android does not allow opening this folder.");
        fb.set_ui_state("error");
    }
    if (name == "transfer") {
        fb.set_selected_row(3);
        fb.set_transfer_busy(true);
        fb.set_transfer_text("VID_20261203_181200.mp4");
        fb.set_transfer_count(2);
        fb.set_transfer_progress(0.42);
    }
    if (name == "drop") {
        w->set_drop_hover(true);
        w->set_drop_accepted(true);
    }
    w->set_files_open(true);
    w->set_side_panel_progress(1);
    w->handle()->resize(1180, 720);
    ASSERT_TRUE(w->show().has_value());
    settle_frames(w->handle(), 300);
    QQuickItem* panel = loaded_item("phoneFilesSlot");
    ASSERT_TRUE(panel);
    if (name == "delete") {
        fb.set_selected_row(4);
        panel->setProperty("deleteDialogOpen", true);
    }
    if (name == "newfolder") panel->setProperty("newFolderDialogOpen", true);
    // The dialog flags change after the first settling, so a second one has to run before the
    // grab.
    settle_frames(w->handle(), 500);

    const QImage picture = w->handle()->grabWindow();
    ASSERT_FALSE(picture.isNull());
    // The panel's toolbar strip shows the theme.
    const QPointF inside = panel->mapToScene({220, 4}) * w->handle()->devicePixelRatio();
    // The item's position is in logical units and the picture in device pixels, hence the ratio
    // above: at a ratio of 2, scene point (700, 50) is pixel (1400, 100).
    const QColor strip = picture.pixelColor(inside.toPoint());
    // With the drop hint or a dialog over the panel the strip no longer shows the plain theme
    // colour, so those states skip the brightness check.
    if (name != "drop" && name != "delete" && name != "newfolder") {
        if (shot.dark) EXPECT_LT(strip.lightness(), 110);
        else EXPECT_GT(strip.lightness(), 150);
    }
    // QImage::save does not create folders, so the target must exist before it.
    QDir().mkpath(QUILLET_SCREENSHOT_DIR);
    const QString path = QString(QUILLET_SCREENSHOT_DIR) + "/filewin-" + QString::fromStdString(name) +
                         (shot.dark ? "-dark" : "-light") + ".png";
    ASSERT_TRUE(picture.save(path, "PNG")) << path.toStdString();
}

// Every state appears once per theme, and the lambda turns the pair into names such as
// loadingDark. gtest accepts only letters, digits and underscores in these names, and each must be
// unique.
INSTANTIATE_TEST_SUITE_P(
    FilePanel, FilesScreenshotTest,
    ::testing::Values(FilesShot{"loading", true}, FilesShot{"loading", false}, FilesShot{"selection", true},
                      FilesShot{"selection", false}, FilesShot{"empty", true}, FilesShot{"empty", false},
                      FilesShot{"error", true}, FilesShot{"error", false}, FilesShot{"transfer", true},
                      FilesShot{"transfer", false}, FilesShot{"delete", true}, FilesShot{"delete", false},
                      FilesShot{"newfolder", true}, FilesShot{"newfolder", false}, FilesShot{"drop", true},
                      FilesShot{"drop", false}),
    [](const auto& info) { return std::string(info.param.name) + (info.param.dark ? "Dark" : "Light"); });

}  // namespace
}  // namespace quillet::ui::testing
