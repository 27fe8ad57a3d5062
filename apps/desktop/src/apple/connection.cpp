/*
 * Carries out changes of mode, link, device and driver by blocking requests to the control
 * interface, and turns the JSON answers into outcomes, toasts and dialogs. A driver change passes
 * through three steps: driver_action_confirmation refuses or asks, run_driver_change_worker sends
 * the request, and driver_change_dialog words the result. Requests and waits block the calling
 * thread, while the two dialog functions only build values. Answers are read leniently, so a
 * missing or mistyped field counts as empty or false.
 */
#include "apple/connection.h"

#include <thread>

#include "apple/api.h"
#include "apple/apple_state.h"
#include "apple/drivers.h"
#include "apple/firewall.h"
#include "apple/texts.h"
#include "shell/translations.h"
#include "apple/usb_direct.h"

namespace quillet {

using namespace std::chrono_literals;

namespace {

// A missing key, a value of another type and a document that is no object all give "", so callers
// cannot tell these from an empty string.
std::string text_at(const json& o, const char* key) {
    if (!o.is_object()) return {};
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only a JSON true counts: 1 or "true" gives false.
bool true_at(const json& o, const char* key) {
    if (!o.is_object()) return false;
    auto it = o.find(key);
    return it != o.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

void WorkerClock::pause(std::chrono::milliseconds d) const {
    if (sleep) sleep(d);
    else std::this_thread::sleep_for(d);
}

ConnectionOutcome run_connection_worker(const std::string& mode, const std::string& link, bool remember,
                                        const WorkerClock& clock) {
    const auto started = clock.now();
    std::optional<json> connection;
    // The time is checked after a failed request, so at least one request is made whatever the
    // clock says. The 60 s are measured between requests: one that blocks for long can overrun
    // them.
    while (!(connection = api_get("/api/connection"))) {
        if (clock.now() - started >= 60s) return {};
        clock.pause(500ms);
    }
    // The link goes first, and a failure here returns before the mode is sent, so the mode is not
    // changed when the link could not be. An answer without a link reads as "" and so differs from
    // any real link, which is then posted.
    if (text_at(*connection, "link") != link && !api_post("/api/connection", {{"link", link}})) return {};
    auto answer = api_post("/api/connection", {{"mode", mode}, {"remember", remember}});
    if (!answer) return {};
    return {true, true_at(*answer, "saveFailed")};
}

bool run_link_worker(const std::string& link) { return api_post("/api/connection", {{"link", link}}).has_value(); }

void run_select_worker(const std::string& id, bool forget) {
    json body = {{"id", id}};
    if (forget) body["forget"] = true;
    api_post("/api/device/select", body);
}

CheckOutcome run_check_worker(const std::string& action) {
    if (action == "wifi") {
        auto result = setup_apple_wifi();
        if (!result) return {tr("The backend did not answer."), std::nullopt};
        if (!result->is_object()) return {tr("Wi-Fi could not be set up."), std::nullopt};
        // The back end's own message wins over the texts below, whether or not "ok" is true; "ok"
        // decides only when there is no message string.
        if (auto message = result->find("message"); message != result->end() && message->is_string())
            return {tr_backend_message(message->get<std::string>()), std::nullopt};
        return {
            true_at(*result, "ok") ? tr("Wi-Fi is ready. You can unplug the cable.") : tr("Wi-Fi could not be set up."),
            std::nullopt};
    }
    auto drivers = api_get("/api/drivers");
    if (!drivers) return {tr("The backend did not answer."), std::nullopt};
    return {tr("Drivers checked."), driver_mode_label(*drivers)};
}

std::string driver_mode_label(const json& drivers) {
    std::string out;
    if (drivers.is_object())
        if (auto devices = drivers.find("devices"); devices != drivers.end() && devices->is_array())
            for (const json& d : *devices) {
                // An entry without a family string is still listed, as "iPhone", so that each
                // device keeps its line.
                std::string family = d.is_object() && d.contains("family") && d["family"].is_string()
                                         ? d["family"].get<std::string>()
                                         : "iPhone";
                const std::string mode = text_at(d, "mode");
                const std::string label = mode == "replaced"  ? "Vesk Studio (libusb0)"
                                          : mode == "apple"   ? "Apple Driver"
                                          : mode == "coexist" ? tr("mixed, needs repair")
                                                              : tr("unknown");
                if (!out.empty()) out += "\n";
                out += family + ": " + label;
            }
    // Empty means that no entry was found, also when "devices" is missing or is not an array.
    return out.empty() ? tr("No iPhone/iPad on USB") : out;
}

std::variant<std::string, MessageDialog> driver_action_confirmation(const std::string& cast_phase,
                                                                    const std::optional<std::string>& driver_instance,
                                                                    const std::string& action) {
    // The running cast is checked before the device, so during a cast the user is told to stop it
    // even when no device is connected.
    if (cast_phase == "streaming" || cast_phase == "connecting" || cast_phase == "activating")
        return tr("Stop casting before changing drivers.");
    if (!driver_instance) return tr("Connect the device first.");
    MessageDialog d;
    d.id = "drv:" + action;
    // Linux replaces no driver: the texts say what Continue leads to here.
    if (action == "bind") {
        d.title = tr("Use Vesk Studio with this device?");
        d.text = tr(
            "Linux does not replace drivers: Vesk Studio reads the device directly once the usbmuxd service is stopped and your user may open the device. Continue shows the steps; nothing is changed on this PC.");
    } else if (action == "restore") {
        d.title = tr("Use the Apple driver again?");
        d.text = tr(
            "Linux does not replace drivers: Apple Driver mode sees the device while the usbmuxd service runs. Continue shows the steps; nothing is changed on this PC.");
    } else {
        d.title = tr("Remove the libusb0 filter?");
        d.text =
            tr("Linux has no libusb0 filter driver. Continue checks the device again; nothing is changed on this PC.");
    }
    d.primary = tr("Continue");
    d.secondary = tr("Cancel");
    return d;
}

DriverChangeOutcome run_driver_change_worker(const std::string& action, const std::string& instance, bool remember) {
    DriverChangeOutcome out;
    // "confirmed" is fixed to true, so call this only after the user has accepted the dialog from
    // driver_action_confirmation.
    auto answer =
        call_api("POST", "/api/drivers/action", json{{"action", action}, {"instance", instance}, {"confirmed", true}});
    if (!answer) return out;
    out.answered = true;
    // The mode follows the driver only after a successful change: "bind" leads to "usbdirect",
    // "restore" to "apple", and "removefilter" leaves the mode alone. The answer to this second
    // request is dropped, so changed stays true even when the mode could not be set.
    if (true_at(answer->body, "ok")) {
        out.changed = true;
        if (action != "removefilter")
            api_post("/api/connection", {{"mode", action == "bind" ? "usbdirect" : "apple"}, {"remember", remember}});
    }
    out.message = text_at(answer->body, "message");
    out.rolled_back = true_at(answer->body, "rolledBack");
    out.advice = true_at(answer->body, "advice");
    return out;
}

MessageDialog driver_change_dialog(const std::string& action, const DriverChangeOutcome& outcome,
                                   std::optional<std::string>& connection_notice) {
    if (outcome.changed) {
        // The notice names the same mode that run_driver_change_worker posted for this action;
        // keep the two mappings in step. After "removefilter" the caller's value stays as it was.
        if (action == "bind") connection_notice = "usbdirect";
        else if (action != "removefilter") connection_notice = "apple";
        const std::string target = action == "bind" ? "Vesk Studio" : "Apple Driver";
        return {
            "restart", tr("Driver changed"),
            outcome.message + "\n\n" +
                fill(
                    tr("The Quillet service needs a restart to use {target} mode. Unplug the cable and plug it in again."),
                    "{target}", target),
            tr("Restart now"), tr("Later")};
    }
    std::string text =
        !outcome.message.empty() ? tr_backend_message(outcome.message) : tr("The backend did not answer.");
    // Advice is tested before the rollback. An answer like the one run_driver_action builds, with
    // ok false and advice true, ends here under "Steps to take" and not as a failed change.
    if (outcome.advice)
        return {"info", tr("Steps to take"), text + "\n\n" + tr("Nothing on this PC was changed."), "OK", ""};
    if (outcome.rolled_back) text += " " + tr("The previous state was restored.");
    return {"info", tr("Driver not changed"), text, "OK", ""};
}

// Tries the Apple session first, then direct USB, then the back end's cast, and restarts the first
// that applies. A refused Apple start falls through to the others, but once stop_usb_direct
// returns true, the result of start_usb_direct is final.
bool restart_casting(const WorkerClock& clock) {
    if (apple_mode.load()) {
        stop_apple_session();
        if (start_apple_session()) return true;
    }
    if (stop_usb_direct()) return start_usb_direct();
    api_cast_stop();
    const auto started = clock.now();
    while (clock.now() - started < 15s) {
        auto state = api_get("/api/state");
        // The old cast counts as ended once "capture" is absent or null. No answer at all keeps
        // the loop waiting, since it says nothing about the capture.
        if (state && !(state->is_object() && state->contains("capture") && !(*state)["capture"].is_null())) break;
        clock.pause(250ms);
    }
    // Reached after 15 s as well, so the start is attempted even if the capture never went away.
    clock.pause(300ms);
    return api_cast_start();
}

std::optional<std::string> run_firewall_worker() {
    // The result is turned round here: success becomes an empty optional, and only a failure
    // carries text.
    auto done = allow_through_firewall();
    if (done) return std::nullopt;
    return tr_backend_message(done.error());
}

}  // namespace quillet
