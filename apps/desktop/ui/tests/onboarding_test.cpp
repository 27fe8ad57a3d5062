// The onboarding screens: the toggle switch, the device-type screen with its
// cards, notice and title card, and the logos.
#include <QAccessible>
#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>

#include "ui_fixture.h"

namespace quillet::ui::testing {
namespace {

// Drives the onboarding components the way a user would: it builds them from QML snippets, lays
// them over the real window and sends mouse and key events to that window. type_screen() sizes and
// shows the window, builds a device-type screen and places it at the origin; a test then sets
// properties, renders, and measures items or watches signals. The built object belongs to the test
// through its unique_ptr, and item pointers found inside it die with it. Values that animate are
// waited for, while plain layout is read after render(). English is installed in SetUp because
// texts stay empty without a translation hook.
class OnboardingTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        install_english();
    }
    // Puts a built component into the shown window at (x, y).
    void place(QObject* o, qreal x = 40, qreal y = 40) {
        // A component from make() is a plain QObject, and one that is not a visual item fails
        // here. The assertion leaves this helper but does not stop the calling test.
        auto* i = qobject_cast<QQuickItem*>(o);
        ASSERT_TRUE(i);
        // Sets the visual parent and not the owner, so the caller's pointer still deletes the
        // item.
        i->setParentItem(w->handle()->contentItem());
        i->setPosition({x, y});
        // Lifts the component above the window's own content, which would otherwise cover it or
        // take its clicks.
        i->setZ(1000);
    }
    void show() {
        ASSERT_TRUE(w->show().has_value());
        render();
    }
    static qreal real(QObject* o, const char* p) { return o->property(p).toReal(); }
    // A device-type screen of the given size at the window's origin, shown.
    std::unique_ptr<QObject> type_screen(qreal width, qreal height = 900, const QByteArray& extra = {}) {
        // Large enough for the biggest screen the tests ask for, 1000 wide and 900 tall, so that
        // clicks land inside the window.
        w->handle()->resize(1100, 1000);
        show();
        // QByteArray::number writes a decimal point whatever the locale, which keeps the snippet
        // valid QML. `extra` must itself be a list of QML properties.
        auto s = make("DeviceTypeScreen { appear: 1; width: " + QByteArray::number(width) +
                      "; height: " + QByteArray::number(height) + "; " + extra + " }");
        place(s.get(), 0, 0);
        // Lays the screen out once, so that callers can measure right away. At the origin, the
        // screen's own coordinates are also scene coordinates.
        render();
        return s;
    }
    static QQuickItem* card(QObject* s, const char* platform) {
        return find_item(s, QString::fromLatin1(platform) + "Card");
    }
    // The window hands the key to the item with active focus, so a test has to click a card before
    // it can type at it.
    void key(int code, const QString& text = {}) {
        QKeyEvent press(QEvent::KeyPress, code, Qt::NoModifier, text);
        QCoreApplication::sendEvent(w->handle(), &press);
        QKeyEvent release(QEvent::KeyRelease, code, Qt::NoModifier, text);
        QCoreApplication::sendEvent(w->handle(), &release);
    }
};

