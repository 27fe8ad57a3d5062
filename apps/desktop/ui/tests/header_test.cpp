// The header: narrow and wide, Start/Stop, the status pill and dot, the
// device text, the view-mode cycle, the buttons' glyphs and what they raise.
#include <QMouseEvent>

#include "ui_fixture.h"

namespace quillet::ui::testing {
namespace {

// Each test puts the window's model into a state and reads back what the header made of it: which
// Loaders hold an item, and the label, icon, look or colour of the items. Page, phase and window
// width decide what is loaded, so the helpers look a button up again on each call. Many clicks are
// made by invoking the clicked signal and need no visible window, while the hover and drag tests
// show the window and send mouse events. Callbacks on the root window are replaced with recorders
// whose order is compared.
class HeaderTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        install_english();
        // The stats line appears only with this preference on, so it is on from the start.
        w->set_prefs(QJsonObject{{"fit", "contain"}, {"stats", true}});
    }
    // A header button, placed directly or through its Loader.
    QQuickItem* button(const char* name) {
        QQuickItem* b = item(name);
        // A look property marks a real button. When the name belongs to a Loader the property is
        // missing, and the item inside the Loader is returned instead.
        if (b && b->property("look").isValid()) return b;
        return loaded_item(name);
    }
    QString glyph(const char* name) {
        QQuickItem* b = button(name);
        return b ? b->property("icon").toString() : QString("<none>");
    }
    QString look(const char* name) {
        QQuickItem* b = button(name);
        return b ? b->property("look").toString() : QString("<none>");
    }
    // Emits the button's clicked signal directly, without layout or hit testing, so it works
    // before the window is shown. The ASSERT leaves only this helper; the calling test goes on.
    void click(const char* name) {
        QQuickItem* b = button(name);
        ASSERT_TRUE(b) << name;
        QMetaObject::invokeMethod(b, "clicked");
    }
};

TEST_F(HeaderTest, NarrowWindowKeepsOnlyTheCompactHeader) {
    w->set_page("android");
    w->set_android_device_name("Pixel 7");
    w->set_android_phase("streaming");
    w->set_stats_summary("1080×2400  ·  60 fps");
    // Goes to narrow, to wide and back, so the Loaders are tested for both coming and going.
    for (bool narrow : {true, false, true}) {
        SCOPED_TRACE(narrow);
        w->set_narrow_window(narrow);
        EXPECT_EQ(loaded("compactDot"), narrow);
        EXPECT_EQ(loaded("statusPill"), !narrow);
        EXPECT_EQ(loaded("deviceText"), !narrow);
        EXPECT_EQ(loaded("rotateButton"), !narrow);
        EXPECT_EQ(loaded("viewModeButton"), !narrow);
        EXPECT_TRUE(loaded("statsLine"));
        // Restart is the same item at both widths and only drops its label and changes its insets,
        // while Stop comes out of a Loader, hence the two kinds of lookup.
        QQuickItem* restart = item("restartButton");
        QQuickItem* stop = loaded_item("stopButton");
        ASSERT_TRUE(restart && stop);
        EXPECT_EQ(restart->property("label").toString(), narrow ? "" : "Restart");
        EXPECT_EQ(stop->property("label").toString(), narrow ? "" : "Stop");
        EXPECT_EQ(restart->property("leftInset").toReal(), narrow ? 8 : 11);
        EXPECT_EQ(restart->property("rightInset").toReal(), narrow ? 8 : 12);
        if (narrow) {
            EXPECT_EQ(restart->implicitWidth(), 34);
            EXPECT_EQ(stop->implicitWidth(), 34);
            QQuickItem* dot = loaded_item("compactDot");
            ASSERT_TRUE(dot);
            EXPECT_EQ(dot->width(), 10);
        }
    }
}

