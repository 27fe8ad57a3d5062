// The connect screen: panel size, the device kind and the Android method,
// what shows under the choice, the adb note, the language pick, the close
// button, the tile icons and the texts.
#include <QAccessible>
#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>
#include <set>

#include "ui_fixture.h"

namespace quillet::ui::testing {
namespace {

// Exercises the connect screen as a live QML item inside a real window: its layout, what each
// choice shows, the signals it sends out, its drawn icons, its translations and its accessibility
// tree. The fixture installs English and shows the window first; each test then builds its own
// screen from a QML snippet, changes it through properties or mouse input, and reads child items
// back by object name. Signal spies stand where the application would listen. Theme, language and
// tooltip state belong to the window and not to the screen, so a test sets them through `w` and
// the screen is expected to follow.
class ConnectScreenTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        install_english();
        w->handle()->resize(1000, 1000);
        ASSERT_TRUE(w->show().has_value());
        render();
    }
    // Composes a QML snippet, so `extra` must be valid QML members separated by semicolons, such
    // as "adbMissing: true; wifiBusy: true". The caller owns the result, and the screen leaves the
    // window when that pointer goes out of scope.
    std::unique_ptr<QObject> screen(qreal width, qreal height, const QByteArray& extra = {}) {
        auto s = make("ConnectDeviceScreen { width: " + QByteArray::number(width) +
                      "; height: " + QByteArray::number(height) + "; " + extra + " }");
        auto* i = qobject_cast<QQuickItem*>(s.get());
        // The function returns a value, and a fatal ASSERT works only in void functions. Hence the
        // non-fatal check followed by a guard.
        EXPECT_TRUE(i);
        if (i) {
            // This sets the visual parent only and leaves ownership with the returned pointer. The
            // high z keeps the screen above the window's own content, so that clicks reach it.
            i->setParentItem(w->handle()->contentItem());
            i->setZ(1000);
        }
        render();
        return s;
    }
    // Reads the Loader's `active` flag, not its visibility. A loader that cannot be found also
    // counts as not shown, so a renamed object would satisfy a check that expects false.
    static bool shown(QObject* s, const char* loader) {
        QQuickItem* l = in(s, loader);
        return l && l->property("active").toBool();
    }
};

TEST_F(ConnectScreenTest, PanelFollowsTheArea) {
    auto s = screen(400, 300);
    QQuickItem* panel = in(s.get(), "connectPanel");
    ASSERT_TRUE(panel);
    // The panel leaves 16 px free on each side: 400 - 32 = 368 and 300 - 32 = 268.
    EXPECT_EQ(panel->width(), 368);
    EXPECT_EQ(panel->height(), 268);  // the content is taller: it scrolls
    EXPECT_EQ(panel->x(), 16);
    EXPECT_EQ(panel->y(), 16);
    // The 2 is the panel's border, one pixel at the top and one at the bottom. The natural height
    // exceeds the 268 available, which proves that the height above was limited by the area.
    EXPECT_GT(s->property("preferredColumnHeight").toReal() + 2, 268);
    EXPECT_EQ(in(s.get(), "languagePicker")->width(), 160);
    EXPECT_EQ(in(s.get(), "connectColumn")->x(), 18);
    // The column is inset by 18 on both sides, hence 368 - 36 = 332.
    EXPECT_EQ(in(s.get(), "connectHeader")->width(), 368 - 36);

    s->setProperty("width", 512);
    s->setProperty("height", 1000);
    render();
    EXPECT_EQ(panel->width(), 480);
    EXPECT_EQ(panel->x(), 16);
    const qreal content = s->property("preferredColumnHeight").toReal();
    // With 1000 px of height the panel takes just its content plus the border, and the rest is
    // split evenly above and below it.
    EXPECT_EQ(panel->height(), content + 2);
    EXPECT_EQ(panel->y(), (1000 - content - 2) / 2);
    // A narrow area: a narrower picker (0.4 x W).
    s->setProperty("width", 300);
    render();
    EXPECT_EQ(in(s.get(), "languagePicker")->width(), 120);
    // The header: 36 tile, close button 34 x 32 at the top right; both cards equally wide and tall.
    QQuickItem* close = in(s.get(), "closeButton");
    EXPECT_EQ(close->width(), 34);
    EXPECT_EQ(close->height(), 32);
    EXPECT_EQ(close->y(), 0);
    QQuickItem* android = in(s.get(), "androidCard");
    QQuickItem* apple = in(s.get(), "appleCard");
    // One pixel of tolerance allows for rounding when the row, less its gap of 8, is split into
    // two halves. The heights get no such allowance.
    EXPECT_NEAR(android->width(), apple->width(), 1);
    EXPECT_EQ(android->height(), apple->height());
    EXPECT_NEAR(apple->x(), android->x() + android->width() + 8, 1);
}