TEST_F(OnboardingTest, ToggleSwitchKnobStretchesOnHoverOrPress) {
    show();
    auto hover = make("ToggleSwitch {}");
    auto press = make(R"(ToggleSwitch { stretchOn: "press"; checked: true })");
    place(hover.get(), 40, 40);
    place(press.get(), 40, 100);
    QQuickItem* knob = find_item(hover.get(), "knob");
    QQuickItem* pknob = find_item(press.get(), "knob");
    ASSERT_TRUE(knob && pknob);
    QSignalSpy toggled(hover.get(), SIGNAL(toggled(bool)));
    auto settle = [&](QQuickItem* k, qreal x, qreal width) {
        // qFuzzyCompare compares relative to the values and is of no use near zero, so both sides
        // of x are shifted by 1. The width stays well away from zero and needs no shift.
        return wait_until([&] { return qFuzzyCompare(k->x() + 1, x + 1) && qFuzzyCompare(k->width(), width); });
    };
    // At rest and off, the knob is 18 wide and 2 from the left edge of the 38 wide track.
    EXPECT_TRUE(settle(knob, 2, 18));
    EXPECT_TRUE(settle(pknob, 18, 18));  // on: 38 - 18 - 2

    // Hover widens towards the centre: off to the right, on to the left.
    QTest::mouseMove(w->handle(), QPoint(50, 50));
    // The left edge holds while the width grows by 5, so an off knob stretches to the right.
    EXPECT_TRUE(settle(knob, 2, 23));
    QTest::mouseClick(w->handle(), Qt::LeftButton, Qt::NoModifier, QPoint(50, 50));
    ASSERT_EQ(toggled.count(), 1);
    EXPECT_TRUE(toggled.at(0).at(0).toBool());
    // Now on and still hovered: 38 - 23 - 2 = 13. The right edge keeps its gap of 2 and the extra
    // 5 goes to the left.
    EXPECT_TRUE(settle(knob, 13, 23));
    EXPECT_EQ(find_item(hover.get(), "track")->property("color").value<QColor>(), w->theme().accent_alt());

    // The press-stretch switch ignores hover and stretches while held.
    QTest::mouseMove(w->handle(), QPoint(50, 110));
    // The pointer is over the switch and nothing changes, because stretchOn is "press".
    EXPECT_TRUE(settle(pknob, 18, 18));
    QTest::mousePress(w->handle(), Qt::LeftButton, Qt::NoModifier, QPoint(50, 110));
    // While the button is held the switch is still on, so the knob stretches leftwards to the same
    // 13 and 23 as above.
    EXPECT_TRUE(settle(pknob, 13, 23));
    QTest::mouseRelease(w->handle(), Qt::LeftButton, Qt::NoModifier, QPoint(50, 110));
    EXPECT_FALSE(press->property("checked").toBool());
    // The release toggled it off and ended the stretch, although the pointer has not moved away.
    EXPECT_TRUE(settle(pknob, 2, 18));
    for (bool dark : {true, false}) {
        w->theme().set_dark(dark);
        EXPECT_TRUE(wait_until([&] {
            // The colour is compared with its alpha, 0x26, since the off track is a thin tint:
            // white on the dark theme, a dark blue on the light one. It is waited for because it
            // may not change in the same frame as the theme.
            return find_item(press.get(), "track")->property("color").value<QColor>().rgba() ==
                   (dark ? 0x26FFFFFFu : 0x26152A35u);
        }));
    }
}

TEST_F(OnboardingTest, DeviceTypeArrangementFollowsTheWidth) {
    auto s = type_screen(546);
    QQuickItem* cards = find_item(s.get(), "typeCards");
    QQuickItem* panel = find_item(s.get(), "typePanel");
    ASSERT_TRUE(cards && panel);
    // The class name of a QML type carries a generated suffix, so the callers compare just its
    // start.
    auto arrangement = [&] { return QString(cards->property("item").value<QObject*>()->metaObject()->className()); };
    EXPECT_TRUE(arrangement().startsWith("DeviceTypeCardsWide"));
    EXPECT_EQ(panel->width(), 530);
    // Selected in the wide arrangement so that the switch to the narrow one has a choice to carry
    // over.
    QMetaObject::invokeMethod(card(s.get(), "android"), "select");
    // 545: stacked, the selection kept; the Apple card above the Android card.
    s->setProperty("width", 545);
    EXPECT_TRUE(wait_until([&] { return arrangement().startsWith("DeviceTypeCardsNarrow"); }));
    render();
    EXPECT_EQ(panel->width(), 529);
    // The cards are looked up again after each change of arrangement, because each arrangement has
    // its own card items and the earlier pointers may be gone.
    QQuickItem* apple = card(s.get(), "apple");
    QQuickItem* android = card(s.get(), "android");
    EXPECT_TRUE(android->property("selected").toBool());
    EXPECT_FALSE(apple->property("selected").toBool());
    EXPECT_EQ(android->y(), apple->y() + apple->height() + 10);
    // 18 of padding on either side of the panel's inside.
    EXPECT_EQ(apple->width(), 529 - 36);
    // 792 is the first width at which the panel reaches its limit, 792 - 16 = 776. At 1000 it
    // stays 776 wide and is centred at x = 112.
    for (qreal width : {792.0, 1000.0}) {
        s->setProperty("width", width);
        EXPECT_TRUE(wait_until([&] { return arrangement().startsWith("DeviceTypeCardsWide"); }));
        render();
        EXPECT_EQ(panel->width(), 776);
        EXPECT_EQ(panel->x(), (width - 776) / 2);
        apple = card(s.get(), "apple");
        android = card(s.get(), "android");
        EXPECT_TRUE(android->property("selected").toBool());
        EXPECT_EQ(apple->height(), android->height());  // side by side: equally tall
        EXPECT_EQ(android->x(), apple->x() + apple->width() + 12);
    }
    // The panel is as tall as its column plus 2 and centred, 12 px from a short screen's edges.
    const qreal column = s->property("preferredColumnHeight").toReal();
    EXPECT_EQ(panel->height(), column + 2);
    EXPECT_EQ(panel->y(), (900 - column - 2) / 2);
    s->setProperty("height", 300);
    render();
    // 300 - 2 * 12 = 276: a short screen cuts the panel down and keeps the 12 px gaps, and no
    // longer follows the column.
    EXPECT_EQ(panel->height(), 276);
    EXPECT_EQ(panel->y(), 12);
}