// The device line cut with "…" in a narrow header shows whole in the shared
// tooltip while hovered; a whole one shows none.
TEST_F(HeaderTest, ACutDeviceLineShowsWholeInTheTooltip) {
    w->set_page("android");
    // The settings panel fully out and a window 900 px wide leave the header so little room that
    // the long name is cut, while "Pixel" still fits.
    w->set_settings_progress(1);
    w->handle()->resize(900, 720);
    ASSERT_TRUE(w->show().has_value());
    const PopupAnchor& tip = w->popup_anchor();
    const QString long_name = "ProbeCorp Phone Ultra Max Pro Edition";
    for (const QString& name : {long_name, QString("Pixel")}) {
        SCOPED_TRACE(name.toStdString());
        w->set_android_device_name(name);
        w->set_android_status("Ready over USB");
        render();
        QQuickItem* text = loaded_item("deviceText");
        ASSERT_TRUE(text);
        const bool cut = text->property("truncated").toBool();
        // Guards the setup: if the long line stopped being cut, the tooltip checks below would no
        // longer test what they are for.
        EXPECT_EQ(cut, name == long_name);
        QTest::mouseMove(w->handle(), text->mapToScene({text->width() / 2, text->height() / 2}).toPoint());
        EXPECT_TRUE(wait_until([&] { return tip.tip_open == cut; }));
        if (cut) {
            EXPECT_EQ(tip.tip_text, text->property("text").toString());
        }
        // Leaving the text must close the tip; otherwise the next name would start with the
        // previous one's tip still open.
        QTest::mouseMove(w->handle(), {5, 400});
        EXPECT_TRUE(wait_until([&] { return !tip.tip_open; }));
    }
}

// Stop belongs to the phases connecting, activating and streaming. Any other value, including
// error and the unknown "anything", shows Start, so the header is never left with both or neither
// of them.
TEST_F(HeaderTest, ExactlyOneOfStartAndStop) {
    w->set_page("android");
    struct Case {
        const char* phase;
        bool stop;
    } cases[] = {{"idle", false},     {"connecting", true}, {"activating", true},
                 {"streaming", true}, {"error", false},     {"anything", false}};
    for (const auto& c : cases) {
        w->set_android_phase(c.phase);
        EXPECT_EQ(loaded("stopButton"), c.stop) << c.phase;
        EXPECT_EQ(loaded("startButton"), !c.stop) << c.phase;
    }
    w->set_android_phase("idle");
    EXPECT_EQ(look("startButton"), "primary");
    EXPECT_EQ(glyph("startButton"), QString(QChar(0xE768)));
    w->set_android_phase("streaming");
    EXPECT_EQ(look("stopButton"), "plain");
    EXPECT_EQ(glyph("stopButton"), QString(QChar(0xE71A)));
}

// The cases fix which input wins. Streaming beats a pending driver action: with "bind" set the
// Apple page still reads "Mirroring", and only in idle does the same action turn into "Action
// needed". Only streaming tints the pill; the dot is amber while something is awaited, green when
// ready, and takes the accent colour while streaming.
TEST_F(HeaderTest, PillWordDotColourAndTint) {
    struct Case {
        const char* page;
        const char* phase;
        bool airplay;
        const char* device;
        const char* driver_action;
        const char* word;
        QRgb dot;
        bool tinted;
    } cases[] = {
        {"apple", "connecting", true, "iPhone", "", "Waiting for the device", 0xFFF59E0B, false},
        {"apple", "streaming", true, "iPhone", "bind", "Mirroring", 0xFF69EBBB, true},
        {"android", "activating", false, "Pixel", "", "Connecting…", 0xFFF59E0B, false},
        {"apple", "idle", false, "iPhone", "bind", "Action needed", 0xFFF59E0B, false},
        {"android", "idle", false, "", "", "Ready", 0xFF24C377, false},
        // A failed start asks for the user, on both pages.
        {"android", "error", false, "Pixel", "", "Action needed", 0xFFF59E0B, false},
        {"apple", "error", false, "iPhone", "", "Action needed", 0xFFF59E0B, false},
        // The driver action only counts on the Apple page.
        {"android", "idle", false, "Pixel", "bind", "Ready", 0xFF24C377, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.page) + "/" + c.phase);
        w->set_page(c.page);
        // Both pages get the same phase and device, so a difference between two cases comes from
        // the page and not from values left over from the case before.
        w->set_phase(c.phase);
        w->set_android_phase(c.phase);
        w->set_airplay_connecting(c.airplay);
        w->set_apple_device_label(c.device);
        w->set_android_device_name(c.device);
        w->set_driver_action(c.driver_action);
        w->set_narrow_window(false);
        QQuickItem* pill = loaded_item("statusPill");
        ASSERT_TRUE(pill);
        EXPECT_EQ(pill->property("word").toString(), QString::fromUtf8(c.word));
        EXPECT_EQ(item("pillFrame")->property("color").value<QColor>(),
                  c.tinted ? w->theme().accent_soft() : w->theme().panel());
        EXPECT_EQ(item("pillText")->property("color").value<QColor>(),
                  c.tinted ? w->theme().accent() : w->theme().text_muted());
        // The pill exists only in the wide header, so it is read first, and the dot's colour is
        // then taken from the compact header.
        w->set_narrow_window(true);
        QQuickItem* dot = item("dot");
        ASSERT_TRUE(dot);
        EXPECT_EQ(dot->property("color").value<QColor>().rgba(), c.dot);
    }
    // Light theme: the streaming dot takes the light accent.
    w->theme().set_dark(false);
    w->set_page("apple");
    w->set_phase("streaming");
    // The header is still narrow from the last case, so this reads the compact dot again, now
    // recoloured by the theme change alone.
    EXPECT_EQ(item("dot")->property("color").value<QColor>().rgba(), 0xFF006451u);
}

