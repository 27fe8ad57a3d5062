// Shared widgets and overlays: segmented control geometry, button sizes,
// caption buttons, tooltip placement, app-list grid, drop hint, title block.
#include <QSignalSpy>

#include "ui_fixture.h"

namespace quillet::ui::testing {
namespace {

// Tests here work in one of two ways. Some build a component from inline QML with `make`, which
// gives it no parent item, and read its properties and children directly. Others look up the
// window's own items by objectName and drive them through `w`. Anything that hovers, presses or
// clicks needs the window shown and a frame drawn first, because the pointer positions come from
// `mapToScene` and the events go through the window's handle.
class WidgetTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        // Has to follow the base set-up, which creates the `w` it reaches through. Its catalogue
        // is empty, so a text comes back as its own source string and the tests can compare with
        // the English in the markup.
        install_english();
    }
    // The segments of a segmented control, left to right. A direct child counts as a segment when
    // it has a `segmentIndex` property, which leaves out helpers such as the thumb. `card` must be
    // a visual item, since the cast result is used without a check.
    static std::vector<QQuickItem*> segments(QObject* card) {
        std::vector<QQuickItem*> out;
        for (QQuickItem* child : qobject_cast<QQuickItem*>(card)->childItems())
            if (child->property("segmentIndex").isValid()) out.push_back(child);
        // The order of `childItems` says nothing about position, so the sort by x is what lets
        // callers use `segs[0]` as the leftmost segment.
        std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->x() < b->x(); });
        return out;
    }
};

TEST_F(WidgetTest, SegmentGeometry) {
    auto card = make(R"(Card { width: 304; options: ["a", "b", "c"]; labels: ["A", "B", "C"]; current: "b" })");
    ASSERT_TRUE(card);
    // From 304 px go 2 px of inset at both ends and two 2 px gaps, which leaves 296 for three
    // segments, or 98.667 each.
    EXPECT_NEAR(card->property("segmentWidth").toReal(), (304 - 4 - 4) / 3.0, 1e-9);
    EXPECT_EQ(card->property("selectedIndex").toInt(), 1);
    // The inset of 2, one segment of 98.667 and one gap of 2 give 102.667, the same x as the
    // second segment below.
    EXPECT_NEAR(card->property("targetThumbX").toReal(), (296 / 3.0 + 2) + 2, 1e-9);
    const auto segs = segments(card.get());
    ASSERT_EQ(segs.size(), 3u);
    EXPECT_NEAR(segs[0]->x(), 2, 1e-6);
    EXPECT_NEAR(segs[1]->x(), 102.6667, 1e-3);
    EXPECT_NEAR(segs[2]->x(), 203.3333, 1e-3);
    EXPECT_EQ(segs[0]->y(), 2);
    EXPECT_EQ(segs[0]->height(), 26);

    // A single option has no gap to subtract, so just the two insets go: 200 - 4 = 196.
    auto one = make(R"(Card { width: 200; options: ["only"]; current: "only" })");
    EXPECT_NEAR(one->property("segmentWidth").toReal(), 196, 1e-9);
}

TEST_F(WidgetTest, SegmentSelectionRules) {
    // Two irregular inputs at once: `current` matches no option, and there are fewer labels than
    // options. The first must give index -1 and a hidden thumb, the second must still give two
    // segments.
    auto card = make(R"(Card { width: 300; options: ["a", "b"]; labels: ["A"]; current: "zzz" })");
    EXPECT_EQ(card->property("selectedIndex").toInt(), -1);
    EXPECT_FALSE(find_item(card.get(), "thumb")->isVisible());
    const auto segs = segments(card.get());
    ASSERT_EQ(segs.size(), 2u);
    // A segment with no label row shows an empty label.
    EXPECT_EQ(find_item(segs[1], "label")->property("text").toString(), "");

    // Only the first six rows can carry the thumb.
    auto seven = make(R"(Card { width: 700; options: ["1","2","3","4","5","6","7"]; current: "7" })");
    // "7" is a real option, but its index 6 lies past the limit, so it reads as no selection; "6"
    // at index 5 is the last that can be selected.
    EXPECT_EQ(seven->property("selectedIndex").toInt(), -1);
    seven->setProperty("current", "6");
    EXPECT_EQ(seven->property("selectedIndex").toInt(), 5);

    // A click shows its option and raises the change, also for the chosen one;
    // `current` keeps its value (and its binding).
    QSignalSpy changed(card.get(), SIGNAL(uiChanged(QString)));
    // `choose` is a QML function, so its argument has to be passed as a QVariant. The call runs
    // directly on this thread, and the spy can be read straight after it.
    for (const char* value : {"b", "b"}) QMetaObject::invokeMethod(card.get(), "choose", Q_ARG(QVariant, value));
    ASSERT_EQ(changed.count(), 2);
    EXPECT_EQ(changed.at(1).at(0).toString(), "b");
    EXPECT_EQ(card->property("current").toString(), "zzz");
    EXPECT_EQ(card->property("selectedIndex").toInt(), 1);
    EXPECT_TRUE(segs[1]->property("selected").toBool());
    // Once `current` moves, it shows again.
    card->setProperty("current", "a");
    // The picked "b" at index 1 gives way to the new value "a" at index 0, so a pick holds just
    // until `current` changes.
    EXPECT_EQ(card->property("selectedIndex").toInt(), 0);
}

