// The settings page on the offscreen platform: its life with the panel's
// progress, the slot and the slide, the title bar, rule and scroll area, the
// card list with its conditional entries, the section card's anatomy
// (collapse, info per card), the title bar's buttons and the accessibility
// answers.
#include <QJsonObject>
#include <QRegularExpression>
#include <QAccessible>
#include <algorithm>
#include <cmath>

#include "quillet-ui/settings_rules.h"
#include "settings_fixture.h"

namespace quillet::ui::testing {
namespace {

// Steps the progress across the threshold at which the page is created and checks each time
// whether page() is null. The second half then uses the same creation and destruction to show that
// card state lives in the page and is lost with it.
TEST_F(SettingsPageTest, PageExistsWhileTheProgressIsAboveAThousandth) {
    struct Case {
        float progress;
        bool exists;
    };
    // The limit is strict: 0.001 itself still gives no page, while std::nextafter yields the very
    // next float above it and must give one. Changing the comparison from > to >= would fail the
    // second case.
    const Case cases[] = {
        {0.0f, false}, {0.001f, false}, {std::nextafter(0.001f, 1.0f), true}, {0.25f, true}, {1.0f, true},
    };
    for (const Case& c : cases) {
        w->set_settings_progress(c.progress);
        EXPECT_EQ(page() != nullptr, c.exists) << c.progress;
    }
    // A new page each time: cards start expanded again.
    w->set_settings_progress(1);
    // A missing card has to end the test here, because the next line dereferences the pointer.
    ASSERT_TRUE(card("appearanceSection"));
    card("appearanceSection")->setProperty("collapsed", true);
    // Progress 0 destroys the page along with the collapsed card, and 0.5 builds a new one. Item
    // pointers taken before this line are stale afterwards, which is why card() is asked again
    // below.
    w->set_settings_progress(0);
    w->set_settings_progress(0.5f);
    EXPECT_FALSE(card("appearanceSection")->property("collapsed").toBool());
}

// In the smallest window (510 x 420) the open panel lies over the device
// list: it covers it fully, so the pixels under the panel are the same with
// the list open and closed (no list text shows through), in both themes
// and with glass on and off. A wide window keeps the panel's glass.
TEST_F(SettingsPageTest, PanelCoversTheDeviceListInTheSmallestWindow) {
    // For each theme and glass setting, two grabs of the small window, with the sidebar open and
    // closed, are compared pixel by pixel where panel and list overlap. The window is then widened
    // to see the opaque backing go away again.
    w->set_device_rows({});
    for (const bool dark : {true, false})
        for (const bool glass : {false, true}) {
            SCOPED_TRACE(std::string(dark ? "dark" : "light") + (glass ? " glass" : ""));
            w->theme().set_dark(dark);
            w->theme().set_glass(glass ? 0.6 : 0);
            w->set_sidebar_progress(1);
            w->handle()->resize(510, 420);
            // By the sum used for the wide window below, 510 - 16 - 216 - 368 is -90, so nothing
            // is left for the mirror and its width must settle at 0. Waiting for that makes sure
            // the resize has been laid out before the first grab.
            ASSERT_TRUE(wait_until([&] { return w->mirror_width() == 0; }));
            const auto grab = [&](float sidebar) {
                w->set_sidebar_progress(sidebar);
                render();
                return w->handle()->grabWindow();
            };
            // The two declarators run from left to right, so the sidebar ends up closed after this
            // line. It has to be opened again before the wide window's width is checked.
            const QImage with = grab(1), without = grab(0);
            QQuickItem* panel = in_page("settingsPanel");
            const int left = int(panel->mapToScene({0, 0}).x());
            // Guards against a comparison of nothing. The list ends at x = 8 + 216 = 224, and the
            // panel must start at least 40 pixels further left. With the slot fully open it starts
            // at 510 - 8 - 368 + 8 = 142, an overlap of 82.
            ASSERT_LT(left, 8 + 216 - 40) << "the case needs the panel over the list";
            int differing = 0;
            // Compares rows 86 to 399 and the columns from 4 pixels inside the panel's left edge
            // up to 223, the list's last one. Any difference in colour counts, however small.
            // Scene coordinates index the image directly, which holds only at a device pixel ratio
            // of 1.
            for (int y = 66 + 20; y < 420 - 20; ++y)
                for (int x = left + 4; x < 8 + 216; ++x) differing += with.pixel(x, y) != without.pixel(x, y);
            EXPECT_EQ(differing, 0) << "the device list shows through the panel";
            QQuickItem* backing = find_item(panel, "panelBacking");
            ASSERT_TRUE(backing);
            EXPECT_TRUE(backing->isVisible());
            // The expected width below subtracts the sidebar's 216, so the sidebar has to be open:
            // 1200 - 16 - 216 - 368 = 600.
            w->set_sidebar_progress(1);
            w->handle()->resize(1200, 800);
            ASSERT_TRUE(wait_until([&] { return w->mirror_width() == 1200 - 16 - 216 - 368; }));
            render();
            EXPECT_FALSE(backing->isVisible()) << "a wide window keeps the panel's glass";
        }
}

// Ties the slot's width, the panel's offset and its opacity to one progress value, with samples on
// both sides of the point where the fade is complete.
TEST_F(SettingsPageTest, SlotSlideAndFadeFollowTheProgress) {
    struct Case {
        float progress;
        double slot_width;
        double panel_x;
        double opacity;
    };
    // The numbers follow three formulas: width = 368 * p, panel x = 8 + 28 * (1 - p), opacity =
    // min(1, 1.6 * p). For p = 0.3 that gives 110.4, 8 + 19.6 = 27.6 and 0.48. The fade is
    // complete at 0.625, where 1.6 * p reaches exactly 1, while the slide still has 10.5 to go.
    const Case cases[] = {
        {1.0f, 368, 8, 1},
        {0.5f, 184, 22, 0.8},
        {0.3f, 110.4, 27.6, 0.48},
        {0.625f, 230, 18.5, 1},
    };
    for (const Case& c : cases) {
        w->set_settings_progress(c.progress);
        settle();
        QQuickItem* slot = item("settingsPage");
        EXPECT_NEAR(slot->width(), c.slot_width, 0.01) << c.progress;
        // The slot grows leftwards: its right edge stays 8 from the window's right edge at every
        // progress.
        EXPECT_NEAR(slot->x(), w->handle()->width() - 8 - c.slot_width, 0.01);
        // The panel keeps its full 360 width while the slot is narrower, so without clipping it
        // would be drawn beyond the slot during the slide.
        EXPECT_TRUE(slot->clip());
        QQuickItem* panel = in_page("settingsPanel");
        EXPECT_NEAR(panel->x(), c.panel_x, 0.01) << c.progress;
        EXPECT_EQ(panel->width(), 360);
        EXPECT_EQ(panel->height(), slot->height());
        EXPECT_NEAR(panel->opacity(), c.opacity, 0.001) << c.progress;
    }
}

// Derives the bottom of the title bar from its tallest part and then expects the rule and the
// scroll area to follow from that one value, so a taller title text moves them all together.
TEST_F(SettingsPageTest, TitleBarRuleAndScrollAreaStackOverThePanel) {
    settle();
    QQuickItem* bar = in_page("settingsTitleBar");
    const QRectF logo = in_panel(in_page("settingsLogo"));
    EXPECT_EQ(logo, QRectF(12, 12, 30, 30));
    const double block = in_page("settingsTitleBlock")->height();
    // Top margin 12, then the tallest of logo (30), text block and button minimum (32), then 10
    // below. A block of 30 would give t = 12 + 32 + 10 = 54, a block of 40 would give 62. The
    // block is measured, as its height depends on the font.
    const double t = 12 + std::max({30.0, block, 32.0}) + 10;
    EXPECT_NEAR(in_panel(bar).bottom() + 10, t, 0.01);
    for (const char* name : {"guideButton", "closeButton"}) {
        const QRectF b = in_panel(in_page(name));
        EXPECT_EQ(b.top(), 12) << name;
        EXPECT_GE(b.width(), 34) << name;
        // Buttons are as tall as the text block but never below 32, the same minimum that enters t
        // above.
        EXPECT_EQ(b.height(), std::max(block, 32.0)) << name;
    }
    EXPECT_EQ(in_panel(in_page("closeButton")).right(), 360 - 12);
    const QRectF rule = in_panel(in_page("settingsRule"));
    EXPECT_EQ(rule, QRectF(0, t, 360, 1));
    const QRectF scroll = in_panel(in_page("settingsScroll"));
    // The scroll area starts below the 1 pixel rule and takes all the height left, so rule and
    // scroll area together end exactly at the panel's bottom.
    EXPECT_EQ(scroll, QRectF(0, t + 1, 360, in_page("settingsPanel")->height() - t - 1));
}

// Builds the expected card order for each device side and driver mode from the Apple list, then
// walks down the cards and adds up their heights, so an absent card that still left a gap would
// shift all those after it.
TEST_F(SettingsPageTest, CardsStackTenApartWithoutGapsForAbsentEntries) {
    const QStringList apple = {"snapshotSection",   "appearanceSection", "displaySection",     "obsSection",
                               "audioSection",      "controlSection",    "shortcutsSection",   "deviceTypeSection",
                               "autoUnlockSection", "connectionSection", "veskEditionSection", "startupSection",
                               "advancedSection",   "statsSection",      "edgeCropSection",    "aboutSection"};
    struct Case {
        const char* page;
        const char* mode;
        QStringList without;
        QStringList with;
    };
    // "platform" behaves like "apple" here: both show the full list by default and both lose the
    // control and auto unlock cards in usbdirect. Android keeps its control card in that mode, but
    // has no auto unlock or connection card and gains a video card.
    const Case cases[] = {
        {"platform", "", {}, {}},
        {"apple", "apple", {}, {}},
        {"platform", "usbdirect", {"controlSection", "autoUnlockSection"}, {}},
        {"apple", "usbdirect", {"controlSection", "autoUnlockSection"}, {}},
        // The mode only counts on the Apple side.
        {"android", "usbdirect", {"autoUnlockSection", "connectionSection"}, {"androidVideoSection"}},
    };
    for (const Case& c : cases) {
        w->set_page(c.page);
        w->set_connection_mode(c.mode);
        settle();
        QStringList expected;
        for (const QString& e : apple) {
            if (!c.without.contains(e)) expected << e;
            // The extra Android card belongs directly after the device type card. The connection
            // card is dropped on that side, so the next entry after it is veskEditionSection.
            if (e == "deviceTypeSection" && !c.with.isEmpty()) expected << c.with;
        }
        EXPECT_EQ(entries(), expected) << c.page << " " << c.mode;
        // The first card starts 6 below the top of the list and each next one 10 below the bottom
        // of the one before. With 12 at either side, the 360 wide panel leaves 336 for a card.
        double y = 6;
        for (const QString& e : expected) {
            QQuickItem* entry = in_page(e.toLatin1().constData());
            const QRectF r = in_list(entry);
            EXPECT_EQ(r.x(), 12) << e.toStdString();
            EXPECT_EQ(r.width(), 336) << e.toStdString();
            EXPECT_NEAR(r.y(), y, 0.01) << e.toStdString() << " on " << c.page;
            y = r.bottom() + 10;
        }
        const QQuickItem* scroll = in_page("settingsScroll");
        // After the loop y already includes a gap after the last card, so 10 is taken off and the
        // bottom margin of 12 added. Content shorter than the view is given the view's own height.
        EXPECT_EQ(scroll->property("contentHeight").toDouble(), std::max(scroll->height(), y - 10 + 12));
        EXPECT_EQ(scroll->property("contentWidth").toDouble(), 360);
    }
}

// Measures the header of two cards with an explanation and two without, then folds each card by
// its title and unfolds it by its chevron. Both touch areas have to switch the same state.
TEST_F(SettingsPageTest, SectionCardAnatomyAndCollapse) {
    settle();
    // With an explanation: tile, title, info button, chevron; without: no info cell.
    struct Case {
        const char* card;
        bool has_info;
    };
    for (const Case c : {Case{"appearanceSection", true}, Case{"statsSection", true}, Case{"advancedSection", false},
                         Case{"aboutSection", false}}) {
        QQuickItem* s = card(c.card);
        ASSERT_TRUE(s) << c.card;
        // The card is 336 wide and its content is inset by 14 on each side: 336 - 28 = 308. The
        // positions below are relative to that row, not to the card.
        EXPECT_EQ(s->property("rowWidth").toDouble(), 308) << c.card;
        QQuickItem* header = part(s, "sectionHeader");
        const double h = s->property("headerHeight").toDouble();
        EXPECT_EQ(h, 26) << c.card;
        EXPECT_EQ(header->mapToItem(s, {0, 0}), QPointF(14, 12));
        EXPECT_EQ(part(s, "sectionTile")->position(), QPointF(0, 0));
        EXPECT_EQ(part(s, "sectionTile")->size(), QSizeF(26, 26));
        QQuickItem* chevron = part(s, "chevronButton");
        EXPECT_EQ(chevron->position(), QPointF(308 - 24, 0));
        // The glyph is E70E while the card is unfolded and changes to E70D when it is folded, as
        // checked after the first click.
        EXPECT_EQ(part(chevron, "chevronGlyph")->property("text").toString(), QString(QChar(0xE70E)));
        EXPECT_EQ(present(s, "sectionInfoButton"), c.has_info) << c.card;
        QQuickItem* title = part(s, "sectionTitle");
        EXPECT_EQ(title->x(), 26 + 9);
        EXPECT_EQ(title->height(), h);
        // The title starts at 35 (tile 26 plus gap 9) and gives up 33 for each button, 24 wide
        // plus a gap of 9. That leaves 308 - 35 - 66 = 207 with an info button and 240 without, so
        // an absent button reserves no space.
        EXPECT_EQ(title->width(), c.has_info ? 308 - 35 - 2 * 33 : 308 - 35 - 33) << c.card;
        if (c.has_info) {
            EXPECT_EQ(part(s, "sectionInfoButton")->position(), QPointF(308 - 24 - 9 - 24, 0));
        }
        const double open_height = s->height();
        // Header plus 36 is the height of a folded card, 26 + 36 = 62, and so the least an open
        // one can have. Equality is allowed so that a card whose body adds nothing still passes.
        EXPECT_GE(open_height, h + 36);

        click(part(s, "titleTouch"));
        settle();
        EXPECT_TRUE(s->property("collapsed").toBool());
        EXPECT_EQ(s->height(), h + 36) << c.card;
        EXPECT_EQ(part(s, "sectionBody")->height(), 0);
        // Folding removes the info button from cards that have one. For the others it was absent
        // before, so this line holds for both kinds.
        EXPECT_FALSE(present(s, "sectionInfoButton"));
        EXPECT_EQ(part(chevron, "chevronGlyph")->property("text").toString(), QString(QChar(0xE70D)));
        click(part(s, "chevronTouch"));
        settle();
        EXPECT_FALSE(s->property("collapsed").toBool());
        // Compared exactly with the height before folding, so a body that came back with a
        // different layout would show here.
        EXPECT_EQ(s->height(), open_height) << c.card;
        EXPECT_EQ(present(s, "sectionInfoButton"), c.has_info);
    }
}

// A card follows the global info state until its own button is clicked; from then on it keeps its
// own. The test first opens one card by its button, then switches the global on and off around it.
TEST_F(SettingsPageTest, InfoButtonOpensOneCardAndLeavesTheGlobalAlone) {
    settle();
    const char* cards[] = {"snapshotSection", "appearanceSection", "displaySection", "statsSection", "advancedSection"};
    for (const char* c : cards) EXPECT_FALSE(present(card(c), "sectionInfoText")) << c;
    QQuickItem* appearance = card("appearanceSection");
    const double closed = appearance->height();
    // The named part is a loader, and the button to click and to ask for its colour is the object
    // in its "item" property. The explanation's text is reached in the same way further down.
    QQuickItem* button = part(appearance, "sectionInfoButton")->property("item").value<QQuickItem*>();
    click(button);
    settle();
    EXPECT_FALSE(w->info_state().show_info());
    for (const char* c : cards) {
        const bool mine = QByteArray(c) == "appearanceSection";
        EXPECT_EQ(present(card(c), "sectionInfoText"), mine) << c;
        EXPECT_EQ(present(card(c), "sectionInfoDivider"), mine) << c;
    }
    // An open explanation also shows on its button, which takes the raised control colour.
    EXPECT_EQ(button->property("color").value<QColor>(), w->theme().control_raised());
    QQuickItem* text = part(appearance, "sectionInfoText");
    QQuickItem* divider = part(appearance, "sectionInfoDivider");
    EXPECT_EQ(text->width(), 308);
    EXPECT_EQ(divider->height(), 1);
    EXPECT_EQ(text->y(), 26 + 10);
    EXPECT_EQ(divider->y(), text->y() + text->height() + 10);
    // The card grows by the text, a gap of 10, the 1 pixel divider and another gap of 10. A text
    // 40 high would add 61.
    EXPECT_EQ(appearance->height(), closed + text->height() + 10 + 1 + 10);
    EXPECT_EQ(text->property("item").value<QQuickItem*>()->property("text").toString().left(12), "Liquid Glass");

    // Collapsed, the open explanation hides; unfolded it is back.
    appearance->setProperty("collapsed", true);
    // Read without settling first: the explanation's presence has to follow the collapsed property
    // at once, not after an animation.
    EXPECT_FALSE(present(appearance, "sectionInfoText"));
    appearance->setProperty("collapsed", false);
    EXPECT_TRUE(present(appearance, "sectionInfoText"));

    // The global opens every card still following it, the empty ones too.
    w->info_state().set_show_info(true);
    settle();
    for (const char* c : cards) EXPECT_TRUE(present(card(c), "sectionInfoText")) << c;
    // This card has no explanation and no info button, yet the global still opens its info area,
    // divider included. Presence depends on the state alone, not on whether there is text.
    EXPECT_TRUE(card("advancedSection")->property("info").toString().isEmpty());
    EXPECT_TRUE(present(card("advancedSection"), "sectionInfoDivider"));
    // The clicked card keeps its own state.
    w->info_state().set_show_info(false);
    settle();
    EXPECT_TRUE(present(appearance, "sectionInfoText"));
    EXPECT_FALSE(present(card("displaySection"), "sectionInfoText"));
}

TEST_F(SettingsPageTest, NewPageStartsWithTheGlobalInfoState) {
    w->info_state().set_show_info(true);
    // The global is set while the first page is still there, so that page is discarded and
    // rebuilt. What is checked below can then only come from the state a new card reads when it is
    // created.
    w->set_settings_progress(0);
    w->set_settings_progress(1);
    settle();
    for (const char* c : {"snapshotSection", "shortcutsSection", "veskEditionSection", "aboutSection"})
        EXPECT_TRUE(present(card(c), "sectionInfoText")) << c;
}

// Hovers over the guide button to get its tip and leaves it for the close button, then clicks
// both. The raised list records each call of the toggle handler, so it also shows which steps must
// not call it.
TEST_F(SettingsPageTest, TitleBarButtonsCloseOpenTheGuideAndShowTheirTips) {
    settle();
    QStringList raised;
    w->on_toggle_settings([&](bool open) { raised << (open ? "open" : "close"); });
    QQuickItem* guide = in_page("guideButton");
    QTest::mouseMove(w->handle(), centre(guide));
    // Held by reference, so the waiting conditions below see the live state and not a copy from
    // this moment.
    auto& anchor = w->popup_anchor();
    ASSERT_TRUE(wait_until([&] { return anchor.tip_open; }));
    const QPointF top = guide->mapToScene({0, 0});
    EXPECT_EQ(anchor.tip_text, "Connection guide");
    // The bubble is anchored at the button's horizontal centre and top edge. tip_y lies one button
    // height below that, counted as at least 32.
    EXPECT_EQ(anchor.anchor_x, top.x() + guide->width() / 2);
    EXPECT_EQ(anchor.anchor_y, top.y());
    EXPECT_EQ(anchor.tip_y, top.y() + std::max(guide->height(), 32.0));
    // The close button has no tip: leaving the guide closes the bubble.
    QTest::mouseMove(w->handle(), centre(in_page("closeButton")));
    EXPECT_TRUE(wait_until([&] { return !anchor.tip_open; }));

    click(guide);
    EXPECT_TRUE(w->guide_open());
    w->set_guide_open(false);
    // Opening from code must not reach the handler. The list expected at the end holds a single
    // "close", so an "open" raised by this line, or anything raised by the guide button, would
    // fail it.
    w->set_settings_open(true);
    click(in_page("closeButton"));
    EXPECT_FALSE(w->settings_open());
    EXPECT_EQ(raised, QStringList{"close"});
}

TEST_F(SettingsPageTest, TextsAndLogoAnswerAccessibility) {
    settle();
    // Items without an accessible interface give NoRole here, and an empty string from the name
    // helper below, so a missing one is reported as a failed comparison and not as a crash.
    auto role = [](QQuickItem* i) {
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(i);
        return a ? a->role() : QAccessible::NoRole;
    };
    auto name = [](QQuickItem* i) {
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(i);
        return a ? a->text(QAccessible::Name) : QString();
    };
    EXPECT_EQ(role(in_page("settingsLogo")), QAccessible::Graphic);
    EXPECT_EQ(role(in_page("productName")), QAccessible::StaticText);
    EXPECT_EQ(name(in_page("productName")), "Quillet");
    EXPECT_EQ(name(in_page("settingsSubtitle")), "Settings & controls");
    QQuickItem* s = card("displaySection");
    EXPECT_EQ(role(part(s, "sectionTitle")), QAccessible::StaticText);
    EXPECT_EQ(name(part(s, "sectionTitle")), "Display & aspect");
    EXPECT_EQ(name(part(s, "chevronGlyph")), QString(QChar(0xE70E)));

    // The product name stays as written in every language; titles follow it.
    w->language().on_translate([](const QString& t, const QString&, const QString& a) {
        return translate_with(
            {{"Display & aspect", "Tampilan & rasio"}, {"Settings & controls", "Pengaturan & kontrol"}}, t, a);
    });
    w->language().mark_catalogue_changed();
    EXPECT_EQ(in_page("productName")->property("text").toString(), "Quillet");
    EXPECT_EQ(in_page("settingsSubtitle")->property("text").toString(), "Pengaturan & kontrol");
    EXPECT_EQ(part(s, "sectionTitle")->property("text").toString(), "Tampilan & rasio");
}

// The language chooser is a combo box with exactly one action, expand,
// which opens its list of languages.
TEST_F(SettingsPageTest, LanguageChooserIsAComboBoxThatExpands) {
    settle();
    QQuickItem* box = part(card("appearanceSection"), "languageBox");
    ASSERT_TRUE(box);
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(box);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->role(), QAccessible::ComboBox);
    // The box is announced by the text it currently displays, so its accessible name changes with
    // the chosen language.
    EXPECT_EQ(a->text(QAccessible::Name), box->property("displayText").toString());
    EXPECT_FALSE(a->text(QAccessible::Name).isEmpty());
    EXPECT_TRUE(a->state().expandable);
    EXPECT_FALSE(a->state().expanded);
    QAccessibleActionInterface* actions = a->actionInterface();
    ASSERT_TRUE(actions);
    EXPECT_EQ(actions->actionNames(), QStringList{QAccessibleActionInterface::showMenuAction()});
    QObject* list = box->property("popup").value<QObject*>();
    ASSERT_TRUE(list);
    ASSERT_FALSE(list->property("visible").toBool());
    // Press is not among the offered actions and must do nothing. Settling before the check gives
    // a list that was wrongly opened the time to appear.
    actions->doAction(QAccessibleActionInterface::pressAction());
    settle();
    EXPECT_FALSE(list->property("visible").toBool()) << "only expand opens it";
    actions->doAction(QAccessibleActionInterface::showMenuAction());
    // A Qt Quick popup is visible as soon as it starts to open, but "opened" turns true only when
    // its enter transition has ended. Closing is awaited through "visible" for the same reason: it
    // stays true until the exit transition is over.
    EXPECT_TRUE(wait_until([&] { return list->property("opened").toBool(); }));
    EXPECT_TRUE(a->state().expanded);
    EXPECT_TRUE(a->parent()) << "a reader cannot walk up from the box";
    QMetaObject::invokeMethod(list, "close");
    EXPECT_TRUE(wait_until([&] { return !list->property("visible").toBool(); }));
    EXPECT_FALSE(a->state().expanded);
}

// Reads the visible shortcut rows in order and compares their numbers, positions and closing note
// for each side and driver mode.
TEST_F(SettingsPageTest, ShortcutListFollowsTheSideAndTheDriverMode) {
    // Expands inclusive ranges into object names: {1, 4}, {6, 9} gives shortcut1 to shortcut4 and
    // shortcut6 to shortcut9, eight names without shortcut5.
    auto numbers = [](std::initializer_list<std::pair<int, int>> ranges) {
        QStringList out;
        for (auto [a, b] : ranges)
            for (int n = a; n <= b; ++n) out << "shortcut" + QString::number(n);
        return out;
    };
    const struct {
        const char* page;
        const char* mode;
        QStringList lines;
        QString note;
    } cases[] = {
        {"android", "usbdirect", numbers({{1, 18}}), ""},
        {"apple", "apple", numbers({{1, 10}, {14, 16}, {19, 24}}),
         "Apple device shortcuts work in Apple Driver mode while mirroring."},
        {"platform", "", numbers({{1, 10}, {14, 16}, {19, 24}}),
         "Apple device shortcuts work in Apple Driver mode while mirroring."},
        {"apple", "usbdirect", numbers({{1, 4}, {6, 9}}),
         "Vesk Studio is picture and sound only: device control and its shortcuts are in Apple Driver mode."},
    };
    for (const auto& c : cases) {
        w->set_page(c.page);
        w->set_connection_mode(c.mode);
        settle();
        QQuickItem* s = card("shortcutsSection");
        QStringList shown;
        double y = 0;
        for (QQuickItem* child : part(s, "sectionBodyColumn")->childItems()) {
            static const QRegularExpression line("^shortcut\\d+$");
            // The column also holds other items, such as the note, and rows hidden for this side.
            // Skipping them here while still adding up y below means a hidden row that kept its
            // space would be noticed.
            if (!line.match(child->objectName()).hasMatch() || !child->isVisible()) continue;
            shown << child->objectName();
            EXPECT_NEAR(child->y(), y, 0.01) << child->objectName().toStdString();
            EXPECT_EQ(child->width(), 308);
            y = child->y() + child->height() + 10;
        }
        EXPECT_EQ(shown, c.lines) << c.page << " " << c.mode;
        EXPECT_EQ(present(s, "shortcutNote"), !c.note.isEmpty());
        if (!c.note.isEmpty()) {
            QQuickItem* note = part(s, "shortcutNote");
            EXPECT_EQ(note->property("item").value<QQuickItem*>()->property("text").toString(), c.note);
            // y was advanced past the last visible row by its height plus 10, which is where the
            // note has to start.
            EXPECT_NEAR(note->y(), y, 0.01);
        }
    }
}

// Uses a catalogue with few entries to show that descriptions are translated while key names are
// not, then measures one row.
TEST_F(SettingsPageTest, ShortcutRowsKeepKeysAndLiteralsAsWritten) {
    w->language().on_translate([](const QString& t, const QString&, const QString& a) {
        return translate_with(
            {{"Full screen / leave", "Layar penuh / keluar"}, {"Keyboard shortcuts", "Pintasan keyboard"}}, t, a);
    });
    w->language().mark_catalogue_changed();
    w->set_page("android");
    settle();
    QQuickItem* s = card("shortcutsSection");
    // Returns the key text and the description of one row, so that both are compared together.
    auto line = [&](const char* name) {
        return std::pair{part(part(s, name), "keyLabel")->property("text").toString(),
                         part(part(s, name), "shortcutDescription")->property("text").toString()};
    };
    // This description has an entry in the catalogue and the keys beside it stay. The three
    // descriptions after it have none and are expected in English.
    EXPECT_EQ(line("shortcut2"), (std::pair<QString, QString>{"F11 · Esc", "Layar penuh / keluar"}));
    EXPECT_EQ(line("shortcut5"), (std::pair<QString, QString>{"Alt + ←", "Back"}));
    EXPECT_EQ(line("shortcut15"), (std::pair<QString, QString>{"Alt + N", "Notifications"}));
    EXPECT_EQ(line("shortcut17"), (std::pair<QString, QString>{"Alt + S", "Recent Apps"}));
    // The chip sits at the row's top left, 22 high, 14 wider than its keys; the text starts at 142.
    QQuickItem* row = part(s, "shortcut4");
    QQuickItem* chip = part(row, "keyChip");
    EXPECT_EQ(chip->position(), QPointF(0, 0));
    EXPECT_EQ(chip->height(), 22);
    EXPECT_EQ(chip->width(), part(row, "keyLabel")->implicitWidth() + 14);
    EXPECT_EQ(chip->property("color").value<QColor>(), w->theme().key_chip());
    QQuickItem* text = part(row, "shortcutDescription");
    EXPECT_EQ(text->x(), 142);
    EXPECT_EQ(text->width(), 308 - 142);
    // A wrapped description makes the row taller, but it never gets lower than the 22 high chip.
    // The description has 308 - 142 = 166 to wrap in.
    EXPECT_EQ(row->height(), std::max(22.0, text->implicitHeight()));
}

// ---- the switch row

class SwitchRowTest : public WindowTest {
protected:
    // Shows a plain window for a row built from QML, without opening the settings page. The ASSERT
    // is fatal, so if the window cannot be shown GoogleTest does not run the test body.
    void SetUp() override {
        WindowTest::SetUp();
        install_english();
        w->handle()->resize(600, 400);
        ASSERT_TRUE(w->show().has_value());
    }
};

// The row must not keep a value of its own. It reports the wish to change through onToggled, the
// holder stores it, and the binding on "checked" brings it back.
TEST_F(SwitchRowTest, OnlyTheTrackFlipsAndTheRowKeepsFollowingItsRecord) {
    // The holder plays the part of the settings record: "stored" is the value and "raised" counts
    // the toggles. Inside the row, "parent" is this holder.
    auto holder = make(
        "Item { property bool stored: false; property int raised: 0\n"
        "  SettingsSwitchRow { objectName: 'row'; width: 300; title: 'Lip sync'; checked: parent.stored\n"
        "    onToggled: (on) => { parent.raised++; parent.stored = on } } }");
    auto* root_item = qobject_cast<QQuickItem*>(holder.get());
    // This sets the visual parent only, so that the row is drawn and gets mouse events. The item
    // itself is still owned by holder, which has to outlive the checks.
    root_item->setParentItem(w->handle()->contentItem());
    QQuickItem* row = find_item(root_item, "row");
    QQuickItem* toggle = find_item(row, "switchRowToggle");
    // Grabbing the window forces a layout and a rendered frame, without which the positions read
    // below could be those from before the first layout.
    w->handle()->grabWindow();
    EXPECT_EQ(toggle->position(), QPointF(300 - 38, 0));
    EXPECT_EQ(row->height(), 22);
    EXPECT_FALSE(find_item(row, "switchRowHint")->isVisible());

    // The title is not part of the switch: a click on it raises nothing. The second click, on the
    // track, must raise exactly one toggle.
    QTest::mouseClick(w->handle(), Qt::LeftButton, Qt::NoModifier, centre(find_item(row, "switchRowTitle")));
    EXPECT_EQ(holder->property("raised").toInt(), 0);
    QTest::mouseClick(w->handle(), Qt::LeftButton, Qt::NoModifier, centre(toggle));
    EXPECT_EQ(holder->property("raised").toInt(), 1);
    EXPECT_TRUE(holder->property("stored").toBool());
    EXPECT_TRUE(toggle->property("checked").toBool());
    // A change made elsewhere after the click still shows.
    holder->setProperty("stored", false);
    // Had the click assigned "checked" directly, the QML binding would be gone and the switch
    // would still show on. Following the record here shows that the binding survived.
    EXPECT_FALSE(toggle->property("checked").toBool());
    holder->setProperty("stored", true);

    // Held down, the knob widens towards the centre and keeps its right margin.
    QTest::mousePress(w->handle(), Qt::LeftButton, Qt::NoModifier, centre(toggle));
    // At rest the knob is 18 wide. Pressed it is 23 and starts at 13, so its right edge is at 36,
    // 2 short of the 38 wide track; the extra 5 all go to the left. The value was set to on above
    // because these numbers are for that side.
    EXPECT_EQ(toggle->property("knobWidth").toDouble(), 23);
    EXPECT_EQ(toggle->property("knobX").toDouble(), 13);
    QTest::mouseRelease(w->handle(), Qt::LeftButton, Qt::NoModifier, centre(toggle));
    EXPECT_EQ(toggle->property("knobWidth").toDouble(), 18);

    // A hint line and a wrapping title make the row taller; the switch stays at the top.
    row->setProperty("hint", "Portrait / landscape automatically");
    row->setProperty("title", "A label long enough to wrap onto a second line of the column");
    w->handle()->grabWindow();
    EXPECT_TRUE(find_item(row, "switchRowHint")->isVisible());
    EXPECT_GT(row->height(), 40);
    EXPECT_EQ(toggle->y(), 0);
    // The texts get the row's width less 48: 38 for the switch and a gap of 10.
    EXPECT_EQ(find_item(row, "switchRowTexts")->width(), 300 - 48);
}

// ---- edits of the upper cards

TEST_F(SettingsEditTest, EveryControlWritesOneKeyWithItsValue) {
    struct Case {
        const char* name;
        std::function<void()> act;
        QString key;
        QJsonValue value;
    };
    QQuickItem* appearance = card("appearanceSection");
    QQuickItem* display = card("displaySection");
    // Builds the action for a switch row without running it. The lambda copies the card pointer
    // and the row name, because the parameters are gone by the time the case is acted out. The row
    // itself is looked up at the click.
    auto toggle = [&](QQuickItem* s, const char* row) {
        return [=, this] { click(part(part(s, row), "switchRowToggle")); };
    };
    const Case cases[] = {
        {"theme Dark", [&] { choose(part(appearance, "themeChooser"), "dark"); }, "theme", "dark"},
        {"blur on", toggle(appearance, "glassRow"), "glassOn", true},
        {"dots on", toggle(appearance, "dotsRow"), "dots", true},
        {"Edge-to-Edge", [&] { choose(part(display, "fitChooser"), "cover"); }, "fit", "cover"},
        {"Stretch", [&] { choose(part(display, "fitChooser"), "fill"); }, "fit", "fill"},
        {"window follows off", toggle(display, "fitWindowRow"), "fitWindow", false},
        {"0 degrees", [&] { choose(part(display, "rotationChooser"), "0"); }, "rotation", "0"},
        {"Auto", [&] { choose(part(display, "rotationChooser"), "auto"); }, "rotation", "auto"},
    };
    for (const Case& c : cases) {
        // Taken fresh for each case, since the edits build on each other: "Stretch" starts from
        // the "cover" that the case before it stored.
        const QJsonObject before = w->prefs();
        records.clear();
        c.act();
        settle();
        ASSERT_EQ(records.size(), 1u) << c.name;
        // Choosing the value that is already stored still writes a record, but one without any
        // changed key. So the expected list is empty in that case and holds the one key otherwise.
        EXPECT_EQ(changed(before, records[0]), before.value(c.key) == c.value ? QStringList{} : QStringList{c.key})
            << c.name;
        EXPECT_EQ(records[0].value(c.key), c.value) << c.name;
        EXPECT_TRUE(stored_first.back()) << c.name;
        // Keys without a control pass through.
        EXPECT_EQ(records[0].value("lens"), true);
        EXPECT_EQ(records[0].value("updateChannel"), "beta");
    }
}

// The thickness row and its slider exist only while the blur is on. They are made to appear with
// the switch, used once, and made to go away again.
TEST_F(SettingsEditTest, GlassRowsFollowTheBlurAndTheSliderStoresSteps) {
    QQuickItem* appearance = card("appearanceSection");
    EXPECT_FALSE(present(appearance, "glassThicknessRow"));
    EXPECT_FALSE(present(appearance, "glassSlider"));
    click(part(part(appearance, "glassRow"), "switchRowToggle"));
    settle();
    ASSERT_TRUE(present(appearance, "glassThicknessRow"));
    ASSERT_TRUE(present(appearance, "glassSlider"));
    EXPECT_EQ(part(appearance, "glassValue")->property("text").toString(), "75%");
    QQuickItem* slider = part(appearance, "glassSlider")->property("item").value<QQuickItem*>();
    EXPECT_EQ(slider->width(), 308);
    EXPECT_EQ(slider->height(), 22);
    // The rule's own table covers the arithmetic; here the press reaches the record.
    const double expected = settings::slider_value_at(59, 308, 100, 5);
    records.clear();
    // 11 is half of the slider's height of 22, so the press lands on its middle line, 59 from the
    // left. The point is mapped to the scene because mouse events are sent to the window.
    QTest::mouseClick(w->handle(), Qt::LeftButton, Qt::NoModifier, slider->mapToScene({59, 11}).toPoint());
    settle();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].value("glassThick").toDouble(), expected);
    // A record holds all settings, and this one is compared with the starting ones. So the blur
    // switched on earlier appears next to the thickness.
    EXPECT_EQ(changed(base(), records[0]), (QStringList{"glassOn", "glassThick"}));
    // The lambda is called on the spot to change one key in a copy of the current settings;
    // set_prefs takes a whole record.
    w->set_prefs([&] {
        QJsonObject p = w->prefs();
        p["glassThick"] = 0;
        return p;
    }());
    // Zero gets a word after the number, which no other value in this test shows.
    EXPECT_EQ(part(appearance, "glassValue")->property("text").toString(), "0% · clear");
    click(part(part(appearance, "glassRow"), "switchRowToggle"));
    settle();
    EXPECT_FALSE(present(appearance, "glassThicknessRow"));
    EXPECT_FALSE(present(appearance, "glassSlider"));
}

