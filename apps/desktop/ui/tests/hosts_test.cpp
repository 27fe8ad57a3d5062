// The screen hosts (which exist for which state, fresh instances, bindings
// and the order of what they forward), the dialogs' overlays, the resize
// handles' hit table, the toast and the transfer bubble.
#include <QQmlProperty>
#include <set>

#include "ui_fixture.h"

namespace quillet::ui::testing {
namespace {

// Drives a real main window through its setters and checks which QML items get loaded as a result,
// what their properties hold and where they land in the scene. The fixture keeps the window in `w`
// and each test works on it alone; items are looked up again by name after a state change, because
// a loader that switches off and on yields a different object. Values that settle later, such as
// entrance animations, window resizes and item deletion, are awaited before they are compared.
// Signals are raised on the screens by name and followed back to the window's callbacks.
class HostTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        install_english();
    }
    // Keeps the names whose loader currently holds an item. Returning a set lets a test compare
    // the whole result at once, so a host that should be absent fails the comparison just as a
    // missing one does.
    std::set<std::string> active(const std::vector<const char*>& loaders) const {
        std::set<std::string> out;
        for (const char* l : loaders)
            if (loaded(l)) out.insert(l);
        return out;
    }
    // Maps the item's own box into scene coordinates, so that parents' offsets count and items
    // from different branches of the tree can be compared with each other and with the window's
    // size.
    static QRectF rect(QQuickItem* i) { return i->mapRectToScene(QRectF(0, 0, i->width(), i->height())); }
};

