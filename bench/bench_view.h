#pragma once
// A mirror view on a plain backdrop window under the display, as the
// application lays it out, for the benchmarks that present pictures.
#include <QEventLoop>
#include <QGuiApplication>
#include <QPainter>
#include <QRasterWindow>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>

#include "pavoret-video/view.h"

namespace pavoret::bench {

class Backdrop final : public QRasterWindow {
protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(QRect(QPoint(0, 0), size()), Qt::darkGray); }
};

// Runs the event loop (without spinning) until `done` or the limit.
inline void pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = video::Clock::now() + limit;
    if (done()) return;
    QEventLoop loop;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        if (done() || video::Clock::now() >= deadline) loop.quit();
    });
    timer.start(5);
    loop.exec();
}

// Runs the event loop for `d`, so that the views keep being served.
inline void pump_for(std::chrono::milliseconds d) {
    const auto until = video::Clock::now() + d;
    pump_until([&] { return video::Clock::now() >= until; }, d + std::chrono::seconds(1));
}

// False (after saying why) when no X display is set: the view needs one.
inline bool have_display(const char* program) {
    if (std::getenv("DISPLAY")) return true;
    std::fprintf(stderr, "%s needs a display (for example: xvfb-run -s '-screen 0 1920x1080x24' %s)\n", program, program);
    return false;
}

// A shown backdrop with a visible, exposed view of width x height inside it.
struct BenchView {
    Backdrop window;
    std::optional<video::VideoView> view;

    // False (after printing why) when the view cannot be made.
    bool open(int width, int height) {
        window.setGeometry(0, 0, width + 40, height + 40);
        window.show();
        auto made = video::create_video_view(&window);
        if (!made) {
            std::fprintf(stderr, "%s\n", made.error().c_str());
            return false;
        }
        view.emplace(std::move(*made));
        video::place_video_view(*view, 20, 20, width, height, true, 16);
        pump_until([&] { return video::view_window(*view)->isExposed(); }, std::chrono::seconds(10));
        return true;
    }
};

}  // namespace pavoret::bench