TEST_F(OnboardingTest, DeviceTypeBadgesAndNotice) {
    struct Case {
        int count;
        bool apple;
        const char* android_badge;
        bool notice;
    };
    // A count of 0 or -1 gives no android badge, and the notice needs both kinds of device. The
    // list goes up and down on one screen, so badges and notice must also go away again.
    const std::vector<Case> cases{{0, false, "", false},
                                  {1, false, "1 detected", false},
                                  {12, false, "12 detected", false},
                                  {-1, true, "", false},
                                  {0, true, "", false},
                                  {2, true, "2 detected", true},
                                  {1, true, "1 detected", true}};
    auto s = type_screen(800);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        s->setProperty("androidCount", c.count);
        s->setProperty("appleDetected", c.apple);
        render();
        EXPECT_EQ(s->property("androidDetectedText").toString(), c.android_badge);
        QQuickItem* android_badge = find_item(card(s.get(), "android"), "badgeLoader");
        QQuickItem* apple_badge = find_item(card(s.get(), "apple"), "badgeLoader");
        // The badge is loaded exactly when its text is not empty, so an empty text leaves no empty
        // pill behind.
        EXPECT_EQ(android_badge->property("active").toBool(), QString(c.android_badge) != "");
        EXPECT_EQ(apple_badge->property("active").toBool(), c.apple);
        if (c.apple) {
            EXPECT_EQ(find_item(apple_badge, "badgeLabel")->property("text").toString(), "Detected");
        }
        QQuickItem* notice = find_item(s.get(), "bothDetectedNotice");
        EXPECT_EQ(notice->property("active").toBool(), c.notice);
        // The notice sits 14 px below the cards and 14 px above the remember row, or takes no cell.
        QQuickItem* cards = find_item(s.get(), "typeCards");
        // The label is centred in its row, so the row itself is what the gaps are measured to.
        QQuickItem* row = find_item(s.get(), "rememberLabel")->parentItem();
        const qreal below_cards = cards->y() + cards->height() + 14;
        if (c.notice) {
            EXPECT_EQ(notice->y(), below_cards);
            EXPECT_EQ(row->y(), notice->y() + notice->height() + 14);
        } else {
            // Without the notice there is one gap of 14. A hidden item that kept its cell would
            // leave a second one, and the row would sit too low.
            EXPECT_EQ(row->y(), below_cards);
        }
    }
    // A wider count widens the pill.
    s->setProperty("androidCount", 1);
    render();
    const qreal one = find_item(card(s.get(), "android"), "pill")->width();
    s->setProperty("androidCount", 12);
    render();
    EXPECT_GT(find_item(card(s.get(), "android"), "pill")->width(), one);
}