TEST_F(HostTest, ConditionsOfTheMainAreaHosts) {
    const std::vector<const char*> loaders{"sidePanel",        "dots",
                                           "androidPanel",     "connectDeviceScreen",
                                           "deviceTypeScreen", "connectionModeScreen",
                                           "applePanel",       "deviceControlStrip"};
    // One row gives the properties to set and the complete set of hosts expected from the list
    // above; a name left out of `active` must not be loaded.
    struct Case {
        const char* name;
        std::function<void(MainWindow&)> setup;
        std::set<std::string> active;
    };
    const std::vector<Case> cases{
        {"android connecting keeps the panel and the dots",
         [](MainWindow& m) {
             m.set_page("android"), m.set_android_phase("connecting"), m.set_prefs({{"dots", true}});
         },
         {"androidPanel", "dots"}},
        {"android error", [](MainWindow& m) { m.set_page("android"), m.set_android_phase("error"); }, {"androidPanel"}},
        {"android streaming on the apple page gives no strip",
         [](MainWindow& m) { m.set_page("apple"), m.set_android_phase("streaming"); },
         {"applePanel"}},
        {"apple activating", [](MainWindow& m) { m.set_page("apple"), m.set_phase("activating"); }, {"applePanel"}},
        {"apple usbdirect streaming: nothing in the main area",
         [](MainWindow& m) {
             // The dots preference is on here as well, so the empty result shows that this state
             // suppresses the dots along with the panels and the strip.
             m.set_page("apple"), m.set_phase("streaming"), m.set_connection_mode("usbdirect");
             m.set_prefs({{"dots", true}});
         },
         {}},
        {"mode chooser while streaming keeps the strip",
         [](MainWindow& m) { m.set_page("apple"), m.set_phase("streaming"), m.set_show_connection_mode(true); },
         {"connectionModeScreen", "deviceControlStrip"}},
        {"mode chooser on the android page does not show",
         [](MainWindow& m) { m.set_page("android"), m.set_show_connection_mode(true); },
         {"androidPanel"}},
        {"connect flow on the apple page with the chooser asked",
         [](MainWindow& m) {
             // Both flags are set and the connect flow wins: the chooser, the apple panel and the
             // dots all give way to it.
             m.set_page("apple"), m.set_show_connection_mode(true), m.set_show_connect_flow(true);
             m.set_prefs({{"dots", true}});
         },
         {"connectDeviceScreen"}},
        {"dots off",
         [](MainWindow& m) {
             m.set_prefs({{"dots", false}});
         },
         {"deviceTypeScreen"}},
        {"side panel at exactly 0.001", [](MainWindow& m) { m.set_side_panel_progress(0.001f); }, {"deviceTypeScreen"}},
        {"side panel just above",
         [](MainWindow& m) { m.set_side_panel_progress(0.0011f); },
         {"deviceTypeScreen", "sidePanel"}},
        {"files flag before the slide",
         [](MainWindow& m) { m.set_files_open(true), m.set_side_panel_progress(0); },
         {"deviceTypeScreen", "sidePanel"}},
        {"video card flag before the slide",
         [](MainWindow& m) { m.set_apps_panel_open(true), m.set_side_panel_progress(0); },
         {"deviceTypeScreen", "sidePanel"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Runs the set-up again for every row. The rows set only what they need and count on the
        // other properties having their starting values, so state left by an earlier row would
        // change the result.
        SetUp();
        c.setup(*w);
        EXPECT_EQ(active(loaders), c.active);
    }
    // Just above 0.001 the side panel exists with a width under half a pixel;
    // at 0.5 it is 224 wide.
    EXPECT_LT(item("sidePanel")->width(), 0.5);
    // The last row left the apps panel flag set, so the side panel is still loaded. Its full width
    // is 448, hence 448 * 0.5 = 224.
    w->set_side_panel_progress(0.5f);
    EXPECT_EQ(item("sidePanel")->width(), 224);
}

TEST_F(HostTest, AReopenedHostIsFresh) {
    w->set_page("apple");
    w->set_show_connection_mode(true);
    QQuickItem* first = loaded_item("connectionModeScreen");
    ASSERT_TRUE(first);
    // The entrance must have finished on the first instance; otherwise an `appear` below 1 further
    // down would say nothing about a new one.
    ASSERT_TRUE(wait_until([&] { return first->property("appear").toReal() == 1.0; }));
    first->setProperty("selectedConnection", "wireless");  // the user's pick on the screen
    // A QPointer turns null when its object is destroyed, which makes the end of the old screen
    // observable without touching a dangling pointer.
    QPointer<QQuickItem> gone = first;
    w->set_show_connection_mode(false);
    EXPECT_TRUE(loaded("applePanel"));
    w->set_show_connection_mode(true);
    QQuickItem* second = loaded_item("connectionModeScreen");
    ASSERT_TRUE(second);
    EXPECT_LT(second->property("appear").toReal(), 1.0);  // the entrance plays again
    // The pick made on the first instance is not carried over: the new one is back at its own
    // starting value.
    EXPECT_EQ(second->property("selectedConnection").toString(), "wired");
    // The old item may be destroyed only once the event loop runs again, so this waits instead of
    // checking at once.
    EXPECT_TRUE(wait_until([&] { return gone.isNull(); }));

    // The strip starts scrolled to the left edge again.
    w->handle()->resize(740, 720);
    w->set_page("android");
    w->set_android_phase("streaming");
    QQuickItem* scroll = find_item(loaded_item("deviceControlStrip"), "stripScroll");
    ASSERT_TRUE(scroll);
    scroll->setProperty("contentX", 40);
    // Leaving the streaming phase unloads the strip and returning builds another one, within the
    // same turn of the event loop.
    w->set_android_phase("idle");
    w->set_android_phase("streaming");
    // The pointer found before belongs to the discarded strip, so the scroll item has to be looked
    // up again in the new one.
    scroll = find_item(loaded_item("deviceControlStrip"), "stripScroll");
    EXPECT_EQ(scroll->property("contentX").toReal(), 0);
}

TEST_F(HostTest, BindingsFollowTheWindow) {
    w->set_page("apple");
    w->set_show_connection_mode(true);
    w->set_connection_mode("apple");
    w->set_apple_link("wireless");
    w->set_remember_connection(false);
    // This is what the screen's `canCancel` is expected to follow below.
    w->set_mode_change_requested(true);
    QQuickItem* mode = loaded_item("connectionModeScreen");
    ASSERT_TRUE(mode);
    EXPECT_EQ(mode->property("currentMode").toString(), "apple");
    EXPECT_EQ(mode->property("currentConnection").toString(), "wireless");
    EXPECT_FALSE(mode->property("currentRemember").toBool());
    EXPECT_TRUE(mode->property("canCancel").toBool());
    EXPECT_TRUE(mode->property("inPage").toBool());
    // Changed while the screen is already up, and read from the same item: the value must come
    // through a live binding, not a copy taken at loading.
    w->set_connection_mode("usbdirect");
    EXPECT_EQ(mode->property("currentMode").toString(), "usbdirect");

    // The connect flow takes the chooser's place, so `mode` must not be used from here on.
    w->set_show_connect_flow(true);
    w->set_adb_missing(true);
    w->set_wifi_pairing_status("Pairing…");
    w->set_qr_pairing_open(true);
    QQuickItem* connect = loaded_item("connectDeviceScreen");
    ASSERT_TRUE(connect);
    EXPECT_EQ(connect->property("platform").toString(), "apple");
    EXPECT_TRUE(connect->property("adbMissing").toBool());
    EXPECT_TRUE(connect->property("pairQrShown").toBool());
    EXPECT_EQ(connect->property("wifiProgress").toString(), QString::fromUtf8("Pairing…"));
    w->set_show_connect_flow(false);
    // The connect screen's platform derives from the page: the apple page gives "apple", while the
    // platform page, which names neither system, gives "android".
    w->set_page("platform");
    w->set_show_connect_flow(true);
    EXPECT_EQ(loaded_item("connectDeviceScreen")->property("platform").toString(), "android");

    // With the flow closed, the platform page shows the device type screen again, which the next
    // checks need.
    w->set_show_connect_flow(false);
    w->set_adb_list_state(2);
    w->set_apple_device_present(true);
    // Both keys belong to one preferences object, and the type screen reads its preselected
    // platform and its remember tick from it.
    w->set_prefs({{"platform", "apple"}, {"rememberPlatform", true}});
    QQuickItem* type = loaded_item("deviceTypeScreen");
    ASSERT_TRUE(type);
    EXPECT_EQ(type->property("androidCount").toInt(), 2);
    EXPECT_TRUE(type->property("appleDetected").toBool());
    EXPECT_EQ(type->property("platform").toString(), "apple");
    EXPECT_TRUE(type->property("rememberPlatform").toBool());
}

// Every callback appends to one shared log, so the final comparison covers the order across
// different signals, the arguments, and the absence of extra or repeated calls.
TEST_F(HostTest, ForwardsInOrderWithUnchangedArguments) {
    std::vector<QString> log;
    // The log also records the window's state at the moment of the call. "open=0" means the
    // chooser flag was already cleared when the callback ran, so a callback that reads or reopens
    // the chooser is not undone afterwards. Booleans print as 1 or 0.
    w->on_choose_connection_mode([&](const QString& m, const QString& l, bool r) {
        log.push_back(QString("choose %1 %2 %3 open=%4").arg(m, l).arg(r).arg(w->show_connection_mode()));
    });
    // "stored=1" requires the window's preferences to equal the object handed over by the time the
    // callback runs.
    w->on_settings_changed([&](const QJsonObject& p) {
        log.push_back(QString("settings %1 stored=%2").arg(p.value("lang").toString()).arg(w->prefs() == p));
    });
    w->on_toggle_mirroring([&] { log.push_back("toggle"); });
    w->on_choose_device_type([&](const QString& t, bool r) { log.push_back(QString("type %1 %2").arg(t).arg(r)); });
    w->on_adb_pair([&](const QString& a, const QString& c) { log.push_back("pair " + a + "|" + c); });
    w->on_adb_connect([&](const QString& a) { log.push_back("connect " + a); });
    w->on_adb_pair_qr([&] { log.push_back("qr"); });
    w->on_cancel_pending([&] { log.push_back("cancel"); });
    w->on_install_adb([&] { log.push_back("install"); });
    w->on_device_button([&](const QString& id) { log.push_back("button " + id); });
    // As with the chooser, the flag is read inside the callback: closing must have cleared it
    // before the callback is told.
    w->on_show_files([&](bool open) { log.push_back(QString("files %1 flag=%2").arg(open).arg(w->files_open())); });
    w->on_sync_side_panel([&] { log.push_back("sync"); });
    const QVariantMap ja{{"lang", "ja"}, {"fit", "cover"}};

    w->set_page("apple");
    w->set_show_connection_mode(true);
    QQuickItem* mode = loaded_item("connectionModeScreen");
    // Raises the screen's signal by name, as the screen itself would. The argument is wrapped as a
    // QVariant because the parameter is an untyped QML value, and it has to arrive at the callback
    // as a JSON object.
    QMetaObject::invokeMethod(mode, "settingsChanged", Q_ARG(QVariant, ja));
    // Shows up in the log as "toggle": going back from this screen is forwarded as a mirroring
    // toggle.
    QMetaObject::invokeMethod(mode, "back");
    QMetaObject::invokeMethod(mode, "chooseConnectionMode", Q_ARG(QString, "usbdirect"), Q_ARG(QString, "wireless"),
                              Q_ARG(bool, true));
    EXPECT_FALSE(loaded("connectionModeScreen"));
    w->set_show_connection_mode(true);
    // Cancelling only clears the flag. Nothing is logged for it, which is why the expected list
    // goes straight from the "choose" entry to the "pair" entry.
    QMetaObject::invokeMethod(loaded_item("connectionModeScreen"), "cancel");
    EXPECT_FALSE(w->show_connection_mode());

    w->set_show_connect_flow(true);
    QQuickItem* connect = loaded_item("connectDeviceScreen");
    // The empty second argument must be passed on as it is, so the expected entry ends right after
    // the separator.
    QMetaObject::invokeMethod(connect, "adbPair", Q_ARG(QString, "192.168.1.5:37000"), Q_ARG(QString, ""));
    QMetaObject::invokeMethod(connect, "adbConnect", Q_ARG(QString, "10.0.0.2:5555"));
    QMetaObject::invokeMethod(connect, "adbPairQr");
    QMetaObject::invokeMethod(connect, "cancelPending");
    QMetaObject::invokeMethod(connect, "installAdb");
    // Closing, like cancelling, changes the window's own flag and calls none of the logged
    // callbacks.
    QMetaObject::invokeMethod(connect, "close");
    EXPECT_FALSE(w->show_connect_flow());

    w->set_page("platform");
    QQuickItem* type = loaded_item("deviceTypeScreen");
    // Opening the guide leaves the page where it was and adds no log entry either.
    QMetaObject::invokeMethod(type, "openGuide");
    EXPECT_TRUE(w->guide_open());
    EXPECT_EQ(w->page(), "platform");
    QMetaObject::invokeMethod(type, "choose", Q_ARG(QString, "apple"), Q_ARG(bool, true));

    w->set_page("apple");
    w->set_phase("streaming");
    QMetaObject::invokeMethod(loaded_item("deviceControlStrip"), "action", Q_ARG(QString, "control-center"));

    w->set_files_open(true);
    w->set_side_panel_progress(1);
    QQuickItem* files = loaded_item("phoneFilesSlot");
    ASSERT_TRUE(files);
    // Yields two entries in a fixed order: first the files callback with the flag already down,
    // then the side panel sync. The slot is unloaded even though the slide's progress is still 1.
    QMetaObject::invokeMethod(files, "closeFiles");
    EXPECT_FALSE(loaded("phoneFilesSlot"));

    const std::vector<QString> want{"settings ja stored=1",
                                    "toggle",
                                    "choose usbdirect wireless 1 open=0",
                                    "pair 192.168.1.5:37000|",
                                    "connect 10.0.0.2:5555",
                                    "qr",
                                    "cancel",
                                    "install",
                                    "type apple 1",
                                    "button control-center",
                                    "files 0 flag=0",
                                    "sync"};
    // Compares the whole list, so one surplus call anywhere above fails the test as surely as a
    // missing one.
    EXPECT_EQ(log, want);
}

TEST_F(HostTest, PhoneFilesSlideWithTheSidePanel) {
    w->set_files_open(true);
    w->set_side_panel_progress(0.5f);
    QQuickItem* slot = item("phoneFilesSlot");
    ASSERT_TRUE(slot);
    EXPECT_EQ(slot->x(), -14);
    EXPECT_NEAR(slot->opacity(), 0.8, 1e-6);
    // The slot keeps its 440 px although the side panel is only 224 wide at half progress: the
    // content slides in at full size and is not squeezed and laid out anew on each step.
    EXPECT_EQ(slot->width(), 440);
    // Run down to 0 with the flag still set (the first frame of an opening
    // looks the same): the browser is there, in a cell 0 wide.
    w->set_side_panel_progress(0);
    ASSERT_TRUE(loaded("sidePanel"));
    EXPECT_TRUE(find_item(loaded_item("sidePanel"), "phoneFilesPanel"));
    EXPECT_EQ(item("sidePanel")->width(), 0);
    // The flag cleared at 0: the whole side panel is gone, files and all.
    w->set_files_open(false);
    EXPECT_FALSE(loaded("sidePanel"));
}

// ---- the dialogs' overlays

TEST_F(HostTest, DialogOverlaysAreFreshCoverTheWindowAndFollowTheCorners) {
    w->root()->setProperty("translucent", true);
    ASSERT_TRUE(w->show().has_value());
    struct Case {
        const char* loader;
        std::function<void(bool)> set;
    };
    // Both dialogs go through the same steps; the setter is the only thing that differs between
    // the rows.
    const Case cases[] = {{"closeDialog", [&](bool on) { w->set_close_dialog_open(on); }},
                          {"messageDialog", [&](bool on) { w->set_dialog_open(on); }}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.loader);
        c.set(true);
        QPointer<QQuickItem> first = loaded_item(c.loader);
        ASSERT_TRUE(first);
        EXPECT_LT(first->property("appear").toReal(), 1.0);
        // Closed and reopened without running the event loop in between, the tightest case for
        // getting a new instance.
        c.set(false);
        c.set(true);
        QQuickItem* second = loaded_item(c.loader);
        ASSERT_TRUE(second);
        EXPECT_LT(second->property("appear").toReal(), 1.0);
        // The entrance of the first dialog was never awaited, so a low `appear` alone could still
        // come from it. Its destruction is what proves that the second dialog is another object.
        EXPECT_TRUE(wait_until([&] { return first.isNull(); }));
        QQuickItem* scrim = find_item(second, "scrim");
        ASSERT_TRUE(scrim);
        // The sizes go down and then up, so the overlay has to shrink as well as grow with the
        // window.
        for (const QSize size : {QSize(900, 700), QSize(520, 430), QSize(1200, 900)}) {
            w->handle()->resize(size);
            // The window's new size reaches the QML items on a later event, hence the wait on both
            // the window and the dialog.
            ASSERT_TRUE(wait_until([&] { return w->handle()->size() == size && second->width() == size.width(); }));
            render();
            EXPECT_EQ(rect(scrim), QRectF(QPointF(0, 0), QSizeF(size)));
        }
        // The scrim's corners match the window's: 12 px while it floats, square when it is
        // maximised or full screen, and 12 again once both are off.
        EXPECT_EQ(scrim->property("radius").toReal(), 12);
        w->set_maximized(true);
        EXPECT_EQ(scrim->property("radius").toReal(), 0);
        w->set_maximized(false);
        w->set_fullscreen(true);
        EXPECT_EQ(scrim->property("radius").toReal(), 0);
        w->set_fullscreen(false);
        EXPECT_EQ(scrim->property("radius").toReal(), 12);
        c.set(false);
    }
    // New texts reach the open message dialog in place.
    w->set_dialog_title("First");
    w->set_dialog_open(true);
    QQuickItem* dialog = loaded_item("messageDialog");
    w->set_dialog_title("Second");
    w->set_dialog_text("Other text");
    // Same pointer as before the change, so the texts were updated by bindings and the dialog was
    // not rebuilt.
    EXPECT_EQ(loaded_item("messageDialog"), dialog);
    std::vector<QString> texts;
    // Collects the text of every descendant that has such a property, so the test does not depend
    // on how the dialog nests its labels. The old title must be gone as well as the new one
    // present.
    for (QQuickItem* i : descendants(dialog))
        if (i->property("text").isValid()) texts.push_back(i->property("text").toString());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Second"), texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Other text"), texts.end());
    EXPECT_EQ(std::find(texts.begin(), texts.end(), "First"), texts.end());
}

