// The window of one app or phone screen (offscreen): titles, the rows'
// geometry and the video surface's rectangle, the status and launch texts by
// state and mode, the toolbar pill and its enabled state, tooltips, the title
// bar's drag, the resize grips' hit table and key forwarding.
#include <QFont>
#include <QMetaProperty>

#include "quillet-ui/app_window.h"
#include "ui_fixture.h"

namespace quillet::ui::testing {
namespace {

// Drives one PhoneAppWindow through its setters and synthetic mouse and key input, then reads the
// outcome from the QML items, the popup anchor and the reported actions. The callbacks append
// strings to one shared list, and take() empties it, so a comparison covers the reports since the
// previous take(). Items are found by objectName through the visual tree. SetUp() connects the
// callbacks and sets both names before the window is shown, so a test body starts with a rendered
// app-mode window. A change that affects layout needs render() before geometry is read or a click
// is aimed.
class AppWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ui_app();
        auto created = PhoneAppWindow::create();
        ASSERT_TRUE(created.has_value()) << created.error();
        w = *created;
        // The handler drops its second string and passes an empty first argument to
        // translate_with, so the expected texts below are the English source strings with the
        // argument filled in.
        w->language().on_translate(
            [](const QString& t, const QString&, const QString& a) { return translate_with({}, t, a); });
        w->language().mark_catalogue_changed();
        // Records whether the tooltip was still open at the moment the action arrived. A click on
        // Back that closes it first gives "app back tip0"; the suffix would be "tip1" if the order
        // were reversed.
        w->on_app_action([this](const QString& id) {
            calls.push_back(QString("app %1 tip%2").arg(id).arg(w->popup_anchor().tip_open));
        });
        w->on_window_action([this](const QString& id) { calls.push_back("window " + id); });
        w->on_retry([this] { calls.push_back("retry"); });
        w->set_app_name("Maps");
        w->set_device_name("Pixel 8");
        ASSERT_TRUE(w->show().has_value());
        EXPECT_TRUE(QTest::qWaitForWindowExposed(w->handle()));
        render();
    }
    // Releases the window while `calls` still exists. The handlers capture `this`, and `calls` is
    // declared after `w`, so plain member destruction would destroy the list before the window
    // reference.
    void TearDown() override { w.reset(); }
    // The picture is thrown away: grabbing renders a frame, which runs the pending layout first,
    // so positions read afterwards are current.
    void render() { w->handle()->grabWindow(); }
    // Depth first, and the first match wins. It walks childItems() rather than QObject children,
    // because items made by loaders and repeaters are reached through their visual parent. Null
    // means that no such item is in the tree.
    static QQuickItem* find_item(QObject* object, const QString& name) {
        auto* from = qobject_cast<QQuickItem*>(object);
        if (!from) return nullptr;
        if (from->objectName() == name) return from;
        for (QQuickItem* child : from->childItems())
            if (QQuickItem* found = find_item(child, name)) return found;
        return nullptr;
    }
    QQuickItem* item(const char* name) const {
        return find_item(w->handle()->contentItem(), QString::fromLatin1(name));
    }
    // Reads the `item` property of a QML Loader. The result is null both when the loader itself is
    // not found and when it has nothing loaded, so it also serves as a test for presence.
    QQuickItem* loaded(const char* name) const {
        QQuickItem* l = item(name);
        return l ? l->property("item").value<QQuickItem*>() : nullptr;
    }
    // The item's rectangle in scene coordinates, which are also the window coordinates that the
    // mouse events use.
    static QRectF scene(QQuickItem* i) { return i->mapRectToScene(QRectF(0, 0, i->width(), i->height())); }
    void click(QQuickItem* i) { click_centre(w->handle(), i); }
    QString text(const char* name) const { return item(name)->property("text").toString(); }
    QRgb colour(const char* name) const { return item(name)->property("color").value<QColor>().rgba(); }
    QStringList take() { return std::exchange(calls, {}); }
    const ThemeColors& c() const { return w->theme().colors(); }
    // The order counts: the toolbar test pairs these names by index with the action ids it
    // expects.
    static constexpr const char* toolbar_buttons[] = {"backButton",       "quickSettingsButton", "notificationsButton",
                                                      "volumeDownButton", "volumeUpButton",      "powerButton"};

