// The settings page: how long opening the panel takes until the page is built
// and drawn (and how much of it is building the page's objects), and how long each step of a 101-step volume drag
// takes, from the pointer move through the page's edit and the application's settings-changed handler (record handed to
// the preferences writer, sound settings applied) to the next drawn frame; and what waiting for the file write would
// add. Both against the 16.7 ms of one frame at 60 Hz. Needs a display (or QT_QPA_PLATFORM=offscreen).
#include <QApplication>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <quillet-ui/main_window.h>

#include "shell/app_state.h"
#include "percentile.h"
#include "shell/prefs.h"
#include "main_window/settings_callbacks.h"
#include "shell/ui_thread.h"
#include "shell/window.h"
#include "shell/window_prefs.h"

using namespace quillet;
using pavoret::bench::percentile;

namespace {

QQuickItem* find_item(QQuickItem* from, const QString& name) {
    if (!from) return nullptr;
    if (from->objectName() == name) return from;
    for (QQuickItem* child : from->childItems())
        if (QQuickItem* found = find_item(child, name)) return found;
    return nullptr;
}

int count_items(QQuickItem* from) {
    if (!from) return 0;
    int n = 1;
    for (QQuickItem* child : from->childItems()) n += count_items(child);
    return n;
}

void print(const char* what, const std::vector<double>& ms) {
    std::printf("%-44s p50 %6.2f ms  p95 %6.2f ms  max %6.2f ms  (%zu runs; one frame at 60 Hz: 16.7 ms)\n", what,
                percentile(ms, 0.5), percentile(ms, 0.95), percentile(ms, 1.0), ms.size());
}

}  // namespace

int main(int argc, char** argv) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("settings-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ::setenv("TQ_PREFS", (dir / "vell-prefs.json").c_str(), 1);
    ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    QApplication app(argc, argv);
    open_ui_queue();
    auto made = ui::new_main_window();
    if (!made) {
        std::fprintf(stderr, "no window: %s\n", made.error().c_str());
        return 1;
    }
    auto w = *made;
    set_main_window_handle(w);
    w->language().on_translate([](const QString& t, const QString&, const QString&) { return t; });
    w->language().mark_catalogue_changed();
    Prefs start;
    start.volume = 0;
    w->set_prefs(prefs_to_qjson(start));
    set_current_prefs(start);
    install_settings_callbacks(*w, {nullptr, nullptr, true});
    w->set_sidebar_progress(0);
    w->set_settings_progress(0);
    w->handle()->resize(1000, 1000);
    if (!w->show()) return 1;
    (void)QTest::qWaitForWindowExposed(w->handle());

    // Opening: the page is built and drawn in the frame that raises the progress.
    std::vector<double> open_ms, build_ms, close_ms;
    for (int i = 0; i < 30; ++i) {
        QElapsedTimer c;
        c.start();
        w->set_settings_progress(0);
        (void)w->handle()->grabWindow();
        close_ms.push_back(c.nsecsElapsed() / 1e6);
        QElapsedTimer t;
        t.start();
        w->set_settings_progress(1);
        build_ms.push_back(t.nsecsElapsed() / 1e6);
        (void)w->handle()->grabWindow();
        open_ms.push_back(t.nsecsElapsed() / 1e6);
    }
    print("page built and drawn on opening", open_ms);
    print("  of which building", build_ms);
    print("closing (page removed, drawn)", close_ms);
    std::printf("the page holds %d items\n", count_items(find_item(w->handle()->contentItem(), "settingsCards")));

    // The drag: press at the slider's left end, then 100 moves, one per step.
    QQuickItem* slider = find_item(w->handle()->contentItem(), "volumeSlider");
    QQuickItem* scroll = find_item(w->handle()->contentItem(), "settingsScroll");
    if (!slider || !scroll) {
        std::fprintf(stderr, "no volume slider on the page\n");
        return 1;
    }
    scroll->setProperty(
        "contentY", slider->mapToItem(find_item(w->handle()->contentItem(), "settingsCards"), QPointF(0, 0)).y() - 40);
    (void)w->handle()->grabWindow();
    int changed = 0;
    std::vector<double> handler_ms;
    w->on_settings_changed([&](const QJsonObject& object) {
        ++changed;
        QElapsedTimer t;
        t.start();
        if (auto win = main_window_weak().lock())
            settings_changed(*win, {nullptr, nullptr, true}, prefs_from_qjson(object));
        handler_ms.push_back(t.nsecsElapsed() / 1e6);
    });
    const double track = slider->width() - 16;
    auto at = [&](int step) { return slider->mapToScene({8 + track * step / 100.0, 11}).toPoint(); };
    std::vector<double> step_ms;
    QTest::mousePress(w->handle(), Qt::LeftButton, Qt::NoModifier, at(0));
    for (int step = 1; step <= 100; ++step) {
        QElapsedTimer t;
        t.start();
        QMouseEvent move(QEvent::MouseMove, at(step), w->handle()->mapToGlobal(at(step)), Qt::NoButton, Qt::LeftButton,
                         Qt::NoModifier);
        QCoreApplication::sendEvent(w->handle(), &move);
        (void)w->handle()->grabWindow();
        step_ms.push_back(t.nsecsElapsed() / 1e6);
    }
    QTest::mouseRelease(w->handle(), Qt::LeftButton, Qt::NoModifier, at(100));
    print("one drag step (edit, settings-changed, frame)", step_ms);
    print("  of which the settings-changed handler", handler_ms);
    std::printf("settings-changed raised %d times for 101 steps; stored volume %.0f\n", changed,
                current_prefs().volume);
    // The handler hands the record to the preferences writer; what a step
    // would cost if it waited for the disk (write, fsync, rename) itself:
    QElapsedTimer flush_timer;
    flush_timer.start();
    flush_prefs();
    std::printf("  last record on disk %.2f ms after the drag; file volume %.0f\n", flush_timer.nsecsElapsed() / 1e6,
                load_prefs().volume);
    std::vector<double> direct_ms;
    Prefs direct = current_prefs();
    for (int i = 0; i < 30; ++i) {
        direct.volume = static_cast<float>(i);
        QElapsedTimer t;
        t.start();
        save_prefs(direct);
        direct_ms.push_back(t.nsecsElapsed() / 1e6);
    }
    print("  a preferences write waited for", direct_ms);
    w.reset();
    close_ui_queue();
    std::filesystem::remove_all(dir);
    return 0;
}