TEST_F(OnboardingTest, DeviceTypeReportsTheChoiceAndTheSwitch) {
    // Stored "apple" + remember: selected at once, the knob on the right, Continue reports both.
    auto s = type_screen(800, 900, R"(platform: "apple"; rememberPlatform: true)");
    QSignalSpy chosen(s.get(), SIGNAL(choose(QString, bool)));
    QQuickItem* knob = find_item(s.get(), "knob");
    // 18 is the resting place of a knob that is on: 38 - 18 - 2. It is waited for because the knob
    // slides.
    EXPECT_TRUE(wait_until([&] { return knob->x() == 18; }));
    EXPECT_TRUE(card(s.get(), "apple")->property("selected").toBool());
    QQuickItem* go = find_item(s.get(), "continueButton");
    EXPECT_EQ(go->opacity(), 1);
    // The screen is 800 wide, so the 776 panel starts at (800 - 776) / 2 = 12 and its padding
    // takes 18 from the right: 770.
    EXPECT_NEAR(go->mapToScene({go->width(), 0}).x(), 12 + 776 - 18, 1);  // at the right end of the column
    QTest::mouseClick(w->handle(), Qt::LeftButton, Qt::NoModifier, centre(go));
    ASSERT_EQ(chosen.count(), 1);
    EXPECT_EQ(chosen.at(0).at(0).toString(), "apple");
    EXPECT_TRUE(chosen.at(0).at(1).toBool());

    // Switched off: Continue, Return on a card and a double click all report false.
    QTest::mouseClick(w->handle(), Qt::LeftButton, Qt::NoModifier, centre(find_item(s.get(), "rememberSwitch")));
    EXPECT_FALSE(s->property("remember").toBool());
    // The switch changes the screen's own `remember`. rememberPlatform is the stored value handed
    // in, and it must not be written back.
    EXPECT_TRUE(s->property("rememberPlatform").toBool());
    QTest::mouseClick(w->handle(), Qt::LeftButton, Qt::NoModifier, centre(go));
    QQuickItem* android = card(s.get(), "android");
    // The click selects the card and also gives it the focus that the keys below depend on.
    QTest::mouseClick(w->handle(), Qt::LeftButton, Qt::NoModifier, centre(android));
    EXPECT_EQ(s->property("selectedType").toString(), "android");
    EXPECT_EQ(chosen.count(), 2);  // a click only selects
    key(Qt::Key_Space, " ");
    EXPECT_EQ(chosen.count(), 2);  // Space only selects
    QQuickItem* apple = card(s.get(), "apple");
    QTest::mouseClick(w->handle(), Qt::LeftButton, Qt::NoModifier, centre(apple));
    key(Qt::Key_Space, " ");
    EXPECT_EQ(s->property("selectedType").toString(), "apple");
    EXPECT_EQ(chosen.count(), 2);
    QTest::mouseClick(w->handle(), Qt::LeftButton, Qt::NoModifier, centre(android));
    // Return and the keypad's Enter are separate key codes, and each has to report once.
    key(Qt::Key_Return, "\n");
    key(Qt::Key_Enter, "\n");
    // A double click contains two presses on the card but may add just one report.
    QTest::mouseDClick(w->handle(), Qt::LeftButton, Qt::NoModifier, centre(apple));
    // The reports in order: two from Continue with apple selected, then Return and Enter on
    // android, then the double click on apple.
    const std::vector<QString> want{"apple", "apple", "android", "android", "apple"};
    ASSERT_EQ(chosen.count(), int(want.size()));
    // Starts at 1 because the first report was made with the switch still on and was checked
    // above.
    for (int i = 1; i < chosen.count(); ++i) {
        EXPECT_EQ(chosen.at(i).at(0).toString(), want[i]) << i;
        EXPECT_FALSE(chosen.at(i).at(1).toBool()) << i;
    }
    // A click on the label beside the switch does nothing.
    QTest::mouseClick(w->handle(), Qt::LeftButton, Qt::NoModifier, centre(find_item(s.get(), "rememberLabel")));
    EXPECT_FALSE(s->property("remember").toBool());
}