TEST_F(WidgetTest, ActionButtonSizes) {
    auto icon_only = make(R"(ActionButton { icon: "\uE7AD" })");
    EXPECT_EQ(icon_only->property("implicitWidth").toReal(), 34);
    EXPECT_EQ(icon_only->property("implicitHeight").toReal(), 32);
    auto labelled = make(R"(ActionButton { icon: "\uE72C"; label: "Restart" })");
    QQuickItem* caption = find_item(labelled.get(), "caption");
    QQuickItem* glyph = find_item(labelled.get(), "glyph");
    ASSERT_TRUE(caption && glyph);
    EXPECT_EQ(glyph->property("implicitWidth").toReal(), 15);  // the icon font's square glyph at 15 px
    // Left padding 11, glyph 15, gap 6, caption, right padding 12: the face is 44 px wider than
    // its caption. The two paddings differ by a pixel, so they can't be swapped.
    EXPECT_NEAR(labelled->property("implicitWidth").toReal(),
                11 + glyph->property("implicitWidth").toReal() + 6 + caption->property("implicitWidth").toReal() + 12,
                1e-6);
    auto text_only = make(R"(ActionButton { label: "Auto-Fit"; active: true })");
    // `find_item` also returns hidden items, so null means that no glyph item was created at all,
    // not that one is invisible.
    EXPECT_FALSE(find_item(text_only.get(), "glyph"));
    EXPECT_EQ(text_only->property("look").toString(), "active");
    // A cell narrower than the caption cuts it inside the face; a wide one
    // leaves it whole.
    for (const double width : {90.0, 400.0}) {
        auto narrow = make(
            QString(R"(ActionButton { icon: "\uE768"; label: "Start mirroring"; width: %1 })").arg(width).toUtf8());
        QQuickItem* cut = find_item(narrow.get(), "caption");
        ASSERT_TRUE(cut);
        // The caption's rectangle is mapped into the button's own coordinates, so that its right
        // edge can be compared with the button's width wherever the caption sits inside.
        const QRectF face =
            cut->mapRectToItem(qobject_cast<QQuickItem*>(narrow.get()), QRectF(0, 0, cut->width(), cut->height()));
        // The 12 px right padding must survive the squeeze: the caption may reach 78 in the 90 px
        // button and 388 in the 400 px one.
        EXPECT_LE(face.right(), width - 12 + 1e-6) << width;
        // 150 just separates the two widths tried. Going by the sum above, 90 px leaves about 46
        // for the caption, too little for "Start mirroring".
        EXPECT_EQ(cut->property("truncated").toBool(), width < 150) << width;
    }
    // The header's buttons keep 36.
    ASSERT_TRUE(w->show().has_value());
    render();
    for (const char* name : {"restartButton", "soundButton", "settingsButton"})
        EXPECT_EQ(item(name)->height(), 36) << name;
    // "startButton" names a Loader, so the height is read from the item it holds.
    EXPECT_EQ(loaded_item("startButton")->height(), 36);
}

