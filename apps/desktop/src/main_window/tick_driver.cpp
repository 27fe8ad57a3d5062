#include "main_window/tick_driver.h"

#include <QGuiApplication>
#include <QMetaMethod>
#include <QMetaProperty>
#include <QQuickWindow>
#include <quillet-ui/main_window.h>

#include "shell/app_state.h"
#include "apple/airplay.h"

namespace quillet {

TickDriver::TickDriver(WeakWindow window, UiTick tick) : window_(std::move(window)), tick_(std::move(tick)) {
    timer_.setInterval(std::chrono::milliseconds(16));
    connect(&timer_, &QTimer::timeout, this, &TickDriver::run_tick);
    if (auto w = window_.lock()) {
        // Every property of the window with a change signal: its geometry,
        // state and focus, the root's own properties and the window state's.
        const QMetaMethod wake_slot = metaObject()->method(metaObject()->indexOfSlot("wake()"));
        for (QObject* object : {w->root(), w->state()}) {
            if (!object) continue;
            const QMetaObject* meta = object->metaObject();
            for (int i = 0; i < meta->propertyCount(); ++i) {
                const QMetaProperty p = meta->property(i);
                if (p.hasNotifySignal()) connect(object, p.notifySignal(), this, wake_slot);
            }
        }
        if (QQuickWindow* win = w->handle()) {
            connect(win, &QWindow::windowStateChanged, this, &TickDriver::wake);
            connect(win, &QWindow::screenChanged, this, &TickDriver::wake);
        }
    }
    connect(qGuiApp, &QGuiApplication::focusWindowChanged, this, &TickDriver::wake);
    set_app_state_observer([this] { wake(); });
    timer_.start();
}

TickDriver::~TickDriver() { stop(); }

void TickDriver::stop() {
    if (stopped_) return;
    stopped_ = true;
    set_app_state_observer({});
    timer_.stop();
}

void TickDriver::wake() {
    // What the tick changes itself is its own business: whether it must run
    // again it says through needs_next_tick.
    if (stopped_ || in_tick_ || timer_.isActive()) return;
    timer_.start();
}

void TickDriver::run_tick() {
    auto w = window_.lock();
    if (!w) {
        timer_.stop();
        return;
    }
    {
        in_tick_ = true;
        const struct Done {
            bool& flag;
            ~Done() { flag = false; }
        } done{in_tick_};
        tick_(*w);
    }
    ++ticks_;
    // A tick follows every change of the window and the UI state; the Apple
    // panel is made from the back end's state and from them, so it is made
    // again from the next state even when that one is unchanged.
    request_state_post();
    if (!tick_.needs_next_tick()) timer_.stop();
}

}  // namespace quillet
