// The settings page's lower cards on the offscreen platform: device type,
// edition note, startup and closing, advanced, statistics, edge crop and
// about; each control sends one record with its key (or its action), and the
// texts follow their rules. Also the content width, which follows the
// narrowest the cards can be.
#include <QJsonArray>
#include <QJsonObject>

#include "quillet-ui/settings_rules.h"
#include "settings_fixture.h"

namespace quillet::ui::testing {
namespace {

// Works the controls with mouse, keyboard and direct calls, then compares what the page sent and
// shows with the state before. A test sets the window's state through w, lets the page catch up
// with settle(), works a control, and reads the base fixture's records and actions or the items'
// properties. Those lists keep growing until cleared, so a step that counts records empties them
// first and copies the old record ahead of the click. Pointers from card() and part() last only as
// long as the item, so a card is looked up again where a page or mode change may have replaced it.
class SettingsLowerTest : public SettingsEditTest {
protected:
    // Uses the found item at once, so both the card and the named item must exist. For a
    // conditional block, ask present() first.
    QString text_of(QQuickItem* card, const char* name) const { return part(card, name)->property("text").toString(); }
    // Flips a switch row with a real click on its toggle and waits until the page has settled, so
    // the caller can read records straight afterwards.
    void toggle(QQuickItem* card, const char* row) {
        QQuickItem* r = part(card, row);
        // A conditional row carries its name on the Loader, so the switch is looked up in the
        // loaded item. The Loader must be active by then.
        if (r->inherits("QQuickLoader")) r = r->property("item").value<QQuickItem*>();
        click(part(r, "switchRowToggle"));
        settle();
    }
    // A press on a slider at x from its left edge.
    void press_slider(QQuickItem* slider, double x) {
        // Has to come before the mapping in the next line: scrolling moves the slider, and a scene
        // point taken earlier would miss it.
        reveal(slider);
        // A click is press and release together. The point is rounded to whole pixels, so an x
        // such as 168.6 lands up to half a pixel away.
        QTest::mouseClick(w->handle(), Qt::LeftButton, Qt::NoModifier, slider->mapToScene({x, 11}).toPoint());
        settle();
    }
    // One record; the keys it changed against the record before.
    QStringList one_record(const QJsonObject& before) {
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot
        // stand in a function that returns a list.
        EXPECT_EQ(records.size(), 1u);
        // With no record, the "(none)" entry matches no expected key list, so the caller's
        // comparison fails too and back() is not called on an empty vector.
        return records.empty() ? QStringList{"(none)"} : changed(before, records.back());
    }
    // Sends the text key by key to the window, which passes it to the item with focus. Click the
    // field first.
    void type(const char* text) {
        for (const char* c = text; *c; ++c) QTest::keyClick(w->handle(), *c);
    }
    // Reads a chooser's list property whichever way QML holds it. A JavaScript array arrives
    // wrapped in a QJSValue and has to be unwrapped with toVariant() before it converts to
    // strings; other lists convert directly.
    static QStringList model_texts(QQuickItem* chooser, const char* property) {
        const QVariant v = chooser->property(property);
        return v.userType() == qMetaTypeId<QJSValue>() ? v.value<QJSValue>().toVariant().toStringList()
                                                       : v.toStringList();
    }
};

TEST_F(SettingsLowerTest, DeviceTypeLineSwitchAndButton) {
    QQuickItem* device = card("deviceTypeSection");
    // The catalogue deliberately holds an entry for the Apple name as well: if that line went
    // through the translator, "XX" would show and the comparison below would fail.
    w->language().on_translate([](const QString& t, const QString&, const QString& a) {
        return translate_with({{"Android Smartphone / Tablet", "Ponsel / Tablet Android"}, {"iPhone / iPad", "XX"}}, t,
                              a);
    });
    w->language().mark_catalogue_changed();
    // The Apple name is never translated; "platform" counts as not Android.
    for (const auto& [page, line] : {std::pair{"platform", "iPhone / iPad"}, std::pair{"apple", "iPhone / iPad"},
                                     std::pair{"android", "Ponsel / Tablet Android"}}) {
        w->set_page(page);
        settle();
        EXPECT_EQ(text_of(device, "deviceTypeLine"), line) << page;
    }
    // Puts the English texts back on the same open page before the controls are used.
    install_english();
    records.clear();
    // Copied before the click. The window's own record is already the new one when the handler
    // runs, so a later copy would show no difference.
    QJsonObject before = w->prefs();
    toggle(device, "rememberPlatformRow");
    EXPECT_EQ(one_record(before), QStringList{"rememberPlatform"});
    // The starting record has no such key. A missing value differs from true, so changed() lists
    // the key, and the first click turns the switch on.
    EXPECT_EQ(records.back().value("rememberPlatform"), true);

    QQuickItem* button = part(device, "changeDeviceTypeButton");
    EXPECT_EQ(button->x(), 0);
    EXPECT_EQ(button->height(), 32);
    // 308 is the width of a card's row: the list's 360 px content less 52 px of margins and
    // padding. The button may be narrower but must not stick out.
    EXPECT_LE(button->width(), 308);
    click(button);
    // Nothing has cleared actions since the start, so this also shows that the switch above sent
    // no action.
    EXPECT_EQ(actions, QStringList{"platform"});
}

TEST_F(SettingsLowerTest, StartupRowByEditionAndTheCloseChooser) {
    QQuickItem* startup = card("startupSection");
    EXPECT_TRUE(present(startup, "startOnLoginRow"));
    records.clear();
    QJsonObject before = w->prefs();
    toggle(startup, "startOnLoginRow");
    // The row and its key have different names: startOnLoginRow writes startWithWindows.
    EXPECT_EQ(one_record(before), QStringList{"startWithWindows"});

    // The options are the values stored in the record, the labels are the texts on show. Both
    // lists run in the same order, so an entry added to one needs its partner at the same index in
    // the other.
    QQuickItem* chooser = part(startup, "closeChooser");
    EXPECT_EQ(model_texts(chooser, "options"), (QStringList{"ask", "tray", "quit"}));
    EXPECT_EQ(model_texts(chooser, "labels"), (QStringList{"Ask every time", "Minimize to tray", "Quit"}));
    // The starting record holds "ask", so this order makes every choice a real change: ask to
    // tray, tray to quit, quit to ask.
    for (const char* value : {"tray", "quit", "ask"}) {
        records.clear();
        before = w->prefs();
        // Calls the chooser's own function instead of clicking a segment, so this covers the path
        // from the choice to the record but not the mouse handling.
        choose(chooser, value);
        settle();
        ASSERT_EQ(records.size(), 1u) << value;
        EXPECT_EQ(records.back().value("closeAction"), value);
    }
    // The Store edition has no autostart row: the caption comes first.
    global_app_info(*w).set_store_edition(true);
    settle();
    EXPECT_FALSE(present(startup, "startOnLoginRow"));
    EXPECT_EQ(part(startup, "closeCaption")->y(), 0);
    // Switched back on the same open page, so the row has to return without the settings being
    // closed and opened again.
    global_app_info(*w).set_store_edition(false);
    settle();
    EXPECT_TRUE(present(startup, "startOnLoginRow"));

    EXPECT_EQ(text_of(card("veskEditionSection"), "editionNote"),
              "Install Quillet releases manually. Upstream Pavoret updates are managed separately.");
}

TEST_F(SettingsLowerTest, AdvancedSwitchesGhostKeyAndOpacityFloor) {
    QQuickItem* advanced = card("advancedSection");
    for (const auto& [row, key] : {std::pair{"onTopRow", "onTop"}, std::pair{"statsRow", "stats"}}) {
        records.clear();
        // Copied anew in each pass, because the switch before has already changed the window's
        // record. With one copy for both, "stats" would be reported together with "onTop".
        const QJsonObject before = w->prefs();
        toggle(advanced, row);
        EXPECT_EQ(one_record(before), QStringList{key});
    }
    QQuickItem* keys = part(advanced, "ghostKeyChooser");
    // A trap like the one in the device type test: the catalogue would turn F4 into X4, and the
    // labels must still read F4. Key names do not go through the translator.
    use_catalogue({{"F4", "X4"}});
    EXPECT_EQ(model_texts(keys, "labels"), (QStringList{"F4", "F6", "F8", "F9"}));
    install_english();
    records.clear();
    choose(keys, "F9");
    settle();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records.back().value("ghostKey"), "F9");