    std::shared_ptr<PhoneAppWindow> w;
    QStringList calls;
};

TEST_F(AppWindowTest, TitlesAndGeometry) {
    EXPECT_EQ(w->handle()->title(), QString::fromUtf8("Maps · Pixel 8 · Quillet"));
    w->set_screen_mode(true);
    EXPECT_EQ(w->handle()->title(), QString::fromUtf8("Pixel 8 · Quillet"));
    w->set_screen_mode(false);
    w->set_app_name("");
    w->set_device_name("");
    // Empty names do not remove their separators, so two spaces remain between the dots.
    EXPECT_EQ(w->handle()->title(), QString::fromUtf8(" ·  · Quillet"));

    EXPECT_EQ(w->handle()->size(), QSize(430, 820));
    EXPECT_EQ(w->handle()->minimumSize(), QSize(300, 320));
    render();
    // The frame leaves 8 on each side: 430 − 16 = 414 wide. Downwards the title bar ends at 48,
    // the video panel runs from 56 to 762 and the toolbar from 770 to 812, with gaps of 8 between
    // them and 8 left at the bottom.
    EXPECT_EQ(scene(item("titleBar")), QRectF(8, 8, 414, 40));
    EXPECT_EQ(scene(item("videoPanel")), QRectF(8, 56, 414, 706));
    EXPECT_EQ(scene(item("toolbar")), QRectF(8, 770, 414, 42));
    const double s = w->handle()->devicePixelRatio();
    // The surface rectangle is in device pixels, so the literal numbers on the next line hold only
    // at a scale of 1.
    ASSERT_EQ(s, 1.0);
    // The surface sits 10 inside the video panel: 8 + 10 = 18, 56 + 10 = 66, 414 − 20 = 394 and
    // 706 − 20 = 686.
    EXPECT_EQ(w->video_surface_rect(), (PhoneAppWindow::SurfaceRect{18, 66, 394, 686}));
    // Here the size is given in device pixels along with the scale: 860 × 1640 at 2.0 is the same
    // 430 × 820 window, so all four numbers double.
    EXPECT_EQ(w->video_surface_rect(860, 1640, 2.0), (PhoneAppWindow::SurfaceRect{36, 132, 788, 1372}));
    EXPECT_EQ(w->video_surface_rect(20, 100, 1.0), (PhoneAppWindow::SurfaceRect{18, 66, 1, 1}));  // never below 1 × 1
}

// Every table entry is a typed property of the root's one state object with
// its own change signal; the root itself has no property of that name.
TEST_F(AppWindowTest, EveryTableEntryIsATypedStatePropertyNotARootOne) {
    QObject* state = w->root()->property("appState").value<QObject*>();
    ASSERT_NE(state, nullptr);
    EXPECT_STREQ(state->metaObject()->className(), "quillet::ui::AppWindowState");
    const auto check = [&](const char* qml) {
        SCOPED_TRACE(qml);
        EXPECT_EQ(w->root()->metaObject()->indexOfProperty(qml), -1);
        const int index = state->metaObject()->indexOfProperty(qml);
        // A fatal failure here leaves only the lambda, so the remaining table entries are still
        // checked.
        ASSERT_GE(index, 0);
        const QMetaProperty p = state->metaObject()->property(index);
        EXPECT_TRUE(p.hasNotifySignal());
        EXPECT_EQ(QString::fromLatin1(p.notifySignal().name()), QString::fromLatin1(qml) + "Changed");
    };
// The property tables take a macro and expand it once per entry. This one turns the QML name into
// a string and swallows the remaining columns with `...`, so a new entry is covered without
// touching the test.
#define QUILLET_CHECK_ENTRY(type, name, qml, ...) check(#qml);
    QUILLET_APP_WINDOW_PROPERTIES(QUILLET_CHECK_ENTRY)
    QUILLET_APP_WINDOW_UI_PROPERTIES(QUILLET_CHECK_ENTRY)
#undef QUILLET_CHECK_ENTRY
    EXPECT_EQ(w->session_state(), "connecting");
    // SetUp() sets neither value, so these are the defaults. The lines after it show that a C++
    // setter reaches the property QML reads.
    EXPECT_EQ(w->frame_padding(), 8);
    w->set_status_text("Lost");
    EXPECT_EQ(state->property("statusText").toString(), "Lost");
}

