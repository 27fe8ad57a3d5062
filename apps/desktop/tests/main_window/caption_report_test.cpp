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
    EXPECT_TRUE(run_until([&] { return has("strip-button-cut\tdeviceControlStrip\t") && has("\tstrip-lock\n"); }))
        << report();
    EXPECT_FALSE(has("strip-button-cut\tdeviceControlStrip\t") && has("\tstrip-back\n")) << report();
    EXPECT_FALSE(has("under-settingsPage\tdeviceControlStrip")) << report();

    window->handle()->resize(940, 720);
    // Wide enough: the row whole, once laid out anew.
    EXPECT_TRUE(run_until([&] { return report().starts_with("window 940x720 ") && !has("strip-button-cut"); }))
        << report();
    EXPECT_FALSE(has("shown-twice")) << report();
    // Two cards' profile choosers on view: the second is named.
    QQuickItem* sidebar = named(content(), "deviceSidebar");
    ASSERT_TRUE(sidebar);
    add_text(sidebar, "Text { objectName: \"profileChooser\"; x: 20; y: 300; text: \"one\" }");
    EXPECT_FALSE(has("shown-twice")) << report();
    add_text(sidebar, "Text { objectName: \"profileChooser\"; x: 20; y: 340; text: \"two\" }");
    EXPECT_TRUE(has("shown-twice\tdeviceSidebar\t")) << report();
}

// One planted fault of each kind the account names, each found with its
// kind and text, so that a walk that relies on the account fails when any of
// its checks stops working. A cut text that shows whole in the tooltip is
// read there and is no fault.
TEST_F(CaptionReport, NamesEachKindOfFaultPlantedInTheWindow) {
    window->set_settings_open(true);
    window->set_settings_progress(1);
    window->set_app_list_open(true);
    QQuickItem* card = named(content(), "androidAppList");
    QQuickItem* settings = named(content(), "settingsPage");
    QQuickItem* frame = named(content(), "frame");
    ASSERT_TRUE(card && settings && frame);
    ASSERT_TRUE(run_until([&] { return card->opacity() == 1.0 && settings->isVisible() && settings->width() > 1; }));
    ASSERT_TRUE(run_until([&] { return report().find(" settingsPage") != std::string::npos; }, 5000)) << report();
    // A child of the frame drawn under the settings panel (an earlier one).
    QQuickItem* below_settings = nullptr;
    for (QQuickItem* child : frame->childItems()) {
        if (child == settings) break;
        if (child->isVisible() && child->objectName() != "androidAppList") below_settings = child;
    }
    ASSERT_TRUE(below_settings);
    const QPointF panel_left = below_settings->mapFromScene(settings->mapToScene(QPointF(0, 0)));
    const QByteArray across_panel =
        "x: " + QByteArray::number(panel_left.x() - 30) + "; y: " + QByteArray::number(panel_left.y() + 200);
    const QByteArray past_window = "x: " + QByteArray::number(frame->width() - 30) + "; y: 300";

    struct Case {
        const char* name;
        QQuickItem* parent;
        QByteArray qml;
        const char* kind;  // nullptr: not reported
        const char* text;
    };
    const std::vector<Case> cases{
        {"elided", card, "Text { x: 40; y: 80; width: 40; elide: Text.ElideRight; text: \"Elided caption\" }", "elided",
         "Elided caption"},
        {"elided, whole in the tooltip", card,
         "Text { property bool wholeInTooltip: true; x: 40; y: 110; width: 40; elide: Text.ElideRight; text: \"Tooltip caption\" }",
         nullptr, "Tooltip caption"},
        {"squeezed", card, "Text { x: 40; y: 140; width: 0; text: \"Squeezed\" }", "squeezed", "Squeezed"},
        {"clipped", card,
         "Item { x: 40; y: 170; width: 30; height: 20; clip: true; Text { text: \"Clipped caption\" } }", "clipped",
         "Clipped caption"},
        {"past the card", card, "Text { x: parent.width + 4; y: 40; text: \"Past the card\" }", "past-androidAppList",
         "Past the card"},
        {"past the window", frame, "Text { " + past_window + "; text: \"Past the window\" }", "window",
         "Past the window"},
        {"under the settings", below_settings, "Text { " + across_panel + "; text: \"Under the panel\" }",
         "under-settingsPage", "Under the panel"},
        {"over another caption", card,
         "Item { x: 40; y: 230; Text { text: \"Lower caption\" } Text { x: 6; y: 3; text: \"Upper caption\" } }",
         "overlap", "Lower caption / Upper caption"},
    };
    for (const Case& c : cases) ASSERT_TRUE(add_text(c.parent, c.qml)) << c.name;
    const std::string faults = report();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string found;
        for (std::size_t at = 0; at < faults.size();) {
            const std::size_t end = std::min(faults.find('\n', at), faults.size());
            const std::string l = faults.substr(at, end - at);
            if (l.ends_with(std::string("\t") + c.text)) found = l;
            at = end + 1;
        }
        if (!c.kind) {
            EXPECT_EQ(found, "") << faults;
        } else {
            EXPECT_TRUE(found.starts_with(std::string(c.kind) + "\t")) << "found: \"" << found << "\"\n" << faults;
        }
    }

    // The strip's row cut at the right with its fade gone.
    window->set_settings_open(false);
    window->set_settings_progress(0);
    window->handle()->resize(510, 720);
    QQuickItem* scroll = nullptr;
    ASSERT_TRUE(run_until([&] {
        scroll = named(content(), "stripScroll");
        return scroll && scroll->property("contentWidth").toReal() > scroll->width() + 1;
    })) << "the strip's row is not cut at 510 px";
    EXPECT_EQ(report().find("strip-cut-without-hint"), std::string::npos) << report();
    QQuickItem* fade = named(content(), "stripFadeRight");
    ASSERT_TRUE(fade && fade->isVisible());
    fade->setVisible(false);
    EXPECT_NE(report().find("strip-cut-without-hint\tdeviceControlStrip\t"), std::string::npos) << report();
}