TEST_F(WidgetTest, ButtonTooltipsShareOneAnchor) {
    ASSERT_TRUE(w->show().has_value());
    render();
    PopupAnchor& anchor = w->popup_anchor();
    // Starts as true so that the check at the end also fails when the handler never runs.
    bool open_at_click = true;
    w->on_toggle_settings([&](bool) { open_at_click = anchor.tip_open; });
    // Hovers a header button at its middle, 18 px down being half of its 36 px height, and returns
    // the point so that a click can land on the same spot.
    auto move_to = [&](QQuickItem* target) {
        const QPointF at = target->mapToScene({target->width() / 2, 18});
        QTest::mouseMove(w->handle(), at.toPoint());
        return at;
    };
    QQuickItem* settings = item("settingsButton");
    QQuickItem* menu = item("deviceMenuButton");
    move_to(settings);
    const QPointF corner = settings->mapToScene({0, 0});
    EXPECT_TRUE(anchor.tip_open);
    EXPECT_EQ(anchor.tip_text, "Settings");
    // The anchor holds the button's horizontal centre, its top edge in `anchor_y` and its bottom
    // edge in `tip_y`. Both edges are needed because the bubble may open on either side of the
    // button.
    EXPECT_DOUBLE_EQ(anchor.anchor_x, corner.x() + settings->width() / 2);
    EXPECT_DOUBLE_EQ(anchor.anchor_y, corner.y());
    EXPECT_DOUBLE_EQ(anchor.tip_y, corner.y() + 36);
    // Straight onto the next button: its tooltip stays open.
    move_to(menu);
    // Leaving the first button must not close the tooltip that the second one has taken over; the
    // shared anchor now carries the second one's text.
    EXPECT_TRUE(anchor.tip_open);
    EXPECT_EQ(anchor.tip_text, "Device menu");
    // A click closes the tooltip before the action runs.
    const QPointF at = move_to(settings);
    QTest::mouseClick(w->handle(), Qt::LeftButton, Qt::NoModifier, at.toPoint());
    // The value was sampled inside the handler. Reading the anchor after the click would show it
    // closed too, but not whether that came before the action.
    EXPECT_FALSE(open_at_click);
    EXPECT_TRUE(w->settings_open());
}

TEST_F(WidgetTest, CaptionButtonGlyphsAndTooltips) {
    auto row = make(R"(CaptionButtons { maximized: true })");
    std::vector<QQuickItem*> buttons;
    // The buttons may sit at any depth, so the whole subtree is searched for a `buttonId`; sorted
    // by x they are minimise, maximise or restore, and close.
    for (QQuickItem* i : descendants(row.get()))
        if (i->property("buttonId").isValid()) buttons.push_back(i);
    ASSERT_EQ(buttons.size(), 3u);
    std::sort(buttons.begin(), buttons.end(), [](auto* a, auto* b) { return a->x() < b->x(); });
    EXPECT_EQ(buttons[1]->property("shownGlyph").toString(), QString(QChar(0xE923)));
    EXPECT_EQ(buttons[1]->property("tooltipText").toString(), "Restore");
    // The same button object is read before and after: the glyph and tooltip must follow the
    // property without the row being rebuilt.
    row->setProperty("maximized", false);
    EXPECT_EQ(buttons[1]->property("shownGlyph").toString(), QString(QChar(0xE922)));
    EXPECT_EQ(buttons[1]->property("tooltipText").toString(), "Maximise");
    EXPECT_EQ(buttons[0]->property("tooltipText").toString(), "Minimise");
    EXPECT_EQ(buttons[2]->property("tooltipText").toString(), "Close");
    EXPECT_EQ(buttons[0]->width(), 27);
    EXPECT_EQ(buttons[1]->x() - buttons[0]->x(), 31);  // 27 + 4 spacing
    // Three buttons of 27 and two gaps of 4: 81 + 8 = 89.
    EXPECT_EQ(row->property("implicitWidth").toReal(), 89);
}

