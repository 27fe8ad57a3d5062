#include "shell/notices.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include <QCoreApplication>
#include <QQuickWindow>
#include <QString>
#include <QTimer>
#include <quillet-ui/main_window.h>

#include "shell/app_state.h"
#include "shell/qt_text.h"

namespace quillet {

namespace {

// While a notice of the start shows, the newest toast waits for its end.
bool toast_waits_for_notice(const std::string& text);

// The main window, reached through its weak handle as the timers find it later.
class MainToastWindow final : public ToastWindow {
public:
    MainToastWindow() : window_(main_window_weak()) {}
    bool open() const override { return !window_.expired(); }
    void set_toast_text(const QString& text) override {
        if (auto w = window_.lock()) w->set_toast_text(text);
    }
    QQuickWindow* frames() const override {
        auto w = window_.lock();
        return w ? w->handle() : nullptr;
    }

private:
    WeakWindow window_;
};

}  // namespace

void show_toast(const std::shared_ptr<ToastWindow>& w, const std::string& text) {
    if (toast_waits_for_notice(text)) return;
    const std::uint64_t n = ++toast_seq();
    // Written straight over the shown text: the toast on screen keeps its place
    // and only reads the new words; the same text again only restarts the timer.
    w->set_toast_text(qs(text));
    QTimer::singleShot(std::chrono::milliseconds(3500), Qt::PreciseTimer, qApp, [w, n] {
        if (w->open() && toast_seq() == n) w->set_toast_text(QString());
    });
}

void show_toast(MainWindow&, const std::string& text) { show_toast(std::make_shared<MainToastWindow>(), text); }

namespace {

// Notices of the start: each keeps the toast for its whole time from the
// first frame that shows it, one after the other, so that none is replaced
// before the page is drawn or before it could be read.
struct StartupNotices {
    std::deque<std::string> waiting;
    bool showing = false;
    // An ordinary toast that came meanwhile: shown after the last notice,
    // only the newest (the older ones would be stale by then).
    std::optional<std::string> toast_after;
};
StartupNotices& startup_notices() {
    thread_local StartupNotices notices;
    return notices;
}

bool toast_waits_for_notice(const std::string& text) {
    if (!startup_notices().showing) return false;
    startup_notices().toast_after = text;
    return true;
}

void show_next_startup_notice(const std::shared_ptr<ToastWindow>& w);

// The notice's time runs from the first frame that shows it, or from now
// without a window to draw it: either way the next one follows.
void time_startup_notice(const std::shared_ptr<ToastWindow>& w, std::uint64_t seq) {
    const auto end_after_full_time = [w, seq] {
        QTimer::singleShot(std::chrono::milliseconds(3500), Qt::PreciseTimer, qApp, [w, seq] {
            if (!w->open()) {
                startup_notices() = {};
                return;
            }
            if (toast_seq() == seq) w->set_toast_text(QString());
            show_next_startup_notice(w);
        });
    };
    QQuickWindow* window = w->frames();
    if (!window) {
        end_after_full_time();
        return;
    }
    auto first_frame = std::make_shared<QMetaObject::Connection>();
    *first_frame = QObject::connect(
        window, &QQuickWindow::frameSwapped, qApp,
        [first_frame, end_after_full_time] {
            if (!*first_frame) return;
            QObject::disconnect(*first_frame);
            *first_frame = {};
            end_after_full_time();
        },
        Qt::QueuedConnection);
    window->update();
}

void show_next_startup_notice(const std::shared_ptr<ToastWindow>& w) {
    StartupNotices& n = startup_notices();
    if (n.waiting.empty()) {
        n.showing = false;
        if (auto toast = std::exchange(n.toast_after, std::nullopt)) show_toast(w, *toast);
        return;
    }
    n.showing = true;
    const std::string text = std::move(n.waiting.front());
    n.waiting.pop_front();
    const std::uint64_t seq = ++toast_seq();
    w->set_toast_text(qs(text));
    time_startup_notice(w, seq);
}

}  // namespace

void show_startup_notice(const std::shared_ptr<ToastWindow>& w, const std::string& text) {
    startup_notices().waiting.push_back(text);
    if (!startup_notices().showing) show_next_startup_notice(w);
}

void show_startup_notice(MainWindow&, const std::string& text) {
    show_startup_notice(std::make_shared<MainToastWindow>(), text);
}

void show_message_dialog(MainWindow& w, const std::string& id, const std::string& title, const std::string& text,
                         const std::string& primary, const std::string& secondary) {
    update_app_state([&](AppState& s) { s.dialog_id = id; });
    w.set_dialog_title(qs(title));
    w.set_dialog_text(qs(text));
    w.set_dialog_primary(qs(primary));
    w.set_dialog_secondary(qs(secondary));
    w.set_dialog_open(true);
}

}  // namespace quillet