TEST_F(AppWindowTest, StatusAndLaunchTextsByStateAndMode) {
    // An empty `launch` means that nothing is loaded over the stage. `stage` selects the video
    // panel's colour: the window background while streaming, the border colour otherwise.
    struct Case {
        bool screen;
        const char* state;
        const char* status_text;
        QString name_line, status_line, launch;
        bool warning, retry, stage;
    };
    const QString ell = QString::fromUtf8("…");
    // The status text counts only in the error state, where an empty one gives way to a general
    // sentence and markup comes through as written. An unknown state such as "odd" reads like
    // connecting.
    const std::vector<Case> cases{
        {false, "connecting", "", "Maps", "Connecting" + ell, "Opening Maps" + ell, false, false, false},
        {true, "connecting", "ignored while not failed", "Pixel 8", "Connecting" + ell, "Connecting to Pixel 8" + ell,
         false, false, false},
        {false, "streaming", "", "Maps", "Pixel 8", "", false, false, true},
        {true, "streaming", "", "Pixel 8", "Live", "", false, false, true},
        {false, "error", "", "Maps", "Disconnected", "The app could not be opened.", true, true, false},
        {true, "error", "The phone is no longer connected. <b>x</b>", "Pixel 8", "Disconnected",
         "The phone is no longer connected. <b>x</b>", true, true, false},
        {false, "odd", "", "Maps", "Connecting" + ell, "Opening Maps" + ell, false, false, false},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(std::string(t.state) + (t.screen ? " screen" : " app"));
        // One window serves all the rows, so mode, state and text are set again each time;
        // otherwise the long error text would carry over into the next row.
        w->set_screen_mode(t.screen);
        w->set_session_state(t.state);
        w->set_status_text(t.status_text);
        EXPECT_EQ(text("nameLine"), t.name_line);
        EXPECT_EQ(text("statusLine"), t.status_line);
        EXPECT_EQ(colour("videoPanel"), t.stage ? c().window_background : c().border);
        QQuickItem* launch = loaded("launchState");
        EXPECT_EQ(launch != nullptr, !t.launch.isEmpty());
        if (!launch) continue;
        QQuickItem* line = find_item(launch, "launchText");
        EXPECT_EQ(line->property("text").toString(), t.launch);
        EXPECT_EQ(line->property("color").value<QColor>().rgba(), t.warning ? c().warning : c().text_muted);
        EXPECT_EQ(find_item(launch, "retryButton") != nullptr, t.retry);
    }
    // Try again raises retry, the failure look stays until the application moves the state.
    w->set_session_state("error");
    render();
    QQuickItem* retry = find_item(loaded("launchState"), "retryButton");
    ASSERT_TRUE(retry);
    // The button keeps 24 free on both sides of the 414 panel, and its centre is the panel's: 8 +
    // 414 / 2 = 215.
    EXPECT_LE(retry->width(), 414 - 48);
    EXPECT_NEAR(scene(retry).center().x(), 215, 0.5);
    click(retry);
    EXPECT_EQ(take(), QStringList{"retry"});
    // An empty app name: the prefix straight followed by the ellipsis.
    w->set_screen_mode(false);
    w->set_app_name("");
    w->set_session_state("connecting");
    EXPECT_EQ(find_item(loaded("launchState"), "launchText")->property("text").toString(), "Opening " + ell);
}

