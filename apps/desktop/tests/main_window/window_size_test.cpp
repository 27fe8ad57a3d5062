// When the program says its window stopped moving ("window: layout settled
// #N at WxH+X+Y"), on a window of the offscreen platform: the real-program
// tests wait for that line before they measure or click.
#include <gtest/gtest.h>

#include <QQuickWindow>
#include <functional>
#include <pavoret-testing/log_capture.h>
#include <regex>
#include <thread>

#include "../app_window_fixture.h"
#include "main_window/window_size.h"

using namespace quillet;
using namespace std::chrono_literals;

namespace {

class LayoutSettled : public quillet::testing::AppWindowTest {
protected:
    void SetUp() override {
        make_window();
        win.emplace();
        win->create();
        ASSERT_TRUE(win->handle());
    }
    void TearDown() override {
        win.reset();
        quillet::testing::AppWindowTest::TearDown();
    }
    // The settled lines logged so far.
    std::vector<std::string> settled_lines() const {
        std::vector<std::string> out;
        for (const std::string& l : log.lines())
            if (l.find("window: layout settled") != std::string::npos) out.push_back(l);
        return out;
    }
    std::optional<QQuickWindow> win;
    pavoret::testing::LogCapture log;
};

}  // namespace

// Each case starts from a window the program has just placed somewhere new
// and that one tick has seen there; `step` is what happens before the next.
TEST_F(LayoutSettled, ALineOnlyOnceTheWindowStandsWhereTheProgramAskedAndNothingPlacesIt) {
    struct Case {
        const char* name;
        std::function<void(QQuickWindow&)> step;
        bool busy;
        bool due;   // the tick says the line is still to come
        bool line;  // the tick writes it, with the window's rectangle
    };
    const auto other_size = [](QQuickWindow& w) {
        w.resize(280, 190);  // as a window manager may
        (void)report_layout_settled(&w, false);
    };
    const std::vector<Case> cases{
        {"standing at the size asked", [](QQuickWindow&) {}, false, false, true},
        {"busy (a panel sliding)", [](QQuickWindow&) {}, true, true, false},
        {"moved since the last tick", [](QQuickWindow& w) { w.setPosition(w.x() + 5, w.y()); }, false, true, false},
        {"at another size than asked", other_size, false, true, false},
        {"at another size, asked over 2 s ago",
         [&](QQuickWindow& w) {
             other_size(w);
             std::this_thread::sleep_for(2100ms);
         },
         false, false, true},
        {"the same rectangle as the last line", [](QQuickWindow& w) { (void)report_layout_settled(&w, false); }, false,
         false, false},
    };
    long last_number = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        set_own_window_geometry(&*win, QRect(40 * static_cast<int>(i + 1), 20, 300, 200));
        EXPECT_TRUE(report_layout_settled(&*win, false)) << "a window just moved is not settled";
        c.step(*win);
        const std::size_t before = settled_lines().size();
        EXPECT_EQ(report_layout_settled(&*win, c.busy), c.due);
        const auto lines = settled_lines();
        if (!c.line) {
            EXPECT_EQ(lines.size(), before) << (lines.empty() ? std::string() : lines.back());
            continue;
        }
        ASSERT_EQ(lines.size(), before + 1);
        const QRect g = win->geometry();
        const std::string rect = std::to_string(g.width()) + "x" + std::to_string(g.height()) + "+" +
                                 std::to_string(g.x()) + "+" + std::to_string(g.y());
        std::smatch m;
        ASSERT_TRUE(std::regex_search(lines.back(), m, std::regex("window: layout settled #(\\d+) at (\\S+)$")))
            << lines.back();
        EXPECT_EQ(m[2].str(), rect);
        // Numbered one after another, so that a reader can wait for a line after its own step.
        const long number = std::stol(m[1].str());
        if (last_number) {
            EXPECT_EQ(number, last_number + 1);
        }
        last_number = number;
    }
    EXPECT_GT(last_number, 0);
}

// The geometry a window reports lags a request until the window system
// answers: a fit back to the size it still shows, asked while a larger size
// is on its way, must still go out, or the window ends at the larger one.
TEST(OwnRequest, GoesOutUnlessTheWindowIsAtItAndNothingElseIsOnItsWay) {
    const QRect shown(142, 204, 822, 509);
    struct Case {
        const char* name;
        QRect to;
        QSize asked;
        bool needed;
    };
    const std::vector<Case> cases{
        {"at it, nothing asked yet", shown, {}, false},
        {"at it, and it is what was asked", shown, {822, 509}, false},
        {"at it, but a larger size is on its way", shown, {1138, 820}, true},
        {"another size", QRect(142, 204, 1138, 820), {822, 509}, true},
        {"another place", QRect(100, 204, 822, 509), {822, 509}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(own_request_needed(shown, c.to, c.asked), c.needed);
    }
}