    // The stored opacity and its text never go below 20.
    QJsonObject p = w->prefs();
    // 57 is off the grid of 5 that the slider uses, yet its text stays 57%. The text applies the
    // floor to the stored value but does not snap it to a step.
    for (const auto& [stored, text] : {std::pair{0.0, "20%"}, std::pair{15.0, "20%"}, std::pair{57.0, "57%"}}) {
        p["ghostOpacity"] = stored;
        w->set_prefs(p);
        settle();
        EXPECT_EQ(text_of(advanced, "ghostOpacityValue"), text) << stored;
    }
    QQuickItem* slider = part(advanced, "ghostOpacitySlider");
    EXPECT_EQ(slider->width(), 308);
    // The knob is 16 px wide, so its centre runs from 8 to 300 on the 308 px slider and the full
    // range covers 292 px, not 308.
    const double travel = slider->width() - 16;
    // A press position as a part of the knob's travel, and the opacity that the record must then
    // hold.
    struct Step {
        double fraction;
        double stored;
    };
    // 0.55 puts the press at 8 + 292 * 0.55 = 168.6, which stores 55. At 0.10 the plain value
    // would be 10 and the floor makes it 20. The second step lands on 20 again and must still send
    // its record, so an unchanged value is not swallowed.
    for (const Step s : {Step{0.10, 20}, Step{0.0, 20}, Step{1.0, 100}, Step{0.55, 55}}) {
        records.clear();
        press_slider(slider, 8 + travel * s.fraction);
        ASSERT_EQ(records.size(), 1u) << s.fraction;
        EXPECT_EQ(records.back().value("ghostOpacity").toDouble(), s.stored) << s.fraction;
        // Hands the record back as an application that keeps it would, so that the next press
        // starts from the value just stored.
        w->set_prefs(records.back());
        settle();
        // The expected text comes from the shared rule in settings_rules.h, so this ties the label
        // to that rule and not to a second copy of the format.
        EXPECT_EQ(text_of(advanced, "ghostOpacityValue"), settings::percent_text(s.stored));
    }
}

// A drag along each slider of the page that drifts down as a hand does (1 px
// for every 5 px to the right) stays the slider's until the release: the value
// follows the pointer to its last x and the card list keeps its place.
TEST_F(SettingsLowerTest, DriftingDragStaysOnEverySlider) {
    QJsonObject p = w->prefs();
    p["glassOn"] = true;  // the thickness slider shows only with the glass on
    w->set_prefs(p);
    settle();
    // One slider and its scale. The maximum and step are stated here and not read from the item,
    // so a slider set up with another range fails the comparison.
    struct Case {
        const char* card;
        const char* slider;
        const char* key;
        float maximum;
        float step;
    };
    // All four crop rows hold a "cropSlider", and the lookup takes the one it meets first. The key
    // cropT relies on that being the Top row.
    const Case cases[] = {{"audioSection", "volumeSlider", "volume", 100, 1},
                          {"appearanceSection", "glassSlider", "glassThick", 100, 5},
                          {"advancedSection", "ghostOpacitySlider", "ghostOpacity", 100, 5},
                          {"edgeCropSection", "cropSlider", "cropT", 200, 2}};
    QQuickItem* scroll = in_page("settingsScroll");
    ASSERT_TRUE(scroll);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        QQuickItem* slider = part(card(c.card), c.slider);
        // The glass slider is itself conditional, so its name belongs to a Loader and the real
        // slider is the loaded item. The other names may lead to the slider directly.
        if (slider && slider->inherits("QQuickLoader")) slider = slider->property("item").value<QQuickItem*>();
        ASSERT_TRUE(slider);
        // The slider in the middle of the list's view, so the list could move either way.
        const double top =
            slider->mapRectToItem(scroll, QRectF(0, 0, 1, 1)).top() + scroll->property("contentY").toDouble();
        // The largest contentY the list can take. It is negative when the list is shorter than its
        // view, hence the max() with 0 below; std::clamp needs its lower bound not to exceed the
        // upper.
        const double most = scroll->property("contentHeight").toDouble() - scroll->height();
        // The top computed above is a position in the content, not in the view. With contentY 100,
        // a slider 700 px down a 900 px view has top 800; scrolling to 800 - 450 = 350 leaves it
        // at 450, the middle.
        scroll->setProperty("contentY", std::clamp(top - scroll->height() / 2, 0.0, std::max(0.0, most)));
        settle();
        // Read back after settling and not taken from the value written, so the later comparison
        // starts from where the list really came to rest.
        const double list_y = scroll->property("contentY").toDouble();
        const QPoint from = slider->mapToScene({20, 11}).toPoint();
        records.clear();
        QTest::mousePress(w->handle(), Qt::LeftButton, Qt::NoModifier, from);
        // 48 moves of 5 px right and 1 px down end 240 px right and 48 px down. That is enough
        // downward travel for a scrolling list to claim the drag if the slider did not hold on to
        // it.
        for (int i = 1; i <= 48; ++i) QTest::mouseMove(w->handle(), from + QPoint(5 * i, i));
        QTest::mouseRelease(w->handle(), Qt::LeftButton, Qt::NoModifier, from + QPoint(240, 48));
        settle();
        // A drag may send several records on its way, so the count is left open and the last one
        // is compared.
        ASSERT_FALSE(records.empty());
        // The drag began at x 20, so it ends at 260 in the slider's own coordinates. On the 308 px
        // opacity slider that is (260 - 8) / 292, about 86 of 100, and 85 on its grid of 5.
        const double want = settings::slider_value_at(20 + 240, static_cast<float>(slider->width()), c.maximum, c.step);
        EXPECT_EQ(records.back().value(c.key).toDouble(), want);
        EXPECT_EQ(scroll->property("contentY").toDouble(), list_y) << "the list scrolled";
        // Stores the result before the next slider is tried, so all four cases run on one growing
        // record.
        w->set_prefs(records.back());
        settle();
    }
}