// Name and detail are joined by a dot with two spaces on each side, and an empty detail drops the
// separator too. Without a name the text is "No device" even if a detail is set, and the platform
// page ignores both.
TEST_F(HeaderTest, DeviceText) {
    struct Case {
        const char* page;
        const char* name;
        const char* detail;
        const char* text;
    } cases[] = {
        {"platform", "Pixel", "USB", "Select a device"},
        {"android", "", "USB", "No device"},
        {"android", "Pixel 7", "", "Pixel 7"},
        {"android", "Pixel 7", "USB · Android 14", "Pixel 7  ·  USB · Android 14"},
        {"apple", "iPad", "Apple · Wi-Fi", "iPad  ·  Apple · Wi-Fi"},
    };
    for (const auto& c : cases) {
        w->set_page(c.page);
        // The same strings go to the Android and the Apple fields; the page decides which pair is
        // shown.
        w->set_android_device_name(QString::fromUtf8(c.name));
        w->set_android_status(QString::fromUtf8(c.detail));
        w->set_apple_device_label(QString::fromUtf8(c.name));
        w->set_connection_label(QString::fromUtf8(c.detail));
        QQuickItem* text = loaded_item("deviceText");
        ASSERT_TRUE(text);
        EXPECT_EQ(text->property("text").toString(), QString::fromUtf8(c.text)) << c.page << c.name;
    }
}

// The line needs both the preference and a non-empty summary. The preference is switched back on
// before the summary is emptied, so that the last check can only be met by the empty text.
TEST_F(HeaderTest, StatsLineFollowsThePreference) {
    w->set_stats_summary("1080×2400");
    EXPECT_TRUE(loaded("statsLine"));
    w->set_prefs(QJsonObject{{"fit", "contain"}, {"stats", false}});
    EXPECT_FALSE(loaded("statsLine"));
    w->set_prefs(QJsonObject{{"stats", true}});
    w->set_stats_summary("");
    EXPECT_FALSE(loaded("statsLine"));
}

