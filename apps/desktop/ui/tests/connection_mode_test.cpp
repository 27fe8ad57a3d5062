// The connection-mode chooser: panel size and place, preselection, the report
// of Continue, the Cancel buttons, the standalone form's language row and
// hint, and the mode cards' marks.
#include <QAccessible>
#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>
#include <set>

#include "ui_fixture.h"

namespace quillet::ui::testing {
namespace {

// Exercises the connection-mode chooser in a real window, both embedded in a page and as a
// standalone form. Each test builds the chooser from a QML snippet, feeds it through the
// `current...` inputs and other properties, then clicks, and compares geometry, colours and the
// signals it sends. The inputs preset the choices, clicks change them inside the chooser, and
// Continue reports mode, link and remember flag in one signal. Language, theme and tooltip state
// are shared through the window `w`. Changes that are animated are polled for, while layout is
// read straight after a render.
class ConnectionModeTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        install_english();
        w->handle()->resize(1000, 1000);
        ASSERT_TRUE(w->show().has_value());
        render();
    }
    // A chooser of the given area at the window's origin.
    std::unique_ptr<QObject> chooser(qreal width, qreal height, const QByteArray& extra = "inPage: true") {
        // `appear: 1` puts the chooser in its fully shown position, so the geometry can be
        // measured at once. `extra` replaces the default text and does not add to it, so a caller
        // that passes its own members has to repeat `inPage: true` if it wants the embedded form.
        auto s = make("ConnectionModeScreen { appear: 1; width: " + QByteArray::number(width) +
                      "; height: " + QByteArray::number(height) + "; " + extra + " }");
        auto* i = qobject_cast<QQuickItem*>(s.get());
        EXPECT_TRUE(i);
        if (i) {
            // Only the visual parent is set; the returned pointer keeps ownership. The z of 1000
            // lifts the chooser above the window's own content.
            i->setParentItem(w->handle()->contentItem());
            i->setZ(1000);
        }
        render();
        return s;
    }
    // The item a Loader of the screen holds, or null.
    static QQuickItem* loaded(QObject* s, const char* loader) {
        // Null stands for two cases, a loader that is not found and one that currently holds
        // nothing.
        QQuickItem* l = in(s, loader);
        return l ? l->property("item").value<QQuickItem*>() : nullptr;
    }
};

TEST_F(ConnectionModeTest, PanelSizeAndPlaceFollowTheArea) {
    struct Case {
        qreal width, panel_width, panel_x, segments;
    };
    // At 700 the panel stops at 560 and is centred: (700 - 560) / 2 = 70. At 500 it keeps 12 px on
    // each side: 500 - 24 = 476. The link control is 0.47 of the panel, 0.47 x 476 = 223.72, but
    // at most 240, since 0.47 x 560 would give 263.2.
    const std::vector<Case> cases{{700, 560, 70, 240}, {500, 476, 12, 223.72}};
    auto s = chooser(700, 900);
    QQuickItem* panel = in(s.get(), "modePanel");
    ASSERT_TRUE(panel);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        s->setProperty("width", c.width);
        render();
        EXPECT_EQ(panel->width(), c.panel_width);
        EXPECT_EQ(panel->x(), c.panel_x);
        // The width is a fractional product, so it is compared with a tiny tolerance instead of
        // exactly.
        EXPECT_NEAR(in(s.get(), "linkChoice")->width(), c.segments, 1e-9);
        // A tall area: exactly the content plus the border, centred; nothing scrolls.
        const qreal content = s->property("preferredColumnHeight").toReal();
        // The 2 is the border, one pixel above and one below the content.
        EXPECT_EQ(panel->height(), content + 2);
        EXPECT_EQ(panel->y(), (900 - content - 2) / 2);
        QQuickItem* scroll = in(s.get(), "modeScroll");
        EXPECT_LE(scroll->property("contentHeight").toReal(), panel->height());
        // The column's rows: header, two cards, connection, remember, footer, 12 apart from 18 down.
        QQuickItem* header = in(s.get(), "headerRow");
        EXPECT_EQ(header->y(), 0);  // the column itself sits at (18, 18)
        EXPECT_EQ(header->x(), 0);
        EXPECT_EQ(in(s.get(), "modeColumn")->x(), 18);
        EXPECT_EQ(in(s.get(), "modeColumn")->y(), 18);
        EXPECT_EQ(in(s.get(), "appleDriverCard")->width(), c.panel_width - 36);
        QQuickItem* remember = in(s.get(), "rememberRow");
        QQuickItem* footer = in(s.get(), "modeFooter");
        // Positions are relative to the column, so consecutive rows can be checked by adding
        // height and the gap of 12.
        EXPECT_EQ(footer->y(), remember->y() + remember->height() + 12);
        EXPECT_EQ(in(s.get(), "connectionRow")->height(), 30);
        // The preferred height includes the column's inset of 18 at both ends, while the footer's
        // y is counted from inside the column.
        EXPECT_EQ(content, 18 + footer->y() + footer->height() + 18);
    }
    // A low area: the panel keeps 12 px free and its content scrolls.
    s->setProperty("height", 300);
    render();
    // The free strip of 12 px at top and bottom leaves 300 - 24 = 276, whatever the content would
    // need.
    EXPECT_EQ(panel->height(), 276);
    EXPECT_EQ(panel->y(), 12);
    QQuickItem* flick = nullptr;
    // The scrolling item is created inside the scroll view, so it is looked up by its Qt class
    // name among the descendants.
    for (QQuickItem* i : descendants(in(s.get(), "modeScroll")))
        if (i->inherits("QQuickFlickable")) flick = i;
    ASSERT_TRUE(flick);
    EXPECT_GT(flick->property("contentHeight").toReal(), flick->height());
    // Not yet shown: transparent, 24 px low and at 96 %.
    s->setProperty("appear", 0);
    render();
    EXPECT_EQ(panel->opacity(), 0);
    EXPECT_EQ(panel->y(), 12 + 24);
}

