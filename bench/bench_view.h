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
#include <cstring>
#include <functional>

#include "environment.h"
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

// Shows a backdrop window with a visible, exposed mirror view of width x
// height inside it and runs `body` with the view; its result is the
// program's. 2 without a display, 1 when the view cannot be made.
inline int run_with_view(int argc, char** argv, int width, int height,
                         const std::function<int(video::VideoView&)>& body) {
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "%s needs a display (for example: xvfb-run -s '-screen 0 1920x1080x24' %s)\n", argv[0],
                     argv[0]);
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    const char* slash = std::strrchr(argv[0], '/');
    print_environment(slash ? slash + 1 : argv[0]);
    QGuiApplication app(argc, argv);
    Backdrop window;
    window.setGeometry(0, 0, width + 40, height + 40);
    window.show();
    auto made = video::create_video_view(&window);
    if (!made) {
        std::fprintf(stderr, "%s\n", made.error().c_str());
        return 1;
    }
    video::VideoView& view = *made;
    video::place_video_view(view, 20, 20, width, height, true, 16);
    pump_until([&] { return video::view_window(view)->isExposed(); }, std::chrono::seconds(10));
    return body(view);
}

}  // namespace pavoret::bench