// ---- resize handles

TEST_F(HostTest, ResizeHandlesHitTable) {
    w->handle()->resize(800, 600);
    ASSERT_TRUE(w->show().has_value());
    render();
    std::vector<QString> actions;
    w->on_window_action([&](const QString& a) { actions.push_back(a); });
    // The window is 800 by 600. Corners reach 10 px along the edge: x = 9 is still the corner and
    // x = 10 the top edge; on the right, 789 is the top edge and 790 = 800 - 10 the corner. Away
    // from the corners the top edge is only 5 px deep: y = 4 resizes, y = 5 does not.
    struct Case {
        QPoint at;
        const char* action;  // empty: no resize
    } cases[] = {
        {{50, 3}, "resize-n"},    {{5, 5}, "resize-nw"},   {{400, 597}, "resize-s"},
        {{797, 300}, "resize-e"}, {{2, 300}, "resize-w"},  {{795, 595}, "resize-se"},
        {{795, 4}, "resize-ne"},  {{4, 595}, "resize-sw"}, {{9, 0}, "resize-nw"},
        {{10, 0}, "resize-n"},    {{789, 4}, "resize-n"},  {{790, 4}, "resize-ne"},
        {{400, 5}, ""},           {{6, 300}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.at.x()) + "," + std::to_string(c.at.y()));
        actions.clear();
        QTest::mousePress(w->handle(), Qt::LeftButton, Qt::NoModifier, c.at);
        QTest::mouseRelease(w->handle(), Qt::LeftButton, Qt::NoModifier, c.at);
        // Compares the full list, so a press followed by a release has to give exactly one action.
        // For the rows with an empty name, other window actions may still occur, and only those
        // starting with "resize-" are ruled out.
        if (*c.action) EXPECT_EQ(actions, std::vector<QString>{c.action});
        else
            EXPECT_TRUE(
                std::none_of(actions.begin(), actions.end(), [](const QString& a) { return a.startsWith("resize-"); }));
        // Other buttons never resize.
        actions.clear();
        QTest::mousePress(w->handle(), Qt::RightButton, Qt::NoModifier, c.at);
        QTest::mouseRelease(w->handle(), Qt::RightButton, Qt::NoModifier, c.at);
        EXPECT_TRUE(
            std::none_of(actions.begin(), actions.end(), [](const QString& a) { return a.startsWith("resize-"); }));
    }
    // Maximised or full screen: inert.
    for (const auto& square : {std::function<void(bool)>([&](bool v) { w->set_maximized(v); }),
                               std::function<void(bool)>([&](bool v) { w->set_fullscreen(v); })}) {
        // The points below are ones that did resize in the table above, so silence here can only
        // come from the window's state.
        square(true);
        actions.clear();
        for (const QPoint at : {QPoint(50, 3), QPoint(5, 5), QPoint(797, 300)}) {
            QTest::mousePress(w->handle(), Qt::LeftButton, Qt::NoModifier, at);
            QTest::mouseRelease(w->handle(), Qt::LeftButton, Qt::NoModifier, at);
        }
        EXPECT_TRUE(
            std::none_of(actions.begin(), actions.end(), [](const QString& a) { return a.startsWith("resize-"); }));
        // Back to normal before the next round, so that full screen is tested without the window
        // also being maximised.
        square(false);
    }
}

