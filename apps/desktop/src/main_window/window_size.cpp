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
    // The edge the user's last press was nearer to (the header's controls
    // keep to the right).
    QQuickWindow* pressed_in = nullptr;
    bool keep_right = false;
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
    const bool reached =
        g_own.asked.isEmpty() || now.size() == g_own.asked || Clock::now() - g_own.at > std::chrono::seconds(2);
    if (busy || !still || !reached) return true;
    g_own.reported = now;
    // In the screen's pixels, as the window system reports the window.
    const double f = win->devicePixelRatio();
    const auto px = [f](int v) { return std::lround(v * f); };
    log()->info("window: layout settled #{} at {}x{}+{}+{}", ++g_own.settled_lines, px(now.width()), px(now.height()),
                px(now.x()), px(now.y()));
    return false;
}

void note_user_press(QQuickWindow* win, QPointF at) {
    g_own.pressed_in = win;
    g_own.keep_right = at.y() < 8 + 50 || at.x() > win->width() / 2.0;
}

bool window_at_own_size(QQuickWindow* win) { return win && !g_own.asked.isEmpty() && win->size() == g_own.asked; }

QRect own_geometry_in(const QRect& now, float width, float height, const WorkArea& a, bool keep_right) {
    const int w = static_cast<int>(std::lround(std::min(width, a.width)));
    const int h = static_cast<int>(std::lround(std::min(height, a.height)));
    const int left = static_cast<int>(std::lround(a.x)), top = static_cast<int>(std::lround(a.y));
    const int right = static_cast<int>(std::lround(a.x + a.width)),
              bottom = static_cast<int>(std::lround(a.y + a.height));
    const int x = keep_right ? now.x() + now.width() - w : now.x();
    return {std::max(left, std::min(x, right - w)), std::max(top, std::min(now.y(), bottom - h)), w, h};
}

bool own_request_needed(const QRect& now, const QRect& to, const QSize& asked) {
    return to != now || (!asked.isEmpty() && asked != now.size());
}

void size_own_window(MainWindow& w, const WorkArea& area, float width, float height) {
    QQuickWindow* win = w.handle();
    if (!win || !win->handle()) return;
    const QRect now = win->geometry();
    const QRect to = own_geometry_in(now, width, height, area, g_own.pressed_in == win && g_own.keep_right);
    if (!own_request_needed(now, to, g_own.asked)) return;
    // One request: a resize and a move after it showed the window past the screen's edge between them.
    if (to.topLeft() == now.topLeft()) resize_own_window(win, to.width(), to.height());
    else set_own_window_geometry(win, to);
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

SizeF fit_video_size_in(const WorkArea& area, float chrome_width, float chrome_height, float pw, float ph) {
    const float a = pw / std::max(ph, 1.0f);
    const float rw = 0.6f * area.width - (chrome_width + 12);
    const float rh = 0.85f * area.height - (chrome_height + 12);
    SizeF s = rw < a * rh ? SizeF{rw, rw / a} : SizeF{a * rh, rh};
    return {std::max(s.width, 1.0f), std::max(s.height, 1.0f)};
}

FittedWindow fitted_window_in(const WorkArea& area, float chrome_width, float chrome_height, float pw, float ph,
                              float zoom) {
    const float cw = chrome_width + 12, ch = chrome_height + 12;
    const float a = pw / std::max(ph, 1.0f);
    // The largest picture of aspect a within w × h, nothing under 1.
    const auto within = [a](float w, float h) {
        w = std::max(w, 1.0f), h = std::max(h, 1.0f);
        return w < a * h ? SizeF{w, w / a} : SizeF{a * h, h};
    };
    const auto shorter = [](SizeF s) { return std::min(s.width, s.height); };
    const SizeF room = within(area.width - cw, area.height - ch);
    FittedWindow out;
    // As fit_video_size_in, with the shape kept when the chrome leaves no room.
    SizeF picture = within(0.6f * area.width - cw, 0.85f * area.height - ch);
    if (zoom > 0) {
        const float scale =
            std::max(std::min({zoom, (area.width - cw) / picture.width, (area.height - ch) / picture.height}), 0.2f);
        const SizeF zoomed{picture.width * scale, picture.height * scale};
        // A zoom learnt in a roomier window may leave no picture beside the panels open now.
        if (shorter(zoomed) + 0.5f >= std::min(usable_picture_side, shorter(room))) picture = zoomed;
        else out.zoom_kept = false;
    }
    if (const float side = shorter(picture); side < usable_picture_side) {
        // The panels took the rest of the 60 %: the window grows by what a usable picture needs.
        const float k = usable_picture_side / side;
        picture = {picture.width * k, picture.height * k};
    }
    if (picture.width > room.width || picture.height > room.height) picture = room;
    out.picture = picture;
    // Never under the window's own minimum (510 × 440, which a window manager
    // would enforce anyway), nor past the work area.
    out.window = {std::min(std::max(cw + picture.width, 510.0f), area.width),
                  std::min(std::max(ch + picture.height, 440.0f), area.height)};
    return out;
}

std::optional<SizeF> fit_video_size(MainWindow& w, float pw, float ph) {
    const auto area = monitor_work_area(w);
    if (!area) return std::nullopt;
    return fit_video_size_in(*area, w.chrome_width(), w.chrome_height(), pw, ph);
}

}  // namespace quillet