TEST_F(HeaderTest, ViewModeCycles) {
    std::vector<QJsonObject> saved;
    // Keeps the whole preferences object from each click. The handler receives all fields and not
    // just the changed one, so saving what it is given does not lose the others.
    w->on_settings_changed([&](const QJsonObject& p) { saved.push_back(p); });
    w->set_prefs(QJsonObject{{"fit", "contain"}, {"dots", true}, {"volume", 70}});
    QQuickItem* button = loaded_item("viewModeButton");
    ASSERT_TRUE(button);
    EXPECT_EQ(button->property("label").toString(), "Auto-Fit");
    EXPECT_EQ(button->property("look").toString(), "active");
    // Starting from "contain", the clicks go to "cover", "fill" and back to "contain", which read
    // Edge-to-Edge, Stretch and Auto-Fit.
    for (const char* expected : {"Edge-to-Edge", "Stretch", "Auto-Fit"}) {
        click("viewModeButton");
        EXPECT_EQ(button->property("label").toString(), expected);
    }
    ASSERT_EQ(saved.size(), 3u);
    EXPECT_EQ(saved[0].value("fit").toString(), "cover");
    EXPECT_EQ(saved[1].value("fit").toString(), "fill");
    EXPECT_EQ(saved[2].value("fit").toString(), "contain");
    EXPECT_EQ(saved[2].value("volume").toInt(), 70);  // the other fields pass through
    // The window's own preferences move along with the saved ones, which is what lets the next
    // click continue from the new mode.
    EXPECT_EQ(w->prefs().value("fit").toString(), "contain");

    // Anything else reads "Stretch" and becomes "contain".
    w->set_prefs(QJsonObject{{"fit", ""}});
    EXPECT_EQ(button->property("label").toString(), "Stretch");
    click("viewModeButton");
    EXPECT_EQ(w->prefs().value("fit").toString(), "contain");
}

// For the sound button "active" means that sound is on, so muting makes it plain. The other
// toggles are active while their panel or mode is on.
TEST_F(HeaderTest, ButtonGlyphsAndLooksFollowTheirState) {
    w->set_audio_muted(true);
    EXPECT_EQ(glyph("soundButton"), QString(QChar(0xE74F)));
    EXPECT_EQ(look("soundButton"), "plain");
    w->set_audio_muted(false);
    EXPECT_EQ(glyph("soundButton"), QString(QChar(0xE767)));
    EXPECT_EQ(look("soundButton"), "active");
    EXPECT_EQ(item("soundButton")->property("tooltip").toString(), QString::fromUtf8("Sound on PC — click to mute"));

    w->set_fullscreen(true);
    EXPECT_EQ(glyph("fullscreenButton"), QString(QChar(0xE73F)));
    EXPECT_EQ(look("fullscreenButton"), "active");
    EXPECT_EQ(item("fullscreenButton")->property("tooltip").toString(), "Exit full screen");
    w->set_fullscreen(false);
    EXPECT_EQ(glyph("fullscreenButton"), QString(QChar(0xE740)));

    EXPECT_EQ(look("deviceMenuButton"), "active");  // sidebar starts open
    w->set_sidebar_open(false);
    EXPECT_EQ(look("deviceMenuButton"), "plain");
    w->set_settings_open(true);
    EXPECT_EQ(look("settingsButton"), "active");
    EXPECT_EQ(glyph("restartButton"), QString(QChar(0xE72C)));
    EXPECT_EQ(glyph("rotateButton"), QString(QChar(0xE7AD)));
    EXPECT_EQ(glyph("viewModeButton"), "");

    // The glyph takes the look's content colour at once.
    QQuickItem* settings = item("settingsButton");
    QQuickItem* glyph_item = find_item(settings, "glyph");
    ASSERT_TRUE(glyph_item);
    // The settings button is active since the panel was opened above, so its glyph has the accent
    // colour. After the switch to light the same glyph must show the light accent, with no new
    // lookup or render.
    EXPECT_EQ(glyph_item->property("color").value<QColor>(), w->theme().accent());
    w->theme().set_dark(false);
    EXPECT_EQ(glyph_item->property("color").value<QColor>().rgba(), 0xFF006451u);
}

