// The device sidebar in the main window (offscreen): the order in which Home,
// "Connect a device", the view tabs, a row and its move button change the
// window's flags and raise its callbacks; the row table (emphasis, dot, detail,
// tabs, move button); the move button's tooltip; the host's progress rules and
// the column's layout.
#include <QQmlProperty>

#include "ui_fixture.h"

namespace quillet::ui::testing {
namespace {

// Builds rows for a real main window, drives the sidebar with mouse events and compares what the
// items show and which callbacks the window raises. The fixture registers handlers that append a
// line of text to one shared list, mostly with the window's flags at that moment, so a test can
// check the order of flag changes and calls together. Tests set state through the window, render,
// look items up by object name, act on them and then take the list, which also empties it for the
// next step.
DeviceListRow device(const char* platform, const char* state, const char* name, bool ready, bool selected) {
    DeviceListRow r;
    r.platform = platform;
    r.state_word = state;
    r.name = name;
    r.detail = QString::fromUtf8("USB · Ready");
    r.files_ready = ready;
    r.can_own_window = ready;
    r.selected = selected;
    return r;
}

class SidebarTest : public WindowTest {
protected:
    // The handlers are in place before the window is shown. If show() fails, the fatal assertion
    // in SetUp keeps the test body from running against a window that is not there.
    void SetUp() override {
        WindowTest::SetUp();
        install_english();
        w->set_settings_progress(0);
        w->handle()->resize(900, 720);
        // Runs when a callback fires, not when it is registered, so the text holds the flags as
        // that callback finds them. With files open and the other two closed it gives " [s0 f1
        // c0]".
        auto flags = [this] {
            return QString(" [s%1 f%2 c%3]").arg(w->apps_panel_open()).arg(w->files_open()).arg(w->show_connect_flow());
        };
        w->on_show_files([this, flags](bool open) { calls.push_back("files " + QString::number(open) + flags()); });
        w->on_sync_side_panel([this, flags] { calls.push_back("sync" + flags()); });
        w->on_refit_window([this, flags] { calls.push_back("refit" + flags()); });
        w->on_toggle_mirroring([this] { calls.push_back("toggle"); });
        w->on_choose_platform([this, flags](int row) { calls.push_back("choose " + QString::number(row) + flags()); });
        // Records whether the tooltip is still open at the moment of the call; reading it after
        // the click could not tell which came first.
        w->on_open_device_window(
            [this](int row) { calls.push_back(QString("window %1 tip%2").arg(row).arg(w->popup_anchor().tip_open)); });
        ASSERT_TRUE(w->show().has_value());
        render();
    }
    QQuickItem* sidebar() const { return loaded_item("deviceSidebar"); }
    // Looks the sidebar up afresh on each call and gives null while it is not loaded, so no
    // pointer is kept across a reload.
    QQuickItem* find(const char* name) const {
        QQuickItem* s = sidebar();
        return s ? find_item(s, QString::fromLatin1(name)) : nullptr;
    }
    // The temporary string lives until the end of the full expression, so its c_str() stays valid
    // throughout the call to find().
    QQuickItem* row(int i) const { return find(("sidebarRow" + std::to_string(i)).c_str()); }
    // Follows a Loader to the item it has built. Null comes back for a null parent, an unknown
    // loader name or a loader with nothing loaded, so tests use null to mean that a part is not
    // shown.
    static QQuickItem* inner(QQuickItem* from, const char* loader) {
        QQuickItem* l = from ? find_item(from, QString::fromLatin1(loader)) : nullptr;
        return l ? l->property("item").value<QQuickItem*>() : nullptr;
    }
    static QRgb colour(QQuickItem* i) { return i->property("color").value<QColor>().rgba(); }
    // Alpha and all three channels are zero, which is what rgba() gives for a transparent colour.
    // Opaque black would differ, as its alpha is 255.
    static constexpr QRgb clear = 0;
    // Scene coordinates let items with different parents be compared directly.
    static QRectF scene_rect(QQuickItem* i) { return i->mapRectToScene(QRectF(0, 0, i->width(), i->height())); }
    // Empties the list while returning it, so a later comparison sees only calls made since the
    // last take.
    QStringList take_calls() { return std::exchange(calls, {}); }
    const ThemeColors& c() const { return w->theme().colors(); }