// ---- toast and transfer bubble

TEST_F(HostTest, ToastRisesOnceAndIsCappedAtTheWindow) {
    // No panel open: the whole window is the toast's band.
    w->set_settings_progress(0);
    w->set_sidebar_progress(0);
    w->handle()->resize(900, 800);
    w->set_toast_text("Copied.");
    QQuickItem* toast = loaded_item("toast");
    ASSERT_TRUE(toast);
    QQuickItem* pill = find_item(toast, "toastPill");
    ASSERT_TRUE(pill);
    EXPECT_EQ(rect(pill).y(), 712);  // starts 16 px low
    ASSERT_TRUE(wait_until([&] { return toast->property("appear").toReal() == 1.0; }));
    // The rise ends at 696, 16 px above the start. One line makes a pill 36 px tall, so its bottom
    // is at 732 here.
    EXPECT_EQ(rect(pill).y(), 696);
    QQuickItem* text = find_item(toast, "toastText");
    // The pill is as wide as its text on one line plus 32 px of padding, as long as that stays
    // under the cap.
    EXPECT_EQ(toast->width(), text->implicitWidth() + 32);
    EXPECT_EQ(rect(pill).x(), (900 - toast->width()) / 2);
    EXPECT_EQ(rect(pill).height(), 36);
    // A newer toast replaces the text in place, without a new rise. Longer
    // than the cap (the window less 40), it wraps inside the pill, which
    // grows downwards and still ends 52 px above the window's bottom.
    const QString encoder = QString::fromUtf8(
        "The chosen encoder failed; now using H.264 · c2.android.avc.encoder. Your choice stays in the settings for the next "
        "phone; pick another encoder there.");
    // The first text can wrap between words; the 200 letters have no break point and must be split
    // inside the word to fit.
    for (const QString& long_text : {encoder, QString(200, 'x')}) {
        SCOPED_TRACE(long_text.toStdString());
        w->set_toast_text(long_text);
        render();
        EXPECT_EQ(loaded_item("toast"), toast);
        EXPECT_EQ(toast->property("appear").toReal(), 1.0);
        EXPECT_EQ(toast->width(), 900 - 40);
        // With the width at its cap of 860, centring leaves (900 - 860) / 2 = 20 px on either
        // side.
        EXPECT_EQ(rect(pill).x(), 20);
        EXPECT_FALSE(text->property("truncated").toBool());
        EXPECT_EQ(text->property("lineCount").toInt(), 2);
        EXPECT_GE(text->x(), 0);
        EXPECT_LE(text->x() + text->width(), pill->width());
        EXPECT_LE(text->property("contentWidth").toReal(), text->width() + 0.01);
        EXPECT_GE(text->y(), 0);
        EXPECT_LE(text->y() + text->height(), pill->height());
        // The top stays where the one-line pill had it, so the second line can only extend the
        // pill downwards, to 800 - 52 = 748 at most.
        EXPECT_EQ(rect(pill).y(), 696);
        EXPECT_LE(rect(pill).bottom(), 800 - 52);
    }
    // Cleared: gone at once; the next one rises afresh.
    w->set_toast_text("");
    // An empty text unloads the toast without an exit animation, so there is nothing to wait for.
    EXPECT_FALSE(loaded_item("toast"));
    w->set_toast_text("Again");
    EXPECT_LT(loaded_item("toast")->property("appear").toReal(), 1.0);
}