TEST_F(WidgetTest, CloseCaptionHoverAndPress) {
    ASSERT_TRUE(w->show().has_value());
    render();
    QQuickItem* close = nullptr;
    for (QQuickItem* i : descendants(item("captionButtons")))
        if (i->property("buttonId").toString() == "close") close = i;
    ASSERT_TRUE(close);
    QQuickItem* background = find_item(close, "background");
    QQuickItem* glyph = find_item(close, "glyph");
    // About the middle of the 27 px button.
    const QPoint at = close->mapToScene({13, 13}).toPoint();
    for (bool dark : {true, false}) {
        // The theme changes while the pointer is off the button, so the colours below come from a
        // new hover under that theme.
        w->theme().set_dark(dark);
        QTest::mouseMove(w->handle(), at);
        EXPECT_EQ(background->property("color").value<QColor>().rgba(), dark ? 0xFFFF8B94u : 0xFFAF303Du);
        EXPECT_EQ(glyph->property("color").value<QColor>().rgba(), dark ? 0xFF1D1820u : 0xFFFFFFFFu);
        EXPECT_EQ(w->popup_anchor().tip_text, "Close");
        QTest::mousePress(w->handle(), Qt::LeftButton, Qt::NoModifier, at);
        // Pressing swaps the hover fill for the ordinary raised fill, while the glyph keeps its
        // hover colour.
        EXPECT_EQ(background->property("color").value<QColor>(), w->theme().control_raised());
        EXPECT_EQ(glyph->property("color").value<QColor>().rgba(), dark ? 0xFF1D1820u : 0xFFFFFFFFu);
        QTest::mouseRelease(w->handle(), Qt::LeftButton, Qt::NoModifier, at);
        // Moves well away from the button, which ends the hover and lets the next round enter it
        // afresh.
        QTest::mouseMove(w->handle(), QPoint(300, 300));
        EXPECT_EQ(background->property("color").value<QColor>().alpha(), 0);
        EXPECT_FALSE(w->popup_anchor().tip_open);  // caption buttons always close it on leave
    }
}

TEST_F(WidgetTest, TooltipPlacement) {
    QQuickItem* bubble = item("tooltip");
    ASSERT_TRUE(bubble);
    PopupAnchor& anchor = w->popup_anchor();
    // Plays the part of a hovered button: `x` is its centre, `top` and `bottom` its edges. The
    // signal goes out once, after the four fields are set, so the bubble is placed from a complete
    // set of values.
    auto place = [&](double x, double top, double bottom) {
        anchor.anchor_x = x;
        anchor.anchor_y = top;
        anchor.tip_y = bottom;
        anchor.tip_text = "Settings";
        emit anchor.updated();
    };
    const double height = w->handle()->height();
    const double width = w->handle()->width();
    place(300, height - 66, height - 30);  // 30 above the bottom: opens above
    // Read after the first placement, because the height depends on the text that was just set.
    const double bubble_height = bubble->height();
    EXPECT_NEAR(bubble->y(), height - 66 - bubble_height - 6, 1e-6);
    // With 30 px left under the button the bubble went above, with 41 it goes below, so for this
    // one-line text the switch lies between the two. The gap to the button is 6 px either way.
    place(300, height - 77, height - 41);  // 41 above: below
    EXPECT_NEAR(bubble->y(), height - 41 + 6, 1e-6);
    // Centred on x = 0, half the bubble would stick out of the window, so it is held 8 px from the
    // edge; the next call checks the same margin on the right.
    place(0, 10, 46);
    EXPECT_EQ(bubble->x(), 8);
    place(width, 10, 46);
    EXPECT_NEAR(bubble->x() + bubble->width(), width - 8, 1e-6);
    // Long texts wrap at 260 and the bubble stops at 280.
    anchor.tip_text = QString("word ").repeated(80);
    emit anchor.updated();
    // The 260 px of text and 20 px of padding make the 280.
    EXPECT_EQ(bubble->width(), 280);
    // Nothing in this test sets `tip_open`: the bubble is measured and placed while it stays
    // hidden.
    EXPECT_FALSE(bubble->isVisible());
    EXPECT_FALSE(w->tooltip_shown());
}

