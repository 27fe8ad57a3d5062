#include "main_window/window_size.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <QQuickWindow>
#include <QScreen>
#include <quillet-ui/main_window.h>

#include "shell/logging.h"

namespace quillet {

namespace {
using Clock = std::chrono::steady_clock;

// UI thread only.
struct OwnPlacement {
    QSize asked;  // the last size asked for; empty before any
    Clock::time_point at{};
    std::optional<QRect> seen, reported;
    long settled_lines = 0;  // numbers the lines, so a reader can wait for one after its own step
};
OwnPlacement g_own;
}  // namespace

void resize_own_window(QQuickWindow* win, int width, int height) {
    win->resize(width, height);
    g_own.asked = QSize(width, height);
    g_own.at = Clock::now();
}

void move_own_window(QQuickWindow* win, QPoint to) {
    win->setPosition(to);
    g_own.at = Clock::now();
}

void set_own_window_geometry(QQuickWindow* win, const QRect& geometry) {
    win->setGeometry(geometry);
    g_own.asked = geometry.size();
    g_own.at = Clock::now();
}

bool report_layout_settled(QQuickWindow* win, bool busy) {
    if (!win || !win->handle()) return false;
    const QRect now = win->geometry();
    const bool still = g_own.seen == now;
    g_own.seen = now;
    if (g_own.reported == now) return false;
    const bool reached = g_own.asked.isEmpty() || now.size() == g_own.asked || Clock::now() - g_own.at > std::chrono::seconds(2);
    if (busy || !still || !reached) return true;
    g_own.reported = now;
    // In the screen's pixels, as the window system reports the window.
    const double f = win->devicePixelRatio();
    const auto px = [f](int v) { return std::lround(v * f); };
    log()->info("window: layout settled #{} at {}x{}+{}+{}", ++g_own.settled_lines, px(now.width()), px(now.height()), px(now.x()), px(now.y()));
    return false;
}

std::optional<WorkArea> monitor_work_area(MainWindow& w) {
    QQuickWindow* win = w.handle();
    if (!win || !win->handle()) return std::nullopt;
    QScreen* screen = win->screen();
    if (!screen) return std::nullopt;
    const QRect r = screen->availableGeometry();
    if (r.width() <= 0 || r.height() <= 0) return std::nullopt;
    return WorkArea{static_cast<float>(r.x()), static_cast<float>(r.y()), static_cast<float>(r.width()),
                    static_cast<float>(r.height())};
}

void keep_window_on_screen(MainWindow& w, const WorkArea& a, float width, float height) {
    QQuickWindow* win = w.handle();
    if (!win || !win->handle()) return;
    const float px = static_cast<float>(win->x()), py = static_cast<float>(win->y());
    const float nx = std::max(a.x, std::min(px, a.x + a.width - width));
    const float ny = std::max(a.y, std::min(py, a.y + a.height - height));
    if (std::abs(nx - px) > 0.5f || std::abs(ny - py) > 0.5f)
        move_own_window(win, QPoint(static_cast<int>(std::lround(nx)), static_cast<int>(std::lround(ny))));
}

SizeF fit_video_size_in(const WorkArea& area, float chrome_width, float chrome_height, float pw, float ph) {
    const float a = pw / std::max(ph, 1.0f);
    const float rw = 0.6f * area.width - (chrome_width + 12);
    const float rh = 0.85f * area.height - (chrome_height + 12);
    SizeF s = rw < a * rh ? SizeF{rw, rw / a} : SizeF{a * rh, rh};
    return {std::max(s.width, 1.0f), std::max(s.height, 1.0f)};
}

std::optional<SizeF> fit_video_size(MainWindow& w, float pw, float ph) {
    const auto area = monitor_work_area(w);
    if (!area) return std::nullopt;
    return fit_video_size_in(*area, w.chrome_width(), w.chrome_height(), pw, ph);
}

}  // namespace quillet
