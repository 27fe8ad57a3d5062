// The app lists: grid geometry, the open-mode chooser and the mode a tile
// passes, the search field's life and calls, the iPhone/iPad picker and the
// tile's press.
#include "ui_fixture.h"

namespace quillet::ui::testing {
namespace {

class AppListTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        english_with_panels_closed();
        w->set_page("android");
        w->set_android_phase("streaming");
        w->handle()->resize(900, 720);
    }
    static std::vector<PhoneAppRow> apps(int n) {
        std::vector<PhoneAppRow> out;
        for (int i = 0; i < n; ++i) {
            const QString pkg = QString("com.example.app%1").arg(i);
            out.push_back({QString("A%1").arg(i % 10), QString("App %1").arg(i), pkg, tile_color(pkg)});
        }
        return out;
    }
    QQuickItem* open_list() {
        EXPECT_TRUE(w->show().has_value());
        w->set_app_list_open(true);
        QQuickItem* list = item("androidAppList");
        EXPECT_TRUE(wait_until([&] { return list->property("reveal").toReal() == 1.0; }));
        render();
        return list;
    }
    std::vector<QQuickItem*> tiles(QQuickItem* list) const {
        std::vector<QQuickItem*> out;
        for (QQuickItem* i : descendants(list))
            if (i->objectName() == "tileSquare") out.push_back(i->parentItem());
        return out;
    }
};

TEST_F(AppListTest, GridColumnsAndRows) {
    QQuickItem* list = item("androidAppList");
    ASSERT_TRUE(list);
    struct Case {
        qreal content;
        int columns;
        qreal cell;
    } cases[] = {{191, 1, 191}, {192, 2, 96}, {95, 1, 95}, {384, 4, 96}, {-20, 1, -20}};
    for (const Case& c : cases) {
        list->setProperty("width", c.content + 32);
        EXPECT_EQ(list->property("columns").toInt(), c.columns) << c.content;
        EXPECT_EQ(list->property("cellWidth").toReal(), c.cell) << c.content;
    }
    // 9 apps in 4 columns: 3 rows, the last tile alone at the left edge.
    list->setProperty("width", 384 + 32);
    w->set_android_apps(apps(9));
    EXPECT_EQ(list->property("gridHeight").toReal(), 300);
    const auto shown = tiles(list);
    ASSERT_EQ(shown.size(), 9u);
    QQuickItem* last = shown.back();
    EXPECT_EQ(QRectF(last->x(), last->y(), last->width(), last->height()), QRectF(0, 200, 96, 100));
    EXPECT_EQ(shown[5]->x(), 96);
    EXPECT_EQ(shown[5]->y(), 100);
    // An empty list: header, field and a grid of no height.
    w->set_android_apps({});
    EXPECT_EQ(list->property("gridHeight").toReal(), 0);
    EXPECT_TRUE(loaded("searchField"));
}

TEST_F(AppListTest, ChooserOnlyWithAppWindowsAndTheModeATilePasses) {
    std::vector<std::pair<int, QString>> opened;
    w->on_open_phone_app([&](int row, const QString& mode) { opened.emplace_back(row, mode); });
    w->set_android_apps(apps(6));
    QQuickItem* list = open_list();
    EXPECT_FALSE(loaded("openModeChooser"));
    w->set_app_menu_open(true);
    render();
    QQuickItem* chooser = loaded_item("openModeChooser");
    ASSERT_TRUE(chooser);
    EXPECT_EQ(QSizeF(chooser->width(), chooser->height()), QSizeF(210, 30));
    EXPECT_EQ(chooser->property("labels").toStringList(), (QStringList{"On the phone", "New window"}));
    EXPECT_EQ(chooser->property("shownValue").toString(), "phone");
    // "New window": only the window's mode changes; nothing opens.
    QMetaObject::invokeMethod(chooser, "choose", Q_ARG(QVariant, QVariant("window")));
    EXPECT_EQ(w->app_open_mode(), "window");
    EXPECT_TRUE(opened.empty());
    EXPECT_TRUE(w->app_list_open());
    QTest::mouseClick(w->handle(), Qt::LeftButton, Qt::NoModifier, centre(tiles(list)[4]));
    // A device without app windows: no chooser, and tiles open on the phone.
    w->set_app_menu_open(false);
    EXPECT_FALSE(loaded("openModeChooser"));
    render();
    QTest::mouseClick(w->handle(), Qt::LeftButton, Qt::NoModifier, centre(tiles(list)[2]));
    EXPECT_EQ(opened, (std::vector<std::pair<int, QString>>{{4, "window"}, {2, "phone"}}));
    // Back on a capable device the chooser shows the earlier pick.
    w->set_app_menu_open(true);
    EXPECT_EQ(loaded_item("openModeChooser")->property("shownValue").toString(), "window");
    // A long title never squeezes the chooser.
    w->set_app_list_title(QString(300, 'T'));
    render();
    EXPECT_EQ(loaded_item("openModeChooser")->width(), 210);
}