TEST_F(AppWindowTest, ToolbarPillWidthsAndScrolling) {
    struct Case {
        int width;
        bool screen;
        double pill, x;
        bool scrolls;
    };
    // The row is the window width less 16. At 430 the app pill of 279 is centred in 414: (414 −
    // 279) / 2 = 67.5. At 300 the screen pill would need 317 but only 284 is there, so it shrinks
    // to 284, starts at 0 and scrolls over the missing 33.
    for (const Case& t : std::vector<Case>{{430, false, 279, 67.5, false},
                                           {430, true, 317, 48.5, false},
                                           {300, false, 279, 2.5, false},
                                           {300, true, 284, 0, true}}) {
        SCOPED_TRACE(t.width);
        w->handle()->resize(t.width, 820);
        w->set_screen_mode(t.screen);
        // A resize reaches the QML items through the event loop, so the test waits for the frame
        // to follow before it measures.
        ASSERT_TRUE(QTest::qWaitFor([&] { return item("frame")->width() == t.width; }));
        render();
        QQuickItem* pill = item("pill");
        EXPECT_EQ(pill->width(), t.pill);
        EXPECT_EQ(pill->x(), t.x);
        QQuickItem* scroll = item("toolbarScroll");
        EXPECT_EQ(scroll->property("interactive").toBool(), t.scrolls);
        EXPECT_EQ(scroll->property("contentWidth").toReal() - scroll->width(), t.scrolls ? 33 : 0);
        // Every button is 34 × 34 at y 4 of the row.
        QQuickItem* back = item("backButton");
        EXPECT_EQ(back->size(), QSizeF(34, 34));
        // 50 is the toolbar's height of 42 plus the 8 of frame below it.
        EXPECT_EQ(scene(back).top(), 820 - 50 + 4);
        // Buttons of the other mode are absent from the tree, not merely hidden, so a null lookup
        // is the right check.
        EXPECT_EQ(item("homeButton") != nullptr, t.screen);
        EXPECT_EQ(item("recentsButton") != nullptr, t.screen);
        EXPECT_EQ(item("restartButton") != nullptr, !t.screen);
        EXPECT_EQ(loaded("mergeSlot") != nullptr, t.screen);
    }
}

TEST_F(AppWindowTest, ToolbarWorksOnlyWhileStreamingAndMergeAlways) {
    w->set_screen_mode(true);
    render();
    std::vector<const char*> buttons(std::begin(toolbar_buttons), std::end(toolbar_buttons));
    buttons.push_back("homeButton");
    buttons.push_back("recentsButton");
    for (const char* state : {"connecting", "error"}) {
        SCOPED_TRACE(state);
        w->set_session_state(state);
        render();
        for (const char* b : buttons) {
            EXPECT_DOUBLE_EQ(item(b)->opacity(), 0.42) << b;
            // A disabled button must not open a tooltip on hover either. The clicks are checked
            // together after the loop, where the list must still be empty.
            QTest::mouseMove(w->handle(), centre(item(b)));
            EXPECT_FALSE(w->popup_anchor().tip_open) << b;
            click(item(b));
        }
        EXPECT_TRUE(take().isEmpty());
        click(item("mergeButton"));
        EXPECT_EQ(take(), QStringList{"app merge tip0"});
    }
    w->set_session_state("streaming");
    render();
    // Same order as `buttons`. The ids differ from the item names in places: powerButton reports
    // "lock" and recentsButton "switcher".
    const QStringList ids{"back", "quick-settings", "notifications", "vol-down", "vol-up", "lock", "home", "switcher"};
    QStringList want;
    for (int i = 0; i < static_cast<int>(buttons.size()); ++i) {
        QTest::mouseMove(w->handle(), centre(item(buttons[i])));
        ASSERT_TRUE(w->popup_anchor().tip_open) << buttons[i];  // the click must close it first
        click(item(buttons[i]));
        want << "app " + ids[i] + " tip0";
    }
    EXPECT_EQ(take(), want);
    // The restart button exists only in app mode, so the mode changes and a frame is rendered
    // before the click is aimed.
    w->set_screen_mode(false);
    render();
    click(item("restartButton"));
    EXPECT_EQ(take(), QStringList{"app restart-app tip0"});
}