// The home page in the window's first size (740 x 720, the device list
// open: a 508 x 646 page), in English and Indonesian: the column is taller
// than the panel, and whatever part of Continue shows takes the click.
TEST_F(OnboardingTest, DeviceTypeContinueTakesAClickWhereverItShows) {
    const auto indonesian = read_po_catalogue("id");
    for (const bool in_indonesian : {false, true}) {
        SCOPED_TRACE(in_indonesian ? "id" : "en");
        // An empty catalogue stands for English, as the source texts are shown where there is no
        // entry. The catalogue is set before the screen is built, so its first layout already has
        // the right text lengths.
        use_catalogue(in_indonesian ? indonesian : std::map<QString, QString>{});
        // Declared inside the loop so that the screen of one language is destroyed before the next
        // is laid over the same spot.
        auto s = type_screen(508, 646, R"(platform: "apple")");
        QSignalSpy chosen(s.get(), SIGNAL(choose(QString, bool)));
        QQuickItem* go = find_item(s.get(), "continueButton");
        QQuickItem* panel = find_item(s.get(), "typePanel");
        QQuickItem* scroll = find_item(s.get(), "typeScroll");
        ASSERT_TRUE(go && panel && scroll);
        EXPECT_GT(scroll->property("contentHeight").toReal(), scroll->height())
            << "the case needs a column taller than the panel";
        // Both rectangles are taken to scene coordinates, because the button and the panel have
        // different parents and their own x and y cannot be compared.
        const QRectF view = panel->mapRectToScene(QRectF(0, 0, panel->width(), panel->height()));
        const QRectF face = go->mapRectToScene(QRectF(0, 0, go->width(), go->height()));
        // The part of the button inside the panel, which is where a user could aim. A point
        // outside the panel would prove nothing.
        const QRectF shown = view.intersected(face);
        ASSERT_FALSE(shown.isEmpty()) << "Continue does not show at all";
        // Its lowest visible row and its centre.
        for (const QPointF at : {QPointF(shown.center().x(), shown.bottom() - 2), shown.center()}) {
            // The count is read anew for each point, so each click has to bring exactly one report
            // of its own.
            const int before = chosen.count();
            QTest::mouseClick(w->handle(), Qt::LeftButton, Qt::NoModifier, at.toPoint());
            EXPECT_EQ(chosen.count(), before + 1)
                << "a click at " << at.x() << "," << at.y() << " on the visible Continue did nothing";
        }
        // It shows whole, never cut by the column's scrolling edge.
        EXPECT_TRUE(view.contains(face)) << "Continue is cut";
        const QRectF column = scroll->mapRectToScene(QRectF(0, 0, scroll->width(), scroll->height()));
        // The button has to stand below the scrolling area and not inside it; a column that
        // reached over it could take its clicks as the start of a drag.
        EXPECT_LE(column.bottom(), face.top()) << "Continue lies under the scrolling column";
    }
}

TEST_F(OnboardingTest, DeviceTypeContinueDimmedWithoutAType) {
    auto s = type_screen(600);
    QSignalSpy chosen(s.get(), SIGNAL(choose(QString, bool)));
    QSignalSpy guide(s.get(), SIGNAL(openGuide()));
    QQuickItem* go = find_item(s.get(), "continueButton");
    // The button stays visible but dimmed while no type is chosen, and the click below must not
    // report anything.
    EXPECT_DOUBLE_EQ(go->opacity(), 0.42);
    QTest::mouseClick(w->handle(), Qt::LeftButton, Qt::NoModifier, centre(go));
    EXPECT_EQ(chosen.count(), 0);
    // The empty area around the panel swallows clicks.
    QTest::mouseClick(w->handle(), Qt::LeftButton, Qt::NoModifier, QPoint(3, 300));
    // The 600 wide screen has a panel of 584 that starts at x = 8, so the click at x = 3 fell
    // beside it. It must neither select a card nor open the guide.
    EXPECT_EQ(s->property("selectedType").toString(), "");
    EXPECT_EQ(guide.count(), 0);
    QTest::mouseClick(w->handle(), Qt::LeftButton, Qt::NoModifier, centre(find_item(s.get(), "guideButton")));
    // The guide does not depend on a chosen type, and opening it does not count as a choice.
    EXPECT_EQ(guide.count(), 1);
    EXPECT_EQ(chosen.count(), 0);
}