// The header in the card's width: the open-where choice beside the title
// while the whole title fits there, else on its own line under it; the title
// never squeezed away, the close button and the rows below inside the card.
TEST_F(AppListTest, TheHeaderKeepsTitleChooserAndCloseInsideTheCard) {
    struct Case {
        qreal width;  // the card's
        std::string title;
        bool beside;
        bool whole;
    } cases[] = {
        {864, "Apps on Pixel 8", true, true},
        {500, "Apps on Google Pixel 8", true, true},
        // The 740-px window with the device list, in Indonesian: it was cut to "Aplikasi di Googl…".
        {488, "Aplikasi di Google Pixel 8", false, true},
        // The smallest window with the device list: the close button was past the card's edge.
        {258, "Apps on Google Pixel 8", false, true},
        {258, "Aplikasi di Google Pixel 8", false, true},
        {864, std::string(300, 'T'), false, false},
    };
    w->set_android_apps(apps(6));
    w->set_app_menu_open(true);
    QQuickItem* list = open_list();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " " + c.title);
        list->setProperty("width", c.width);
        w->set_app_list_title(QString::fromStdString(c.title));
        render();
        const auto in_card = [&](QQuickItem* i) {
            return i->mapRectToItem(list, QRectF(0, 0, i->width(), i->height()));
        };
        const QRectF card(0, 0, c.width, list->height());
        QQuickItem* title = find_item(list, "appListTitle");
        QQuickItem* chooser = loaded_item("openModeChooser");
        QQuickItem* close = find_item(list, "closeButton");
        QQuickItem* field = loaded_item("searchField");
        ASSERT_TRUE(title && chooser && close && field);
        EXPECT_GT(title->width(), 100);
        EXPECT_EQ(title->property("truncated").toBool(), !c.whole);
        EXPECT_LE(title->property("lineCount").toInt(), 2);
        EXPECT_EQ(chooser->width(), 210);
        for (QQuickItem* i : {title, chooser, close, field})
            EXPECT_TRUE(card.contains(in_card(i))) << i->objectName().toStdString();
        const QRectF t = in_card(title), ch = in_card(chooser), cl = in_card(close);
        EXPECT_LE(t.right(), cl.left());
        if (c.beside) {
            EXPECT_LE(t.right(), ch.left());
            EXPECT_LE(ch.right(), cl.left());
        } else {
            EXPECT_GE(ch.top(), std::max(t.bottom(), cl.bottom()));
            EXPECT_EQ(ch.left(), 16);
        }
        EXPECT_GE(in_card(field).top(), ch.bottom());
        // A title cut after two lines shows whole in the shared tooltip.
        QTest::mouseMove(w->handle(), centre(title));
        EXPECT_EQ(w->popup_anchor().tip_open, !c.whole);
        if (!c.whole) {
            EXPECT_EQ(w->popup_anchor().tip_text.toStdString(), c.title);
        }
        QTest::mouseMove(w->handle(), centre(field));
    }
}

