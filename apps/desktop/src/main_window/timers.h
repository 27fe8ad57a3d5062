#pragma once
// The look of the window from the appearance preferences, and the UI timers:
// the 16 ms tick, the 2 s theme follower, and the one-shot and test timers.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <QByteArray>
#include <QImage>
#include <QPoint>

#include "apple/apple_input.h"
#include "shell/window.h"

namespace quillet {

// Theme, glass, language lists, window frame and always-on-top from the window's prefs.
void apply_theme(MainWindow& w);
// The frame attributes (dark caption, corners, acrylic accent) have no
// counterpart on X11: the UI draws its own frame. Kept as the one place
// where a platform that has them would set them.
void set_window_dark_frame(MainWindow& w, bool glass, bool dark, float opacity, bool rounded);
// Full screen is ours, not the window system's: a saved geometry means full screen.
bool is_fullscreen();

// Timer bodies.
void follow_system_theme(MainWindow& w);
void initial_layout_tick(MainWindow& w);
void toggle_settings_demo(MainWindow& w);
void save_ui_snapshot(MainWindow& w, const std::filesystem::path& path);
// Binary PPM of an image ("P6\n{w} {h}\n255\n", then RGB rows).
QByteArray ppm_bytes(const QImage& image);

// Performance sampling (TQ_PERF): the time spent rendering frames of the
// window and running ticks, logged every 5 s by `log_perf_sample`.
struct DurationSum {
    std::chrono::nanoseconds total{0};
    std::uint64_t count = 0;
};
class PerfSampler {
public:
    // Called around each rendering of the window (any thread).
    void add_render_time(std::chrono::nanoseconds d);
    // At the end of each tick; returns the line when one is due.
    std::optional<std::string> sample(std::chrono::steady_clock::time_point tick_start,
                                      std::chrono::steady_clock::time_point now);

private:
    std::mutex render_mutex_;
    DurationSum render_;
    DurationSum ticks_;
    std::optional<std::chrono::steady_clock::time_point> last_report_;
};
// Present while TQ_PERF is set.
PerfSampler* perf_sampler();
// Starts sampling and times each rendering of the window.
void install_perf_sampling(MainWindow& w);
void log_perf_sample(std::chrono::steady_clock::time_point tick_start);

// Hides the window once at a "--background" start.
class HideOnBackgroundStart {
public:
    void operator()(MainWindow& w);
    bool done() const { return counter_ >= 1000; }

private:
    int counter_ = 0;
};

// The input switches the tick reads (touch and gestures on the picture,
// shared with the settings page that sets them) and the input it wakes.
struct InputSwitches {
    std::shared_ptr<std::atomic<bool>> touch_enabled;
    std::shared_ptr<std::atomic<bool>> gestures_enabled;
    // Where the auto-unlock's wake goes; empty: the process's input thread.
    InputHandle input;
};

// The 16 ms tick.
class UiTick {
public:
    explicit UiTick(InputSwitches switches) : switches_(std::move(switches)) {}
    void operator()(MainWindow& w);
    // Whether the following pass must come whatever changes (a stream, a
    // slide, the dots' animation, the first placement, a due step); false
    // when only a change of the window or the UI state can give it work.
    bool needs_next_tick() const { return needs_next_; }

private:
    void placement(MainWindow& w);
    void advance_slides(MainWindow& w);
    bool work_pending(MainWindow& w) const;
    InputSwitches switches_;
    bool first_done_ = false;
    bool needs_next_ = true;
    std::optional<std::chrono::steady_clock::time_point> placed_at_;
    QPoint placed_pos_;
    std::optional<std::chrono::steady_clock::time_point> demo_flip_at_;
    std::optional<std::chrono::steady_clock::time_point> demo_log_start_;
};

}  // namespace quillet
