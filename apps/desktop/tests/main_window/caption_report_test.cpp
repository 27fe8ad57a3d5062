// The test-only caption account on a real main window (offscreen): where it
// places the strip's Apps button, a text a layout squeezed to no width, and
// a row that runs past the app list's card (over the picture, the mirror
// view hides what lies outside the card).
#include <gtest/gtest.h>

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <quillet-ui/main_window.h>

#include "../app_window_fixture.h"
#include "main_window/caption_report.h"

using namespace quillet;

namespace {

QQuickItem* named(QQuickItem* item, const QString& name) {
    if (item->objectName() == name) return item;
    for (QQuickItem* child : item->childItems())
        if (QQuickItem* found = named(child, name)) return found;
    return nullptr;
}

class CaptionReport : public quillet::testing::AppWindowTest {
protected:
    void SetUp() override {
        make_window();
        window->set_page("android");
        window->set_android_phase("streaming");
        window->set_app_list_title("Apps on Pixel 8");
        window->set_app_menu_open(true);
        // Beside the settings and the device list the strip's column (340 px)
        // holds its whole row.
        window->handle()->resize(940, 720);
        window->show();
    }
    QQuickItem* content() const { return window->handle()->contentItem(); }
    std::string report() const { return caption_report(content()); }
    // A text of the given QML placed under `parent`, kept until the window goes.
    QQuickItem* add_text(QQuickItem* parent, const QByteArray& qml) {
        QQmlComponent component(qmlEngine(content()));
        component.setData("import QtQuick\n" + qml, QUrl());
        auto* item = qobject_cast<QQuickItem*>(component.beginCreate(qmlEngine(content())->rootContext()));
        EXPECT_TRUE(item) << component.errorString().toStdString();
        if (!item) return nullptr;
        item->setParent(parent);
        item->setParentItem(parent);
        component.completeCreate();
        return item;
    }
};

}  // namespace

TEST_F(CaptionReport, PlacesTheAppsButtonAndNamesSqueezedTextsAndRowsPastTheCard) {
    // The Apps button where the strip draws it, inside the strip's row.
    QQuickItem* apps = nullptr;
    ASSERT_TRUE(run_until([&] { return (apps = named(content(), "strip-apps")) && apps->width() > 0; }));
    const QRectF at = apps->mapRectToScene(QRectF(0, 0, apps->width(), apps->height()));
    const std::string head = report().substr(0, report().find('\n'));
    int x = 0, y = 0, w = 0, h = 0;
    const auto key = head.find(" button strip-apps ");
    ASSERT_NE(key, std::string::npos) << head;
    ASSERT_EQ(std::sscanf(head.c_str() + key + 19, "%d %d %d %d", &x, &y, &w, &h), 4) << head;
    EXPECT_EQ(QRect(x, y, w, h), at.toRect());

    // The app list open: listed with the panels, and nothing of it cut.
    window->set_app_list_open(true);
    QQuickItem* card = named(content(), "androidAppList");
    ASSERT_TRUE(run_until([&] { return card->opacity() == 1.0; }));
    const auto whole = [&] {
        const std::string r = report();
        return r.find(" androidAppList captions ") != std::string::npos && std::count(r.begin(), r.end(), '\n') == 1;
    };
    EXPECT_TRUE(run_until(whole, 5000)) << report();
    EXPECT_TRUE(report().starts_with("window 940x720 panels ")) << report();

    // A text pushed past the card's right edge, and one a layout gave no width.
    add_text(card, "Text { x: parent.width + 4; y: 40; text: \"Past the card\" }");
    add_text(card, "Text { x: 40; y: 40; width: 0; text: \"Squeezed\" }");
    const std::string faults = report();
    EXPECT_NE(faults.find("past-androidAppList\tandroidAppList\t"), std::string::npos) << faults;
    EXPECT_NE(faults.find("\tPast the card\n"), std::string::npos) << faults;
    EXPECT_NE(faults.find("squeezed\tandroidAppList\t"), std::string::npos) << faults;
    EXPECT_NE(faults.find("\tSqueezed\n"), std::string::npos) << faults;
}

// A strip row wider than its column names each button it cuts, and a glyph
// the strip's edge cuts is not taken for one under the settings beside it
// (only its shown part counts); a second Android video card on view is named.
TEST_F(CaptionReport, NamesCutStripButtonsAndASecondVideoCard) {
    window->handle()->resize(900, 720);
    const auto has = [&](const std::string& line) { return report().find(line) != std::string::npos; };
    ASSERT_TRUE(run_until([&] { return report().starts_with("window 900x720 "); }));
    EXPECT_TRUE(run_until([&] { return has("strip-button-cut\tdeviceControlStrip\t") && has("\tstrip-lock\n"); })) << report();
    EXPECT_FALSE(has("strip-button-cut\tdeviceControlStrip\t") && has("\tstrip-back\n")) << report();
    EXPECT_FALSE(has("under-settingsPage\tdeviceControlStrip")) << report();

    window->handle()->resize(940, 720);
    // Wide enough: the row whole, once laid out anew.
    EXPECT_TRUE(run_until([&] { return report().starts_with("window 940x720 ") && !has("strip-button-cut"); })) << report();
    EXPECT_FALSE(has("shown-twice")) << report();
    // Two cards' profile choosers on view: the second is named.
    QQuickItem* sidebar = named(content(), "deviceSidebar");
    ASSERT_TRUE(sidebar);
    add_text(sidebar, "Text { objectName: \"profileChooser\"; x: 20; y: 300; text: \"one\" }");
    EXPECT_FALSE(has("shown-twice")) << report();
    add_text(sidebar, "Text { objectName: \"profileChooser\"; x: 20; y: 340; text: \"two\" }");
    EXPECT_TRUE(has("shown-twice\tdeviceSidebar\t")) << report();
}