TEST_F(AppListTest, SearchFieldCallsAndLife) {
    std::vector<QString> filters;
    w->on_filter_phone_apps([&](const QString& t) { filters.push_back(t); });
    w->set_android_apps_loading(true);
    w->set_app_list_status(QString::fromUtf8("Reading the phone's apps…"));
    open_list();
    EXPECT_FALSE(loaded("searchField"));
    EXPECT_TRUE(loaded("busyBar"));
    w->set_android_apps_loading(false);
    w->set_android_apps(apps(12));
    render();
    QQuickItem* field = loaded_item("searchField");
    ASSERT_TRUE(field);
    EXPECT_EQ(field->height(), 32);
    EXPECT_TRUE(find_item(field, "searchPlaceholder")->isVisible());
    QTest::mouseClick(w->handle(), Qt::LeftButton, Qt::NoModifier, centre(field));
    for (const char c : {'c', 'h'}) QTest::keyClick(w->handle(), c);
    EXPECT_EQ(filters, (std::vector<QString>{"c", "ch"}));
    EXPECT_FALSE(find_item(field, "searchPlaceholder")->isVisible());
    // Enter and Escape do nothing beyond the input.
    QTest::keyClick(w->handle(), Qt::Key_Return);
    QTest::keyClick(w->handle(), Qt::Key_Escape);
    EXPECT_TRUE(w->app_list_open());
    EXPECT_EQ(filters.size(), 2u);

    // Closed and opened again from the cache: all apps, the text stays.
    w->set_app_list_open(false);
    w->set_android_apps(apps(12));
    w->set_app_list_open(true);
    EXPECT_EQ(loaded_item("searchField"), field);
    EXPECT_EQ(field->property("text").toString(), "ch");
    EXPECT_EQ(item("androidAppList")->property("appCount").toInt(), 12);
    QTest::keyClick(w->handle(), Qt::Key_Backspace);
    QTest::keyClick(w->handle(), Qt::Key_Backspace);
    EXPECT_EQ(filters, (std::vector<QString>{"c", "ch", "c", ""}));
    EXPECT_TRUE(find_item(field, "searchPlaceholder")->isVisible());

    // A reload drops the field; it comes back empty.
    QTest::keyClick(w->handle(), 'x');
    w->set_android_apps_loading(true);
    EXPECT_FALSE(loaded("searchField"));
    w->set_android_apps_loading(false);
    ASSERT_TRUE(loaded_item("searchField"));
    EXPECT_EQ(loaded_item("searchField")->property("text").toString(), "");
}

TEST_F(AppListTest, IphonePickerHasNoFieldAndSendsTheIndexOnly) {
    std::vector<int> sent;
    w->on_send_files_to_app([&](int row) { sent.push_back(row); });
    int opened = 0;
    w->on_open_phone_app([&](int, const QString&) { ++opened; });
    w->set_app_menu_open(true);
    w->set_ios_file_apps(apps(30));
    ASSERT_TRUE(w->show().has_value());
    w->set_ios_app_picker_open(true);
    QQuickItem* picker = item("iosAppPicker");
    ASSERT_TRUE(wait_until([&] { return picker->property("reveal").toReal() == 1.0; }));
    render();
    for (QQuickItem* i : descendants(picker)) {
        EXPECT_NE(i->objectName(), "searchInput");
        if (i->objectName() == "openModeChooser" || i->objectName() == "searchField") {
            EXPECT_FALSE(i->property("active").toBool()) << "only the Android list has the chooser and the field";
        }
    }
    QTest::mouseClick(w->handle(), Qt::LeftButton, Qt::NoModifier, centre(tiles(picker)[3]));
    EXPECT_EQ(sent, std::vector<int>{3});
    EXPECT_EQ(opened, 0);
}

TEST_F(AppListTest, TileSinksWhilePressedAndReleasingOutsideOpensNothing) {
    int opened = 0;
    w->on_open_phone_app([&](int, const QString&) { ++opened; });
    w->set_android_apps(apps(3));
    QQuickItem* list = open_list();
    QQuickItem* tile = tiles(list)[1];
    QQuickItem* square = find_item(tile, "tileSquare");
    EXPECT_EQ(square->y(), 12);
    EXPECT_EQ(square->x(), (tile->width() - 50) / 2);
    QTest::mousePress(w->handle(), Qt::LeftButton, Qt::NoModifier, centre(tile));
    EXPECT_TRUE(wait_until([&] { return square->y() == 14; }));
    QTest::mouseMove(w->handle(), centre(tile) + QPoint(0, 300));
    QTest::mouseRelease(w->handle(), Qt::LeftButton, Qt::NoModifier, centre(tile) + QPoint(0, 300));
    EXPECT_TRUE(wait_until([&] { return square->y() == 12; }));
    EXPECT_EQ(opened, 0);
    // Name and initials.
    EXPECT_EQ(find_item(tile, "tileName")->property("text").toString(), "App 1");
    EXPECT_EQ(find_item(tile, "tileInitial")->property("text").toString(), "A1");
    EXPECT_EQ(find_item(tile, "tileName")->property("width").toReal(), tile->width() - 12);
}