TEST_F(AppWindowTest, TooltipsHandOverBetweenNeighbours) {
    // Toolbar buttons open tooltips only while streaming.
    w->set_session_state("streaming");
    render();
    // A reference, not a copy, so the later checks see the live anchor.
    const PopupAnchor& tip = w->popup_anchor();
    QQuickItem* back = item("backButton");
    QTest::mouseMove(w->handle(), centre(back));
    EXPECT_TRUE(tip.tip_open);
    EXPECT_EQ(tip.tip_text, "Back");
    // The anchor is the middle of the button's top edge, and tip_y is its lower edge: top plus the
    // height of 34.
    EXPECT_EQ(tip.anchor_x, scene(back).center().x());
    EXPECT_EQ(tip.anchor_y, scene(back).top());
    EXPECT_EQ(tip.tip_y, scene(back).top() + 34);
    // Straight onto the neighbour: its text, still open.
    QTest::mouseMove(w->handle(), centre(item("restartButton")));
    EXPECT_TRUE(tip.tip_open);
    EXPECT_EQ(tip.tip_text, "Restart the app");
    // The literal Quick Settings text in any language.
    QTest::mouseMove(w->handle(), centre(item("quickSettingsButton")));
    EXPECT_EQ(tip.tip_text, "Quick Settings");
    // Leaving after another element took the tooltip leaves it open.
    w->popup_anchor().tip_text = "another";
    QTest::mouseMove(w->handle(), centre(item("nameLine")));
    EXPECT_TRUE(tip.tip_open);
    // The full-screen button: 40 high, its text follows the state.
    QQuickItem* full = item("fullScreenButton");
    QTest::mouseMove(w->handle(), centre(full));
    EXPECT_EQ(tip.tip_text, "Full screen");
    EXPECT_EQ(tip.tip_y, scene(full).top() + 40);
    QTest::mouseMove(w->handle(), centre(item("nameLine")));
    EXPECT_FALSE(tip.tip_open);
    w->set_full_screen(true);
    EXPECT_EQ(full->property("tooltip").toString(), "Exit full screen");
    EXPECT_EQ(full->property("icon").toString(), QString(QChar(0xE73F)));
}