TEST_F(SettingsLowerTest, StatsGraphComesWithItsFirstSampleAndBarsStandOnTheFrame) {
    QQuickItem* stats = card("statsSection");
    w->set_stats_detail("—");
    w->set_stats_graph({});
    settle();
    EXPECT_FALSE(present(stats, "statsGraph"));
    EXPECT_EQ(text_of(stats, "statsText"), "—");
    // Without a graph the text moves up to the top of its block; no gap is kept for the missing
    // frame.
    EXPECT_EQ(part(stats, "statsText")->y(), 0);

    w->set_stats_graph({80});
    settle();
    ASSERT_TRUE(present(stats, "statsGraph"));
    // Reads the bars afresh at each call, since new samples may replace the items. The order of
    // child items need not follow their position, so they are sorted by x to make index 0 the
    // leftmost bar.
    auto bars = [&] {
        std::vector<QRectF> out;
        QQuickItem* frame = part(stats, "statsGraphFrame");
        for (QQuickItem* c : frame->childItems())
            if (c->objectName() == "statsBar") out.push_back({c->x(), c->y(), c->width(), c->height()});
        std::ranges::sort(out, {}, [](const QRectF& r) { return r.x(); });
        return out;
    };
    // The frame has room for 24 samples, one for each second of the caption's 24 s, so a slot is
    // 308 / 24 = 12.83 px wide.
    const double slot = 308.0 / 24;
    ASSERT_EQ(bars().size(), 1u);
    // The bar leaves 1 px on either side of its slot, so it starts at 1 and is 10.83 px wide. Its
    // y and height add up to the frame's height, 21 + 17 = 38, which is what makes it stand on the
    // bottom.
    EXPECT_EQ(bars()[0], QRectF(1, 21, slot - 2, 17));
    EXPECT_EQ(part(stats, "statsGraphFrame")->height(), 38);
    EXPECT_EQ(text_of(stats, "statsGraphCaption"), "New frames per second · last 24 s");

    w->set_stats_graph({200, 0, 80});
    settle();
    ASSERT_EQ(bars().size(), 3u);
    // The scale is fixed and does not follow the largest sample: 80 gives 17 px both alone and
    // beside 200. In proportion 200 would need 42.5 px, so it is capped at 34, which leaves 4 px
    // free above.
    EXPECT_EQ(bars()[0], QRectF(1, 4, slot - 2, 34));
    // A sample of 0 still draws a bar 1 px high, at 37 in the 38 px frame, so a second without
    // frames differs from a second not yet sampled.
    EXPECT_EQ(bars()[1], QRectF(slot + 1, 37, slot - 2, 1));
    EXPECT_EQ(bars()[2], QRectF(2 * slot + 1, 21, slot - 2, 17));
    // An empty list takes the graph away again; the frame does not stay behind without bars.
    w->set_stats_graph({});
    settle();
    EXPECT_FALSE(present(stats, "statsGraph"));
}

TEST_F(SettingsLowerTest, EdgeCropRowsTextsDragAndOneResetRecord) {
    QQuickItem* crop = card("edgeCropSection");
    QJsonObject p = w->prefs();
    // Values a drag would not give: 12.4 is shown rounded as 12 px, 13 is off the slider's grid of
    // 2, and 300 lies beyond its maximum of 200. The texts show what is stored, not what the
    // slider could reach.
    p["cropT"] = 12.4;
    p["cropB"] = 300;
    p["cropL"] = 13;
    p["cropR"] = 0;
    w->set_prefs(p);
    settle();
    const char* keys[] = {"cropT", "cropB", "cropL", "cropR"};
    const char* labels[] = {"Top", "Bottom", "Left", "Right"};
    const char* texts[] = {"12 px", "300 px", "13 px", "0 px"};
    // Starts below zero so that a first row at y 0 still passes the strict comparison.
    double y = -1;
    for (int i = 0; i < 4; ++i) {
        // The joined name is a temporary that lives until the end of this statement, so its
        // pointer is good for the lookup but must not be kept.
        QQuickItem* row = part(crop, (QByteArray("cropRow_") + keys[i]).constData());
        ASSERT_TRUE(row) << keys[i];
        EXPECT_GT(row->y(), y) << "rows in order";
        y = row->y();
        EXPECT_EQ(text_of(row, "cropLabel"), labels[i]);
        EXPECT_EQ(text_of(row, "cropValue"), texts[i]);
        EXPECT_EQ(part(row, "cropSlider")->property("maximum").toDouble(), 200);
    }
    // Dragging Top to the far right stores 200 there and nothing else.
    QQuickItem* top = part(part(crop, "cropRow_cropT"), "cropSlider");
    records.clear();
    // 2 px from the edge is beyond the last place the knob's centre can reach, 8 px from it, so
    // the press gives the full 200 without having to hit an exact pixel.
    press_slider(top, top->width() - 2);
    // Compared with the whole record set above, so this also shows that cropB stays at 300. Moving
    // one slider does not pull another side back into the slider's range.
    EXPECT_EQ(one_record(p), QStringList{"cropT"});
    EXPECT_EQ(records.back().value("cropT").toDouble(), 200);
    w->set_prefs(records.back());
    settle();
    EXPECT_EQ(text_of(part(crop, "cropRow_cropT"), "cropValue"), "200 px");

    // Reset: one record with the four sides at 0, and every knob back at the left.
    QQuickItem* reset = part(crop, "cropResetButton");
    // The button ends flush with the right edge of the 308 px row, however wide its caption makes
    // it.
    EXPECT_EQ(reset->x() + reset->width(), 308);
    const QJsonObject before = w->prefs();
    records.clear();
    click(reset);
    settle();
    // cropR was 0 already, so it is not among the changed keys. The order is alphabetical because
    // QJsonObject returns its keys sorted.
    EXPECT_EQ(one_record(before), (QStringList{"cropB", "cropL", "cropT"}));
    for (const char* k : keys) EXPECT_EQ(records.back().value(k).toDouble(), 0) << k;
    for (const char* k : keys) {
        QQuickItem* row = part(crop, (QByteArray("cropRow_") + k).constData());
        EXPECT_EQ(part(part(row, "cropSlider"), "handle")->x(), 0) << k;
        EXPECT_EQ(text_of(row, "cropValue"), "0 px");
    }
    // Already at 0 it still sends one record.
    records.clear();
    click(reset);
    settle();
    EXPECT_EQ(records.size(), 1u);
    // Covers the whole test: Reset works through the record and sends no action of its own.
    EXPECT_TRUE(actions.isEmpty());
}