// Changes the settings from outside between two edits on the page. A page that wrote from a copy
// of its own would bring the old values back with the second edit.
TEST_F(SettingsEditTest, AChangeTheApplicationMadeSurvivesTheNextEdit) {
    QQuickItem* appearance = card("appearanceSection");
    click(part(part(appearance, "dotsRow"), "switchRowToggle"));
    settle();
    // Meanwhile the close dialog remembers "tray" and the application changes the theme.
    QJsonObject p = w->prefs();
    p["closeAction"] = "tray";
    p["dots"] = false;
    w->set_prefs(p);
    settle();
    // The page shows it at once ...
    EXPECT_FALSE(part(part(appearance, "dotsRow"), "switchRowToggle")->property("checked").toBool());
    // ... and the next edit keeps it.
    records.clear();
    choose(part(card("displaySection"), "fitChooser"), "fill");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].value("closeAction"), "tray");
    EXPECT_EQ(records[0].value("dots"), false);
    // Measured against the application's record and not the page's earlier one: only the new
    // choice may differ.
    EXPECT_EQ(changed(p, records[0]), QStringList{"fit"});
}

// The three buttons send actions and leave the settings alone. The album button is hovered first
// so that a bubble is open when another button is clicked.
TEST_F(SettingsEditTest, SnapshotButtonsSendTheirActions) {
    QQuickItem* snapshot = card("snapshotSection");
    QQuickItem* album = part(snapshot, "albumButton");
    QTest::mouseMove(w->handle(), centre(album));
    ASSERT_TRUE(wait_until([&] { return w->popup_anchor().tip_open; }));
    EXPECT_EQ(w->popup_anchor().tip_text, "Open snapshot album");
    EXPECT_GE(album->width(), 34);
    click(part(snapshot, "saveFrameButton"));
    // The click closed the bubble first.
    EXPECT_FALSE(w->popup_anchor().tip_open);
    click(part(snapshot, "pixelArtButton"));
    click(album);
    EXPECT_EQ(actions, (QStringList{"frame-shot", "pixel-shot", "shot-album"}));
    // None of the three clicks may write a settings record.
    EXPECT_TRUE(records.empty());
    EXPECT_EQ(part(snapshot, "snapshotButtons")->height(), 32);
}