TEST_F(ConnectionModeTest, PreselectionFollowsTheInputs) {
    struct Case {
        const char* mode;
        const char* apple_or_vesk;  // the selected card, or ""
    };
    // "usbdirect" is the mode value behind the Vesk Studio card. "wired" is a value of the link,
    // not of the mode, and so must select no card, just like an empty mode.
    const std::vector<Case> cases{
        {"apple", "appleDriverCard"}, {"usbdirect", "veskStudioCard"}, {"", ""}, {"wired", ""}};
    auto s = chooser(700, 900);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        s->setProperty("currentMode", c.mode);
        render();
        for (const char* name : {"appleDriverCard", "veskStudioCard"}) {
            QQuickItem* card = in(s.get(), name);
            const bool selected = QString(c.apple_or_vesk) == name;
            EXPECT_EQ(card->property("selected").toBool(), selected) << name;
            // The dot grows to 8 or shrinks to 0.
            QQuickItem* dot = find_item(card, "dot");
            // The dot's width is animated, so the test waits for the final value. The position
            // check after it depends on that: the dot stays centred in 20 px, at 6 when it is 8
            // wide and at 10 when it is 0.
            EXPECT_TRUE(wait_until([&] { return dot->width() == (selected ? 8 : 0); })) << name;
            EXPECT_EQ(dot->x(), (20 - dot->width()) / 2);
        }
        // Continue is dimmed to 0.42 whenever no card is selected, including for a mode it does
        // not know.
        EXPECT_DOUBLE_EQ(in(s.get(), "continueButton")->opacity(), QString(c.apple_or_vesk).isEmpty() ? 0.42 : 1.0);
    }
    // The link and the switch start from the inputs.
    QQuickItem* link = in(s.get(), "linkChoice");
    // With no input given, the chooser starts on "wired" with the switch on. Later input changes
    // reach both controls through bindings, so no render is needed between setting and reading.
    EXPECT_EQ(link->property("shownValue").toString(), "wired");
    s->setProperty("currentConnection", "wireless");
    EXPECT_EQ(link->property("shownValue").toString(), "wireless");
    EXPECT_TRUE(in(s.get(), "rememberSwitch")->property("checked").toBool());
    s->setProperty("currentRemember", false);
    EXPECT_FALSE(in(s.get(), "rememberSwitch")->property("checked").toBool());
}