    QStringList calls;
};

TEST_F(SidebarTest, ButtonsAndTabsSetFlagsThenCallInOrder) {
    // The page and the first three flags are set before the click, and the three "after" flags are
    // what must hold once it is done. An empty call list means the click may raise nothing, not
    // that the calls go unchecked.
    struct Case {
        const char* name;
        QString page;
        bool screen, files, connect;
        const char* target;  // objectName inside the sidebar
        QStringList calls;
        bool screen_after, files_after, connect_after;
    };
    // The flags in brackets fix the order within a click. When files replace the screen, both
    // flags have changed before the first call, so even "files 1" already reads s0 f1. When
    // connecting with files open, the connect flag changes later: "files 0" and "sync" still read
    // c0, and only "refit" reads c1. Home adds "toggle" in the case on a device page but not in
    // those on the platform page.
    const std::vector<Case> cases{
        {"home on the platform page, panels closed: only the connect flag",
         "platform",
         false,
         false,
         true,
         "homeButton",
         {},
         false,
         false,
         false},
        {"home on a device page with files open",
         "android",
         false,
         true,
         false,
         "homeButton",
         {"files 0 [s0 f0 c0]", "sync [s0 f0 c0]", "toggle"},
         false,
         false,
         false},
        {"home with the screen panel open",
         "platform",
         true,
         false,
         false,
         "homeButton",
         {"files 0 [s0 f0 c0]", "sync [s0 f0 c0]"},
         false,
         false,
         false},
        {"connect with files open: closes, then shows the screen, then refits",
         "android",
         false,
         true,
         false,
         "connectButton",
         {"files 0 [s0 f0 c0]", "sync [s0 f0 c0]", "refit [s0 f0 c1]"},
         false,
         false,
         true},
        {"connect with nothing open",
         "android",
         false,
         false,
         false,
         "connectButton",
         {"refit [s0 f0 c1]"},
         false,
         false,
         true},
        {"screen over files: one step, no files call",
         "android",
         false,
         true,
         false,
         "screenTab",
         {"sync [s1 f0 c0]"},
         true,
         false,
         false},
        {"screen again closes it",
         "android",
         true,
         false,
         false,
         "screenTab",
         {"sync [s0 f0 c0]"},
         false,
         false,
         false},
        {"files over screen",
         "android",
         true,
         false,
         false,
         "filesTab",
         {"files 1 [s0 f1 c0]", "sync [s0 f1 c0]"},
         false,
         true,
         false},
        {"files again closes it",
         "android",
         false,
         true,
         false,
         "filesTab",
         {"files 0 [s0 f0 c0]", "sync [s0 f0 c0]"},
         false,
         false,
         false},
        {"a row: the connect flag first, then the choice",
         "android",
         false,
         false,
         false,
         "sidebarRow1",
         {"choose 1 [s0 f0 c0]"},
         false,
         false,
         false},
        {"the guide only sets its flag", "android", true, false, false, "guideButton", {}, true, false, false},
    };
    // Row 0 is selected so that it carries the view tabs the cases click; row 1 is left unselected
    // as the one to choose.
    w->set_device_rows(
        {device("android", "live", "Pixel 8", true, true), device("android", "ready", "Moto G", true, false)});
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        // Page and flags are all set again for each case, so no case depends on what the one
        // before it left open. A callback raised by these setters would also land in the list
        // compared below.
        w->set_page(t.page);
        w->set_apps_panel_open(t.screen);
        w->set_files_open(t.files);
        w->set_show_connect_flow(t.connect);
        w->set_guide_open(false);
        render();
        QQuickItem* target = find(t.target);
        // The row is clicked on its name, which shows that the text does not keep the click from
        // the row beneath.
        if (std::string(t.target) == "sidebarRow1") target = find_item(target, "rowName");
        click(target);
        EXPECT_EQ(take_calls(), t.calls);
        EXPECT_EQ(w->apps_panel_open(), t.screen_after);
        EXPECT_EQ(w->files_open(), t.files_after);
        EXPECT_EQ(w->show_connect_flow(), t.connect_after);
        // Checked in each case, so it also proves that the other targets leave the guide closed.
        EXPECT_EQ(w->guide_open(), std::string(t.target) == "guideButton");
    }
}

TEST_F(SidebarTest, RowTable) {
    w->set_page("android");
    // The order matters: row i is compared with entry i of the table below. Only the first row is
    // selected, and only the first and last have the ready flags set.
    w->set_device_rows({
        device("android", "live", "Pixel 8", true, true),
        device("android", "need", "Moto G", false, false),
        device("android", "window", "Galaxy", false, false),
        device("apple", "off", "iPad", false, false),
        device("apple", "ready", "iPhone", false, false),
        device("android", "ready", "Nokia", true, false),
    });
    render();
    // The dot and the detail depend on the state word, the glyph on the platform, the move button
    // on can_own_window and the tabs on the selection.
    struct Expect {
        QRgb dot;
        QString detail;
        bool move, tabs;
        QChar glyph;
    };
    // Entries 4 and 5 share the state "ready" but differ in the move button, because only the last
    // row may own a window. For the state "window" the sidebar shows "Own window" in place of the
    // detail the row was given.
    const std::vector<Expect> expected{
        {c().accent, QString::fromUtf8("USB · Ready"), true, true, QChar(0xE8EA)},
        {c().warning, QString::fromUtf8("USB · Ready"), false, false, QChar(0xE8EA)},
        {c().success, "Own window", false, false, QChar(0xE8EA)},
        {c().text_faint, QString::fromUtf8("USB · Ready"), false, false, QChar(0xE70A)},
        {c().success, QString::fromUtf8("USB · Ready"), false, false, QChar(0xE70A)},
        {c().success, QString::fromUtf8("USB · Ready"), true, false, QChar(0xE8EA)},
    };
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        QQuickItem* r = row(static_cast<int>(i));
        ASSERT_TRUE(r);
        EXPECT_EQ(colour(find_item(r, "stateDot")), expected[i].dot);
        EXPECT_EQ(find_item(r, "rowDetail")->property("text").toString(), expected[i].detail);
        EXPECT_EQ(inner(r, "moveButton") != nullptr, expected[i].move);
        EXPECT_EQ(inner(r, "viewTabs") != nullptr, expected[i].tabs);
        EXPECT_EQ(find_item(r, "rowGlyph")->property("text").toString(), QString(expected[i].glyph));
        // A row is 46 high; the tabs add a gap of 2 and their own 66, which makes 114 for row 0.
        EXPECT_EQ(r->height(), expected[i].tabs ? 46 + 2 + 66 : 46);
        const bool emphasised = i == 0;
        EXPECT_EQ(colour(find_item(r, "rowCard")), emphasised ? c().accent_soft : clear);
        EXPECT_EQ(colour(find_item(r, "rowName")), emphasised ? c().accent : c().text);
        EXPECT_EQ(colour(find_item(r, "rowGlyph")), emphasised ? c().accent : c().text_muted);
    }

