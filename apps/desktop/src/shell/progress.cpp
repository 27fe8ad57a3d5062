/*
 * Carries transfer and download progress into the main window's properties. Each function wraps
 * finished values in a closure and hands it to post_to_window, so the window is touched only
 * inside that closure; ThrottledSendProgress also drops reports that come too soon after the last
 * posted one.
 */
#include "shell/progress.h"

#include <algorithm>

#include <QString>
#include <quillet-ui/main_window.h>

#include "shell/ui_thread.h"

namespace quillet {

namespace {
float ratio_of(std::uint64_t done, std::uint64_t total) {
    return total == 0 ? 0.0f : static_cast<float>(done) / static_cast<float>(total);
}
}  // namespace

bool post_progress(WeakWindow w, std::string text, float ratio) {
    return post_to_window(std::move(w), [text = std::move(text), ratio](MainWindow& win) {
        win.set_send_progress_text(QString::fromStdString(text));
        win.set_send_progress(ratio);
    });
}

void update_download_progress(WeakWindow w, std::uint64_t done, std::uint64_t total) {
    post_to_window(std::move(w), [r = ratio_of(done, total)](MainWindow& win) { win.set_update_progress(r); });
}

void ThrottledSendProgress::operator()(std::uint64_t done) {
    if (total_ == 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (last_ && now - *last_ < std::chrono::milliseconds(80)) return;
    last_ = now;
    // Held at 1 when more bytes arrive than were listed: 120 of 100 gives 1.0, not 1.2.
    const float ratio = static_cast<float>(std::min(static_cast<double>(done) / static_cast<double>(total_), 1.0));
    post_to_window(window_, [ratio](MainWindow& win) { win.file_browser().set_transfer_progress(ratio); });
}

}  // namespace quillet