TEST_F(SettingsEditTest, LiteralsStayAsWritten) {
    w->language().on_translate([](const QString& t, const QString&, const QString& a) {
        return translate_with({{"Auto", "Otomatis"}, {"Rotation", "Rotasi"}}, t, a);
    });
    w->language().mark_catalogue_changed();
    QQuickItem* rotation = part(card("displaySection"), "rotationChooser");
    // A QML array can arrive in C++ wrapped in a QJSValue. It has to be unwrapped into a plain
    // variant before it can be read as a list of strings.
    const QVariant v = rotation->property("labels");
    const QStringList labels =
        v.userType() == qMetaTypeId<QJSValue>() ? v.value<QJSValue>().toVariant().toStringList() : v.toStringList();
    EXPECT_EQ(labels, (QStringList{"Otomatis", "0°", "90°", "180°", "270°"}));
    EXPECT_EQ(part(card("displaySection"), "rotationCaption")->property("text").toString(), "Rotasi");
}

// Each control of the audio card is used once, then the explaining line is read for five
// combinations of output, side and mode.
TEST_F(SettingsEditTest, AudioCardWritesItsKeysAndExplainsTheOutput) {
    QQuickItem* audio = card("audioSection");
    // The starting values differ from what every case below sets: pc to both, on to off, low to
    // normal, 55.5 to 0. That is why each record can be required to have exactly one changed key.
    QJsonObject p = base();
    p["audioOut"] = "pc";
    p["volume"] = 55.5;
    p["lipSync"] = true;
    p["audioBuffer"] = "low";
    w->set_prefs(p);
    settle();
    // A stored fraction is rounded for display only: 55.5 reads as 56%.
    EXPECT_EQ(part(audio, "volumeValue")->property("text").toString(), "56%");
    const struct {
        const char* name;
        std::function<void()> act;
        const char* key;
        QJsonValue value;
    } cases[] = {
        {"Both", [&] { choose(part(audio, "audioOutChooser"), "both"); }, "audioOut", "both"},
        {"lip sync off", [&] { click(part(part(audio, "lipSyncRow"), "switchRowToggle")); }, "lipSync", false},
        {"Normal", [&] { choose(part(audio, "bufferChooser"), "normal"); }, "audioBuffer", "normal"},
        {"volume at the far left",
         [&] {
             QQuickItem* slider = part(audio, "volumeSlider");
             // Has to come before the position is taken: scrolling the slider into view moves it,
             // and a point mapped earlier would miss it.
             reveal(slider);
             QTest::mouseClick(w->handle(), Qt::LeftButton, Qt::NoModifier, slider->mapToScene({0, 11}).toPoint());
         },
         "volume", 0},
    };
    for (const auto& c : cases) {
        const QJsonObject before = w->prefs();
        records.clear();
        c.act();
        settle();
        ASSERT_EQ(records.size(), 1u) << c.name;
        EXPECT_EQ(changed(before, records[0]), QStringList{c.key}) << c.name;
        EXPECT_EQ(records[0].value(c.key), c.value) << c.name;
    }
    EXPECT_EQ(part(audio, "volumeValue")->property("text").toString(), "0%");

    // The line under the chooser by output, side and driver mode.
    const struct {
        const char* out;
        const char* page;
        const char* mode;
        QString line;
    } lines[] = {
        {"pc", "apple", "apple", "Sound on the PC only; the device stays silent."},
        {"device", "android", "", "Sound on the device only; the PC stays silent."},
        {"both", "apple", "usbdirect",
         "Vesk Studio over the cable can't play in both places: the sound plays on the PC."},
        {"both", "android", "usbdirect", "Sound on the PC and the phone (Android 13+; older phones: PC only)."},
        {"both", "platform", "apple", "Sound on the PC and on the device."},
    };
    for (const auto& l : lines) {
        QJsonObject q = w->prefs();
        q["audioOut"] = l.out;
        w->set_prefs(q);
        w->set_page(l.page);
        w->set_connection_mode(l.mode);
        EXPECT_EQ(part(card("audioSection"), "audioLine")->property("text").toString(), l.line)
            << l.out << " " << l.page;
    }
}