TEST_F(WidgetTest, AppListGridAndExistence) {
    w->set_page("android");
    w->handle()->resize(740 + 0, 720);
    // With the settings and the device list closed, the overlay gets the full width that the sum
    // below starts from.
    w->set_settings_progress(0);
    w->set_sidebar_progress(0);
    // Overlay width 740 - 16 - 20 = 704: (704 - 32) / 96 = 7 columns.
    QQuickItem* list = item("androidAppList");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->property("columns").toInt(), 7);
    EXPECT_EQ(list->property("gridHeight").toReal(), 0);
    std::vector<PhoneAppRow> apps;
    for (int i = 0; i < 7; ++i) apps.push_back({"A", "App", "pkg", tile_color("pkg")});
    w->set_android_apps(apps);
    // Seven apps fill the seven columns exactly, so one row of 100 px is enough.
    EXPECT_EQ(list->property("gridHeight").toReal(), 100);
    // A narrow overlay: 7 apps in 3 columns are 300 high; under 128 still one column.
    list->setProperty("width", 32 + 3 * 96 + 10);
    // The width is 330: (330 - 32) / 96 is 3.1, cut to 3 columns. Seven apps then need three rows,
    // the last with one app.
    EXPECT_EQ(list->property("columns").toInt(), 3);
    EXPECT_EQ(list->property("gridHeight").toReal(), 300);
    list->setProperty("width", 100);
    // (100 - 32) / 96 is below one, and the count is raised to 1 so that the apps still have a
    // column to go in.
    EXPECT_EQ(list->property("columns").toInt(), 1);

    // The card fades in; on hiding it keeps existing (and keeps its cut-out)
    // until the fade-out is over.
    EXPECT_FALSE(list->property("exists").toBool());
    w->set_app_list_open(true);
    EXPECT_TRUE(wait_until([&] { return list->opacity() == 1.0; }));
    EXPECT_TRUE(list->property("exists").toBool());
    w->set_app_list_open(false);
    // Waits for the fade-out to be under way; checking `exists` right after the call could pass
    // before anything had begun to change.
    EXPECT_TRUE(wait_until([&] { return list->opacity() < 0.9; }));
    EXPECT_TRUE(list->property("exists").toBool());
    EXPECT_TRUE(wait_until([&] { return !list->property("exists").toBool(); }));
    EXPECT_LE(list->opacity(), 0.01);
    // The iPhone/iPad picker is independent of the page.
    w->set_ios_app_picker_open(true);
    // The page is still "android" here, and the picker opens all the same.
    EXPECT_TRUE(wait_until([&] { return item("iosAppPicker")->property("exists").toBool(); }));
    // The close glyph stays with no apps.
    w->set_android_apps({});
    EXPECT_TRUE(find_item(find_item(list, "closeButton"), "glyph"));
}

// The lists' shadow (a blur that compiles shaders and keeps textures) is
// made on the first showing only, and then kept for the next one.
TEST_F(WidgetTest, AppListShadowIsMadeOnFirstShowing) {
    ASSERT_TRUE(w->show().has_value());
    w->set_page("android");
    QQuickItem* list = item("androidAppList");
    ASSERT_TRUE(list);
    // The shadow item of a list, or null while its Loader is missing or inactive.
    const auto shadow = [&](QQuickItem* of) {
        QQuickItem* loader = find_item(of, "popupShadow");
        return loader && loader->property("active").toBool() ? loader->property("item").value<QQuickItem*>() : nullptr;
    };
    EXPECT_FALSE(shadow(list));
    EXPECT_FALSE(shadow(item("iosAppPicker")));
    w->set_app_list_open(true);
    EXPECT_TRUE(wait_until([&] { return list->opacity() == 1.0; }));
    // The pointer is kept to compare identity after closing: the same object shows that the shadow
    // was not dropped and built again.
    QQuickItem* made = shadow(list);
    ASSERT_TRUE(made);
    EXPECT_TRUE(made->isVisible());
    EXPECT_EQ(made->width(), list->width());
    EXPECT_EQ(made->height(), list->height());
    w->set_app_list_open(false);
    EXPECT_TRUE(wait_until([&] { return !list->property("exists").toBool(); }));
    EXPECT_EQ(shadow(list), made);
    EXPECT_FALSE(shadow(item("iosAppPicker"))) << "the picker was never shown";
}

// Both cards raise the same signal but end in different handlers: the app list closes, while the
// picker cancels the sending of files. One count each also shows that neither card triggers the
// other's handler.
TEST_F(WidgetTest, AppListCloseRaisesByCard) {
    int closed = 0, cancelled = 0;
    w->on_close_app_list([&] { ++closed; });
    w->on_cancel_send_files([&] { ++cancelled; });
    QMetaObject::invokeMethod(item("androidAppList"), "closeRequested");
    QMetaObject::invokeMethod(item("iosAppPicker"), "closeRequested");
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(cancelled, 1);
}