TEST_F(SettingsLowerTest, AboutLineLogFolderButtonAndNotes) {
    QQuickItem* about = card("aboutSection");
    global_app_info(*w).set_version("2.5.17");
    settle();
    EXPECT_EQ(text_of(about, "aboutLine"), "Quillet 1.3  /  Pavoret 2.5.17");
    global_app_info(*w).set_version("");
    settle();
    EXPECT_EQ(text_of(about, "aboutLine"), "Quillet 1.3  /  Pavoret ");

    QQuickItem* logs = part(about, "logFolderButton");
    // Scrolls first, because the hover point in the next line is taken from where the button is
    // now. click() later finds it in view and does not scroll again.
    reveal(logs);
    QTest::mouseMove(w->handle(), centre(logs));
    // The tip may open after a delay, so the test polls for it. The hover has to happen before the
    // click, which closes the tip.
    ASSERT_TRUE(wait_until([&] { return w->popup_anchor().tip_open; }));
    EXPECT_EQ(w->popup_anchor().tip_text, "Open the Quillet log folder");
    click(logs);
    EXPECT_FALSE(w->popup_anchor().tip_open);
    EXPECT_EQ(actions, QStringList{"logs"});
    // The button asks the application to act and stores nothing, so it shows up in actions and not
    // in records.
    EXPECT_TRUE(records.empty());
    EXPECT_TRUE(text_of(about, "creditsText").contains("NOTICES"));
    EXPECT_TRUE(text_of(about, "trademarkNote").startsWith("Android is a trademark of Google LLC."));
}

TEST_F(SettingsLowerTest, AutoUnlockPasscodeRowAndSwitches) {
    QStringList sent;
    // Save, Enter and Remove all report through this one handler, so sent shows their order as
    // well as their texts.
    w->on_save_passcode([&](const QString& p) { sent << p; });
    // The unlock card is on show for pages other than Android, and then only outside the
    // direct-USB mode.
    w->set_page("apple");
    w->set_passcode_saved(false);
    settle();
    QQuickItem* unlock = card("autoUnlockSection");
    ASSERT_TRUE(unlock);
    EXPECT_EQ(text_of(unlock, "passcodeState"), "No passcode saved yet.");
    // Kept to compare with the colour of the saved state further down, so the test does not depend
    // on the theme's exact values.
    const QColor muted = part(unlock, "passcodeState")->property("color").value<QColor>();
    EXPECT_FALSE(present(unlock, "passcodeRemoveButton"));
    QQuickItem* input = part(unlock, "passcodeInput");
    QQuickItem* save = part(unlock, "passcodeSaveButton");
    EXPECT_EQ(part(unlock, "passcodeField")->height(), 32);
    EXPECT_EQ(input->x(), 11);
    EXPECT_EQ(input->property("echoMode").toInt(), 2);  // masked

    // Empty: Save is dimmed and deaf, Enter does nothing.
    EXPECT_DOUBLE_EQ(save->opacity(), 0.42);
    click(save);
    // The click goes to the frame, not to the input inside it, and still has to give the input
    // focus. Without focus the Enter below would reach nothing and prove nothing.
    click(part(unlock, "passcodeField"));
    EXPECT_TRUE(input->hasActiveFocus());
    QTest::keyClick(w->handle(), Qt::Key_Return);
    // One check for both attempts above: the click on the dimmed Save and Enter in the empty
    // field.
    EXPECT_TRUE(sent.isEmpty());
    EXPECT_TRUE(part(unlock, "passcodePlaceholder")->isVisible());

    // Save sends the text once and the field empties before any answer.
    type("4829");
    EXPECT_FALSE(part(unlock, "passcodePlaceholder")->isVisible());
    EXPECT_DOUBLE_EQ(save->opacity(), 1.0);
    click(save);
    EXPECT_EQ(sent, QStringList{"4829"});
    EXPECT_EQ(input->property("text").toString(), "");
    // Sending is not saving. The state line waits for set_passcode_saved(), which the application
    // has not called here.
    EXPECT_EQ(text_of(unlock, "passcodeState"), "No passcode saved yet.");
    // Enter does the same.
    click(part(unlock, "passcodeField"));
    // Letters and a space arrive unchanged; the field does not limit the text to digits.
    type("pass word");
    QTest::keyClick(w->handle(), Qt::Key_Return);
    EXPECT_EQ(sent, (QStringList{"4829", "pass word"}));
    EXPECT_EQ(input->property("text").toString(), "");
    EXPECT_TRUE(records.empty()) << "a passcode never reaches the record";

    // Remove exists while one is stored and sends the empty text.
    w->set_passcode_saved(true);
    settle();
    EXPECT_EQ(text_of(unlock, "passcodeState"), "A passcode is saved on this PC.");
    // The success colour, not the muted one of the empty state.
    EXPECT_NE(part(unlock, "passcodeState")->property("color").value<QColor>(), muted);
    ASSERT_TRUE(present(unlock, "passcodeRemoveButton"));
    QQuickItem* remove = part(unlock, "passcodeRemoveButton");
    // The row lays out on whole pixels.
    EXPECT_NEAR(remove->x(), save->x() + save->width() + 8, 1);
    // Remove takes what is left of the line, from 8 px after Save to the right edge of the row.
    EXPECT_NEAR(remove->x() + remove->width(), 308, 1);
    click(remove);
    EXPECT_EQ(sent.back(), "");
    // Plays the application's answer. The button is expected to go once the window is told that
    // nothing is stored any more.
    w->set_passcode_saved(false);
    settle();
    EXPECT_FALSE(present(unlock, "passcodeRemoveButton"));

    // The switches: one key each; the limit row follows unlockOnLock and
    // unlockLimit keeps its value while the row is away.
    EXPECT_FALSE(present(unlock, "unlockLimitRow"));
    records.clear();
    QJsonObject before = w->prefs();
    toggle(unlock, "autoUnlockRow");
    EXPECT_EQ(one_record(before), QStringList{"autoUnlock"});
    records.clear();
    before = w->prefs();
    toggle(unlock, "unlockOnLockRow");
    EXPECT_EQ(one_record(before), QStringList{"unlockOnLock"});
    // Has to hold before the next toggle, which looks for its switch inside the loaded row and
    // would find nothing while the row is absent.
    ASSERT_TRUE(present(unlock, "unlockLimitRow"));
    records.clear();
    before = w->prefs();
    toggle(unlock, "unlockLimitRow");
    EXPECT_EQ(one_record(before), QStringList{"unlockLimit"});
    EXPECT_EQ(records.back().value("unlockLimit"), true);
    records.clear();
    toggle(unlock, "unlockOnLockRow");
    EXPECT_FALSE(present(unlock, "unlockLimitRow"));
    // unlockLimit was switched on above and is not cleared along with its parent switch. The row
    // goes from the page, but its value stays in the record.
    EXPECT_EQ(records.back().value("unlockLimit"), true);
    toggle(unlock, "unlockOnLockRow");
    ASSERT_TRUE(present(unlock, "unlockLimitRow"));
    // The row has been loaded a second time, so its checked state must come from the record and
    // not from the earlier switch item.
    EXPECT_TRUE(part(part(unlock, "unlockLimitRow"), "switchRowToggle")->property("checked").toBool());
}