TEST_F(ConnectScreenTest, KindAndMethodDecideWhatShows) {
    auto s = screen(600, 900, R"(platform: "android")");
    // A new screen: Android, cable, two steps, no pairing.
    EXPECT_TRUE(in(s.get(), "androidCard")->property("selected").toBool());
    EXPECT_TRUE(in(s.get(), "usbCard")->property("selected").toBool());
    struct Expect {
        bool usb_steps, working, pairing;
    };
    // Reads the loaders afresh on each call, so it can follow every change below. The three flags
    // are, in order, the cable steps, the busy line and the pairing block; the two cable steps
    // must always agree.
    auto check = [&](const Expect& e) {
        EXPECT_EQ(shown(s.get(), "usbDebuggingStep"), e.usb_steps);
        EXPECT_EQ(shown(s.get(), "plugCableStep"), e.usb_steps);
        EXPECT_EQ(shown(s.get(), "workingRow"), e.working);
        EXPECT_EQ(shown(s.get(), "pairingBlock"), e.pairing);
    };
    check({true, false, false});
    // The cable rows are "todo" steps, the first one with the connector.
    QQuickItem* first = in(s.get(), "usbDebuggingStep")->property("item").value<QQuickItem*>();
    QQuickItem* second = in(s.get(), "plugCableStep")->property("item").value<QQuickItem*>();
    EXPECT_EQ(first->property("uiState").toString(), "todo");
    EXPECT_FALSE(first->property("last").toBool());
    EXPECT_TRUE(second->property("last").toBool());
    // The steps are stacked with a gap of 10, measured on the loaders because they are what the
    // column positions.
    EXPECT_EQ(in(s.get(), "plugCableStep")->y(),
              in(s.get(), "usbDebuggingStep")->y() + in(s.get(), "usbDebuggingStep")->height() + 10);
    s->setProperty("wifiBusy", true);
    check({true, false, false});  // the busy line never shows for the cable
    // wifiBusy is still true from above, so choosing Wi-Fi brings up the busy line and the pairing
    // block together.
    click(in(s.get(), "wifiCard"));
    EXPECT_EQ(s->property("androidMethod").toString(), "wifi");
    check({false, true, true});
    QQuickItem* working = find_item(in(s.get(), "workingRow"), "workingText");
    EXPECT_EQ(working->property("text").toString(), QString::fromUtf8("Working…"));
    s->setProperty("wifiProgress",
                   "Pairing with 192.168.1.5:37000: a long line of progress that cannot stay on one "
                   "line of the panel and so wraps onto the next one");
    render();
    // A height above 20 px means the long text took more than one line. The item is last used
    // here, before wifiBusy goes false and its loader drops it.
    EXPECT_GT(working->height(), 20);
    s->setProperty("wifiBusy", false);
    check({false, false, true});
    // The tile is fully opaque only on the chosen card.
    EXPECT_EQ(find_item(in(s.get(), "wifiCard"), "iconTile")->opacity(), 1.0);
    EXPECT_EQ(find_item(in(s.get(), "usbCard"), "iconTile")->opacity(), 0.75);

    // iPhone / iPad: three steps, only the last without connector; Android again keeps Wi-Fi.
    click(in(s.get(), "appleCard"));
    EXPECT_FALSE(shown(s.get(), "androidOptions"));
    ASSERT_TRUE(shown(s.get(), "appleSteps"));
    // The comparison with "appleStep3" yields the expected flag: false for the first two steps,
    // true for the third.
    for (const char* name : {"appleStep1", "appleStep2", "appleStep3"})
        EXPECT_EQ(in(s.get(), name)->property("last").toBool(), QString(name) == "appleStep3") << name;
    click(in(s.get(), "androidCard"));
    // Nothing has clicked the Wi-Fi card since the trip to the Apple side, so its selection must
    // have survived while the Android options were unloaded.
    EXPECT_TRUE(in(s.get(), "wifiCard")->property("selected").toBool());
    check({false, false, true});
    click(in(s.get(), "usbCard"));
    check({true, false, false});

    // Any other kind or method: nothing chosen, nothing shown.
    s->setProperty("androidMethod", "bluetooth");
    // An unknown method falls back to neither card, so neither the cable steps nor the pairing
    // block appears.
    check({false, false, false});
    EXPECT_FALSE(in(s.get(), "usbCard")->property("selected").toBool());
    s->setProperty("platform", "windows");
    EXPECT_FALSE(shown(s.get(), "androidOptions"));
    EXPECT_FALSE(shown(s.get(), "appleSteps"));
}