// Open panels and window widths, with the band they leave free for the toast
// and the transfer bubble.
struct PanelBand {
    const char* name;
    int width;
    float settings, sidebar, side_panel;
    qreal band_x, band_w;  // where the pill must stay, centred
};
const PanelBand panel_bands[] = {
    {"settings and the device list", 1108, 1, 1, 0, 8 + 216, 1108 - 16 - 216 - 368},
    {"settings alone", 740, 1, 0, 0, 8, 740 - 16 - 368},
    {"the device list alone", 740, 0, 1, 0, 8 + 216, 740 - 16 - 216},
    {"files or apps panel", 1200, 0, 1, 1, 8 + 216 + 448, 1200 - 16 - 216 - 448},
    {"every panel", 1400, 1, 1, 1, 8 + 216 + 448, 1400 - 16 - 216 - 448 - 368},
    // The smallest window: the settings panel lies over the list, the
    // toast keeps to the window's part left of it.
    {"smallest window with settings", 510, 1, 1, 0, 8, 510 - 16 - 368},
};

// Whatever panels are open, the pill lies in the band they leave free, centred
// there, a long text wrapped inside it: never under a panel.
TEST_F(HostTest, ToastKeepsToTheBandThePanelsLeaveFree) {
    ASSERT_TRUE(w->show().has_value());
    using Case = PanelBand;
    const auto& cases = panel_bands;
    const QString short_text = "Copied from the phone";
    const QString long_text = QString::fromUtf8(
        "The chosen encoder failed; now using H.264 · c2.android.avc.encoder. Your choice stays in the settings for the next "
        "phone; pick another encoder there.");
    for (const Case& c : cases) {
        for (const QString& text : {short_text, long_text}) {
            SCOPED_TRACE(std::string(c.name) + ": " + text.left(20).toStdString());
            w->set_settings_progress(c.settings);
            w->set_sidebar_progress(c.sidebar);
            w->set_side_panel_progress(c.side_panel);
            w->handle()->resize(c.width, 800);
            // The root takes the window's new width on a later event.
            ASSERT_TRUE(wait_until(
                [&] { return w->chrome_width() + w->mirror_width() == std::max<float>(w->chrome_width(), c.width); }));
            w->set_toast_text(text);
            render();
            QQuickItem* toast = loaded_item("toast");
            ASSERT_TRUE(toast);
            // The pill is still moving until the entrance ends, and its place would be read too
            // early.
            ASSERT_TRUE(wait_until([&] { return toast->property("appear").toReal() == 1.0; }));
            render();
            QQuickItem* pill = find_item(toast, "toastPill");
            QQuickItem* label = find_item(toast, "toastText");
            const QRectF r = rect(pill);
            // The pill keeps 12 px clear of each end of the band; the extra 0.01 only absorbs
            // rounding.
            EXPECT_GE(r.left(), c.band_x + 12 - 0.01);
            EXPECT_LE(r.right(), c.band_x + c.band_w - 12 + 0.01);
            // Allows half a pixel, which a position rounded to whole pixels can be off from the
            // exact middle.
            EXPECT_NEAR(r.center().x(), c.band_x + c.band_w / 2, 0.51) << "not centred in its band";
            // None of the panels shown overlaps the pill.
            for (const char* panel : {"settingsPage", "deviceSidebar", "sidePanel"})
                if (QQuickItem* p = item(panel); p && p->isVisible() && p->width() > 0 &&
                                                 !(c.width == 510 && std::string_view(panel) == "deviceSidebar")) {
                    // At 510 the device list is left out of this check, because the settings panel
                    // covers it there and the band deliberately runs across its place.
                    EXPECT_FALSE(rect(p).intersects(r)) << "under " << panel;
                }
            EXPECT_FALSE(label->property("truncated").toBool());
            EXPECT_LE(label->property("contentWidth").toReal(), label->width() + 0.01);
            EXPECT_LE(rect(label).bottom(), r.bottom() + 0.01);
            // The mirror view's cut-out reads the same place.
            EXPECT_EQ(w->toast_x(), item("toast")->x());
            // The window reports the toast's geometry to the mirror view, so it must agree with
            // the item actually drawn, including the height of a wrapped text.
            EXPECT_EQ(w->toast_height(), pill->height());
            // Unloads the toast, so the next round gets a new one and does not merely swap the
            // text in this one.
            w->set_toast_text("");
            render();
        }
    }
}

