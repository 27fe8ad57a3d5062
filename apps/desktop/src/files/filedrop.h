#pragma once
// Files dropped on the main window: the window hook, the routing of each
// path (file panel, Android phone, iPhone/iPad app picker) and the workers
// that send them. UI thread unless said otherwise.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>

class QEvent;
class QWindow;

namespace quillet::ui {
class MainWindow;
}

namespace quillet {

using MainWindow = ui::MainWindow;

// The picker's callbacks and the drop hook; once at start.
void install_filedrop_callbacks(MainWindow& w);
// Drags of local files: hovered, cancelled, dropped (one path at a time, in
// order). True for the events it took.
bool filedrop_window_hook(MainWindow& w, QEvent* event);
// The mirror view's native child takes drags too: the same hook on it.
void hook_view_drops(MainWindow& w, QWindow* view);
void handle_file_drop(MainWindow& w, const std::filesystem::path& path);
// The iPhone/iPad app picker: the chosen row, or the picker cancelled.
void send_files_to_app(MainWindow& w, int row);
void forget_dropped_files();

// The Android sender's byte counts turned into progress posts: the share sent
// (at most 1), at most every 100 ms counted from the start; nothing for an
// empty file. Any thread, one sender at a time.
class DropProgress {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    DropProgress(std::uint64_t total, std::function<void(float)> post, Clock now = std::chrono::steady_clock::now)
        : total_(total), post_(std::move(post)), now_(std::move(now)), last_(now_()) {}
    void operator()(std::uint64_t done) {
        const auto now = now_();
        if (total_ == 0 || now - last_ < std::chrono::milliseconds(100)) return;
        last_ = now;
        post_(static_cast<float>(std::min(1.0, static_cast<double>(done) / static_cast<double>(total_))));
    }

private:
    std::uint64_t total_;
    std::function<void(float)> post_;
    Clock now_;
    std::chrono::steady_clock::time_point last_;
};

}  // namespace quillet
