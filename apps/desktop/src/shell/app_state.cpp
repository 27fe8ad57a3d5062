/*
 * Storage behind the app-state header, all of it thread_local: a thread other than the UI thread
 * that calls in here gets its own default cell, preferences, clock and observer, not the UI
 * thread's.
 */
#include "shell/app_state.h"

#include <cstdlib>

#include <pavoret-core/video.h>

#include "shell/logging.h"

namespace quillet {

namespace {
thread_local Prefs t_current_prefs;
thread_local std::uint64_t t_toast_seq = 0;
thread_local std::function<Instant()> t_clock;
thread_local std::function<void()> t_change_observer;
}  // namespace

namespace detail {

AppStateCell& app_state_cell() {
    thread_local AppStateCell cell;
    return cell;
}

// Also runs from ExclusiveBorrow's destructor, once the exclusive flag is cleared; an observer
// that took an exclusive borrow would re-enter here without end.
void app_state_changed() {
    if (t_change_observer) t_change_observer();
}

void borrow_conflict(const char* what) {
    log()->error("AppState: {}", what);
    std::abort();
}

}  // namespace detail

Prefs current_prefs() { return t_current_prefs; }
void set_current_prefs(const Prefs& prefs) {
    t_current_prefs = prefs;
    detail::app_state_changed();
}
void set_app_state_observer(std::function<void()> observer) { t_change_observer = std::move(observer); }
std::uint64_t& toast_seq() { return t_toast_seq; }
Instant ui_now() { return t_clock ? t_clock() : std::chrono::steady_clock::now(); }
void set_ui_clock(std::function<Instant()> clock) { t_clock = std::move(clock); }

}  // namespace quillet
