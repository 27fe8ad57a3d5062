// The window interface: construction defaults, properties, callbacks and
// their defaults, the element tree's loaders, the root's geometry and keys.
#include <QKeyEvent>
#include <QMetaProperty>
#include <functional>
#include <set>

#include "ui_fixture.h"

namespace quillet::ui::testing {
namespace {

// Checks MainWindow from both ends: the C++ setters, getters and callback hooks, and the QML items
// and native window that those values drive. A test usually writes a property, a pref or one of
// the window's globals (theme, language) and then reads the item bound to it, looked up by object
// name in the tree. Callback tests go through the QML bridge object, so that names and arguments
// arrive as markup would send them. Key tests install recording handlers first and then send
// events to the shown, focused window, because what a key does depends on focus and on the
// handler's answer.
TEST_F(WindowTest, StartsWithTheDocumentedState) {
    EXPECT_EQ(w->page(), "platform");
    EXPECT_EQ(w->phase(), "idle");
    EXPECT_EQ(w->android_phase(), "idle");
    EXPECT_TRUE(w->sidebar_open());
    EXPECT_FALSE(w->settings_open());
    // settings_open is false while the progress is 1. The loaders follow the progress, which is
    // why settingsPage counts as loaded in the "initial" case of the element tree test.
    EXPECT_EQ(w->settings_progress(), 1.0f);
    EXPECT_EQ(w->sidebar_progress(), 1.0f);
    EXPECT_EQ(w->side_panel_progress(), 0.0f);
    EXPECT_EQ(w->update_channel(), "beta");
    // These progress values rest at -1, whereas the panel progresses above rest at 0 or 1. Code
    // that resets one of them to 0 does not bring back its starting state.
    EXPECT_EQ(w->send_progress(), -1.0f);
    EXPECT_EQ(w->adb_download_progress(), -1.0f);
    EXPECT_EQ(w->update_progress(), -1.0f);
    EXPECT_EQ(w->selected_adb_row(), -1);
    EXPECT_EQ(w->apple_picker_index(), -1);
    EXPECT_EQ(w->active_mode(), "apple");
    EXPECT_EQ(w->apple_link(), "wired");
    EXPECT_TRUE(w->remember_connection());
    EXPECT_EQ(w->chrome_height(), 124.0f);
    EXPECT_TRUE(w->prefs().isEmpty());
    EXPECT_TRUE(w->adb_devices().empty());

    EXPECT_EQ(w->language().code(), "zh_CN");
    EXPECT_EQ(w->language().codes(), QStringList{"en"});
    EXPECT_EQ(w->language().names(), QStringList{"English"});
    EXPECT_EQ(w->encoder_catalog().choice_labels(), QStringList{"Auto"});
    EXPECT_EQ(w->encoder_catalog().choice_values(), QStringList{QString()});
    EXPECT_EQ(w->file_browser().ui_state(), "loading");
    EXPECT_EQ(w->file_browser().transfer_progress(), -1.0);
    EXPECT_EQ(w->file_browser().selected_row(), -1);
    EXPECT_TRUE(w->theme().dark());
    EXPECT_EQ(w->theme().icon_font(), "Segoe Fluent Icons");
    EXPECT_FALSE(w->info_state().show_info());
    EXPECT_FALSE(w->app_info().store_edition());

    const QQuickWindow* window = w->handle();
    EXPECT_EQ(window->title(), "Quillet");
    EXPECT_EQ(window->minimumSize(), QSize(510, 420));
    EXPECT_EQ(window->size(), QSize(740, 720));
    EXPECT_TRUE(window->flags().testFlag(Qt::FramelessWindowHint));
}

TEST_F(WindowTest, EveryInterfacePropertyLivesOnTheState) {
    const QMetaObject* meta = w->state()->metaObject();
    // Names are gathered first and judged once at the end. The failure message reads
    // missing.front(), which is evaluated just when the expectation fails, so it does not touch an
    // empty vector.
    std::vector<std::string> missing;
    auto check = [&](const char* name) {
        if (meta->indexOfProperty(name) < 0) missing.emplace_back(name);
    };
// The property lists are macros that apply their argument to each entry. Here an entry becomes one
// check() call with its QML name as a string, so a property added to a list is covered without a
// change to this test. The trailing dots swallow whatever further columns a list has.
#define CHECK_PROPERTY(type, name, qml, ...) check(#qml);
    QUILLET_MAIN_WINDOW_PROPERTIES(CHECK_PROPERTY)
    QUILLET_MAIN_WINDOW_UI_PROPERTIES(CHECK_PROPERTY)
#undef CHECK_PROPERTY
#define CHECK_MODEL(Row, name, qml) check(#qml);
    QUILLET_MAIN_WINDOW_MODELS(CHECK_MODEL)
#undef CHECK_MODEL
    EXPECT_TRUE(missing.empty()) << missing.front();
}

TEST_F(WindowTest, PropertiesRoundTripWithTheirTypes) {
    w->set_page("android");
    EXPECT_EQ(w->page(), "android");
    w->set_settings_progress(0.25f);
    EXPECT_FLOAT_EQ(w->settings_progress(), 0.25f);
    w->set_selected_adb_row(3);
    EXPECT_EQ(w->selected_adb_row(), 3);
    w->set_stats_graph({1.5f, 2.0f, 4.25f});
    EXPECT_EQ(w->stats_graph(), (QList<float>{1.5f, 2.0f, 4.25f}));
    QImage dots(8, 4, QImage::Format_ARGB32_Premultiplied);
    dots.fill(Qt::red);
    // The picture is 8 x 4 but its rectangle is 16 x 8, so mixing up the image's size with the
    // item's size fails one of the checks below.
    w->set_dots_tiles({DotTile{dots, 10, 20, 16, 8}});
    EXPECT_EQ(w->dots_tiles().front().image.size(), QSize(8, 4));
    // The animated background shows the pictures the application rendered, at their rectangles.
    w->set_prefs(QJsonObject{{"dots", true}});
    // The dots view sits behind a loader, so the pref has to be on before the view and its tiles
    // can be found.
    QQuickItem* dots_view = loaded_item("dots");
    ASSERT_TRUE(dots_view);
    QQuickItem* tile = find_item(dots_view, "dotTile");
    ASSERT_TRUE(tile);
    EXPECT_EQ(tile->property("image").value<QImage>().size(), QSize(8, 4));
    EXPECT_EQ(QRectF(tile->x(), tile->y(), tile->width(), tile->height()), QRectF(10, 20, 16, 8));

    // Fields the UI does not know pass through unchanged.
    const QJsonObject prefs{{"fit", "cover"}, {"dots", true}, {"stats", false}, {"ghostKey", "F8"}, {"volume", 80}};
    w->set_prefs(prefs);
    EXPECT_EQ(w->prefs(), prefs);
}

TEST_F(WindowTest, ModelsReplaceTheirRowsWhole) {
    w->set_adb_devices({{"USB · Android 14 · ready", "Pixel 7", true, true, false, false},
                        {"Wi-Fi · Android 13 · offline", "Tab S8", false, false, true, false}});
    ASSERT_EQ(w->adb_devices().size(), 2u);
    // The model is fetched once and read again after the second set_adb_devices. The rows must
    // therefore change inside the same object, since views that hold it would otherwise keep
    // showing the old rows.
    auto* model = qobject_cast<RowModel*>(w->state()->property("adbDevices").value<QObject*>());
    ASSERT_TRUE(model);
    EXPECT_EQ(model->count(), 2);
    EXPECT_EQ(model->get(1).value("name").toString(), "Tab S8");
    w->set_adb_devices({});
    EXPECT_EQ(model->count(), 0);
}

// Every callback: without a handler nothing happens and the result is the
// default; with one, QML's loosely typed arguments arrive typed.
TEST_F(WindowTest, UnhandledCallbacksReturnTheirDefaults) {
    // The bridge is the object the markup calls into: one "call" method that takes a callback's
    // QML name and a list of loosely typed arguments.
    QObject* bridge = w->root()->property("bridge").value<QObject*>();
    ASSERT_TRUE(bridge);
    auto call = [&](const char* name, QVariantList args) {
        QVariant result;
        QMetaObject::invokeMethod(bridge, "call", Q_RETURN_ARG(QVariant, result), Q_ARG(QString, name),
                                  Q_ARG(QVariantList, args));
        return result;
    };
// Runs through the whole callback list with no handler set and an empty argument list. There is
// nothing to compare: the test passes this point if no call crashes, so a callback must cope with
// missing arguments too.
#define CALL_UNHANDLED(name, qml, R, params, args) call(#qml, {});
    QUILLET_MAIN_WINDOW_CALLBACKS(CALL_UNHANDLED)
#undef CALL_UNHANDLED
    EXPECT_FALSE(w->invoke_quick_action(KeyEvent{"x"}));
    EXPECT_FALSE(call("quickAction", {}).toBool());
    EXPECT_EQ(w->language().translate("Start", "en", ""), QString());

    // Starts at a value the call below does not send, so a handler that never runs is told apart
    // from one that got a wrong row.
    int row = -9;
    QString mode;
    w->on_open_phone_app([&](int r, const QString& m) {
        row = r;
        mode = m;
    });
    // Numbers from QML may arrive as doubles, so 2.0 is sent on purpose and has to reach the
    // handler as the int 2.
    call("openPhoneApp", {2.0, "window"});
    EXPECT_EQ(row, 2);
    EXPECT_EQ(mode, "window");
    w->on_quick_action([](const KeyEvent& k) { return k.text == "m" && k.alt; });
    // KeyEvent is filled by position. The handler asks for k.alt, so this passes as long as alt
    // stays the fourth member; reordering the struct breaks such initialisers without a compile
    // error.
    EXPECT_TRUE(w->invoke_quick_action(KeyEvent{"m", false, false, true}));
}

TEST_F(WindowTest, TextsAreEmptyUntilTheTranslationHookIsInstalled) {
    QQuickItem* restart = item("restartButton");
    ASSERT_TRUE(restart);
    EXPECT_EQ(restart->property("label").toString(), "");
    EXPECT_EQ(restart->property("tooltip").toString(), "");
    // The item found before the hook existed is read again, so its bindings must re-evaluate in
    // place when a translation arrives.
    install_english();
    EXPECT_EQ(restart->property("label").toString(), "Restart");
}

TEST_F(WindowTest, LanguageSwitchRetranslatesVisibleTexts) {
    const std::map<QString, QString> indonesian{{"Restart", "Mulai ulang"},
                                                {"Select a device", "Pilih perangkat"},
                                                {"Ready", "Siap"},
                                                {"Auto-Fit", "Pas otomatis"},
                                                {"Settings", "Pengaturan"}};
    std::map<QString, QString> catalogue;
    int calls = 0;
    // The handler holds the catalogue by reference, so assigning to the map later changes its
    // answers without installing a new handler.
    w->language().on_translate([&](const QString& text, const QString&, const QString& arg) {
        ++calls;
        return translate_with(catalogue, text, arg);
    });
    w->language().set_code("en");
    w->language().mark_catalogue_changed();
    w->set_prefs(QJsonObject{{"fit", "contain"}});
    QQuickItem* device_text = loaded_item("deviceText");
    QQuickItem* pill = loaded_item("statusPill");
    QQuickItem* view_mode = loaded_item("viewModeButton");
    ASSERT_TRUE(device_text && pill && view_mode);
    EXPECT_EQ(device_text->property("text").toString(), "Select a device");
    EXPECT_EQ(pill->property("word").toString(), "Ready");
    EXPECT_EQ(view_mode->property("label").toString(), "Auto-Fit");

    // Loading another catalogue re-evaluates every text without rebuilding.
    catalogue = indonesian;
    // The map has to be swapped before the code changes, because the change is what makes the
    // texts ask again; the other way round they could fetch the old words and keep them.
    w->language().set_code("id");
    // The same pointer proves that the loader kept its item, so the new words come from
    // re-evaluated bindings and not from a rebuilt tree.
    EXPECT_EQ(loaded_item("deviceText"), device_text);
    EXPECT_EQ(device_text->property("text").toString(), "Pilih perangkat");
    EXPECT_EQ(pill->property("word").toString(), "Siap");
    EXPECT_EQ(view_mode->property("label").toString(), "Pas otomatis");
    EXPECT_EQ(item("restartButton")->property("label").toString(), "Mulai ulang");
    EXPECT_EQ(item("settingsButton")->property("tooltip").toString(), "Pengaturan");

    // The marker alone re-translates too; nothing changes without it.
    catalogue.clear();
    // The count is taken after the map is emptied, and the event loop then gets a chance to run
    // late bindings. An equal count shows that a change to the map alone goes unnoticed until the
    // marker is set.
    const int before = calls;
    QCoreApplication::processEvents();
    EXPECT_EQ(calls, before);
    w->language().mark_catalogue_changed();
    EXPECT_GT(calls, before);
    // With the map empty, translate_with falls back to the source text, so the English words
    // return even though the language code is still "id".
    EXPECT_EQ(device_text->property("text").toString(), "Select a device");
}

TEST_F(WindowTest, FontFollowsTheChosenLanguage) {
    QQuickItem* name = item("productName");
    ASSERT_TRUE(name);
    // QFont::family() gives the name that was asked for, not the font it resolves to, so the
    // Windows names are expected here whatever fonts the machine has.
    EXPECT_EQ(name->property("font").value<QFont>().family(), "Microsoft YaHei UI");  // code starts as zh_CN
    w->language().set_code("ja");
    EXPECT_EQ(name->property("font").value<QFont>().family(), "Yu Gothic UI");
    w->language().set_code("en");
    EXPECT_EQ(name->property("font").value<QFont>().family(), "Segoe UI Variable Text");
}

// Which hosted screens exist for a given state.
TEST_F(WindowTest, ElementTreeFlagsSwitchTheRightLoaders) {
    // Every loader in this list is checked in every case, and one that a case leaves out of its
    // active set must be unloaded. A new loader has to be added here, or no case will look at it.
    const std::vector<const char*> loaders{"deviceSidebar",        "sidePanel",           "dots",
                                           "androidPanel",         "connectDeviceScreen", "deviceTypeScreen",
                                           "connectionModeScreen", "applePanel",          "deviceControlStrip",
                                           "settingsPage",         "guideDialog",         "messageDialog",
                                           "closeDialog",          "sendProgress",        "toast"};
    struct Case {
        const char* name;
        std::function<void(MainWindow&)> setup;
        std::set<std::string> active;
    };
    const std::vector<Case> cases{
        {"initial", [](MainWindow&) {}, {"deviceSidebar", "deviceTypeScreen", "settingsPage"}},
        {"panels at 0.001 are dropped",
         [](MainWindow& m) {
             // 0.001 counts as closed and 0.0011 as open, which pins the cut-off to a narrow gap.
             // An animation that ends a hair above zero thus still unloads its panel.
             m.set_sidebar_progress(0.001f);
             m.set_settings_progress(0.001f);
             m.set_side_panel_progress(0.0011f);
         },
         {"sidePanel", "deviceTypeScreen"}},
        {"android idle with dots",
         [](MainWindow& m) {
             m.set_page("android");
             m.set_prefs(QJsonObject{{"dots", true}});
         },
         {"deviceSidebar", "settingsPage", "dots", "androidPanel"}},
        {"android streaming",
         [](MainWindow& m) {
             m.set_page("android");
             m.set_android_phase("streaming");
             // The dots pref is on, as in the idle case, yet streaming drops both the dots and the
             // android panel and brings the control strip instead.
             m.set_prefs(QJsonObject{{"dots", true}});
         },
         {"deviceSidebar", "settingsPage", "deviceControlStrip"}},
        {"apple streaming",
         [](MainWindow& m) {
             m.set_page("apple");
             m.set_phase("streaming");
         },
         {"deviceSidebar", "settingsPage", "deviceControlStrip"}},
        {"apple streaming usbdirect has no strip",
         [](MainWindow& m) {
             m.set_page("apple");
             m.set_phase("streaming");
             m.set_connection_mode("usbdirect");
         },
         {"deviceSidebar", "settingsPage"}},
        {"apple idle", [](MainWindow& m) { m.set_page("apple"); }, {"deviceSidebar", "settingsPage", "applePanel"}},
        {"apple connection mode chooser",
         [](MainWindow& m) {
             m.set_page("apple");
             // The chooser takes the place of applePanel; the two are not loaded together.
             m.set_show_connection_mode(true);
         },
         {"deviceSidebar", "settingsPage", "connectionModeScreen"}},
        {"connect flow covers the device screens",
         [](MainWindow& m) {
             m.set_page("android");
             m.set_android_phase("streaming");
             m.set_prefs(QJsonObject{{"dots", true}});
             // The connect flow wins over the page: android is streaming with dots on, which alone
             // would load the strip, but just the connect screen remains beside the panels.
             m.set_show_connect_flow(true);
         },
         {"deviceSidebar", "settingsPage", "connectDeviceScreen"}},
        {"unknown page shows no screen",
         [](MainWindow& m) { m.set_page("windows"); },
         {"deviceSidebar", "settingsPage"}},
        {"dialogs at once, banner and toast",
         [](MainWindow& m) {
             // The dialogs do not exclude one another, and the device type screen stays loaded
             // beneath them.
             m.set_dialog_open(true);
             m.set_close_dialog_open(true);
             m.set_guide_open(true);
             m.set_send_progress_text("Sending 2 files…");
             m.set_toast_text("Saved.");
         },
         {"deviceSidebar", "deviceTypeScreen", "settingsPage", "guideDialog", "messageDialog", "closeDialog",
          "sendProgress", "toast"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a fresh window, because its setup names only what differs from the
        // initial state. Without this the page or the flags of the case before would leak in.
        SetUp();
        c.setup(*w);
        for (const char* loader : loaders) {
            // Asserts that the loader itself exists, since a renamed one could otherwise pass as
            // "not loaded" in the cases that expect it to be inactive.
            ASSERT_TRUE(item(loader)) << loader;
            EXPECT_EQ(loaded(loader), c.active.count(loader) == 1) << "loader " << loader;
        }
    }
}

TEST_F(WindowTest, MirrorAndOverlayGeometry) {
    // Sidebar open, settings closed, 740 x 720.
    w->set_settings_progress(0);
    // The left edge is the 8 margin plus the open sidebar's 216.
    EXPECT_FLOAT_EQ(w->mirror_x(), 8 + 216);
    EXPECT_FLOAT_EQ(w->mirror_y(), 66);
    EXPECT_FLOAT_EQ(w->mirror_width(), 740 - 16 - 216);
    EXPECT_FLOAT_EQ(w->mirror_height(), 720 - 66 - 8);
    EXPECT_FLOAT_EQ(w->overlay_x(), 8 + 216 + 10);
    EXPECT_FLOAT_EQ(w->overlay_y(), 76);
    // The overlay is inset by 10 on each side of the mirror area: 740 - 16 - 216 = 508 for the
    // mirror, 488 for the overlay.
    EXPECT_FLOAT_EQ(w->overlay_width(), 740 - 16 - 216 - 20);
    EXPECT_FLOAT_EQ(w->overlay_height(), 720 - 66 - 8 - 20);
    QQuickItem* area = item("mirrorArea");
    ASSERT_TRUE(area);
    // Compares the reported numbers with where the layout really put the item, so the two cannot
    // drift apart.
    const QPointF corner = area->mapToScene({0, 0});
    EXPECT_FLOAT_EQ(corner.x(), w->mirror_x());
    EXPECT_FLOAT_EQ(corner.y(), w->mirror_y());

    // The strip takes 46 plus 8 of spacing.
    w->set_page("android");
    w->set_android_phase("streaming");
    // The height falls from 646 to 592.
    EXPECT_FLOAT_EQ(w->mirror_height(), 720 - 66 - 8 - 54);

    // Panels: the chrome is the margins plus their current widths.
    w->set_sidebar_progress(0);
    EXPECT_FLOAT_EQ(w->chrome_width(), 16);
    w->set_sidebar_progress(1);
    w->set_settings_progress(1);
    w->set_side_panel_progress(1);
    // The sum of the full widths: 16 of margins, 216 of sidebar, 448 of side panel (half of it is
    // the 224 below), which leaves 368 for settings.
    EXPECT_FLOAT_EQ(w->chrome_width(), 1048);
    w->set_side_panel_progress(0.5f);
    // Settings is fully open here and adds nothing to the left edge, so its width comes off the
    // right side.
    EXPECT_FLOAT_EQ(w->mirror_x(), 8 + 216 + 224);

    // A mirror area squeezed to nothing gives an empty overlay, never negative.
    w->handle()->resize(510, 420);
    // The panels alone now want 1048 of a 510 wide window, so a plain subtraction would give -538
    // for the mirror. Both widths have to be clamped at 0, the overlay's after its own 20 of
    // inset.
    w->set_side_panel_progress(1);
    EXPECT_FLOAT_EQ(w->mirror_width(), 0);
    EXPECT_FLOAT_EQ(w->overlay_width(), 0);
}

TEST_F(WindowTest, PaletteFollowsTheTheme) {
    w->theme().set_dark(false);
    w->theme().sync_palette_scheme();
    // Here 2 goes with the light theme. Do not mix it up with Qt::ColorScheme, where 2 is Dark.
    EXPECT_EQ(w->theme().palette_scheme(), 2);
    const QColor window_color = w->root()->property("palette").value<QObject*>()->property("window").value<QColor>();
    EXPECT_EQ(window_color, QColor("#ECF4F3"));
}

TEST_F(WindowTest, GlobalsBelongToTheirWindow) {
    auto other = MainWindow::create();
    ASSERT_TRUE(other.has_value());
    // Changed while the other window already exists, so state shared between windows would show up
    // in it at once.
    w->theme().set_dark(false);
    w->language().set_code("id");
    EXPECT_TRUE((*other)->theme().dark());
    EXPECT_EQ((*other)->language().code(), "zh_CN");
    QQuickItem* pill_frame = find_item((*other)->handle()->contentItem(), "pillFrame");
    ASSERT_TRUE(pill_frame);
    // Looks past the getters at a drawn item, since markup could still be bound to another
    // window's theme.
    EXPECT_EQ(pill_frame->property("color").value<QColor>(), (*other)->theme().panel());
}

// Adds recording handlers to a shown window that has the keyboard focus. SetUp keeps an order: the
// handlers go in first, then the window is shown, activated and focused, and then events are
// processed so that the focus is in place before the first key.
class KeyTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        w->on_window_action([this](const QString& a) { actions.push_back(a); });
        w->on_quick_action([this](const KeyEvent& k) {
            keys.push_back(k);
            // Accepts "m" and refuses the rest, so a test can tell a key that was used from one
            // that was merely offered.
            return k.text == "m";
        });
        ASSERT_TRUE(w->show().has_value());
        w->handle()->requestActivate();
        w->focus_mirror_view();
        QCoreApplication::processEvents();
    }
    bool press(int key, const QString& text, Qt::KeyboardModifiers mods = Qt::NoModifier) {
        // sendEvent delivers at once and returns after the handlers have run, so the accepted flag
        // read below is the window's final answer.
        QKeyEvent event(QEvent::KeyPress, key, mods, text);
        QCoreApplication::sendEvent(w->handle(), &event);
        return event.isAccepted();
    }
    std::vector<QString> actions;
    std::vector<KeyEvent> keys;
};

TEST_F(KeyTest, F11AndEscapeInFullScreenToggleFullScreen) {
    EXPECT_TRUE(press(Qt::Key_F11, ""));
    EXPECT_EQ(actions, std::vector<QString>{"fullscreen"});
    EXPECT_TRUE(keys.empty());
    // Outside full screen Escape is an ordinary key.
    press(Qt::Key_Escape, QString(QChar(0x1B)));
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].text, QString(QChar(0x1B)));
    w->set_fullscreen(true);
    EXPECT_TRUE(press(Qt::Key_Escape, QString(QChar(0x1B))));
    // In full screen Escape becomes a second window action and is not offered as a quick action,
    // so the key count stays at 1.
    EXPECT_EQ(actions.size(), 2u);
    EXPECT_EQ(keys.size(), 1u);
}