TEST_F(ConnectionModeTest, ContinueReportsTheChoices) {
    // Right away: the inputs unchanged.
    auto s = chooser(700, 900,
                     R"(inPage: true; currentMode: "apple"; currentConnection: "wireless"; currentRemember: false)");
    QSignalSpy chosen(s.get(), SIGNAL(chooseConnectionMode(QString, QString, bool)));
    QQuickItem* go = in(s.get(), "continueButton");
    // No card has been clicked, so the report can only come from the three inputs. All three
    // differ from the defaults, which shows that each one is taken over.
    click(go);
    ASSERT_EQ(chosen.count(), 1);
    EXPECT_EQ(chosen.at(0), (QList<QVariant>{"apple", "wireless", false}));

    // Nothing selected: Continue dimmed and deaf until a card is clicked.
    auto t = chooser(700, 900);
    QSignalSpy t_chosen(t.get(), SIGNAL(chooseConnectionMode(QString, QString, bool)));
    go = in(t.get(), "continueButton");
    // The click is sent even though the button is dimmed, to show that the dimming goes along with
    // ignoring input.
    click(go);
    EXPECT_EQ(t_chosen.count(), 0);
    QQuickItem* vesk = in(t.get(), "veskStudioCard");
    QQuickItem* apple = in(t.get(), "appleDriverCard");
    click(vesk);
    EXPECT_TRUE(vesk->property("selected").toBool());
    // The cards act like radio buttons: a second click must not clear the selection, or Continue
    // would go dim again.
    click(vesk);  // clicking the selected card keeps it
    EXPECT_TRUE(vesk->property("selected").toBool());
    EXPECT_DOUBLE_EQ(go->opacity(), 1.0);
    // Both links go with both modes; the switch inverts on a click.
    QQuickItem* link = in(t.get(), "linkChoice");
    click(link);
    // Three quarters along the control lies in its right half, the wireless side: at a width of
    // 240 that is x = 180. The 15 is half of the row's height of 30. This click decides the link,
    // whatever the click before it did.
    QTest::mouseClick(w->handle(), Qt::LeftButton, Qt::NoModifier,
                      link->mapToScene({link->width() * 0.75, 15}).toPoint());
    click(in(t.get(), "rememberSwitch"));
    click(go);
    click(apple);
    EXPECT_FALSE(vesk->property("selected").toBool());
    // A quarter along, at x = 60 of 240, picks the left half and so returns to "wired".
    QTest::mouseClick(w->handle(), Qt::LeftButton, Qt::NoModifier,
                      link->mapToScene({link->width() * 0.25, 15}).toPoint());
    // The chooser stays usable after a report, so the same instance can send a second one with the
    // new choices.
    click(go);
    ASSERT_EQ(t_chosen.count(), 2);
    EXPECT_EQ(t_chosen.at(0), (QList<QVariant>{"usbdirect", "wireless", false}));
    // The switch was clicked only once, so remember stays false in the second report while mode
    // and link have changed.
    EXPECT_EQ(t_chosen.at(1), (QList<QVariant>{"apple", "wired", false}));
    // Clicks beside the panel do nothing.
    QTest::mouseClick(w->handle(), Qt::LeftButton, Qt::NoModifier, QPoint(30, 450));
    EXPECT_EQ(t->property("selectedMode").toString(), "apple");
}

TEST_F(ConnectionModeTest, CancelOnlyWhenAllowedAndBackClosesItsTooltip) {
    // The tooltip's state at the moment `back` arrives.
    auto s = chooser(700, 900, "inPage: true; property bool tipAtBack: true; onBack: tipAtBack = PopupAnchor.tipOpen");
    QSignalSpy cancelled(s.get(), SIGNAL(cancel()));
    QSignalSpy back(s.get(), SIGNAL(back()));
    EXPECT_FALSE(in(s.get(), "headerCancel")->isVisible());
    EXPECT_FALSE(in(s.get(), "footerCancel")->isVisible());
    // The footer: Back at the left, Continue at the right end.
    QQuickItem* footer = in(s.get(), "modeFooter");
    QQuickItem* go = in(s.get(), "continueButton");
    EXPECT_EQ(in(s.get(), "backButton")->x(), 0);
    EXPECT_NEAR(go->x() + go->width(), footer->width(), 1);

    s->setProperty("canCancel", true);
    render();
    // The two buttons live in loaders, so they are fetched only after canCancel is set and a
    // render has passed.
    QQuickItem* header_cancel = loaded(s.get(), "headerCancel");
    QQuickItem* footer_cancel = loaded(s.get(), "footerCancel");
    ASSERT_TRUE(header_cancel && footer_cancel);
    EXPECT_GE(header_cancel->width(), 34);
    EXPECT_EQ(header_cancel->height(), 32);
    // The loader gives the position and its item the width; a gap of 8 then leads to Continue.
    EXPECT_NEAR(in(s.get(), "footerCancel")->x() + footer_cancel->width() + 8, go->x(), 1);
    click(header_cancel);
    click(footer_cancel);
    // Header and footer buttons share one signal, so one click on each makes two.
    EXPECT_EQ(cancelled.count(), 2);

    // Hovering Back opens "Change device type"; its click closes it before `back`.
    QQuickItem* back_button = in(s.get(), "backButton");
    PopupAnchor& anchor = w->popup_anchor();
    QTest::mouseMove(w->handle(), centre(back_button));
    EXPECT_TRUE(wait_until([&] { return anchor.tip_open; }));
    EXPECT_EQ(anchor.tip_text, "Change device type");
    click(back_button);
    EXPECT_EQ(back.count(), 1);
    EXPECT_FALSE(s->property("tipAtBack").toBool());
}