// The transfer bubble keeps to the same band as the toast, centred there,
// 360 wide where the band allows: never under a panel, and the mirror view's
// hole for it follows it.
TEST_F(HostTest, TransferBubbleKeepsToTheBandThePanelsLeaveFree) {
    ASSERT_TRUE(w->show().has_value());
    for (const PanelBand& c : panel_bands) {
        SCOPED_TRACE(c.name);
        w->set_settings_progress(c.settings);
        w->set_sidebar_progress(c.sidebar);
        w->set_side_panel_progress(c.side_panel);
        w->handle()->resize(c.width, 800);
        // Waits for the layout to take the new width. The chrome and mirror widths add up to the
        // window's width, or to the chrome alone when that is wider than the window and nothing is
        // left for the mirror.
        ASSERT_TRUE(wait_until(
            [&] { return w->chrome_width() + w->mirror_width() == std::max<float>(w->chrome_width(), c.width); }));
        // A non-empty text is what brings the bubble up; clearing it at the end of the round takes
        // it away again.
        w->set_send_progress_text("Sending holiday.mp4");
        w->set_send_progress(0.5f);
        render();
        QQuickItem* bubble = loaded_item("sendProgress");
        ASSERT_TRUE(bubble);
        const QRectF r = rect(bubble);
        EXPECT_GE(r.left(), c.band_x + 12 - 0.01);
        EXPECT_LE(r.right(), c.band_x + c.band_w - 12 + 0.01);
        EXPECT_NEAR(r.center().x(), c.band_x + c.band_w / 2, 0.51) << "not centred in its band";
        // The band less 12 px at each end, capped at 360. A band of 508 gives the full 360, one of
        // 352 gives 328, and the smallest, 126, gives 102.
        EXPECT_EQ(r.width(), std::min<qreal>(c.band_w - 24, 360));
        // Only panels that are visible and have a width count. The device list at 510 is again
        // excepted, since it lies beneath the settings.
        for (const char* panel : {"settingsPage", "deviceSidebar", "sidePanel"})
            if (QQuickItem* p = item(panel); p && p->isVisible() && p->width() > 0 &&
                                             !(c.width == 510 && std::string_view(panel) == "deviceSidebar")) {
                EXPECT_FALSE(rect(p).intersects(r)) << "under " << panel;
            }
        EXPECT_EQ(w->send_progress_x(), item("sendProgress")->x());
        EXPECT_EQ(w->send_progress_width(), r.width());
        w->set_send_progress_text("");
        render();
    }
}