TEST_F(KeyTest, OtherKeysReachQuickActionWhichDecides) {
    EXPECT_TRUE(press(Qt::Key_M, "m", Qt::AltModifier));
    // With Control held the text is the control character 3, yet the handler must see the letter:
    // 3 + 0x60 is 0x63, "c". The key is recorded even though the handler refuses it.
    EXPECT_FALSE(press(Qt::Key_C, QString(QChar(3)), Qt::ControlModifier));
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_TRUE(keys[0].alt);
    EXPECT_EQ(keys[1].text, "c");
    EXPECT_TRUE(keys[1].control);
}

TEST_F(WindowTest, CloseRequestGoesToTheHandler) {
    ASSERT_TRUE(w->show().has_value());
    int requests = 0;
    w->on_close_requested([&] { ++requests; });
    w->handle()->close();
    EXPECT_EQ(requests, 1);
    // With a handler installed, closing is just a request: the window stays visible until the
    // application hides it.
    EXPECT_TRUE(w->handle()->isVisible());
    ASSERT_TRUE(w->hide().has_value());
    EXPECT_FALSE(w->handle()->isVisible());
    ASSERT_TRUE(w->show().has_value());  // twice is fine: one native window
    ASSERT_TRUE(w->show().has_value());
}

}  // namespace
}  // namespace quillet::ui::testing