TEST_F(ConnectionModeTest, StandaloneFormHasTheLanguageRowAndTheHint) {
    w->language().set_codes({"en", "id", "ja"});
    // There is one name more than there are codes, on purpose: index 3 has a name, "Beyond", but
    // no code, and is used below for a pick past the end of the codes.
    w->language().set_names({"English", "Indonesia", "日本語", "Beyond"});
    w->language().set_selected_index(0);
    // `fit` and `dots` have nothing to do with the language. They are in the record to show that a
    // pick carries foreign entries along unchanged.
    auto s = chooser(300, 900, R"(inPage: false; prefs: ({ lang: "en", fit: "cover", dots: true }))");
    QSignalSpy changed(s.get(), SIGNAL(settingsChanged(QVariant)));
    QQuickItem* row = in(s.get(), "languageRow");
    QQuickItem* hint = in(s.get(), "modeHint");
    ASSERT_TRUE(row && hint);
    EXPECT_TRUE(row->isVisible());
    EXPECT_TRUE(hint->isVisible());
    QQuickItem* picker = in(s.get(), "languagePicker");
    EXPECT_EQ(picker->width(), 120);  // 0.4 x 300
    EXPECT_EQ(picker->height(), 30);
    // Below the header, above the first card; the hint between the remember row and the footer.
    QQuickItem* header = in(s.get(), "headerRow");
    // From here each row is placed from the one above it plus 12, which fixes both the order and
    // the gaps of the standalone form.
    EXPECT_EQ(row->y(), header->y() + header->height() + 12);
    EXPECT_EQ(in(s.get(), "appleDriverCard")->y(), row->y() + row->height() + 12);
    QQuickItem* remember = in(s.get(), "rememberRow");
    EXPECT_EQ(hint->y(), remember->y() + remember->height() + 12);
    EXPECT_EQ(in(s.get(), "modeFooter")->y(), hint->y() + hint->height() + 12);
    EXPECT_EQ(hint->width(), in(s.get(), "appleDriverCard")->width());
    EXPECT_EQ(in(s.get(), "backdrop")->isVisible(), true);
    EXPECT_EQ(in(s.get(), "panelFill")->property("color").value<QColor>(), w->theme().dialog_card());

    // A pick reports the record with only `lang` replaced; past the codes "".
    QMetaObject::invokeMethod(picker, "activated", Q_ARG(int, 2));
    // The second pick goes past the three codes. It must still be reported, with an empty `lang`,
    // and the selected index still moves to 3.
    QMetaObject::invokeMethod(picker, "activated", Q_ARG(int, 3));
    ASSERT_EQ(changed.count(), 2);
    const QVariantMap first = changed.at(0).at(0).toMap();
    EXPECT_EQ(first, (QVariantMap{{"lang", "ja"}, {"fit", "cover"}, {"dots", true}}));
    EXPECT_EQ(changed.at(1).at(0).toMap().value("lang").toString(), "");
    EXPECT_EQ(w->language().selected_index(), 3);
    // The picker follows `areaWidth` and not the chooser's own width, which stays at 300. At 500
    // the factor of 0.4 would give 200, so the limit of 160 applies.
    s->setProperty("areaWidth", 500);
    render();
    EXPECT_EQ(picker->width(), 160);

    // In the page: neither, and no dimming.
    s->setProperty("inPage", true);
    render();
    EXPECT_FALSE(row->isVisible());
    EXPECT_FALSE(hint->isVisible());
    // The hidden language row and hint must give up their gaps too, so the first card moves up to
    // directly below the header and the footer to directly below the remember row.
    EXPECT_EQ(in(s.get(), "appleDriverCard")->y(), header->y() + header->height() + 12);
    EXPECT_EQ(in(s.get(), "modeFooter")->y(), remember->y() + remember->height() + 12);
    EXPECT_FALSE(in(s.get(), "backdrop")->isVisible());
}

