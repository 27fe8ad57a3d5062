#include "main_window/window_size.h"

#include <algorithm>
#include <cmath>

#include <QQuickWindow>
#include <QScreen>
#include <quillet-ui/main_window.h>

namespace quillet {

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
        win->setPosition(static_cast<int>(std::lround(nx)), static_cast<int>(std::lround(ny)));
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
