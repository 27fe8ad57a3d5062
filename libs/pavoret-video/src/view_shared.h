#pragma once
// State shared by the UI thread (the view and its window), the presenter
// thread and, through the slots and counters, the decoder threads.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <pavoret-core/log.h>

#include "pavoret-video/view.h"

class QOpenGLContext;
class QSurface;
class QWindow;

namespace pavoret::video {

// Log target of the view and its presenter.
inline const std::shared_ptr<spdlog::logger>& view_log() {
    static const auto logger = core::logger("pavoret_video::view");
    return logger;
}

struct ViewShared {
    std::shared_ptr<FrameSlots> frame_slots = std::make_shared<FrameSlots>();
    std::shared_ptr<VideoStats> stats = std::make_shared<VideoStats>();

    std::mutex pointer_mutex;
    ViewEventHandler pointer_handler;

    // Settings: single atomics, read by the presenter once per pass.
    std::atomic<std::uint32_t> inset_left{0}, inset_top{0}, inset_right{0}, inset_bottom{0};
    std::atomic<std::int32_t> rotation{0};
    std::atomic<std::uint32_t> background{0};
    std::atomic<ViewFit> fit{ViewFit::Contain};
    std::atomic<bool> latest_only{false};
    std::atomic<bool> pointer_captured{false};
    std::atomic<bool> stopping{false};

    // Resize handshake: the UI thread asks, the presenter answers after a
    // present at the new size.
    std::mutex resize_mutex;
    std::uint64_t resize_asked = 0;      // guarded by resize_mutex
    std::uint64_t resize_presented = 0;  // guarded by resize_mutex
    std::condition_variable resize_presented_signal;
    std::atomic<std::uint64_t> resize_requested{0};

    // Frame reads.
    std::mutex frame_read_mutex;
    std::optional<ViewFrame> frame_read;  // guarded by frame_read_mutex
    std::condition_variable frame_read_signal;
    std::mutex frame_read_gate;
    std::atomic<bool> frame_read_requested{false};

    // What the presenter may not ask the window itself: its size in
    // physical pixels, whether it is shown and exposed, the display's rate.
    std::atomic<std::int32_t> client_width{16}, client_height{16};
    std::atomic<bool> visible{false};
    std::atomic<bool> exposed{false};
    std::atomic<double> refresh_hz{60.0};
    // Bumped when the presenter should draw again at once (expose, stop, a
    // changed setting or visibility).
    std::atomic<std::uint64_t> redraw_requested{0};
    // Passes the presenter made (it sleeps while nothing changes).
    std::atomic<std::uint64_t> presenter_passes{0};
    // Passes it held back to a refresh tick of its own.
    std::atomic<std::uint64_t> presenter_tick_waits{0};

    std::mutex observer_mutex;
    std::function<void(const PresentRecord&)> present_observer;

    ViewInsets insets() const { return {inset_left, inset_top, inset_right, inset_bottom}; }

    // Stores a setting the presenter draws with; a change wakes it to redraw.
    template <class T, class V>
    void set_drawn(std::atomic<T>& setting, V value) {
        if (setting.exchange(static_cast<T>(value)) != static_cast<T>(value)) wake_presenter(true);
    }

    // Makes an idle presenter look again.
    void wake_presenter(bool redraw = false) {
        if (redraw) ++redraw_requested;
        std::lock_guard lock(frame_slots->mutex);
        frame_slots->signal.notify_all();
    }
};

// The body of the presenter thread "pavoret-render"; returns once `stopping`
// is set. Owns `context` (made on the UI thread, moved to this thread);
// `probe` is a surface the context can be made current on without the window.
void run_render_thread(std::shared_ptr<ViewShared> shared, QWindow* window, QOpenGLContext* context, QSurface* probe);

}  // namespace pavoret::video