// Every button of "Connection & driver" shows its whole caption, in English
// and Indonesian, in both modes and with every driver button: the buttons
// share a line while their captions fit, else they go two or one a line,
// inside the card and apart from each other.
TEST_F(SettingsLowerTest, ConnectionButtonsKeepTheirWholeCaptions) {
    w->set_page("apple");
    // Read once outside the loops, since the catalogue is the same for every Indonesian pass.
    const auto indonesian = read_po_catalogue("id");
    // English has to be first: the fixture starts with it, and nothing inside the loop puts it
    // back once the Indonesian catalogue is in use.
    for (const bool in_indonesian : {false, true}) {
        if (in_indonesian) use_catalogue(indonesian);
        for (const char* mode : {"apple", "usbdirect"}) {
            for (const bool flags : {false, true}) {
                SCOPED_TRACE(std::string(in_indonesian ? "id " : "en ") + mode + (flags ? " driver buttons" : ""));
                w->set_connection_mode(mode);
                // All three driver states are raised together, but the mode decides which buttons
                // show: remove and restore in the Apple mode, remove and install in direct USB.
                // Two driver buttons are therefore the most that must fit.
                w->set_driver_filter_unsafe(flags);
                w->set_driver_replaced(flags);
                w->set_apple_driver_active(flags);
                settle();
                QQuickItem* conn = card("connectionSection");
                ASSERT_TRUE(conn);
                const QRectF room = in_panel(part(conn, "connectionButtons"));
                std::vector<QRectF> faces;
                int shown = 0;
                for (const char* name : {"changeModeButton", "checkDriversButton", "wifiSetupButton",
                                         "removeFilterButton", "restoreDriverButton", "installDriverButton"}) {
                    QQuickItem* b = part(conn, name);
                    // A driver button may be missing altogether while its row is not loaded, or
                    // present but hidden. Neither takes part in the layout check.
                    if (!b || !b->isVisible()) continue;
                    ++shown;
                    SCOPED_TRACE(name);
                    QQuickItem* caption = part(b, "caption");
                    ASSERT_TRUE(caption);
                    // Two checks for one rule: the text is not elided, and its item is at least as
                    // wide as the text wants. The 0.01 px allows for rounding in the layout.
                    EXPECT_FALSE(caption->property("truncated").toBool())
                        << caption->property("text").toString().toStdString();
                    EXPECT_GE(caption->width(), caption->property("implicitWidth").toDouble() - 0.01);
                    const QRectF face = in_panel(b);
                    EXPECT_GE(face.left(), room.left() - 0.01);
                    EXPECT_LE(face.right(), room.left() + 308 + 0.01);
                    // Each button is compared with those placed before it, which covers every pair
                    // once. Edges that merely touch do not count as intersecting.
                    for (const QRectF& other : faces) EXPECT_FALSE(face.intersects(other)) << "two buttons overlap";
                    faces.push_back(face);
                }
                // Direct USB without driver flags shows the fewest: Wi-Fi set-up is hidden there,
                // which leaves the mode and check buttons. The lower bound also keeps the checks
                // above from passing on an empty card.
                EXPECT_GE(shown, 2);
            }
        }
    }
}