TEST_F(WidgetTest, DropHintTexts) {
    // `accepted` alone decides the frame colour and the glyph; `outside` changes the title just
    // when the drop is refused.
    struct Case {
        bool outside, accepted;
        const char* title;
        QRgb edge;
        char16_t glyph;
    } cases[] = {
        {false, false, "No Android phone is being mirrored", 0xFFFFD08A, 0xE7BA},
        {false, true, "Drop to send to the device", 0xFF69EBBB, 0xE898},
        {true, false, "Sending files needs Apple Driver mode", 0xFFFFD08A, 0xE7BA},
        {true, true, "Drop to send to the device", 0xFF69EBBB, 0xE898},
    };
    w->set_drop_hover(true);
    for (const auto& c : cases) {
        w->set_drop_outside_android(c.outside);
        w->set_drop_accepted(c.accepted);
        EXPECT_EQ(item("dropTitle")->property("text").toString(), c.title);
        // `border` is a grouped property, so its colour is reached through the object it returns.
        EXPECT_EQ(item("dropFrame")->property("border").value<QObject*>()->property("color").value<QColor>().rgba(),
                  c.edge);
        EXPECT_EQ(item("dropGlyph")->property("text").toString(), QString(QChar(c.glyph)));
    }
    // The flags still hold the last row of the table, outside Android and accepted, and this
    // detail text belongs to that state.
    EXPECT_EQ(item("dropDetail")->property("text").toString(),
              QString::fromUtf8("Then pick the app on the iPhone/iPad (e.g. VLC, Documents). The file also shows in "
                                "Files › On My iPhone."));
    // The open file panel takes the drop: the hint names its folder, not the Download folder.
    w->set_drop_outside_android(false);
    w->set_drop_folder("/sdcard/Documents");
    EXPECT_EQ(item("dropDetail")->property("text").toString(), "Files go to /sdcard/Documents on the phone.");
    // An empty folder counts as none, so the general text returns.
    w->set_drop_folder({});
    EXPECT_EQ(item("dropDetail")->property("text").toString(),
              "An .apk file is installed. Other files go to the phone's Download folder.");
}

TEST_F(WidgetTest, TitleBlockHintLine) {
    auto chip = make(R"(ChipRow { width: 300; title: "Encoder" })");
    QQuickItem* title = find_item(chip.get(), "title");
    ASSERT_TRUE(title);
    EXPECT_EQ(chip->property("implicitHeight").toReal(), title->height());
    // With no hint the item is absent, not just empty, so it adds neither height nor spacing.
    // Setting the property later creates it, which is why it is looked up again.
    EXPECT_FALSE(find_item(chip.get(), "hint"));
    chip->setProperty("hint", "Pick one the phone reports.");
    EXPECT_TRUE(find_item(chip.get(), "hint"));
    EXPECT_GT(chip->property("implicitHeight").toReal(), title->height());
}

// Texts that phones supply show as written: no markup, no images loaded.
TEST_F(WidgetTest, TextsArePlain) {
    auto marked = make(R"(UiText { text: "<b>Pixel</b><img src='file:///etc/hostname'>" })");
    auto plain = make(R"(UiText { text: "Pixel" })");
    EXPECT_EQ(marked->property("textFormat").toInt(), 0);  // Text.PlainText
    // If the markup were interpreted, the two would be about equally wide; shown letter by letter,
    // the marked text is several times longer.
    EXPECT_GT(marked->property("implicitWidth").toReal(), 3 * plain->property("implicitWidth").toReal());
}

TEST_F(WidgetTest, BusyBarRunsAcrossTheTrack) {
    auto busy = make(R"(UiBusyIndicator { width: 200 })");
    QQuickItem* bar = find_item(busy.get(), "bar");
    ASSERT_TRUE(bar);
    EXPECT_EQ(bar->width(), 60);
    // The phase is set by hand and read back with no event loop in between, so a running animation
    // can't move the bar before the check.
    busy->setProperty("phase", 0.0);
    EXPECT_EQ(bar->x(), -60);
    busy->setProperty("phase", 1.0);
    // The bar starts just outside the left end at -60 and finishes just outside the right end at
    // 200, a run of 260 px for a 200 px track.
    EXPECT_EQ(bar->x(), 200);
    EXPECT_EQ(busy->property("height").toReal(), 3);
}