    // The connect screen takes the emphasis and the tabs; they come back with it closed.
    w->set_show_connect_flow(true);
    // Read without a render() in between: the bindings must have followed the flag by the time the
    // setter returns.
    EXPECT_EQ(colour(find_item(row(0), "rowCard")), clear);
    EXPECT_FALSE(inner(row(0), "viewTabs"));
    w->set_show_connect_flow(false);
    EXPECT_TRUE(inner(row(0), "viewTabs"));

    // Hovering: the emphasised row keeps its fill, another gets the control fill.
    QTest::mouseMove(w->handle(), centre(find_item(row(1), "rowName")));
    EXPECT_EQ(colour(find_item(row(1), "rowCard")), c().control);
    QTest::mouseMove(w->handle(), centre(find_item(row(0), "rowName")));
    EXPECT_EQ(colour(find_item(row(0), "rowCard")), c().accent_soft);

    // A selected window row shows no tabs; a selected Apple row has both tabs inert.
    w->set_device_rows({device("android", "window", "Galaxy", false, true)});
    EXPECT_FALSE(inner(row(0), "viewTabs"));
    w->set_device_rows({device("apple", "ready", "iPhone", false, true)});
    // Here the row is selected but its ready flags are false, so the tabs are built yet cannot be
    // used.
    QQuickItem* tabs = inner(row(0), "viewTabs");
    ASSERT_TRUE(tabs);
    QQuickItem* screen = find_item(tabs, "screenTab");
    QQuickItem* files = find_item(tabs, "filesTab");
    EXPECT_DOUBLE_EQ(screen->opacity(), 0.45);
    EXPECT_DOUBLE_EQ(files->opacity(), 0.45);
    EXPECT_EQ(find_item(files, "tabLabel")->property("text").toString(), QString::fromUtf8("Files · soon"));
    QTest::mouseMove(w->handle(), centre(screen));
    render();
    // Hovering an inert tab must not light it up, or it would look usable.
    EXPECT_EQ(colour(find_item(screen, "tabFill")), clear);
    click(screen);
    click(files);
    // The fixture records row choices too, so an empty list also shows that a click on an inert
    // tab does not fall through to the row.
    EXPECT_TRUE(take_calls().isEmpty());
    EXPECT_FALSE(w->apps_panel_open() || w->files_open());

