// Pictures of the settings page under X (Xvfb + Mesa in the test run), dark
// and light: the Android page, the Apple page, the Apple page in the
// direct-USB mode, every explanation open, and the Apple page with a stored
// passcode and a driver to restore; the Android page also with the phone's
// encoders read. Each case writes the window
// and the whole card list (rendered at its full height) as PNG.
#include <QDir>
#include <QImage>
#include <QJsonObject>
#include <QPainter>
#include <QQuickItemGrabResult>
#include <algorithm>

#include "ui_fixture.h"

namespace quillet::ui::testing {
namespace {

// Renders the settings page once per parameter row and saves two PNGs for each, one of the window
// and one of the full card list. A row picks the theme, page, mode and optional extras; the test
// body loads them with fixed sample data, shows the window, lets it settle and then grabs. No
// picture is compared with a stored one: a case fails only when showing, finding the cards,
// grabbing or saving fails, or the card picture is too short. The row's name goes into the file
// names, so it must be unique.
struct PageShot {
    const char* name;
    bool dark;
    const char* page;
    const char* mode;
    bool info;
    bool passcode = false;  // a passcode stored, the driver replaced (Restore shows)
    bool encoders = false;  // the phone's encoders read (the encoder chooser shows)
};

// WindowTest is already a fixture, so the parameter comes in through WithParamInterface;
// TestWithParam would bring in a second testing::Test base.
class SettingsScreenshot : public WindowTest, public ::testing::WithParamInterface<PageShot> {
protected:
    // The display check comes before the base SetUp, so nothing is set up for a window that can't
    // open. The skip returns from here and GoogleTest leaves out the test body, but it still calls
    // TearDown.
    void SetUp() override {
        if (qEnvironmentVariableIsEmpty("DISPLAY")) GTEST_SKIP() << "needs an X display (scripts/test starts Xvfb)";
        WindowTest::SetUp();
    }
};

TEST_P(SettingsScreenshot, WritesThePage) {
    const PageShot shot = GetParam();
    install_english();
    w->theme().set_dark(shot.dark);
    w->theme().sync_palette_scheme();
    w->info_state().set_show_info(shot.info);
    // Each preference is fixed except the theme, which follows the row as the theme object above
    // does, so two pictures of one theme differ only by page, mode and extras.
    w->set_prefs(QJsonObject{{"theme", shot.dark ? "dark" : "light"},
                             {"glassOn", true},
                             {"glassThick", 40},
                             {"dots", false},
                             {"fit", "contain"},
                             {"fitWindow", true},
                             {"rotation", "auto"},
                             {"audioOut", "both"},
                             {"volume", 80},
                             {"lipSync", true},
                             {"audioBuffer", "normal"},
                             {"touch", true},
                             {"keyboard", true},
                             {"gestures", false},
                             {"androidProfile", "balanced"},
                             {"androidMaxSize", "1920"},
                             {"androidCodec", "auto"},
                             {"lang", "en"},
                             {"rememberPlatform", true},
                             {"closeAction", "tray"},
                             {"startWithWindows", false},
                             {"onTop", false},
                             {"ghostKey", "F8"},
                             {"ghostOpacity", 60},
                             {"stats", true},
                             {"cropT", 0},
                             {"cropB", 24},
                             {"cropL", 0},
                             {"cropR", 0},
                             {"autoUnlock", true},
                             {"unlockOnLock", true},
                             {"unlockLimit", true}});
    if (shot.encoders) {
        EncoderCatalog& catalog = w->encoder_catalog();
        catalog.set_encoders({"h264", "h265"});
        catalog.set_summary(QString::fromUtf8("H.264: 2 (c2.qti.avc.encoder, OMX.google.h264.encoder) · H.265: 1"));
        // Labels and values are parallel lists matched by index, so they need the same length and
        // order: "Auto" stands for the empty value.
        catalog.set_choice_labels({"Auto", "c2.qti.avc.encoder", "OMX.google.h264.encoder"});
        catalog.set_choice_values({"", "c2.qti.avc.encoder", "OMX.google.h264.encoder"});
        catalog.set_note(QString::fromUtf8("H.264 · c2.qti.avc.encoder"));
    }
    // One flag drives both states, so the passcode pictures also show the driver to restore.
    w->set_passcode_saved(shot.passcode);
    w->set_driver_replaced(shot.passcode);
    w->set_apple_link("wired");
    // The string_view makes this a comparison of text; == on two const char pointers would compare
    // addresses. Any mode but usbdirect, the Android rows' empty one included, gets the standard
    // label.
    w->set_driver_mode_label(std::string_view(shot.mode) == "usbdirect" ? "Vesk Studio" : "Apple Driver (Standard)");
    w->set_native_audio_text("usbmuxd: running\nDevice driver: Apple");
    w->set_stats_detail("58.9 fps decoded · 58.7 fps shown · 3 skipped · 4.1 ms decode");
    w->set_stats_graph({52, 58, 60, 59, 61, 60, 44, 60, 60, 59, 60, 60});
    global_app_info(*w).set_version("2.5.17");
    w->set_page(shot.page);
    w->set_connection_mode(shot.mode);
    // Each open flag is set along with its matching end value, closed with 0 and open with 1, so
    // neither panel is pictured part-way.
    w->set_sidebar_open(false);
    w->set_sidebar_progress(0);
    w->set_settings_open(true);
    w->set_settings_progress(1);
    w->handle()->resize(1000, 1000);
    ASSERT_TRUE(w->show().has_value());
    // Comes after show and before the first grab, so the pictures are taken once the frames have
    // settled.
    settle_frames(w->handle());

    // QImage::save doesn't create folders, so the path has to exist first. mkpath also succeeds
    // when it is already there.
    QDir().mkpath(QUILLET_SCREENSHOT_DIR);
    const QString base = QString(QUILLET_SCREENSHOT_DIR) + "/settings-" + shot.name;
    const QImage window = w->handle()->grabWindow();
    ASSERT_FALSE(window.isNull());
    ASSERT_TRUE(window.save(base + "-window.png", "PNG"));

    // The card list is looked up by name in the item tree, so renaming "settingsCards" in the page
    // makes the next assertion fail.
    QQuickItem* page = w->handle()->contentItem() ? find_item(w->handle()->contentItem(), "settingsCards") : nullptr;
    ASSERT_TRUE(page);
    // Laid on the panel's own fill, as the cards show in the window.
    const QImage whole = grab_item_on(page, w->handle(), w->theme().window_base(), w->theme().border());
    ASSERT_FALSE(whole.isNull());
    // The picture must cover the list's whole height, including what lies beyond the 1000 px
    // window. A taller picture passes too.
    EXPECT_GE(whole.height(), page->height());
    ASSERT_TRUE(whole.save(base + "-cards.png", "PNG"));
}

// Six variants, each in dark and light. The trailing flags go by position as info, passcode,
// encoders, so an encoder row has to spell out the two false values before its true.
INSTANTIATE_TEST_SUITE_P(Settings, SettingsScreenshot,
                         ::testing::Values(PageShot{"dark-android", true, "android", "", false},
                                           PageShot{"dark-android-encoders", true, "android", "", false, false, true},
                                           PageShot{"dark-apple", true, "apple", "apple", false},
                                           PageShot{"dark-apple-usbdirect", true, "apple", "usbdirect", false},
                                           PageShot{"dark-info", true, "apple", "apple", true},
                                           PageShot{"dark-apple-passcode", true, "apple", "apple", false, true},
                                           PageShot{"light-android", false, "android", "", false},
                                           PageShot{"light-android-encoders", false, "android", "", false, false, true},
                                           PageShot{"light-apple", false, "apple", "apple", false},
                                           PageShot{"light-apple-usbdirect", false, "apple", "usbdirect", false},
                                           PageShot{"light-info", false, "apple", "apple", true},
                                           PageShot{"light-apple-passcode", false, "apple", "apple", false, true}),
                         [](const auto& info) {
                             // GoogleTest takes only letters, digits and underscores here, so
                             // "dark-apple" becomes dark_apple. The PNG names keep their dashes.
                             std::string n = info.param.name;
                             std::replace(n.begin(), n.end(), '-', '_');
                             return n;
                         });

}  // namespace
}  // namespace quillet::ui::testing