// Goes from the Apple side to Android and compares the control card's explanation, rows and
// height, then makes sure that hiding a row does not touch its stored value.
TEST_F(SettingsEditTest, ControlCardFollowsTheDeviceSide) {
    const QString apple_info =
        "Click and drag = touch. Mouse Back button = swipe back. The PC keyboard works as a hardware keyboard in Apple Driver mode; click the picture first.";
    w->set_page("apple");
    w->set_connection_mode("apple");
    settle();
    QQuickItem* control = card("controlSection");
    ASSERT_TRUE(control);
    EXPECT_EQ(control->property("info").toString(), apple_info);
    EXPECT_TRUE(present(control, "gesturesRow"));
    const double apple_height = control->height();
    records.clear();
    click(part(part(control, "gesturesRow"), "switchRowToggle"));
    click(part(part(control, "touchRow"), "switchRowToggle"));
    click(part(part(control, "keyboardRow"), "switchRowToggle"));
    ASSERT_EQ(records.size(), 3u);
    // The records are compared as a chain, the first with the starting settings and each later one
    // with its predecessor. Every click must add its own change and keep those before it.
    EXPECT_EQ(changed(base(), records[0]), QStringList{"gestures"});
    EXPECT_EQ(changed(records[0], records[1]), QStringList{"touch"});
    EXPECT_EQ(changed(records[1], records[2]), QStringList{"keyboard"});

    w->set_page("android");
    settle();
    // Fetched again after the change of side, so that the checks below do not depend on the
    // earlier item still being there.
    control = card("controlSection");
    EXPECT_TRUE(control->property("info").toString().startsWith("Click = tap"));
    EXPECT_FALSE(present(control, "gesturesRow"));
    EXPECT_LT(control->height(), apple_height);
    // The gestures row is gone on Android, but the value set on the Apple side stays in the
    // settings and is there when the side changes back.
    EXPECT_EQ(w->prefs().value("gestures"), records[2].value("gestures"));
}

// Two choosers mix translated and fixed labels. The catalogue has entries for Device, Both, Low
// and High, and the other two labels are expected unchanged.
TEST_F(SettingsEditTest, AudioChipsPcAndNormalStayAsWritten) {
    w->language().on_translate([](const QString& t, const QString&, const QString& a) {
        return translate_with({{"Device", "Perangkat"}, {"Both", "Keduanya"}, {"Low", "Rendah"}, {"High", "Tinggi"}}, t,
                              a);
    });
    w->language().mark_catalogue_changed();
    // Looks the card up on every call and accepts the labels either as a wrapped script array or
    // as a plain list.
    auto labels = [&](const char* chooser) {
        const QVariant v = part(card("audioSection"), chooser)->property("labels");
        return v.userType() == qMetaTypeId<QJSValue>() ? v.value<QJSValue>().toVariant().toStringList()
                                                       : v.toStringList();
    };
    EXPECT_EQ(labels("audioOutChooser"), (QStringList{"PC", "Perangkat", "Keduanya"}));
    EXPECT_EQ(labels("bufferChooser"), (QStringList{"Rendah", "Normal", "Tinggi"}));
}

}  // namespace
}  // namespace quillet::ui::testing