TEST_F(SettingsLowerTest, ConnectionHintsChooserAndDriverButtons) {
    QStringList links;
    w->on_switch_transport([&](const QString& l) { links << l; });
    w->set_page("apple");
    w->set_driver_mode_label("Apple Driver (Standard)");
    w->set_native_audio_text("usbmuxd: running");
    settle();
    QQuickItem* conn = card("connectionSection");
    ASSERT_TRUE(conn);
    EXPECT_EQ(text_of(conn, "modeLine"), "Apple Driver (Standard)");
    EXPECT_EQ(text_of(conn, "driverStatus"), "usbmuxd: running");
    // One combination of mode and link with the hint it must give.
    struct Hint {
        const char* mode;
        const char* link;
        const char* text;
    };
    for (const Hint h :
         {Hint{"usbdirect", "wireless", "Wi-Fi: pick VeskStudio in Screen Mirroring on the device."},
          Hint{"usbdirect", "wired", "Wired: directly over USB (libusb), high bitrate."},
          Hint{"apple", "wireless",
               "Wi-Fi: press Set up Wi-Fi once with the cable in. A plugged-in device still works over the cable."},
          Hint{"apple", "wired", "Wired: through the usbmuxd service."},
          Hint{"", "", "Wired: through the usbmuxd service."}}) {
        w->set_connection_mode(h.mode);
        w->set_apple_link(h.link);
        settle();
        conn = card("connectionSection");
        EXPECT_EQ(text_of(conn, "linkHint"), h.text) << h.mode << " " << h.link;
        // Set up Wi-Fi only outside the direct-USB mode.
        EXPECT_EQ(part(conn, "wifiSetupButton")->isVisible(), std::string_view(h.mode) != "usbdirect") << h.mode;
    }

    // The chooser follows the link, also after a click the application did not take.
    w->set_connection_mode("apple");
    w->set_apple_link("wired");
    w->on_switch_transport([&](const QString& l) { links << l; });
    settle();
    conn = card("connectionSection");
    QQuickItem* chooser = part(conn, "linkChooser");
    EXPECT_EQ(model_texts(chooser, "labels"), (QStringList{"Wired (USB)", "Wi-Fi"}));
    // The handler above records the request but does not call set_apple_link(). That is how an
    // application behaves while the switch is still pending or refused.
    choose(chooser, "wireless");
    settle();
    EXPECT_EQ(links, QStringList{"wireless"});
    // Index 0 is the wired entry. The chooser shows what the window reports, not what was asked
    // for, so a request alone must not move it.
    EXPECT_EQ(chooser->property("selectedIndex").toInt(), 0) << "still on the link in use";
    w->set_apple_link("wireless");
    settle();
    EXPECT_EQ(chooser->property("selectedIndex").toInt(), 1);
    w->set_apple_link("wired");  // the switch failed
    settle();
    EXPECT_EQ(chooser->property("selectedIndex").toInt(), 0);
    EXPECT_EQ(text_of(conn, "linkHint"), "Wired: through the usbmuxd service.");

    // Driver buttons over the three flags and the mode; the row only while one shows.
    struct Flags {
        // The first three are states the application reports; studio selects the direct-USB mode
        // and is set through the connection mode.
        bool unsafe, replaced, installable, studio;
        const char* shown;  // nullptr: no row
        const char* id;
    };
    // An unsafe filter offers its removal in both modes. A replaced driver can be restored only
    // outside direct USB, and the driver can be installed only inside it. For example, replaced
    // with studio leaves no row at all. At most one flag is raised at a time, so at most one
    // button shows.
    const Flags table[] = {
        {false, false, false, false, nullptr, nullptr},
        {false, false, false, true, nullptr, nullptr},
        {true, false, false, false, "removeFilterButton", "removefilter"},
        {true, false, false, true, "removeFilterButton", "removefilter"},
        {false, true, false, false, "restoreDriverButton", "restore"},
        {false, true, false, true, nullptr, nullptr},
        {false, false, true, false, nullptr, nullptr},
        {false, false, true, true, "installDriverButton", "bind"},
    };
    for (const Flags& f : table) {
        // The leading colons are needed: inside quillet::ui::testing a plain testing would name
        // this namespace and not GoogleTest's.
        SCOPED_TRACE(::testing::Message() << f.unsafe << f.replaced << f.installable << f.studio);
        w->set_connection_mode(f.studio ? "usbdirect" : "apple");
        w->set_driver_filter_unsafe(f.unsafe);
        w->set_driver_replaced(f.replaced);
        w->set_apple_driver_active(f.installable);
        settle();
        conn = card("connectionSection");
        EXPECT_EQ(present(conn, "driverButtons"), f.shown != nullptr);
        // Without a row the Loader holds no item, so there is nothing to look into below.
        if (!f.shown) continue;
        QQuickItem* row = part(conn, "driverButtons")->property("item").value<QQuickItem*>();
        // The loaded row holds all three buttons and hides those that do not apply, so they are
        // checked for visibility and not for existence.
        for (const char* b : {"removeFilterButton", "restoreDriverButton", "installDriverButton"})
            EXPECT_EQ(part(row, b)->isVisible(), std::string_view(b) == f.shown) << b;
        EXPECT_EQ(part(row, f.shown)->width(), 308) << "a lone button spans the row";
        actions.clear();
        click(part(row, f.shown));
        EXPECT_EQ(actions, QStringList{f.id});
    }

    // The table ended in direct USB, where the Wi-Fi set-up button clicked below is hidden.
    w->set_connection_mode("apple");
    settle();
    conn = card("connectionSection");
    QQuickItem* mode = part(conn, "changeModeButton");
    reveal(mode);
    QTest::mouseMove(w->handle(), centre(mode));
    ASSERT_TRUE(wait_until([&] { return w->popup_anchor().tip_open; }));
    EXPECT_EQ(w->popup_anchor().tip_text, "Choose Apple Driver or Vesk Studio");
    actions.clear();
    click(mode);
    EXPECT_FALSE(w->popup_anchor().tip_open);
    click(part(conn, "checkDriversButton"));
    // The second click is deliberate: a repeated check must send "refresh" again and not be
    // dropped as a duplicate.
    click(part(conn, "checkDriversButton"));
    click(part(conn, "wifiSetupButton"));
    EXPECT_EQ(actions, (QStringList{"mode", "refresh", "refresh", "wifi"}));
    // Covers the whole test: neither the link chooser nor the buttons of this card write to the
    // settings record.
    EXPECT_TRUE(records.empty());
}