TEST_F(AppWindowTest, TitleBarDragsAndGripsResize) {
    // The drag is reported for a left press on the title bar's text. The right press in the same
    // bar adds nothing, and the full-screen button reports its own action without starting a drag.
    QTest::mousePress(w->handle(), Qt::LeftButton, Qt::NoModifier, centre(item("nameLine")));
    QTest::mouseRelease(w->handle(), Qt::LeftButton, Qt::NoModifier, centre(item("nameLine")));
    QTest::mousePress(w->handle(), Qt::RightButton, Qt::NoModifier, QPoint(200, 28));
    QTest::mouseRelease(w->handle(), Qt::RightButton, Qt::NoModifier, QPoint(200, 28));
    click(item("fullScreenButton"));
    EXPECT_EQ(take(), (QStringList{"window drag", "window fullscreen"}));

    const int W = 430, H = 820;
    struct Hit {
        QPoint at;
        const char* action;
    };
    // The points lie within the 8-wide frame. Along the top edge the corner reaches past x = 8 but
    // not to x = 12, so {8, 2} resizes diagonally and {12, 2} only upwards.
    for (const Hit& h : std::vector<Hit>{{{2, 2}, "window resize-nw"},
                                         {{W - 3, H / 2}, "window resize-e"},
                                         {{12, 2}, "window resize-n"},
                                         {{8, 2}, "window resize-nw"},
                                         {{W - 2, H - 2}, "window resize-se"},
                                         {{2, H / 2}, "window resize-w"}}) {
        SCOPED_TRACE(h.action);
        QTest::mousePress(w->handle(), Qt::LeftButton, Qt::NoModifier, h.at);
        EXPECT_EQ(take(), QStringList{h.action});  // at the press, before any release
        QTest::mouseRelease(w->handle(), Qt::LeftButton, Qt::NoModifier, h.at);
        QTest::mousePress(w->handle(), Qt::RightButton, Qt::NoModifier, h.at);
        QTest::mouseRelease(w->handle(), Qt::RightButton, Qt::NoModifier, h.at);
        EXPECT_TRUE(take().isEmpty());
    }
    // Maximised or full screen: no grip; a press at the top edge reaches the content.
    for (auto set : {&PhoneAppWindow::set_maximized, &PhoneAppWindow::set_full_screen}) {
        ((*w).*set)(true);
        QTest::mousePress(w->handle(), Qt::LeftButton, Qt::NoModifier, QPoint(200, 9));
        QTest::mouseRelease(w->handle(), Qt::LeftButton, Qt::NoModifier, QPoint(200, 9));
        QTest::mousePress(w->handle(), Qt::LeftButton, Qt::NoModifier, QPoint(W - 3, H / 2));
        QTest::mouseRelease(w->handle(), Qt::LeftButton, Qt::NoModifier, QPoint(W - 3, H / 2));
        EXPECT_EQ(take(), QStringList{"window drag"});
        ((*w).*set)(false);
    }
    // Full screen: the stage colour and square corners.
    w->set_full_screen(true);
    EXPECT_EQ(colour("frame"), c().window_background);
    EXPECT_EQ(item("frame")->property("radius").toReal(), 0);
    w->set_full_screen(false);
    EXPECT_EQ(colour("frame"), c().surface);
    // Set on the root itself, not on the state object. A translucent window gets corners of 12,
    // and maximising squares them again.
    w->root()->setProperty("translucent", true);
    EXPECT_EQ(item("frame")->property("radius").toReal(), 12);
    w->set_maximized(true);
    EXPECT_EQ(item("frame")->property("radius").toReal(), 0);
}

TEST_F(AppWindowTest, KeysReachForwardKeyAndTheFontFollowsTheLanguage) {
    std::vector<KeyEvent> keys;
    bool consume = true;
    w->on_forward_key([&](const KeyEvent& k) {
        keys.push_back(k);
        return consume;
    });
    // Key events go to the focused item, so the view needs the focus before keys are sent.
    w->focus_app_window_view();
    QTest::keyClick(w->handle(), Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(w->handle(), Qt::Key_B);
    // Every press arrives, the Control key's own press included.
    ASSERT_EQ(keys.size(), 3u);
    EXPECT_EQ(keys[0].text, QString(QChar(0x11)));
    // The letter arrives as plain "a", with Control as a separate flag.
    EXPECT_EQ(keys[1].text, "a");
    EXPECT_TRUE(keys[1].control);
    EXPECT_EQ(keys[2].text, "b");
    EXPECT_FALSE(keys[2].control);

    // The item is not rebuilt: changing the language code alone must update its font, to a Chinese
    // family for zh_CN.
    w->language().set_code("en");
    EXPECT_EQ(item("statusLine")->property("font").value<QFont>().family(), "Segoe UI Variable Text");
    w->language().set_code("zh_CN");
    EXPECT_EQ(item("statusLine")->property("font").value<QFont>().family(), "Microsoft YaHei UI");
}

}  // namespace
}  // namespace quillet::ui::testing