TEST_F(ConnectionModeTest, CardsShowTheirMarksAndAccents) {
    auto s = chooser(700, 900, R"(inPage: true; currentMode: "apple")");
    struct Case {
        const char* card;
        std::vector<bool> ok;
        QRgb accent;
        bool badge;
    };
    // The flags follow the order of the feature rows from top to bottom, true for a tick. Their
    // number must equal the rows on the card, so adding or removing a feature in the QML means
    // changing this list as well.
    const std::vector<Case> cases{{"appleDriverCard", {true, true, true, true, false, false}, 0xFF24C377, true},
                                  {"veskStudioCard", {false, false, false, false}, 0xFF6FEFC9, false}};
    for (bool dark : {true, false}) {
        w->theme().set_dark(dark);
        render();
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.card) + (dark ? " dark" : " light"));
            QQuickItem* card = in(s.get(), c.card);
            EXPECT_EQ(card->property("accent").value<QColor>().rgba(), c.accent);  // the same in both themes
            std::vector<QQuickItem*> rows;
            // The feature rows share one object name, so they are collected from all descendants.
            // Their order is what ties row k to flag k.
            for (QQuickItem* i : descendants(card))
                if (i->objectName() == "modeFeature") rows.push_back(i);
            ASSERT_EQ(rows.size(), c.ok.size());
            for (size_t k = 0; k < rows.size(); ++k) {
                QQuickItem* mark = find_item(rows[k], "featureMark");
                QQuickItem* text = find_item(rows[k], "featureText");
                EXPECT_EQ(mark->property("text").toString(), c.ok[k] ? QString(QChar(0xE73E)) : QString(QChar(0xE711)));
                EXPECT_EQ(mark->property("color").value<QColor>(),
                          c.ok[k] ? w->theme().success() : w->theme().text_faint());
                EXPECT_EQ(text->property("color").value<QColor>(),
                          c.ok[k] ? w->theme().text() : w->theme().text_muted());
                // The first row has none above it, so the gap of 8 is checked from the second on.
                if (k > 0) {
                    EXPECT_EQ(rows[k]->y(), rows[k - 1]->y() + rows[k - 1]->height() + 8);
                }
            }
            EXPECT_EQ(find_item(card, "badgeLoader")->isVisible(), c.badge);
            QQuickItem* ring = find_item(card, "ring");
            const bool selected = card->property("selected").toBool();
            // The ring fades between fully transparent, which is 0 as an ARGB value, and the
            // card's accent, so the end value is waited for.
            EXPECT_TRUE(wait_until(
                [&] { return ring->property("color").value<QColor>().rgba() == (selected ? c.accent : 0u); }));
            EXPECT_EQ(find_item(card, "iconGlyph")->property("color").value<QColor>(), QColor(Qt::white));
        }
        // The badge's label: the accent in dark mode, darkened by 0.5 in light mode.
        QQuickItem* label = find_item(in(s.get(), "appleDriverCard"), "badgeLabel");
        EXPECT_EQ(label->property("text").toString(), "Recommended");
        // In light mode each channel is divided by 1.5: 0x24 (36) becomes 24, 0xC3 (195) becomes
        // 130 and 0x77 (119) becomes 79, which is 0x18824F.
        EXPECT_EQ(label->property("color").value<QColor>().rgba(), dark ? 0xFF24C377u : 0xFF18824Fu);
        // Fills: selected accent at 0.14 / 0.10, resting white at 0x08 / 0x73.
        auto fill = [&](const char* name) {
            return find_item(in(s.get(), name), "body")->property("color").value<QColor>().rgba();
        };
        // The leading byte is the opacity: 0.14 x 255 is about 36, or 0x24, and 0.10 x 255 = 25.5
        // appears as 0x19. Both fills are checked in one condition because they change with the
        // theme and may still be moving towards it.
        EXPECT_TRUE(wait_until([&] {
            return fill("appleDriverCard") == (dark ? 0x2424C377u : 0x1924C377u) &&
                   fill("veskStudioCard") == (dark ? 0x08FFFFFFu : 0x73FFFFFFu);
        }));
    }
    // A narrow chooser wraps the texts and the cards grow; the titles stay on one line.
    QQuickItem* vesk = in(s.get(), "veskStudioCard");
    // Measured before the width changes, since it is the reference for the growth checked below.
    const qreal tall = vesk->height();
    s->setProperty("width", 320);
    render();
    EXPECT_GT(vesk->height(), tall);
    QQuickItem* title = find_item(vesk, "modeTitle");
    // A single line is lower than twice the text size, so a title that wrapped would fail here.
    EXPECT_LT(title->height(), 2 * title->property("textSize").toReal());
}

