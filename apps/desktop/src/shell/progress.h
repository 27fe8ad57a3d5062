#pragma once
// Progress of long transfers in the main window, from any thread: the
// transfer status line and its bar, the update download, the phone file window.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "shell/window.h"

namespace quillet {

// Any thread: the transfer status line and its bar (-1: no bar).
bool post_progress(WeakWindow w, std::string text, float ratio);
// Progress adapter of the update download (any thread).
void update_download_progress(WeakWindow w, std::uint64_t done, std::uint64_t total);
// Copies of the phone file window: at most one post per 80 ms.
class ThrottledSendProgress {
public:
    ThrottledSendProgress(WeakWindow w, std::uint64_t total) : window_(std::move(w)), total_(total) {}
    void operator()(std::uint64_t done);
    // The copy found its file larger than it was listed: the next report
    // shows the bar against the new size at once.
    void set_total(std::uint64_t total) {
        total_ = total;
        last_.reset();
    }

private:
    WeakWindow window_;
    std::uint64_t total_;
    std::optional<std::chrono::steady_clock::time_point> last_;
};

}  // namespace quillet