// The test is one long sequence, and the expected list is the order of its clicks. The two on the
// platform page leave no entry, so the list begins with the Android start.
TEST_F(HeaderTest, ButtonsRaiseTheRootCallbacksByPage) {
    std::vector<std::string> raised;
    auto note = [&](std::string what) { raised.push_back(std::move(what)); };
    w->on_start_apple_mirroring([&] { note("start-apple"); });
    // The header has no device row to offer and passes -1, so the handler must accept that value.
    w->on_start_android_mirroring([&](int row) { note("start-android " + std::to_string(row)); });
    w->on_stop_android_mirroring([&] { note("stop-android"); });
    w->on_stop_all_sessions([&] { note("stop-all"); });
    w->on_restart_connection([&] { note("restart-connection"); });
    w->on_restart_android_mirroring([&] { note("restart-android"); });
    w->on_device_button([&](const QString& a) { note("device " + a.toStdString()); });
    w->on_window_action([&](const QString& a) { note("window " + a.toStdString()); });

    click("startButton");  // platform page: nothing
    click("restartButton");
    w->set_page("android");
    click("startButton");
    click("restartButton");
    click("soundButton");
    click("rotateButton");
    click("fullscreenButton");
    w->set_android_phase("streaming");
    // Stop depends on the page: the Android page stops only its own mirroring, while the Apple
    // page stops all sessions.
    click("stopButton");
    w->set_page("apple");
    w->set_phase("connecting");
    click("stopButton");
    w->set_phase("idle");
    click("startButton");
    click("restartButton");
    w->set_page("platform");
    // Calls the header's stop function directly instead of clicking a button; on the platform page
    // it stops all sessions, as on the Apple page.
    QMetaObject::invokeMethod(item("header"), "stop");
    EXPECT_EQ(raised, (std::vector<std::string>{"start-android -1", "restart-android", "device mute", "device rotate",
                                                "window fullscreen", "stop-android", "stop-all", "start-apple",
                                                "restart-connection", "stop-all"}));
}

// Closing the sidebar with the files panel open raises three callbacks, in this order: files off,
// sync, then sidebar off. Opening it again raises "sidebar on" alone, because files_open was
// cleared and is not restored.
TEST_F(HeaderTest, DeviceMenuAndSettingsButtons) {
    std::vector<std::string> raised;
    w->on_show_files([&](bool open) { raised.push_back(open ? "show-files on" : "show-files off"); });
    w->on_sync_side_panel([&] { raised.push_back("sync"); });
    w->on_toggle_side_panel([&](bool open) { raised.push_back(open ? "sidebar on" : "sidebar off"); });
    w->on_toggle_settings([&](bool open) { raised.push_back(open ? "settings on" : "settings off"); });

    w->set_files_open(true);
    click("deviceMenuButton");  // closing also closes the side panel
    EXPECT_FALSE(w->sidebar_open());
    EXPECT_FALSE(w->files_open());
    click("deviceMenuButton");  // opening does not reopen it
    EXPECT_TRUE(w->sidebar_open());
    EXPECT_FALSE(w->files_open());
    click("settingsButton");
    EXPECT_TRUE(w->settings_open());
    EXPECT_EQ(raised, (std::vector<std::string>{"show-files off", "sync", "sidebar off", "sidebar on", "settings on"}));
}

// Three clicks must yield a single "drag": the left one on the product name. The right button
// there raises nothing, and the settings button keeps its click to itself.
TEST_F(HeaderTest, LeftPressOnFreeHeaderSpaceDrags) {
    std::vector<QString> actions;
    w->on_window_action([&](const QString& a) { actions.push_back(a); });
    ASSERT_TRUE(w->show().has_value());
    render();
    auto press = [&](QPointF at, Qt::MouseButton button) {
        QTest::mouseClick(w->handle(), button, Qt::NoModifier, at.toPoint());
    };
    QQuickItem* name = item("productName");
    ASSERT_TRUE(name);
    const QPointF on_name = name->mapToScene({5, 18});
    press(on_name, Qt::LeftButton);
    press(on_name, Qt::RightButton);
    QQuickItem* settings = item("settingsButton");
    press(settings->mapToScene({17, 18}), Qt::LeftButton);  // a button does not drag
    EXPECT_EQ(actions, std::vector<QString>{"drag"});
}

TEST_F(HeaderTest, CaptionButtonsRaiseWindowActions) {
    std::vector<QString> actions;
    w->on_window_action([&](const QString& a) { actions.push_back(a); });
    QQuickItem* captions = item("captionButtons");
    ASSERT_TRUE(captions);
    // Emits the signal of the caption buttons' container, so this checks that the action name
    // reaches on_window_action unchanged, not how the single buttons react.
    QMetaObject::invokeMethod(captions, "captionAction", Q_ARG(QString, "max"));
    EXPECT_EQ(actions, std::vector<QString>{"max"});
}

}  // namespace
}  // namespace quillet::ui::testing