    // An Android phone that is not ready: Screen works, Files is "soon".
    w->set_device_rows({device("android", "need", "Moto G", false, true)});
    // Fetched again so that the checks do not rest on items belonging to the rows just replaced.
    tabs = inner(row(0), "viewTabs");
    EXPECT_DOUBLE_EQ(find_item(tabs, "screenTab")->opacity(), 1.0);
    EXPECT_EQ(find_item(find_item(tabs, "filesTab"), "tabLabel")->property("text").toString(),
              QString::fromUtf8("Files · soon"));
    click(find_item(tabs, "screenTab"));
    EXPECT_EQ(take_calls(), QStringList{"sync [s1 f0 c0]"});
}

TEST_F(SidebarTest, LongNamesEllideAndTheDotStaysAtTheEnd) {
    w->set_device_rows(
        {device("android", "ready", "A", true, false),
         device("android", "ready", "A phone with a very long name indeed, longer than any row", true, false)});
    render();
    // The same positions must hold for the one-letter name and the long one: the name item fills
    // the column whatever its text, so only "truncated" may differ between the rows.
    for (int i : {0, 1}) {
        QQuickItem* name = find_item(row(i), "rowName");
        QQuickItem* dot = find_item(row(i), "stateDot");
        // Text column: 10 + 18 + 10 in, ending 10 + 26 + 6 before the card's edge.
        EXPECT_EQ(scene_rect(dot).right() - scene_rect(row(i)).left(), 188 - 6 - 26 - 10);
        // The dot ends at 188 - 6 - 26 - 10 = 146 from the row's left edge, leaving room for the
        // 26 px move button, and the name stops 6 before the dot.
        EXPECT_EQ(scene_rect(dot).left() - scene_rect(name).right(), 6);
        EXPECT_EQ(name->property("truncated").toBool(), i == 1);
        EXPECT_EQ(name->property("lineCount").toInt(), 1);
    }
}

