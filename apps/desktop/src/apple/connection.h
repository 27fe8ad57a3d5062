#pragma once
// The UI side of connection modes and drivers: what the workers send to the
// control interface and what their answers mean for the window. The window
// glue runs these on worker threads and posts the outcomes.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "apple/apple_panel.h"

namespace quillet {

using json = nlohmann::json;

// Time as the workers see it; tests replace it.
struct WorkerClock {
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    std::function<void(std::chrono::milliseconds)> sleep;  // default: the thread sleeps
    void pause(std::chrono::milliseconds d) const;
};

struct ConnectionOutcome {
    bool ok = false;
    bool save_failed = false;  // the mode is in force but was not saved
};
// Waits up to 60 s for the back end, sets the link when it differs, then the mode.
ConnectionOutcome run_connection_worker(const std::string& mode, const std::string& link, bool remember,
                                        const WorkerClock& clock = {});
// The link worker: false when the back end did not answer.
bool run_link_worker(const std::string& link);
// The select and forget workers (their answers are dropped).
void run_select_worker(const std::string& id, bool forget);

struct CheckOutcome {
    std::string toast;                   // translated
    std::optional<std::string> summary;  // the driver summary of a driver check
};
// "wifi": Wi-Fi set-up; any other action: a driver check.
CheckOutcome run_check_worker(const std::string& action);

// One line per Apple USB device: "iPhone: Apple Driver".
std::string driver_mode_label(const json& drivers);

// Asking before a driver change: a toast text when it cannot run now, else
// the confirmation dialog (id "drv:" + action).
std::variant<std::string, MessageDialog> driver_action_confirmation(const std::string& cast_phase,
                                                                    const std::optional<std::string>& driver_instance,
                                                                    const std::string& action);

struct DriverChangeOutcome {
    bool changed = false;
    bool answered = false;
    bool rolled_back = false;
    bool advice = false;  // the message lists steps; nothing was changed
    std::string message;
};
DriverChangeOutcome run_driver_change_worker(const std::string& action, const std::string& instance, bool remember);
// The result dialog; a successful change also notes the mode it announced.
MessageDialog driver_change_dialog(const std::string& action, const DriverChangeOutcome& outcome,
                                   std::optional<std::string>& connection_notice);

// Stops and restarts the Apple-side casting.
bool restart_casting(const WorkerClock& clock = {});

// The firewall worker: nothing on success, else the error text (translated).
std::optional<std::string> run_firewall_worker();

}  // namespace quillet