TEST_F(OnboardingTest, TitleCardArtAndHeading) {
    struct Case {
        qreal width;
        bool art;
        qreal heading, text_width, art_width;
    };
    // Text and art share the card's width less 44. The art gets 0.38 of the card's width, at most
    // 222: at 411 that is 156.18 and leaves 367 - 156.18 = 210.82, while at 700 it would be 266
    // and is held at 222, leaving 434. 584.21 is where the limit is reached. At 410 there is no
    // art and the text takes all 366.
    const std::vector<Case> cases{{410, false, 24, 366, 0},
                                  {411, true, 29, 210.82, 156.18},
                                  {584.21, true, 29, 318.21, 222},
                                  {700, true, 29, 434, 222}};
    show();
    auto card = make("DeviceTypeTitleCard { height: 140 }");
    place(card.get());
    // One card is resized through all the widths, so the art has to load when the card passes from
    // 410 to 411.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        card->setProperty("width", c.width);
        render();
        QQuickItem* art = find_item(card.get(), "titleArt");
        EXPECT_EQ(art->property("active").toBool(), c.art);
        EXPECT_EQ(find_item(card.get(), "heading")->property("textSize").toReal(), c.heading);
        EXPECT_NEAR(find_item(card.get(), "titleText")->width(), c.text_width, 0.01);
        if (c.art) {
            EXPECT_NEAR(art->width(), c.art_width, 0.01);
            // The height follows the width, not the card: 222 wide gives about 137.2.
            EXPECT_NEAR(art->height(), 0.618 * c.art_width, 0.01);
            EXPECT_NEAR(art->x() + 1 + art->width(), c.width - 6, 0.01);  // at rest 6 inside the border
        }
    }
    EXPECT_EQ(find_item(card.get(), "productLabel")->property("text").toString(), "QUILLET");
}

TEST_F(OnboardingTest, LogosAreWhiteWithSeeThroughEyes) {
    auto s = type_screen(800);
    for (const char* platform : {"apple", "android"}) {
        SCOPED_TRACE(platform);
        QQuickItem* box = find_item(card(s.get(), platform), "logoBox");
        QQuickItem* logo = find_item(box, "logo");
        ASSERT_TRUE(logo);
        EXPECT_EQ(QRectF(logo->x(), logo->y(), logo->width(), logo->height()), QRectF(10.5, 10.5, 25, 25));
        EXPECT_EQ(logo->property("item").value<QObject*>()->property("fill").value<QColor>(), QColor(Qt::white));
    }
    for (bool dark : {true, false}) {
        w->theme().set_dark(dark);
        render();
        // Reads real pixels from the window, since the item tree cannot tell whether the eyes are
        // holes or painted shapes.
        const QImage shot = w->handle()->grabWindow();
        QQuickItem* logo = find_item(find_item(card(s.get(), "android"), "logoBox"), "logo");
        // The sample points are given on the logo's 24 unit grid, which is drawn 25 px wide. The
        // point (12, 11) thus lies at about (12.5, 11.46) in the logo.
        const qreal k = 25.0 / 24;
        // Scene units are used directly as pixels of the picture, which holds at a device pixel
        // ratio of 1.
        auto at = [&](qreal x, qreal y) { return shot.pixelColor(logo->mapToScene({x * k, y * k}).toPoint()); };
        EXPECT_EQ(at(12, 11), QColor(Qt::white));  // the dome
        EXPECT_NE(at(7, 14), QColor(Qt::white));   // an eye shows the tile
        // The tile's accent colour at the eye shows that it is see-through. An eye painted in a
        // fixed colour would fail in at least one theme if the accent differs between them.
        EXPECT_EQ(at(7, 14).rgb(), w->theme().accent().rgb());
        EXPECT_EQ(at(12, 20).rgb(), w->theme().accent().rgb());  // below the base
    }
}