// A name or detail cut with "…" shows whole in the shared tooltip while the
// pointer is over the card; a row whose texts fit opens none.
TEST_F(SidebarTest, CutTextsShowWholeInTheTooltip) {
    const QString long_detail = QString::fromUtf8("Found · needs the AirPlay receiver, not in this build");
    DeviceListRow apple = device("apple", "need", "iPhone", false, false);
    apple.detail = long_detail;
    w->set_device_rows({device("android", "ready", "Pixel", true, false),
                        device("android", "ready", "ProbeCorp Phone Ultra Max", true, false),
                        device("android", "ready", "ProbeCorp Tablet Ultra Max", true, false), apple});
    render();
    // A reference into the window, so each read below sees the current tooltip rather than a copy
    // from before the pointer moved.
    const PopupAnchor& tip = w->popup_anchor();
    // Row 0 comes first and last: the first visit shows that fitting texts open nothing, the
    // second that moving there closes a tooltip already open.
    const struct {
        int row;
        QString text;  // empty: no tooltip
    } cases[] = {
        {0, ""}, {1, "ProbeCorp Phone Ultra Max"}, {2, "ProbeCorp Tablet Ultra Max"}, {3, long_detail}, {0, ""}};
    // The loop variable hides the fixture's c() inside this block.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row);
        // The pointer rests on the glyph, not on the cut text, because the whole card triggers the
        // tooltip. This also keeps it off the move button, which has a tooltip of its own.
        QTest::mouseMove(w->handle(), centre(find_item(row(c.row), "rowGlyph")));
        EXPECT_EQ(tip.tip_open, !c.text.isEmpty());
        if (!c.text.isEmpty()) {
            EXPECT_EQ(tip.tip_text, c.text);
            const QRectF card = scene_rect(find_item(row(c.row), "rowCard"));
            // The tooltip is anchored to the card, centred on it and starting at its lower edge,
            // and not to the pointer.
            EXPECT_EQ(tip.anchor_x, card.center().x());
            EXPECT_EQ(tip.tip_y, card.bottom());
        }
    }
}

TEST_F(SidebarTest, MoveButtonTooltipClosesBeforeTheWindowOpens) {
    w->set_page("android");
    w->set_device_rows({device("android", "ready", "Pixel", true, false)});
    render();
    QQuickItem* button = inner(row(0), "moveButton");
    ASSERT_TRUE(button);
    QQuickItem* circle = find_item(button, "moveCircle");
    const QRectF box = scene_rect(circle);
    // A 26 px circle in a row 46 high leaves (46 - 26) / 2 = 10 above it, so it is centred
    // vertically.
    EXPECT_EQ(box.size(), QSizeF(26, 26));
    EXPECT_EQ(box.top() - scene_rect(row(0)).top(), 10);

    QTest::mouseMove(w->handle(), centre(circle));
    const PopupAnchor& tip = w->popup_anchor();
    EXPECT_TRUE(tip.tip_open);
    EXPECT_EQ(tip.tip_text, "Move to its own window");
    // Half of 26 is 13, the circle's middle. Both its upper and lower edges are handed over, as
    // anchor_y and tip_y.
    EXPECT_EQ(tip.anchor_x, box.left() + 13);
    EXPECT_EQ(tip.anchor_y, box.top());
    EXPECT_EQ(tip.tip_y, box.top() + 26);
    EXPECT_EQ(colour(circle), c().control);
    // The glyph sits in the middle of the circle whatever its metrics.
    QQuickItem* glyph = find_item(button, "moveGlyph");
    EXPECT_NEAR(glyph->x() + glyph->width() / 2, 13, 0.01);
    EXPECT_NEAR(glyph->y() + glyph->height() / 2, 13, 0.01);

    click(circle);
    EXPECT_EQ(take_calls(), QStringList{"window 0 tip0"});  // no row selection either

    // Leaving closes the tooltip whoever wrote it last.
    QTest::mouseMove(w->handle(), centre(find_item(row(0), "rowGlyph")));
    // The click closed the tooltip, so the pointer has to leave and come back to open it again for
    // the next check.
    QTest::mouseMove(w->handle(), centre(circle));
    EXPECT_TRUE(tip.tip_open);
    // Stands for another element taking over the shared tooltip. A strip button leaves such a text
    // open when the pointer goes; the move button closes it all the same.
    w->popup_anchor().tip_text = "another";
    QTest::mouseMove(w->handle(), centre(find_item(row(0), "rowGlyph")));
    EXPECT_FALSE(tip.tip_open);
}