// The settings rules reach the markup as the SettingsRules singleton.
TEST_F(WidgetTest, SettingsRulesFromQml) {
    // Each result is stored in a property of a plain Item, where C++ can read it; the conversions
    // from JavaScript values are exercised on the way.
    auto item = make(R"(Item {
        property string volume: SettingsRules.percentText(37.5)
        property string glass: SettingsRules.glassText(0.6, Ui.tr(" · clear"))
        property var tint: SettingsRules.tileTint("audio", true)
        property var lines: SettingsRules.shortcutLines("apple", SettingsRules.studioMode("apple", "usbdirect"))
        property string note: SettingsRules.shortcutNote("android", false)
        property string line: SettingsRules.audioLine("both", false, "android")
        property real picked: SettingsRules.sliderValueAt(59, 216, 100, 1)
    })");
    // Percentages are rounded, not cut: 37.5 becomes 38 and, in the next check, 0.6 becomes 1.
    EXPECT_EQ(item->property("volume").toString(), "38%");
    EXPECT_EQ(item->property("glass").toString(), QString::fromUtf8("1% · clear"));
    const auto tint = item->property("tint").toMap();
    EXPECT_EQ(tint["fill"].value<QColor>().rgba(), 0x26FB923Cu);
    EXPECT_EQ(tint["glyph"].toString(), QString(QChar(0xE767)));
    const auto lines = item->property("lines").toList();
    ASSERT_EQ(lines.size(), 8);
    // The fifth line carries number 6, so a line's number can't be worked out from its place in
    // the list.
    EXPECT_EQ(lines[4].toMap()["number"].toInt(), 6);
    EXPECT_EQ(lines[4].toMap()["keys"].toString(), "Alt + P");
    EXPECT_TRUE(item->property("note").toString().isEmpty());
    EXPECT_EQ(item->property("line").toString(), "Sound on the PC and the phone (Android 13+; older phones: PC only).");
    // The same sum as in the slider test below: a 216 px track has 200 px of travel after 8 px at
    // either end, so (59 - 8) / 200 of 100 is 25.5, rounded to 26.
    EXPECT_EQ(item->property("picked").toReal(), 26);
}