// Every text of the welcome screen has an Indonesian entry, except the names
// that are shown as written.
TEST_F(OnboardingTest, DeviceTypeTextsFollowTheCatalogue) {
    const auto catalogue = read_po_catalogue("id");
    auto s = type_screen(800, 900, "androidCount: 2; appleDetected: true");
    auto texts = [&] {
        std::map<QString, QString> out;
        // A running number makes the keys unique, as object names may repeat or be empty. The keys
        // match between the languages as long as the same texts are shown in the same order.
        int n = 0;
        for (QQuickItem* i : shown_texts(s.get()))
            out[i->objectName() + "#" + QString::number(n++)] = i->property("text").toString();
        return out;
    };
    const auto english = texts();
    use_catalogue(catalogue);
    const auto indonesian = texts();
    const std::set<QString> kept{"Android", "iPhone / iPad", "Wi-Fi", "Vesk Studio", "QUILLET"};
    int compared = 0;
    for (const auto& [where, was] : english) {
        // A key that exists in one language alone has no partner and is skipped.
        if (!indonesian.contains(where)) continue;
        ++compared;
        if (kept.contains(was)) EXPECT_EQ(indonesian.at(where), was);
        else EXPECT_NE(indonesian.at(where), was) << was.toStdString();
    }
    // Guards the skip above: without a minimum the test would pass even if hardly a text had been
    // compared.
    EXPECT_GE(compared, 14);
    // The count from androidCount is filled into the translated phrase, so the number has to
    // survive the translation.
    EXPECT_EQ(s->property("androidDetectedText").toString(), "2 terdeteksi");
}

// The host's tree: five texts of the screen itself, one of them "QUILLET".
TEST_F(OnboardingTest, DeviceTypeAccessibleTexts) {
    auto s = type_screen(800);
    // An empty string here means that the exact words are not fixed; the name must still equal the
    // item's text and not be blank.
    const std::vector<std::pair<const char*, QString>> named{
        {"productLabel", "QUILLET"},
        {"heading", ""},
        {"invitation", ""},
        {"rememberLabel", "Remember device type"},
        {"typeHint", "You can change it any time in Settings › Device type or with the Back button."}};
    for (const auto& [name, text] : named) {
        QQuickItem* item = find_item(s.get(), name);
        ASSERT_TRUE(item) << name;
        // Qt keeps and owns the interface, so it must not be deleted here.
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(item);
        ASSERT_TRUE(a) << name;
        EXPECT_EQ(a->role(), QAccessible::StaticText) << name;
        EXPECT_EQ(a->text(QAccessible::Name), item->property("text").toString()) << name;
        EXPECT_FALSE(a->text(QAccessible::Name).isEmpty()) << name;
        if (!text.isEmpty()) {
            EXPECT_EQ(a->text(QAccessible::Name), text) << name;
        }
    }
}

// The art's four gradient pieces (the monitor's frame and screen, the phone's
// body and screen) draw: their insides differ from the card around them and
// from each other.
TEST_F(OnboardingTest, TitleArtDrawsItsGradientPieces) {
    show();
    auto card = make("DeviceTypeTitleCard { width: 700; height: 160 }");
    place(card.get(), 0, 0);
    render();
    // titleArt is a loader. Its item is needed, because the drawing's size and origin are measured
    // on it.
    QQuickItem* art = find_item(card.get(), "titleArt")->property("item").value<QQuickItem*>();
    ASSERT_TRUE(art);
    const QImage shot = w->handle()->grabWindow();
    // The art is drawn on a 220 x 136 field, scaled by the smaller ratio so that it fits whole,
    // and centred. At 222 x 137.2 the ratios are about 1.0091 and 1.0088, so the height decides
    // and a sliver stays free at the sides.
    const qreal fit = std::min(art->width() / 220, art->height() / 136);
    const QPointF origin((art->width() - 220 * fit) / 2, (art->height() - 136 * fit) / 2);
    auto at = [&](qreal x, qreal y) {
        return shot.pixelColor(art->mapToScene(origin + QPointF(x * fit, y * fit)).toPoint());
    };
    // This sample is the reference. It must lie outside all the pieces, so it has to move if the
    // drawing does.
    const QColor background = at(12, 40);  // beside every piece
    const QColor frame = at(44, 45), screen = at(100, 55), body = at(146, 90), phone = at(160, 85);
    // A gradient that fails to draw leaves the card's colour in its place, so equality with the
    // reference means a missing piece.
    for (const QColor& c : {frame, screen, body, phone}) EXPECT_NE(c, background) << c.name().toStdString();
    EXPECT_NE(frame, screen);
    EXPECT_NE(body, phone);
    // The phone's body is light at its top left (#C3FFED towards #70B4B0).
    EXPECT_GT(at(146.5, 62).green(), 0xA0);
}

}  // namespace
}  // namespace quillet::ui::testing
