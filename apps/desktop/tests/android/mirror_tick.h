#pragma once
// The window's tick as far as mirroring goes (the view, the Android session's
// steps, the stats lines), every 16 ms until `done` holds or the limit passes.
#include <chrono>
#include <functional>

#include <QTest>
#include <quillet-ui/main_window.h>

#include "android/mirroring.h"
#include "main_window/mirror_layout.h"

namespace quillet::testing {

inline bool tick_mirror_until(MainWindow& window, const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        ensure_video_view(window);
        android_pump(window);
        stats_overlay_lines(window, false, true);
        if (done()) return true;
        QTest::qWait(16);
    }
    return done();
}

}  // namespace quillet::testing