TEST_F(ConnectScreenTest, AdbNoteAndRequestsPassThrough) {
    auto s = screen(600, 900, "adbMissing: true");
    // These signals are declared in QML and have no C++ member pointer, so the spies name them by
    // signature text. The text has to match the QML parameter types.
    QSignalSpy install(s.get(), SIGNAL(installAdb()));
    QSignalSpy pair_qr(s.get(), SIGNAL(adbPairQr()));
    QSignalSpy closed(s.get(), SIGNAL(close()));
    // The note is the first child, the cards 10 below it.
    QQuickItem* note = in(s.get(), "adbCard");
    ASSERT_TRUE(note->isVisible());
    EXPECT_EQ(note->y(), 0);
    // While visible, the note pushes the method row down by its own height plus the gap of 10.
    // Once hidden it must give up the gap as well, so the row returns to 0.
    EXPECT_EQ(in(s.get(), "methodRow")->y(), note->height() + 10);
    QQuickItem* button = in(s.get(), "installAdbButton");
    EXPECT_GE(button->height(), 32);
    click(button);
    EXPECT_EQ(install.count(), 1);
    s->setProperty("adbMissing", false);
    render();
    EXPECT_FALSE(in(s.get(), "adbCard")->isVisible());
    EXPECT_EQ(in(s.get(), "methodRow")->y(), 0);

    // The pairing section's requests reach the screen unchanged.
    click(in(s.get(), "wifiCard"));
    // The pairing section exists only while its loader is active, so it can be fetched only after
    // the click on the Wi-Fi card.
    QQuickItem* section = in(s.get(), "pairingBlock")->property("item").value<QQuickItem*>();
    ASSERT_TRUE(section);
    QSignalSpy pair(s.get(), SIGNAL(adbPair(QString, QString)));
    // The signals are raised on the section itself, which leaves out its input fields. The leading
    // space and the two-digit code show that the screen neither trims nor checks what it forwards.
    QMetaObject::invokeMethod(section, "adbPair", Q_ARG(QString, " 10.0.0.2:4000"), Q_ARG(QString, "12"));
    QMetaObject::invokeMethod(section, "adbPairQr");
    ASSERT_EQ(pair.count(), 1);
    EXPECT_EQ(pair.at(0), (QList<QVariant>{" 10.0.0.2:4000", "12"}));
    EXPECT_EQ(pair_qr.count(), 1);

    // Close: its tooltip opens on hover and is closed before `close`.
    PopupAnchor& anchor = w->popup_anchor();
    QQuickItem* close = in(s.get(), "closeButton");
    QTest::mouseMove(w->handle(), centre(close));
    // The tooltip does not have to open at once after the move, so the test polls for it.
    EXPECT_TRUE(wait_until([&] { return anchor.tip_open; }));
    EXPECT_EQ(anchor.tip_text, "Close");
    EXPECT_TRUE(wait_until(
        [&] { return find_item(close, "frame")->property("color").value<QColor>() == w->theme().control_raised(); }));
    // A press released outside does not close.
    QTest::mousePress(w->handle(), Qt::LeftButton, Qt::NoModifier, centre(close));
    // The point (5, 5) lies far from the button, near the window's top left corner. The button
    // must drop the press instead of treating it as a click.
    QTest::mouseRelease(w->handle(), Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
    EXPECT_EQ(closed.count(), 0);
    click(close);
    EXPECT_EQ(closed.count(), 1);
    // Read after the click has returned: by then the tooltip must be gone, although the pointer
    // still rests on the button.
    EXPECT_FALSE(anchor.tip_open);
}

TEST_F(ConnectScreenTest, LanguagePickReportsOnlyTheLanguage) {
    // Codes and names are parallel lists, and an index selects the same place in both. They are
    // filled before the screen is built, so its picker starts out with them.
    w->language().set_codes({"en", "id", "zh_CN"});
    w->language().set_names({"English", "Indonesia", "简体中文"});
    w->language().set_selected_index(0);
    auto s = screen(600, 900, R"(prefs: ({ lang: "en", theme: "dark", rememberPlatform: true }))");
    QSignalSpy changed(s.get(), SIGNAL(settingsChanged(QVariant)));
    QQuickItem* picker = in(s.get(), "languagePicker");
    // Raising `activated` stands in for a pick in the popup. Index 2 is "zh_CN" in the code list,
    // and that code, not the displayed name, has to be reported.
    QMetaObject::invokeMethod(picker, "activated", Q_ARG(int, 2));
    ASSERT_EQ(changed.count(), 1);
    // The whole record comes back with `lang` replaced. A handler that sent only the language
    // would lose the theme and rememberPlatform entries.
    EXPECT_EQ(changed.at(0).at(0).toMap(),
              (QVariantMap{{"lang", "zh_CN"}, {"theme", "dark"}, {"rememberPlatform", true}}));
    // The picker already shows the pick although no application has answered yet.
    EXPECT_EQ(picker->property("currentIndex").toInt(), 2);
    // The application's answer moves the index; the picker follows it.
    w->language().set_selected_index(1);
    EXPECT_EQ(picker->property("currentIndex").toInt(), 1);
}

TEST_F(ConnectScreenTest, TileIconsAreWhiteAndFitted) {
    auto s = screen(600, 900);
    for (bool dark : {true, false}) {
        w->theme().set_dark(dark);
        render();
        // The picture is grabbed once per theme, after the render; otherwise the probes below
        // would read colours of the previous theme.
        const QImage shot = w->handle()->grabWindow();
        for (const char* name : {"androidCard", "appleCard", "usbCard", "wifiCard"}) {
            SCOPED_TRACE(name);
            QQuickItem* holder = find_item(in(s.get(), name), "tileIcon");
            ASSERT_TRUE(holder);
            // An offset of 7.5 on both sides of 19 adds up to 34, so the icon sits in the middle
            // of a square of that size.
            EXPECT_EQ(QRectF(holder->x(), holder->y(), holder->width(), holder->height()), QRectF(7.5, 7.5, 19, 19));
            QQuickItem* icon = holder->property("item").value<QQuickItem*>();
            ASSERT_TRUE(icon);
            EXPECT_EQ(icon->width(), 19);
            EXPECT_EQ(icon->property("fill").value<QColor>(), QColor(Qt::white));
        }
        // The Android eyes show the tile; the dome is white.
        QQuickItem* logo = find_item(in(s.get(), "androidCard"), "tileIcon");
        // The probe points are written in a 24-unit drawing grid and scaled to the 19 px icon. For
        // example (12, 11) becomes about (9.5, 8.7) inside the holder, which is then mapped to the
        // scene and rounded to a pixel.
        const qreal k = 19.0 / 24;
        auto at = [&](qreal x, qreal y) { return shot.pixelColor(logo->mapToScene({x * k, y * k}).toPoint()); };
        EXPECT_EQ(at(12, 11), QColor(Qt::white));
        EXPECT_NE(at(7, 14), QColor(Qt::white));
        // The Wi-Fi fan: the wedge is white, between the bands the tile shows.
        QQuickItem* wifi = find_item(in(s.get(), "wifiCard"), "tileIcon");
        auto wat = [&](qreal x, qreal y) { return shot.pixelColor(wifi->mapToScene({x * k, y * k}).toPoint()); };
        // The threshold of 0xD0 (208) accepts a pixel blended at a curved edge, where exact white
        // would be too strict for the thin bands.
        auto whitish = [](const QColor& c) { return c.red() >= 0xD0 && c.green() >= 0xD0 && c.blue() >= 0xD0; };
        EXPECT_TRUE(whitish(wat(12, 17)));
        EXPECT_TRUE(whitish(wat(12, 4.3)));
        EXPECT_FALSE(whitish(wat(12, 7.2)));
        // The header's plus and the close cross follow the theme.
        EXPECT_EQ(in(s.get(), "headerGlyph")->property("color").value<QColor>(), QColor(Qt::white));
        EXPECT_EQ(find_item(in(s.get(), "closeButton"), "glyph")->property("color").value<QColor>(), w->theme().text());
    }
}

// Every text of the screen has an Indonesian entry, except the names shown as written.
TEST_F(ConnectScreenTest, TextsFollowTheCatalogue) {
    const auto catalogue = read_po_catalogue("id");
    // The language box shows the chosen language by its own name.
    const std::set<QString> kept{"Android", "iPhone / iPad", "Wi-Fi", "English"};
    for (const char* kind : {"android", "apple"}) {
        SCOPED_TRACE(kind);
        // Needed on each pass, because the previous one left the Indonesian catalogue installed
        // and the first list must be English.
        install_english();
        auto s = screen(600, 900, QByteArray("adbMissing: true; wifiBusy: true; platform: \"") + kind + "\"");
        // Collects the text of each item found at the time of the call. The same screen is read
        // twice, so the second list also proves that existing items change language without being
        // rebuilt.
        auto texts = [&] {
            std::vector<QString> out;
            for (QQuickItem* i : shown_texts(s.get())) out.push_back(i->property("text").toString());
            return out;
        };
        const auto english = texts();
        use_catalogue(catalogue);
        const auto indonesian = texts();
        // The lists are compared by position, which works only if the language change neither adds
        // nor removes a text. A mismatch stops the test before the loop could index past the
        // shorter list.
        ASSERT_EQ(english.size(), indonesian.size());
        for (size_t k = 0; k < english.size(); ++k) {
            if (kept.contains(english[k])) {
                EXPECT_EQ(indonesian[k], english[k]);
            } else {
                EXPECT_NE(indonesian[k], english[k]) << english[k].toStdString();
            }
        }
        // A lower bound, so that an empty or nearly empty list cannot pass the loop above
        // unnoticed.
        EXPECT_GE(english.size(), 10u);
    }
}

// The host's tree: eight texts, the two device cards as buttons whose default
// action clicks them, and the language combo box.
TEST_F(ConnectScreenTest, AccessibleItems) {
    auto s = screen(600, 900, R"(platform: "android")");
    std::vector<std::pair<QQuickItem*, QString>> named{
        {in(s.get(), "connectTitle"), "Connect a new device"},
        {in(s.get(), "connectSubtitle"), "Once connected, the device shows up in the menu on the left."},
        {in(s.get(), "languageLabel"), "Language"},
        {in(s.get(), "headerGlyph"), QString(QChar(0xE710))}};
    for (const char* card : {"androidCard", "appleCard"})
        for (const char* part : {"cardTitle", "cardSubtitle"}) {
            // Here the expected name is the item's own text, so the loop proves that the
            // accessible name matches what is displayed. The exact wording is pinned separately,
            // further down, for the two titles.
            QQuickItem* i = find_item(in(s.get(), card), part);
            named.emplace_back(i, i->property("text").toString());
        }
    for (const auto& [item, text] : named) {
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(item);
        ASSERT_TRUE(a) << text.toStdString();
        EXPECT_EQ(a->role(), QAccessible::StaticText) << text.toStdString();
        EXPECT_EQ(a->text(QAccessible::Name), text);
    }
    // The four fixed items take places 0 to 3. Each card then adds title and subtitle, which puts
    // the Android title at 4 and the Apple title at 6.
    EXPECT_EQ(named[4].second, "Android");
    EXPECT_EQ(named[6].second, "iPhone / iPad");
    // The screen starts on Android, so Apple comes first: this way each press has to change the
    // platform, and neither check can pass on the initial value.
    for (const char* card : {"appleCard", "androidCard"}) {
        QQuickItem* body = find_item(in(s.get(), card), "body");
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(body);
        // The order matters: the interface may be null, and the action part is asked for only when
        // it is not.
        ASSERT_TRUE(a && a->actionInterface());
        EXPECT_EQ(a->role(), QAccessible::Button);
        EXPECT_EQ(a->text(QAccessible::Name), in(s.get(), card)->property("title").toString());
        a->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        EXPECT_EQ(s->property("platform").toString(), QString(card) == "appleCard" ? "apple" : "android");
    }
    QAccessibleInterface* picker = QAccessible::queryAccessibleInterface(in(s.get(), "languagePicker"));
    ASSERT_TRUE(picker);
    EXPECT_EQ(picker->role(), QAccessible::ComboBox);
}

}  // namespace
}  // namespace quillet::ui::testing