// The slider hands out the pointer's step and shows it while pressed; it
// keeps following its bound value, so a record that did not take the step
// shows its own value again on release.
TEST_F(WidgetTest, SettingsSliderPressDragAndRelease) {
    ASSERT_TRUE(w->show().has_value());
    auto made = make(R"(SettingsSlider { x: 20; y: 40; width: 216; value: 50 })");
    auto* slider = qobject_cast<QQuickItem*>(made.get());
    // Puts the slider into the window so that it receives the mouse. This sets the visual parent
    // only; `made` still owns the object and deletes it at the end of the test.
    slider->setParentItem(w->handle()->contentItem());
    render();
    // `uiChanged` is looked up by its signature at run time, as the slider is known here just as a
    // QQuickItem.
    QSignalSpy changed(slider, SIGNAL(uiChanged(double)));
    auto at = [&](double x) { return slider->mapToScene({x, 11}).toPoint(); };
    auto handle_x = [&] { return find_item(slider, "handle")->x(); };
    auto fill_width = [&] { return find_item(slider, "fill")->width(); };
    // Half of the 200 px travel. The handle is 16 px wide, so its centre lies at 108, where the
    // fill ends.
    EXPECT_EQ(handle_x(), 100);
    EXPECT_EQ(fill_width(), 108);  // the fill ends at the handle's centre

    // On the handle's centre: nothing changes.
    QTest::mousePress(w->handle(), Qt::LeftButton, Qt::NoModifier, at(108));
    // (108 - 8) / 200 gives 50, the value already shown, and an unchanged step raises no signal.
    EXPECT_EQ(changed.size(), 0);
    QTest::mouseMove(w->handle(), at(59));
    QTest::mouseMove(w->handle(), at(300));
    QTest::mouseMove(w->handle(), at(400));  // past the end: still the maximum, no second call
    // 59 gives 26 and 300 is held at 100; 400 gives 100 again and is not reported.
    ASSERT_EQ(changed.size(), 2);
    EXPECT_EQ(changed[0][0].toReal(), 26);
    EXPECT_EQ(changed[1][0].toReal(), 100);
    // `value` is still 50 here: during the press the handle follows the pointer's step, not the
    // bound value.
    EXPECT_EQ(handle_x(), 200);
    EXPECT_EQ(fill_width(), 208);
    QTest::mouseMove(w->handle(), at(-30));
    EXPECT_EQ(changed.last()[0].toReal(), 0);
    QTest::mouseRelease(w->handle(), Qt::LeftButton, Qt::NoModifier, at(-30));
    EXPECT_EQ(slider->property("shownValue").toReal(), 50);  // the record kept 50

    // A record that stores each step shows it after release.
    changed.clear();
    QTest::mousePress(w->handle(), Qt::RightButton, Qt::NoModifier, at(33));
    ASSERT_EQ(changed.size(), 1);
    // The right button sets a value on press as well: (33 - 8) / 200 is 12.5 percent, rounded to
    // 13.
    EXPECT_EQ(changed[0][0].toReal(), 13);
    // Stands in for a record that accepts the step, in contrast to the first drag, where nothing
    // wrote the value back.
    slider->setProperty("value", 13);
    QTest::mouseMove(w->handle(), at(150));  // only the primary button drags
    EXPECT_EQ(changed.size(), 1);
    QTest::mouseRelease(w->handle(), Qt::RightButton, Qt::NoModifier, at(150));
    EXPECT_EQ(slider->property("shownValue").toReal(), 13);
    EXPECT_EQ(handle_x(), 26);

    for (bool dark : {true, false}) {
        w->theme().set_dark(dark);
        EXPECT_EQ(find_item(slider, "track")->property("color").value<QColor>().rgba(),
                  dark ? 0x26FFFFFFu : 0x1F152A35u);
        EXPECT_EQ(find_item(slider, "fill")->property("color").value<QColor>().rgba(),
                  dark ? 0xFF69EBBBu : 0xFF006D58u);
        // The track and the fill have a colour per theme; the handle is white in both.
        EXPECT_EQ(find_item(slider, "handle")->property("color").value<QColor>().rgba(), 0xFFFFFFFFu);
    }
}

// A section tile takes its glyph and tints from the tile table; only the
// theme-following tiles change with the theme, and the glyph stays centred.
TEST_F(WidgetTest, SectionIconTileTints) {
    // The tiles are built once, before the theme changes, so the checks in the loop depend on
    // their bindings and not on the theme at creation.
    auto snapshot = make(R"(SectionIconTile { section: "snapshot" })");
    auto audio = make(R"(SectionIconTile { section: "audio" })");
    for (bool dark : {true, false}) {
        w->theme().set_dark(dark);
        EXPECT_EQ(snapshot->property("color").value<QColor>().rgba(), dark ? 0x2669EBBBu : 0x26006451u);
        auto* border = qvariant_cast<QObject*>(snapshot->property("border"));
        EXPECT_EQ(border->property("color").value<QColor>().rgba(), dark ? 0x7386BBFAu : 0x73245E9Bu);
        EXPECT_EQ(audio->property("color").value<QColor>().rgba(), 0x26FB923Cu);
        QQuickItem* glyph = find_item(qobject_cast<QQuickItem*>(audio.get()), "badgeGlyph");
        ASSERT_TRUE(glyph);
        EXPECT_EQ(glyph->property("text").toString(), QString(QChar(0xE767)));
        // The audio tile's fill is fixed, but its glyph still follows the theme.
        EXPECT_EQ(glyph->property("color").value<QColor>().rgba(), dark ? 0xFF69EBBBu : 0xFF006451u);
        EXPECT_DOUBLE_EQ(glyph->x(), (26 - glyph->width()) / 2);
    }
    // A name missing from the table gives a tile with a transparent fill instead of a failed
    // component.
    auto unknown = make(R"(SectionIconTile { section: "nope" })");
    EXPECT_EQ(unknown->property("color").value<QColor>().alpha(), 0);
}

}  // namespace
}  // namespace quillet::ui::testing