// Every text of the chooser has an Indonesian entry, except the names shown as written.
TEST_F(ConnectionModeTest, TextsFollowTheCatalogue) {
    const auto catalogue = read_po_catalogue("id");
    // The standalone form with cancelling allowed also brings in the language row, the hint and
    // the cancel buttons, so that their texts are covered as well.
    auto s = chooser(700, 900, "inPage: false; canCancel: true");
    auto texts = [&] {
        std::vector<QString> out;
        for (QQuickItem* i : shown_texts(s.get())) out.push_back(i->property("text").toString());
        return out;
    };
    // The English list has to be taken before the catalogue is switched, because the items
    // themselves are updated in place.
    const auto english = texts();
    use_catalogue(catalogue);
    const auto indonesian = texts();
    // Texts are paired by position, so a list of another length would compare unrelated items; the
    // test stops here instead.
    ASSERT_EQ(english.size(), indonesian.size());
    // The language box shows the chosen language by its own name.
    const std::set<QString> kept{"Wi-Fi", "Vesk Studio", "English"};
    for (size_t k = 0; k < english.size(); ++k) {
        if (kept.contains(english[k])) {
            EXPECT_EQ(indonesian[k], english[k]);
        } else {
            // An entry missing from the catalogue would leave the English text in place, and the
            // failure message then names that text.
            EXPECT_NE(indonesian[k], english[k]) << english[k].toStdString();
        }
    }
    // Guards against a search that finds too little, where the loop would pass with hardly
    // anything compared.
    EXPECT_GE(english.size(), 25u);
}

// The host's tree: twelve texts (among them "Vesk Studio") and one image.
TEST_F(ConnectionModeTest, AccessibleTextsAndTheLogo) {
    auto s = chooser(700, 900);
    std::vector<std::pair<QQuickItem*, QString>> named{
        {in(s.get(), "modeHeading"), "How should Quillet connect?"},
        {in(s.get(), "modeSubheading"), "Nothing connects and no driver changes until you continue."},
        {in(s.get(), "connectionLabel"), "Connection"},
        {in(s.get(), "rememberLabel"), "Remember my choice"}};
    for (const char* card : {"appleDriverCard", "veskStudioCard"})
        for (const char* part : {"modeTitle", "modeSubtitle", "modeDescription", "iconGlyph"}) {
            // The expected name is read from the item, so it follows the displayed text; only the
            // four entries above state their wording outright.
            QQuickItem* i = find_item(in(s.get(), card), part);
            named.emplace_back(i, i->property("text").toString());
        }
    // Four fixed items plus four parts on each of two cards: 4 + 2 x 4 = 12.
    ASSERT_EQ(named.size(), 12u);
    bool vesk = false;
    for (const auto& [item, text] : named) {
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(item);
        ASSERT_TRUE(a) << text.toStdString();
        EXPECT_EQ(a->role(), QAccessible::StaticText) << text.toStdString();
        EXPECT_EQ(a->text(QAccessible::Name), text);
        // Since card names are compared only with their own text, this flag makes sure that at
        // least one of them really reads "Vesk Studio".
        vesk = vesk || text == "Vesk Studio";
    }
    EXPECT_TRUE(vesk);
    QAccessibleInterface* logo = QAccessible::queryAccessibleInterface(in(s.get(), "appLogo"));
    ASSERT_TRUE(logo);
    // The logo is exposed as a picture, unlike the glyphs on the cards, which count as static text
    // above.
    EXPECT_EQ(logo->role(), QAccessible::Graphic);
    EXPECT_EQ(logo->text(QAccessible::Name), "");
}

}  // namespace
}  // namespace quillet::ui::testing