TEST_F(HostTest, TransferBubbleNarrowProgressAndNoOverlap) {
    // Lowers the window's minimum first, so that the resize to 380 is not held at a larger size.
    w->handle()->setMinimumSize({100, 100});
    w->handle()->resize(380, 700);
    w->set_send_progress_text(QString::fromUtf8("Sending a-very-long-file-name-that-does-not-fit-the-bubble.mp4…"));
    QQuickItem* bubble = loaded_item("sendProgress");
    ASSERT_TRUE(bubble);
    // Below its 360 cap the bubble takes the window less 40, here 340.
    EXPECT_EQ(bubble->width(), 380 - 40);
    EXPECT_EQ(item("sendProgress")->y(), 700 - 150);
    QQuickItem* text = find_item(bubble, "transferText");
    // Unlike the toast, which wraps, the bubble cuts a text that is too long for it.
    EXPECT_TRUE(text->property("truncated").toBool());
    struct Case {
        float progress;
        // The track is the bubble less 28 px, 340 - 28 = 312. Progress is clamped to the range 0
        // to 1: -1 gives 0, 0.5 gives 156, and 2 gives the full 312.
        qreal fill;
    } cases[] = {{-1, 0}, {0, 0}, {0.5f, (340 - 28) / 2.0}, {2, 340 - 28}};
    QQuickItem* fill = find_item(bubble, "transferFill");
    for (const Case& c : cases) {
        w->set_send_progress(c.progress);
        // The target width follows the progress at once, while the bar drawn may take some time to
        // reach it; hence a direct comparison here and a wait for the item.
        EXPECT_EQ(bubble->property("fillWidth").toReal(), c.fill) << c.progress;
        EXPECT_TRUE(wait_until([&] { return fill->width() == c.fill; })) << c.progress;
    }
    // With a toast: its top rests 6 px below the bubble's bottom (no panel
    // open: both are centred on the window, the bubble at its 360 cap).
    w->set_settings_progress(0);
    w->set_sidebar_progress(0);
    w->handle()->resize(900, 700);
    w->set_toast_text("Sent.");
    QQuickItem* toast = loaded_item("toast");
    ASSERT_TRUE(wait_until([&] { return toast->property("appear").toReal() == 1.0; }));
    const QRectF b = rect(bubble), t = rect(find_item(toast, "toastPill"));
    // In a window 700 high the bubble starts at 700 - 150 = 550 and the settled pill at 700 - 104
    // = 596, so a gap of 6 means the bubble ends at 590.
    EXPECT_EQ(t.top() - b.bottom(), 6);
    EXPECT_EQ(b.width(), 360);
    // Neither takes the pointer: a click on them reaches what lies below.
    for (QQuickItem* i : descendants(bubble)) EXPECT_FALSE(i->acceptedMouseButtons()) << i->metaObject()->className();
    for (QQuickItem* i : descendants(toast)) EXPECT_FALSE(i->acceptedMouseButtons()) << i->metaObject()->className();
}

}  // namespace
}  // namespace quillet::ui::testing