// A name too long for two lines shows two lines in the 28 px box, the second
// ending in "…": both line bands under the square carry the name's ink.
TEST_F(AppListTest, ALongNameShowsTwoLinesAndAnEllipsis) {
    auto rows = apps(2);
    rows[1].name = "Samsung Galaxy Wearable Companion Manager";
    w->set_android_apps(rows);
    QQuickItem* list = open_list();
    QQuickItem* tile = tiles(list)[1];
    QQuickItem* name = find_item(tile, "tileName");
    ASSERT_TRUE(name);
    EXPECT_EQ(name->property("lineCount").toInt(), 2);
    EXPECT_TRUE(name->property("truncated").toBool());
    EXPECT_EQ(name->height(), 28);
    const QImage shot = w->handle()->grabWindow();
    const QPointF at = name->mapToScene({0, 0});
    const QColor text = w->theme().text();
    const auto ink = [&](int y0, int y1) {
        int n = 0;
        for (int y = int(at.y()) + y0; y < int(at.y()) + y1; ++y)
            for (int x = int(at.x()); x < int(at.x() + name->width()); ++x) {
                const QColor c = shot.pixelColor(x, y);
                n += std::abs(c.red() - text.red()) + std::abs(c.green() - text.green()) +
                         std::abs(c.blue() - text.blue()) <
                     90;
            }
        return n;
    };
    EXPECT_GT(ink(0, 14), 15) << "no first line";
    EXPECT_GT(ink(14, 28), 15) << "no second line";
    EXPECT_LT(ink(28, 34), 3) << "a third line below the box";
    // A short name keeps one line.
    EXPECT_EQ(find_item(tiles(list)[0], "tileName")->property("lineCount").toInt(), 1);
}

TEST_F(AppListTest, CloseButtonTooltipAndClose) {
    int closed = 0;
    w->on_close_app_list([&] { ++closed; });
    QQuickItem* list = open_list();
    QQuickItem* close = find_item(list, "closeButton");
    ASSERT_TRUE(close);
    EXPECT_GE(close->height(), 32);
    EXPECT_EQ(close->width(), 34);
    QTest::mouseMove(w->handle(), centre(close));
    EXPECT_TRUE(w->popup_anchor().tip_open);
    EXPECT_EQ(w->popup_anchor().tip_text, "Close");
    // On screen the bubble lies over the list, not under it: its own fill is
    // read back from the grab at its top middle, over the list's card between
    // the button and the search field.
    QQuickItem* bubble = item("tooltip");
    ASSERT_TRUE(bubble);
    ASSERT_TRUE(wait_until([&] { return bubble->opacity() == 1.0; }));
    render();
    const QRectF tip = bubble->mapRectToScene(QRectF(0, 0, bubble->width(), bubble->height()));
    const QRectF in_list = list->mapRectToScene(QRectF(0, 0, list->width(), list->height()));
    const QPointF probe(tip.center().x(), tip.top() + 2);
    ASSERT_TRUE(in_list.contains(probe)) << "the bubble is not over the list";
    const QColor seen = w->handle()->grabWindow().pixelColor(probe.toPoint());
    const QColor fill = find_item(bubble, "tooltipBody")->property("color").value<QColor>();
    EXPECT_LE(
        std::abs(seen.red() - fill.red()) + std::abs(seen.green() - fill.green()) + std::abs(seen.blue() - fill.blue()),
        24)
        << "at the bubble's top the screen shows " << seen.name().toStdString();
    QTest::mouseClick(w->handle(), Qt::LeftButton, Qt::NoModifier, centre(close));
    EXPECT_FALSE(w->popup_anchor().tip_open);
    EXPECT_EQ(closed, 1);
    // Leaving the Android page hides the list although it is still wanted.
    w->set_page("apple");
    EXPECT_TRUE(wait_until([&] { return !list->property("exists").toBool(); }));
    w->set_page("android");
    EXPECT_TRUE(wait_until([&] { return list->property("reveal").toReal() == 1.0; }));
}

}  // namespace
}  // namespace quillet::ui::testing
