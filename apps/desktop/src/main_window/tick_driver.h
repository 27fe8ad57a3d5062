#pragma once
// Runs the 16 ms tick while it has work every frame (a stream, a panel
// slide, the dots' animation, the first placement) and lets it sleep
// otherwise: a change of the window (size, state, focus, screen), of any
// property of its root or its state, of the UI thread's state or of the
// preferences starts it again, so an idle window costs no wake-ups.
#include <cstdint>

#include <QObject>
#include <QTimer>

#include "main_window/timers.h"
#include "shell/window.h"

namespace quillet {

class TickDriver final : public QObject {
    Q_OBJECT

public:
    // Starts ticking at once; the window's signals are watched from here on.
    TickDriver(WeakWindow window, UiTick tick);
    ~TickDriver() override;

    // Ends the ticks for good (shutdown).
    void stop();
    // Whether a tick is due (the timer runs).
    bool ticking() const { return timer_.isActive(); }
    // Ticks run so far.
    std::uint64_t ticks() const { return ticks_; }

public slots:
    // Something changed: tick again within 16 ms.
    void wake();

private:
    void run_tick();

    WeakWindow window_;
    UiTick tick_;
    QTimer timer_;
    bool in_tick_ = false;
    bool stopped_ = false;
    std::uint64_t ticks_ = 0;
};

}  // namespace quillet