// The page's conditional blocks over every combination of their inputs: the
// entries of the list, each card's header blocks, the glass rows, the
// autostart row, the graph, the crop rows and the inner blocks of the lower
// cards (passcode, unlock limit, Wi-Fi set-up, driver and encoder rows). The shortcut lines have their
// own table.
TEST_F(SettingsLowerTest, BlockPresenceOverEveryInput) {
    // These cards carry an info button in their header; those in the next list have an info text
    // but no button. A new card belongs in one of the two lists, or its header goes unchecked.
    const char* with_info[] = {"snapshotSection",   "appearanceSection", "displaySection",
                               "obsSection",        "audioSection",      "shortcutsSection",
                               "deviceTypeSection", "statsSection",      "edgeCropSection"};
    const char* without_info[] = {"veskEditionSection", "startupSection", "advancedSection", "aboutSection"};
    int combinations = 0;
    for (const char* page : {"platform", "apple", "android"})
        for (bool usbdirect : {false, true})
            for (bool glass : {false, true})
                for (bool store : {false, true})
                    for (bool info : {false, true})
                        for (bool collapsed : {false, true}) {
                            SCOPED_TRACE(::testing::Message()
                                         << page << (usbdirect ? " usbdirect" : "") << (glass ? " glass" : "")
                                         << (store ? " store" : "") << (info ? " info" : "")
                                         << (collapsed ? " collapsed" : ""));
                            ++combinations;
                            w->set_page(page);
                            w->set_connection_mode(usbdirect ? "usbdirect" : "apple");
                            QJsonObject p = base();
                            p["glassOn"] = glass;
                            // The inner blocks' inputs ride on the loop's: each
                            // value meets every page and mode.
                            p["unlockOnLock"] = info;
                            w->set_prefs(p);
                            // The saved passcode follows glass, the unsafe filter store, the
                            // replaced driver collapsed, and the installable driver info. The
                            // expectations further down use the loop variables in these roles, so
                            // a change here needs the same change there.
                            w->set_passcode_saved(glass);
                            w->set_driver_filter_unsafe(store);
                            w->set_driver_replaced(collapsed);
                            w->set_apple_driver_active(info);
                            global_app_info(*w).set_store_edition(store);
                            // The samples are tied to collapsed, so the graph's absence in the
                            // collapsed passes comes from the empty list.
                            w->set_stats_graph(collapsed ? QList<float>{} : QList<float>{60});
                            w->info_state().set_show_info(info);
                            // The phone's encoders: a choice needs two entries ("Auto" and one).
                            w->encoder_catalog().set_choice_labels(glass ? QStringList{"Auto", "c2.qti.avc.encoder"}
                                                                         : QStringList{"Auto"});
                            w->encoder_catalog().set_choice_values(glass ? QStringList{"", "c2.qti.avc.encoder"}
                                                                         : QStringList{""});
                            w->encoder_catalog().set_note(collapsed ? QString()
                                                                    : QStringLiteral("H.264 · c2.qti.avc.encoder"));
                            // A new page: every card starts from the global flag.
                            w->set_settings_progress(0);
                            w->set_settings_progress(1);
                            settle();
                            const bool android = std::string_view(page) == "android";
                            // The connection mode counts only off Android: an Android page with
                            // usbdirect set keeps its control card and is not treated as direct
                            // USB.
                            const bool studio = !android && usbdirect;
                            EXPECT_EQ(in_page("controlSection")->isVisible(), !studio);
                            EXPECT_EQ(in_page("androidVideoSection")->isVisible(), android);
                            EXPECT_EQ(in_page("autoUnlockSection")->isVisible(), !android && !studio);
                            EXPECT_EQ(in_page("connectionSection")->isVisible(), !android);
                            // Set on the card itself and not through the chevron, and only after
                            // the page was reopened, because a new card would not keep a value set
                            // on the old one.
                            for (const char* name : with_info) card(name)->setProperty("collapsed", collapsed);
                            for (const char* name : without_info) card(name)->setProperty("collapsed", collapsed);
                            settle();
                            for (const char* name : with_info) {
                                QQuickItem* c = card(name);
                                EXPECT_TRUE(part(c, "sectionTile")->isVisible()) << name;
                                // Folding removes the info button and the info text but not the
                                // tile, so the tile is checked in every pass.
                                EXPECT_EQ(present(c, "sectionInfoButton"), !collapsed) << name;
                                EXPECT_EQ(present(c, "sectionInfoText"), info && !collapsed) << name;
                                EXPECT_EQ(present(c, "sectionInfoDivider"), info && !collapsed) << name;
                            }
                            for (const char* name : without_info) {
                                QQuickItem* c = card(name);
                                EXPECT_TRUE(part(c, "sectionTile")->isVisible()) << name;
                                EXPECT_FALSE(present(c, "sectionInfoButton")) << name;
                                EXPECT_EQ(present(c, "sectionInfoText"), info && !collapsed) << name;
                                EXPECT_EQ(present(c, "sectionInfoDivider"), info && !collapsed) << name;
                            }
                            // Expected from glass alone, also in the passes where this card is
                            // folded: folding neither unloads its rows nor makes them invisible.
                            // The autostart row below behaves the same.
                            EXPECT_EQ(present(card("appearanceSection"), "glassThicknessRow"), glass);
                            EXPECT_EQ(present(card("appearanceSection"), "glassSlider"), glass);
                            EXPECT_EQ(present(card("startupSection"), "startOnLoginRow"), !store);
                            EXPECT_EQ(present(card("statsSection"), "statsGraph"), !collapsed);
                            for (const char* k : {"cropRow_cropT", "cropRow_cropB", "cropRow_cropL", "cropRow_cropR"})
                                EXPECT_TRUE(part(card("edgeCropSection"), k)) << k;
                            EXPECT_TRUE(part(card("deviceTypeSection"), "changeDeviceTypeButton"));
                            EXPECT_TRUE(part(card("aboutSection"), "logFolderButton"));
                            // Inner blocks of the lower cards (never folded here), where their card is.
                            if (!android && !studio) {
                                QQuickItem* unlock = card("autoUnlockSection");
                                EXPECT_EQ(present(unlock, "passcodeRemoveButton"), glass);
                                EXPECT_EQ(present(unlock, "unlockLimitRow"), info);
                            }
                            if (android) {
                                QQuickItem* video = card("androidVideoSection");
                                // The phone's encoders were given two entries only with glass, so
                                // this row follows glass although the two have nothing to do with
                                // each other on the page.
                                EXPECT_EQ(present(video, "encoderChooserRow"), glass);
                                EXPECT_EQ(present(video, "encoderInUseRow"), !collapsed);
                                EXPECT_TRUE(part(video, "encoderCaption")->isVisible());
                            }
                            if (!android) {
                                QQuickItem* connection = card("connectionSection");
                                // Treats a missing item as not shown, which is needed because the
                                // driver buttons do not exist while their row is unloaded.
                                const auto shown = [&](const char* name) {
                                    QQuickItem* i = part(connection, name);
                                    return i && i->isVisible();
                                };
                                EXPECT_EQ(shown("wifiSetupButton"), !studio);
                                EXPECT_EQ(shown("removeFilterButton"), store);
                                EXPECT_EQ(shown("restoreDriverButton"), collapsed && !studio);
                                EXPECT_EQ(shown("installDriverButton"), info && studio);
                                // The row must be there exactly when one of its buttons is. On the
                                // Apple page in the Apple mode with only collapsed set, restore
                                // shows and so does the row; with only info set, neither does.
                                EXPECT_EQ(present(connection, "driverButtons"),
                                          (store || (collapsed && !studio) || (info && studio)));
                            }
                        }
    // Three pages times five two-way switches: 3 * 32 = 96. A value dropped from a loop is noticed
    // here.
    EXPECT_EQ(combinations, 96);
    global_app_info(*w).set_store_edition(false);
    w->encoder_catalog().set_note(QString());
}