TEST_F(SidebarTest, HostProgressAndSidePanelHandOver) {
    struct Case {
        float progress;
        bool exists;
        double x, opacity, width;
    };
    // The sidebar exists only above a progress of 0.001. The layer slides in from -28 as (p - 1) *
    // 28, its opacity is p * 1.6 capped at 1, and the host's width is p * 216. At 0.5 that gives
    // -14, 0.8 and 108; 0.625 is where the opacity first reaches 1, while the slide still stands
    // at -10.5.
    for (const Case& t : std::vector<Case>{{0.001f, false, 0, 0, 0},
                                           {0.0011f, true, (0.0011f - 1) * 28, 0.0011f * 1.6, 0.0011f * 216},
                                           {0.5f, true, -14, 0.8, 108},
                                           {0.625f, true, -10.5, 1, 135},
                                           {1.0f, true, 0, 1, 216}}) {
        SCOPED_TRACE(t.progress);
        w->set_sidebar_progress(t.progress);
        EXPECT_EQ(loaded("deviceSidebar"), t.exists);
        // Below the threshold there is no layer to measure, and find() would return null.
        if (!t.exists) continue;
        QQuickItem* layer = find("sidebarLayer");
        EXPECT_NEAR(layer->x(), t.x, 1e-4);
        EXPECT_NEAR(layer->opacity(), t.opacity, 1e-4);
        EXPECT_NEAR(item("deviceSidebar")->width(), t.width, 1e-3);
        // The layer keeps its full width while the host grows, so its contents do not wrap anew at
        // each step.
        EXPECT_EQ(layer->width(), 208);
    }

    // Files replaces Screen in one step: the panel's target stays open, so it
    // never runs down, and the file browser is there when the sync arrives.
    w->set_page("android");
    w->set_device_rows({device("android", "live", "Pixel", true, true)});
    w->set_apps_panel_open(true);
    w->set_side_panel_progress(1);
    render();
    QStringList seen;
    // The values are read inside the callback, because the test is about what is loaded at the
    // moment of the sync and not after the click has finished.
    w->on_sync_side_panel([&] {
        seen << QString("video %1 files %2 progress %3")
                    .arg(loaded("videoCardSlot"))
                    .arg(loaded("phoneFilesSlot"))
                    .arg(w->side_panel_progress());
    });
    click(find_item(inner(row(0), "viewTabs"), "filesTab"));
    EXPECT_EQ(seen, QStringList{"video 0 files 1 progress 1"});
}

TEST_F(SidebarTest, ColumnLayout) {
    render();
    QQuickItem* panel = find("sidebarPanel");
    const QRectF p = scene_rect(panel);
    // In a window 720 high the panel starts at 66 and stops 8 above the bottom, which leaves a
    // height of 646.
    EXPECT_EQ(p, QRectF(8, 66, 208, 720 - 66 - 8));
    // Gives positions relative to the panel's corner, so the figures below do not depend on where
    // the panel sits in the window.
    auto at = [&](const char* name) {
        const QRectF r = scene_rect(find(name));
        return r.translated(-p.topLeft());
    };
    // Empty: Home, separator, heading, the wrapped hint, spacer, Connect; 5 apart.
    EXPECT_EQ(at("homeButton"), QRectF(10, 10, 188, 32));
    EXPECT_EQ(at("devicesHeading"), QRectF(10, 10 + 32 + 5 + 1 + 5, 188, 25));
    QQuickItem* hint = inner(find("sidebarColumn"), "noDeviceHint");
    ASSERT_TRUE(hint);
    EXPECT_EQ(hint->property("text").toString(), "No device yet. Plug in a phone or connect over Wi-Fi.");
    // The hint has to wrap for this test to mean anything: the button below is placed by the
    // hint's real height, which depends on the font.
    EXPECT_GT(hint->property("lineCount").toInt(), 1);
    // The sum is 83: margin, Home, gap, separator, gap, heading, gap. The first device row must
    // later start at the same place.
    const double hint_top = 10 + 32 + 5 + 1 + 5 + 25 + 5;
    EXPECT_EQ(scene_rect(hint).top() - p.top(), hint_top);
    EXPECT_EQ(at("connectButton"), QRectF(10, hint_top + hint->height() + 5 + 4 + 5, 188, 32));
    // Measured from the panel's lower edge, unlike the items above, so it stays put however long
    // the list gets. Here its top is 646 - 12 - 32 = 602.
    EXPECT_EQ(at("guideButton"), QRectF(12, p.height() - 12 - 32, 184, 32));
    EXPECT_EQ(colour(find_item(find("guideButton"), "tabGlyph")), c().text_muted);
    // Home is active on the platform page with the connect screen closed.
    EXPECT_EQ(colour(find_item(find("homeButton"), "tabFill")), c().accent_soft);
    w->set_show_connect_flow(true);
    render();
    // The fills are polled, since a single render() need not bring them to their final colour.
    EXPECT_TRUE(wait_until([&] { return colour(find_item(find("connectButton"), "tabFill")) == c().accent_soft; }));
    EXPECT_TRUE(wait_until([&] { return colour(find_item(find("homeButton"), "tabFill")) == clear; }));

    // Rows replace the hint; a long list scrolls while the footer stays.
    std::vector<DeviceListRow> many;
    // Sixteen rows of 46 with gaps of 5 need 811 px, more than the list's 646 - 63 = 583, so the
    // content has to scroll.
    for (int i = 0; i < 16; ++i) many.push_back(device("android", "ready", "Phone", true, false));
    w->set_device_rows(many);
    render();
    EXPECT_FALSE(inner(find("sidebarColumn"), "noDeviceHint"));
    EXPECT_EQ(scene_rect(row(0)).top() - p.top(), hint_top);
    EXPECT_EQ(scene_rect(row(1)).top() - scene_rect(row(0)).top(), 46 + 5);
    QQuickItem* list = find("sidebarList");
    EXPECT_GT(list->property("contentHeight").toReal(), list->height());
    EXPECT_EQ(list->height(), p.height() - 63);
}

