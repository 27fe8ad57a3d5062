// Lists of rows whose model changes (offscreen), in a binary whose freed
// memory is poisoned (freed_memory_guard.cpp): rows are dropped, their
// deletion runs, and the list is resized before it lays itself out again, as
// when the window's first frame comes after the deletions. Nothing may still
// reach a dropped row; the rows left stack as before.
#include <QJsonArray>
#include <QJsonObject>

#include "ui_fixture.h"

namespace quillet::ui::testing {
namespace {

class RowListsTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        english_with_panels_closed();
        w->handle()->resize(1000, 900);
        ASSERT_TRUE(w->show().has_value());
        render();
    }
    // A screen of the module with the window root, on the window's content.
    std::unique_ptr<QQuickItem> hosted(const char* file, double width, double height) {
        QQmlComponent c(w->engine(), QUrl(QString("qrc:/Quillet/Ui/app/") + file));
        auto* item = qobject_cast<QQuickItem*>(
            c.createWithInitialProperties({{"root", QVariant::fromValue<QObject*>(w->handle())}}));
        EXPECT_TRUE(item) << c.errorString().toStdString();
        if (!item) return nullptr;
        item->setParentItem(w->handle()->contentItem());
        item->setSize({width, height});
        return std::unique_ptr<QQuickItem>(item);
    }
    static std::unique_ptr<QQuickItem> as_item(std::unique_ptr<QObject> o) {
        return std::unique_ptr<QQuickItem>(qobject_cast<QQuickItem*>(o.release()));
    }
    // Runs the deletions the dropped rows queued, and nothing else.
    static void delete_dropped_rows() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }
    // The rows named `prefix` + i under `from`, in order, until one is missing.
    static std::vector<QQuickItem*> rows(QQuickItem* from, const QString& prefix) {
        std::vector<QQuickItem*> out;
        while (QQuickItem* row = find_item(from, prefix + QString::number(out.size()))) out.push_back(row);
        return out;
    }
    // Each row at the list's full width, `gap` below the one before.
    static void expect_stacked(const std::vector<QQuickItem*>& rows, double width, double gap) {
        for (size_t i = 0; i < rows.size(); ++i) {
            EXPECT_DOUBLE_EQ(rows[i]->width(), width) << i;
            EXPECT_DOUBLE_EQ(rows[i]->x(), 0) << i;
            if (i > 0) {
                EXPECT_DOUBLE_EQ(rows[i]->y(), rows[i - 1]->y() + rows[i - 1]->height() + gap) << i;
            }
        }
    }
};

TEST_F(RowListsTest, NumberedStepList) {
    auto list = as_item(make(R"(NumberedStepList { width: 300; steps: ["one", "two", "three", "four", "five"] })"));
    ASSERT_TRUE(list);
    list->setParentItem(w->handle()->contentItem());
    render();
    ASSERT_EQ(rows(list.get(), "numberedStep").size(), 5u);
    list->setProperty("steps", QStringList{"six", "seven"});
    delete_dropped_rows();
    list->setWidth(250);
    render();
    const auto left = rows(list.get(), "numberedStep");
    ASSERT_EQ(left.size(), 2u);
    expect_stacked(left, 250, 9);
    EXPECT_DOUBLE_EQ(list->implicitHeight(), left[1]->y() + left[1]->height());
}

// The Apple page's guide: a list loaded into the waiting card's layout, whose
// lines change when AirPlay starts waiting (the crash of the main window's
// first frame with the Apple page waiting for AirPlay).
TEST_F(RowListsTest, AppleGuide) {
    auto panel = hosted("ApplePanel.qml", 400, 800);
    ASSERT_TRUE(panel);
    render();
    QQuickItem* guide = find_item(panel.get(), "guideBlock");
    ASSERT_TRUE(guide && guide->property("active").toBool());
    ASSERT_EQ(rows(guide, "numberedStep").size(), 5u);
    w->set_airplay_connecting(true);
    delete_dropped_rows();
    panel->setWidth(380);
    render();
    const auto left = rows(guide, "numberedStep");
    ASSERT_EQ(left.size(), 4u);
    expect_stacked(left, 380 - 48, 9);
}

// The connection toast's four steps, whose texts change with the road.
TEST_F(RowListsTest, ConnectToastSteps) {
    w->set_apple_picker_index(1);
    auto panel = hosted("ApplePanel.qml", 400, 800);
    ASSERT_TRUE(panel);
    render();
    QQuickItem* toast = find_item(panel.get(), "connectToast");
    ASSERT_TRUE(toast && toast->property("active").toBool());
    ASSERT_EQ(rows(toast, "toastStep").size(), 4u);
    w->set_apple_wifi_ready(true);
    delete_dropped_rows();
    panel->setWidth(380);
    render();
    const auto left = rows(toast, "toastStep");
    ASSERT_EQ(left.size(), 4u);
    // The card is 380 - 32 wide, its column 40 less.
    expect_stacked(left, 380 - 32 - 40, 6);
    EXPECT_NE(left[1]->property("detail").toString().indexOf("Wi-Fi"), -1);
}

// The Android panel's phone rows, which come and go with the phones.
TEST_F(RowListsTest, AndroidPhoneRows) {
    const auto row = [](const char* name) {
        AdbDeviceRow r;
        r.name = QString::fromUtf8(name);
        r.detail = "USB · Android 14 · Ready";
        r.ready = true;
        return r;
    };
    w->set_adb_devices({row("Pixel 8"), row("Galaxy S23"), row("Pixel 6a")});
    // Narrower than the card's 460 + 32, so that the card follows the width.
    auto panel = hosted("AndroidPanel.qml", 480, 900);
    ASSERT_TRUE(panel);
    render();
    ASSERT_EQ(rows(panel.get(), "deviceRow").size(), 3u);
    const double width = rows(panel.get(), "deviceRow")[0]->width();
    w->set_adb_devices({row("Pixel 8")});
    delete_dropped_rows();
    panel->setWidth(440);
    render();
    const auto left = rows(panel.get(), "deviceRow");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_LT(left[0]->width(), width);
    EXPECT_DOUBLE_EQ(left[0]->width(), find_item(panel.get(), "panelColumn")->width());
}

// A connection-mode card's feature lines.
TEST_F(RowListsTest, ModeCardLines) {
    auto card = as_item(make(R"(ModeCard {
        width: 420
        title: "Apple Driver"
        lines: [{ok: true, text: "One"}, {ok: true, text: "Two"}, {ok: false, text: "Three"}]
    })"));
    ASSERT_TRUE(card);
    card->setParentItem(w->handle()->contentItem());
    render();
    const auto count = [&] {
        int n = 0;
        for (QQuickItem* i : descendants(card.get())) n += i->objectName() == "modeFeature" && i->parentItem();
        return n;
    };
    ASSERT_EQ(count(), 3);
    card->setProperty("lines", QVariantList{QVariantMap{{"ok", true}, {"text", "Four"}}});
    delete_dropped_rows();
    card->setWidth(360);
    render();
    EXPECT_EQ(count(), 1);
}

}  // namespace
}  // namespace quillet::ui::testing
