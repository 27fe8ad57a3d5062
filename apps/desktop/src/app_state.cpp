/*
 * Keeps the preferences, the toast counter and the state cell in thread-local storage, so each
 * thread sees its own copies, and aborts the process when a borrow conflict is reported.
 */
#include "app_state.h"

#include <cstdlib>

#include <pavoret-core/video.h>

#include "logging.h"

namespace quillet {

namespace {
thread_local Prefs t_current_prefs;
thread_local std::uint64_t t_toast_seq = 0;
}  // namespace

namespace detail {

AppStateCell& app_state_cell() {
    thread_local AppStateCell cell;
    return cell;
}

void borrow_conflict(const char* what) {
    log()->error("AppState: {}", what);
    std::abort();
}

}  // namespace detail

Prefs current_prefs() { return t_current_prefs; }
void set_current_prefs(const Prefs& prefs) { t_current_prefs = prefs; }
std::uint64_t& toast_seq() { return t_toast_seq; }

}  // namespace quillet