// The smallest window (510 × 420) on the iPhone page with the iPhone listed
// and its view tabs open: scrolled to its end, the list shows "Connect a
// device" whole above the footer, drawn.
TEST_F(SidebarTest, ConnectADeviceStaysAboveTheFooterInTheSmallestWindow) {
    w->handle()->resize(510, 420);
    w->set_page("apple");
    w->set_device_rows({device("apple", "ready", "Anna's iPhone", true, true)});
    render();
    QQuickItem* list = find("sidebarList");
    QQuickItem* connect = find("connectButton");
    ASSERT_TRUE(list && connect);
    // The scrolling position belongs to the list's contentItem, so contentY is set there and not
    // on the list itself.
    auto* flick = list->property("contentItem").value<QQuickItem*>();
    ASSERT_TRUE(flick);
    // The largest scroll offset. The lower bound of 0 covers content shorter than the view: 250 in
    // a view of 280 would otherwise give -30 and push the content down.
    const qreal end = std::max<qreal>(0, flick->property("contentHeight").toReal() - flick->height());
    flick->setProperty("contentY", end);
    render();
    const QRectF l = scene_rect(list), b = scene_rect(connect);
    // Both rectangles are in scene coordinates, so together these two checks demand that the whole
    // button lies within the visible part of the list.
    EXPECT_GE(b.top(), l.top());
    EXPECT_LE(b.bottom(), l.bottom()) << "\"Connect a device\" runs under the footer: " << b.bottom() << " > "
                                      << l.bottom();
    // Its label is drawn (the text colour in its middle band).
    const QImage shot = w->handle()->grabWindow();
    const QColor text = w->theme().text();
    int inked = 0;
    // The geometry alone would pass for a button that is clipped or not painted, so the pixels are
    // counted as well. Leaving out 10 px above and below keeps the button's edges out of the
    // count. Scene positions serve directly as pixel positions, which holds at a device pixel
    // ratio of 1.
    for (int y = int(b.top()) + 10; y < int(b.bottom()) - 10; ++y)
        for (int x = int(b.left()) + 30; x < int(b.right()); ++x) {
            const QColor px = shot.pixelColor(x, y);
            // The comparison binds tighter than +=, so each pixel adds 0 or 1. The three channel
            // differences may sum to at most 89, which lets slightly blended glyph edges count as
            // text.
            inked += std::abs(px.red() - text.red()) + std::abs(px.green() - text.green()) +
                         std::abs(px.blue() - text.blue()) <
                     90;
        }
    EXPECT_GT(inked, 30) << "no \"Connect a device\" drawn";
}

}  // namespace
}  // namespace quillet::ui::testing