// Goes there and back: normal width, one heading too long for its row, then English again.
TEST_F(SettingsLowerTest, ContentWidensOnlyForWhatCannotBeNarrower) {
    QQuickItem* scroll = in_page("settingsScroll");
    EXPECT_EQ(scroll->property("contentWidth").toDouble(), 360);
    // The sideways bar has something to scroll only while the list is wider.
    EXPECT_EQ(in_page("settingsSideScrollBar")->property("size").toDouble(), 1);
    // A one-line heading longer than the row: every card widens by as much.
    const QString word(60, QChar('W'));
    // Sixty letters without a space cannot wrap, so the heading's full width becomes the least the
    // row can be.
    use_catalogue({{"Rotation", word}});
    settle();
    QQuickItem* caption = part(card("displaySection"), "rotationCaption");
    const double needed = std::ceil(caption->implicitWidth());
    const double wide = scroll->property("contentWidth").toDouble();
    // 24 px are the list's margins, 12 on each side, and 28 the card's own padding. The width may
    // be rounded up but not by a whole pixel more: a caption of 700.4 allows from 752.4 to just
    // under 754.
    EXPECT_GE(wide, 24 + 28 + caption->implicitWidth());
    EXPECT_LT(wide, 24 + 28 + needed + 1);
    // None of these holds the long heading, which is in the display card. They must widen all the
    // same, so that the cards keep one common width.
    for (const char* name : {"snapshotSection", "appearanceSection", "shortcutsSection", "aboutSection"}) {
        EXPECT_EQ(in_page(name)->width(), wide - 24) << name;
        EXPECT_EQ(card(name)->property("rowWidth").toDouble(), wide - 52) << name;
    }
    EXPECT_LT(in_page("settingsSideScrollBar")->property("size").toDouble(), 1);
    // The panel itself does not grow. The wider list is reached by scrolling sideways inside its
    // 360 px.
    EXPECT_EQ(in_page("settingsPanel")->width(), 360);
    install_english();
    settle();
    // The width also shrinks again once the long text is gone, so it follows the present texts and
    // not the widest seen so far.
    EXPECT_EQ(scroll->property("contentWidth").toDouble(), 360);
    EXPECT_EQ(in_page("aboutSection")->width(), 336);
}

TEST_F(SettingsLowerTest, AndroidVideoCardInThePageEditsThroughThePage) {
    w->set_page("android");
    QJsonObject p = base();
    p["androidProfile"] = "balanced";
    p["androidMaxSize"] = "1920";
    w->set_prefs(p);
    settle();
    QQuickItem* video = card("androidVideoSection");
    ASSERT_TRUE(video);
    // Compared with the page's own property and not with a number, so the card has to follow the
    // page's width.
    EXPECT_EQ(video->width(), page()->property("cardWidth").toDouble());
    // 12 px from the left edge of the page's column, like every card.
    EXPECT_EQ(in_list(video).x(), 12);
    QQuickItem* profiles = part(video, "profileChooser");
    EXPECT_EQ(profiles->width(), page()->property("rowWidth").toDouble());
    // Index 1 is "balanced", read from the record set above. It gives the click below a different
    // profile to leave.
    EXPECT_EQ(profiles->property("selectedIndex").toInt(), 1);

    // "High Quality": one record through the page, only the profile changed;
    // the values it brings are the application's to fill in.
    records.clear();
    QQuickItem* segments = nullptr;
    for (QQuickItem* c : profiles->childItems())
        if (c->property("segmentIndex").toInt() == 2 && c->property("value").toString() == "high-quality") segments = c;
    ASSERT_TRUE(segments);
    // A real click on the segment, where other tests call choose() directly. This covers the way
    // from the mouse through the card to the page.
    click(segments);
    settle();
    ASSERT_EQ(records.size(), 1u);
    // androidMaxSize must still be 1920 at this point. The card does not write the values that
    // belong to the profile.
    EXPECT_EQ(changed(p, records.back()), QStringList{"androidProfile"});
    EXPECT_EQ(records.back().value("androidProfile"), "high-quality");
    EXPECT_TRUE(stored_first.back());
    // The application's rewrite is what the card shows next.
    QJsonObject filled = records.back();
    filled["androidMaxSize"] = "2560";
    w->set_prefs(filled);
    settle();
    EXPECT_EQ(profiles->property("selectedIndex").toInt(), 2);
    // The resolution moved because the record did: 2560 is the entry at index 2. The card keeps no
    // selection of its own that could disagree with the record.
    EXPECT_EQ(part(video, "resolutionChooser")->property("selectedIndex").toInt(), 2);

    // Encoders unknown, then read from the phone.
    const auto hint = [&] { return part(video, "encoderCaption")->property("hint").toString(); };
    EXPECT_EQ(hint(), "Detected on the first mirroring.");
    EXPECT_FALSE(present(video, "encoderChooserRow"));
    EncoderCatalog& catalog = w->encoder_catalog();
    catalog.set_summary(QString::fromUtf8("H.264: 2 · H.265: 1"));
    // Labels and values are two parallel lists: the entry at an index in one belongs to the same
    // index in the other, so they are set together and must be equally long.
    catalog.set_choice_labels({"Auto", "c2.qti.avc.encoder"});
    catalog.set_choice_values({"", "c2.qti.avc.encoder"});
    settle();
    EXPECT_EQ(hint(), QString::fromUtf8("H.264: 2 · H.265: 1"));
    EXPECT_TRUE(present(video, "encoderChooserRow"));
    catalog.set_summary({});
    catalog.set_choice_labels({});
    catalog.set_choice_values({});

    // Collapsed: 12 + the 26 px header + 10 + 14, and the page's column follows.
    click(part(video, "chevronButton"));
    settle();
    EXPECT_TRUE(video->property("collapsed").toBool());
    EXPECT_EQ(video->height(), 12 + 26 + 10 + 14);
    // The page lays out its column by the outer item, so that item has to shrink with the card or
    // a gap would stay below it.
    EXPECT_EQ(in_page("androidVideoSection")->height(), video->height());

    // Another platform page removes it; back on Android it starts expanded.
    w->set_page("apple");
    settle();
    EXPECT_FALSE(in_page("androidVideoSection")->isVisible());
    w->set_page("android");
    settle();
    // Looked up again and not read through video, which points to the card from before the page
    // change. That one was folded, so a card carried over would fail here.
    EXPECT_FALSE(card("androidVideoSection")->property("collapsed").toBool());
}

}  // namespace
}  // namespace quillet::ui::testing
