/*
 * Answers in-process requests for the iPhone/iPad connection from one back-end state, which is
 * loaded from the settings at first use. A caller goes through api_get or api_post to the handler
 * slot, and handle_api_request picks the branch by method and path, reads or changes the state and
 * returns JSON. One mutex guards the state and another the outward services; the services are
 * copied out first, so the two locks are not held together. A chosen mode takes effect at once
 * when none is active, otherwise it waits as pending until a restart request promotes it.
 */
#include "apple/api.h"

#include <mutex>

#include <fmt/format.h>
#include <pavoret-core/log.h>

#include "apple/apple_state.h"
#include "apple/apple_casting.h"
#include "apple/drivers.h"
#include "apple/settings.h"

namespace quillet {

// Read without state_mutex. While it is true, state requests keep the cached driver status and
// driver changes are refused with 409.
std::atomic<bool> casting_active{false};
std::atomic<bool> driver_change_running{false};

namespace {

auto log() { return pavoret::core::logger("Quillet::backend"); }

// Goes from null to a handler once and is never cleared here, so callers can load it without a
// lock.
std::atomic<ApiHandler> handler_slot{nullptr};

struct BackendState {
    std::string apple_link = "wired";
    // The mode in force; empty means that the user still has to choose one.
    std::optional<std::string> active_mode;
    // Set only when a mode other than the active one was chosen; reset_backend moves it into
    // active_mode.
    std::optional<std::string> pending_mode;
    std::optional<std::string> saved_mode;
    bool remember_mode = false;
    std::optional<std::string> last_error;
    // Empty until the first driver query, which makes the cached status count as stale.
    std::optional<std::chrono::steady_clock::time_point> drivers_refreshed_at;
    json driver_status;
};

// Guards backend_state. It is not recursive, so a branch that holds it must release it before
// calling build_state_response or another function here that locks it.
std::mutex state_mutex;
std::optional<BackendState> backend_state;

std::mutex services_mutex;
BackendServices services = default_backend_services();

// Returns a copy so that the callbacks run without services_mutex, and a replacement made
// meanwhile does not pull them away from a running request.
BackendServices current_services() {
    std::lock_guard lock(services_mutex);
    return services;
}

// The shape readers expect before the first query: with "devices" an empty array, a state built
// from it simply lists no cable device.
json empty_driver_status() {
    return {{"apple", json::object()}, {"libusb0", json::object()}, {"devices", json::array()}};
}

// An absent value becomes an explicit null, so the key stays in the answer.
json opt(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

std::string debug_mode(const std::optional<std::string>& v) { return v ? fmt::format("Some(\"{}\")", *v) : "None"; }

ApiResponse error(std::uint16_t status, std::string message) {
    return {status, {{"ok", false}, {"error", message}, {"message", message}}};
}

// Called with the lock held.
BackendState& ensure_backend_loaded() {
    // The settings are read only on the first call after start or after reset_backend_state; later
    // changes to the file do not alter a loaded state.
    if (backend_state) return *backend_state;
    const json settings = load_settings();
    std::optional<std::string> mode;
    if (auto it = settings.find("connectionMode");
        it != settings.end() && it->is_string() && (*it == "apple" || *it == "usbdirect"))
        mode = it->get<std::string>();
    auto rem = settings.find("rememberConnectionMode");
    // A remembered mode counts only when the flag is a real boolean true and the mode is one of
    // the two known names. With {"rememberConnectionMode": true, "connectionMode": "other"}
    // nothing is active and the UI is told that a choice is needed.
    const bool remember = rem != settings.end() && rem->is_boolean() && rem->get<bool>() && mode.has_value();
    BackendState s;
    s.saved_mode = s.active_mode = remember ? mode : std::nullopt;
    s.remember_mode = remember;
    if (auto it = settings.find("appleLink");
        it != settings.end() && it->is_string() && (*it == "wired" || *it == "wireless"))
        s.apple_link = it->get<std::string>();
    s.driver_status = empty_driver_status();
    backend_state = std::move(s);
    return *backend_state;
}

// The caller holds state_mutex. The time is taken after the query, so a slow query does not use up
// part of the status's lifetime.
void refresh_driver_cache(BackendState& s, const BackendServices& sv) {
    s.driver_status = sv.query_driver_status();
    s.drivers_refreshed_at = sv.now();
}

json connection_response(const BackendState& s) {
    return {{"active", opt(s.active_mode)},
            {"pending", opt(s.pending_mode)},
            {"saved", opt(s.saved_mode)},
            {"remember", s.remember_mode},
            {"link", s.apple_link},
            {"needsChoice", !s.active_mode.has_value()},
            {"restartRequired", s.pending_mode.has_value()}};
}

// A missing key, a value of another type and a non-object all give an empty string, so request
// bodies and driver rows can be read without a type check first.
std::string text_at(const json& item, const char* key) {
    if (item.is_object())
        if (auto it = item.find(key); it != item.end() && it->is_string()) return it->get<std::string>();
    return {};
}

// Only a JSON true counts; 1 or "true" gives false. A driver change therefore needs a literal
// "confirmed": true.
bool true_at(const json& item, const char* key) {
    if (!item.is_object()) return false;
    auto it = item.find(key);
    return it != item.end() && it->is_boolean() && it->get<bool>();
}

// Returns the step a device still needs in the active mode, or null when it needs none. The order
// matters: an unsafe filter comes before the other steps in both modes.
json driver_fields(const BackendState& s, const json& item) {
    if (!s.active_mode) return nullptr;
    if (true_at(item, "unsafeFilter")) return "removefilter";
    const bool replaced = text_at(item, "mode") == "replaced";
    if (*s.active_mode == "usbdirect") {
        // A replaced driver is what this mode wants, while the other mode below asks for it to be
        // restored.
        if (replaced) return nullptr;
        // The state is const here, and operator[] on a const object must not be given a missing
        // key, so contains() is asked first.
        const json* libusb =
            s.driver_status.is_object() && s.driver_status.contains("libusb0") ? &s.driver_status["libusb0"] : nullptr;
        return libusb && true_at(*libusb, "available") ? "bind" : "package";
    }
    if (replaced) return "restore";
    if (!apple_service_ok.load()) return "service";
    return nullptr;
}

json device_summary(const BackendState& s, const json& item) {
    std::string id = text_at(item, "serial");
    // Puts a 24-character serial into the dashed form: 8 characters, a dash, then the other 16, 25
    // in total. Other lengths stay as they are. The id must match the keys in "appleDevices", or a
    // connected device would show as not present.
    if (id.size() == 24) id = id.substr(0, 8) + "-" + id.substr(8);
    const bool has_family = item.is_object() && item.contains("family") && item["family"].is_string();
    const std::string family = has_family ? item["family"].get<std::string>() : "iPhone";
    // Without an active mode the first need is the mode itself, whatever the driver looks like.
    json need = s.active_mode ? driver_fields(s, item) : json("mode");
    // Ready is told only for "usbdirect"; in "apple" mode a row here always has ready false.
    const bool ready = s.active_mode == "usbdirect" && need.is_null();
    return {{"id", id},
            {"family", family},
            {"name", read_device_model(id, family, text_at(item, "productType"))},
            {"deviceName", nullptr},
            {"os", nullptr},
            {"need", need},
            {"ready", ready}};
}

json airplay_row() {
    return {{"id", "airplay"},       {"family", "iOS device"}, {"name", "AirPlay (Wi-Fi)"},
            {"deviceName", nullptr}, {"os", nullptr},          {"ready", true},
            {"wifi", true},          {"airplay", true},        {"receiver", "VeskStudio"}};
}

json build_state_response() {
    const BackendServices sv = current_services();
    std::lock_guard lock(state_mutex);
    // Must be read before ensure_backend_loaded, which fills the state.
    const bool was_absent = !backend_state;
    BackendState& s = ensure_backend_loaded();
    // The driver status is reused for up to 4 seconds: queried at 10.0 s, it still serves a
    // request at 13.9 s, and one at 14.1 s queries again. This keeps frequent state requests from
    // querying the drivers each time.
    bool fresh = !was_absent && s.drivers_refreshed_at && sv.now() - *s.drivers_refreshed_at <= std::chrono::seconds(4);
    // During casting or a driver change the old status stays in use, however old it is.
    if (!fresh && !casting_active.load() && !driver_change_running.load()) refresh_driver_cache(s, sv);

    json devices = json::array();
    const json* items =
        s.driver_status.is_object() && s.driver_status.contains("devices") && s.driver_status["devices"].is_array()
            ? &s.driver_status["devices"]
            : nullptr;
    // With the wireless link the single AirPlay row takes the place of the cable devices, even
    // when some are plugged in.
    if (s.active_mode == "usbdirect" && s.apple_link == "wireless") {
        devices.push_back(airplay_row());
    } else if (items) {
        for (const json& item : *items) {
            json row = device_summary(s, item);
            // In "apple" mode only devices that still need something are listed from the driver
            // status.
            if (s.active_mode == "apple" && row["need"].is_null()) continue;
            devices.push_back(std::move(row));
        }
    }
    // Before a mode is chosen the Apple device watch does not run: the cable
    // devices that only the usbmux service lists are known through it.
    if (!s.active_mode && s.driver_status.is_object() && s.driver_status.contains("apple") &&
        s.driver_status["apple"].is_object())
        if (auto listed = s.driver_status["apple"].find("listed");
            listed != s.driver_status["apple"].end() && listed->is_array())
            for (const json& udid : *listed) {
                if (!udid.is_string()) continue;
                // What the device told of itself names it as the watch will.
                const json& apple = s.driver_status["apple"];
                // An unknown device gets an empty object, so the lookups below give empty strings
                // and the family falls back to "iPhone".
                const json identity = apple.contains("identities") && apple["identities"].is_object()
                                          ? apple["identities"].value(udid.get<std::string>(), json::object())
                                          : json::object();
                const std::string told = text_at(identity, "deviceClass");
                const std::string family = told == "iPad" ? "iPad" : "iPhone";
                devices.push_back(
                    {{"id", udid},
                     {"family", family},
                     {"name", read_device_model(udid.get<std::string>(), family, text_at(identity, "productType"))},
                     {"deviceName", nullptr},
                     {"os", nullptr},
                     {"need", "mode"},
                     {"ready", false}});
            }

    const json settings = load_settings();
    // Remembered devices are listed whether connected or not; "present" tells whether a row with
    // the same id is among the devices built above.
    json known = json::array();
    if (auto it = settings.find("appleDevices"); it != settings.end() && it->is_object()) {
        for (const auto& [id, entry] : it->items()) {
            bool present = false;
            for (const json& d : devices)
                if (d.value("id", json()) == id) present = true;
            json row = {{"id", id}, {"present", present}};
            if (entry.is_object())
                for (const auto& [k, v] : entry.items())
                    if (k != "written") row[k] = v;  // the entry's age, for the cap on remembered devices
            known.push_back(std::move(row));
        }
    }
    json selected = nullptr;
    if (auto it = settings.find("appleDevice"); it != settings.end() && it->is_string()) selected = *it;

    // The last error drives both "phase" and "error", so clearing last_error is enough to return
    // the UI to "idle".
    return {{"phase", s.last_error ? "error" : "idle"},
            {"detail", ""},
            {"device", nullptr},
            {"error", opt(s.last_error)},
            {"rotation", nullptr},
            {"backend", nullptr},
            {"control", nullptr},
            {"devices", std::move(devices)},
            {"known", std::move(known)},
            {"selected", selected},
            {"service", apple_service_ok.load()},
            {"ignoredDevices", pavoret::apple::apple_devices_ignored.load()},
            {"takenOver", false},
            {"connection", connection_response(s)},
            {"drivers", s.driver_status},
            {"capture", nullptr},
            {"nativeAudio", true}};
}

// Returns the connection as it stands after the choice. With "apple" active, choosing "usbdirect"
// leaves "apple" active and sets pending to "usbdirect"; choosing "apple" again clears pending, so
// no restart is required.
json apply_connection_mode(bool remember, const std::string& mode) {
    std::lock_guard lock(state_mutex);
    BackendState& s = ensure_backend_loaded();
    s.remember_mode = remember;
    s.saved_mode = remember ? std::optional(mode) : std::nullopt;
    if (s.active_mode) {
        if (*s.active_mode == mode) s.pending_mode.reset();
        else s.pending_mode = mode;
    } else {
        s.active_mode = mode;
        s.pending_mode.reset();
    }
    s.last_error.reset();
    log()->info("connection mode: active={} pending={} remember={}", debug_mode(s.active_mode),
                debug_mode(s.pending_mode), s.remember_mode);
    return connection_response(s);
}

// Does in memory what a restart would do: the pending mode becomes active. Without a pending mode
// the active one stays.
void reset_backend() {
    std::lock_guard lock(state_mutex);
    if (!backend_state) {
        ensure_backend_loaded();
    } else if (backend_state->pending_mode) {
        backend_state->active_mode = std::move(backend_state->pending_mode);
        // Moving from an optional leaves it engaged with a moved-from string, so without this
        // reset a restart would still be reported as required.
        backend_state->pending_mode.reset();
    }
    backend_state->last_error.reset();
}

void set_apple_link(const std::string& link) {
    std::lock_guard lock(state_mutex);
    ensure_backend_loaded().apple_link = link;
}

// Queries at once, whatever the age of the cache, so that the next state shows the outcome of the
// action.
void refresh_after_driver_action(const BackendServices& sv) {
    std::lock_guard lock(state_mutex);
    refresh_driver_cache(ensure_backend_loaded(), sv);
}

// A failed action becomes a JSON body with ok false; run_driver_change still sends it with status
// 200.
json driver_action_response(const pavoret::Result<json>& result) {
    if (result) return *result;
    return {{"ok", false}, {"message", result.error()}};
}

// Clears the flag when the scope ends, also by an exception; otherwise later driver changes would
// keep getting 409.
struct ClearOnExit {
    std::atomic<bool>& flag;
    ~ClearOnExit() { flag = false; }
};

ApiResponse run_driver_change(const json& body) {
    if (casting_active.load()) return error(409, "Stop casting before changing drivers.");
    if (!true_at(body, "confirmed")) return error(400, "The change was not confirmed.");
    // The exchange tests and sets in one step, so of two simultaneous requests only one goes on.
    // It comes after the other checks because a refusal after it would leave the flag set.
    if (driver_change_running.exchange(true)) return error(409, "Another driver change is running.");
    const BackendServices sv = current_services();
    pavoret::Result<json> result = std::unexpected(std::string());
    {
        ClearOnExit clear{driver_change_running};
        // Runs without state_mutex, so state requests are still answered, from the cached driver
        // status, while the action takes its time.
        result = sv.run_driver_action(text_at(body, "action"), text_at(body, "instance"));
    }
    refresh_after_driver_action(sv);
    return {200, driver_action_response(result)};
}

}  // namespace

BackendServices default_backend_services() {
    return {[] { return query_driver_status(); },
            [](const std::string& action, const std::string& instance) { return run_driver_action(action, instance); },
            [] { stop_all_sessions(); }, [] { return std::chrono::steady_clock::now(); }};
}

void set_backend_services(BackendServices replacement) {
    std::lock_guard lock(services_mutex);
    services = std::move(replacement);
}

// The next request reads the settings again.
void reset_backend_state() {
    std::lock_guard lock(state_mutex);
    backend_state.reset();
}

bool is_device_id(std::string_view id) {
    if (id.size() < 8 || id.size() > 64) return false;
    for (char c : id) {
        const bool ok = c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!ok) return false;
    }
    return true;
}

ApiResponse handle_api_request(std::string_view method, std::string_view path, const std::optional<json>& body_in) {
    // A request without a body is treated as JSON null, which the field readers see as having no
    // fields.
    const json body = body_in.value_or(json());
    const bool get = method == "GET", post = method == "POST";
    if (get && path == "/api/state") return {200, build_state_response()};
    if (get && path == "/api/connection") {
        std::lock_guard lock(state_mutex);
        return {200, connection_response(ensure_backend_loaded())};
    }
    if (get && path == "/api/drivers") {
        // Copied before state_mutex is taken, to keep the two locks apart. This branch queries the
        // drivers even when the cached status is fresh.
        const BackendServices sv = current_services();
        std::lock_guard lock(state_mutex);
        BackendState& s = ensure_backend_loaded();
        refresh_driver_cache(s, sv);
        return {200, s.driver_status};
    }
    if (post && path == "/api/connection") {
        const bool has_link = body.is_object() && body.contains("link") && body["link"].is_string();
        const bool has_mode = body.is_object() && body.contains("mode") && body["mode"].is_string();
        // Only a body with a link and no mode changes the link; one that has both is handled as a
        // mode choice.
        if (has_link && !has_mode) {
            const std::string link = text_at(body, "link");
            if (link != "wired" && link != "wireless") return error(400, fmt::format("Unknown link: {}", link));
            // Sessions of the old link end before the new one is stored, and no lock is held while
            // they stop.
            current_services().stop_all_sessions();
            set_apple_link(link);
            save_apple_link(link);
            return {200, build_state_response()};
        }
        const std::string mode = text_at(body, "mode");
        if (mode != "apple" && mode != "usbdirect") return error(400, fmt::format("Unknown connection mode: {}", mode));
        const bool remember = true_at(body, "remember");
        const bool saved = save_connection_mode(remember, mode);
        json answer = apply_connection_mode(remember, mode);
        // The mode is in force now, but without the file it is gone at the next start.
        if (!saved) answer["saveFailed"] = true;
        return {200, std::move(answer)};
    }
    if (post && path == "/api/device/select") {
        const std::string id = text_at(body, "id");
        // An empty id is let through to select_apple_device; only a non-empty one must have the
        // form of a device id.
        if (!id.empty() && !is_device_id(id)) return error(400, "bad id");
        select_apple_device(true_at(body, "forget"), id);
        return {200, build_state_response()};
    }
    if (post && path == "/api/drivers/action") return run_driver_change(body);
    if (post && path == "/api/app/restart") {
        // Sessions stop first, so none runs on under the mode that reset_backend then puts in
        // force.
        current_services().stop_all_sessions();
        reset_backend();
        return {200, {{"ok", true}}};
    }
    if (post && path == "/api/cast/start") {
        {
            // The inner block releases the lock before build_state_response takes it again;
            // holding it across that call would deadlock. A refused start is still answered with
            // 200, and its reason stands in the state's "error".
            std::lock_guard lock(state_mutex);
            BackendState& s = ensure_backend_loaded();
            if (!s.active_mode) s.last_error = "Choose a connection mode first.";
            // Direct capture and the AirPlay receiver are not built in: a
            // start in that mode must not look as if it were under way.
            else if (*s.active_mode == "usbdirect")
                s.last_error = "Vesk Studio is not part of this build: switch to Apple Driver mode to mirror.";
            else s.last_error.reset();
        }
        return {200, build_state_response()};
    }
    if (post && path == "/api/cast/stop") return {200, build_state_response()};
    return error(404, "Not found.");
}

bool set_api_handler(ApiHandler handler) {
    ApiHandler expected = nullptr;
    // Succeeds only while the slot is null, so the first handler stays.
    return handler_slot.compare_exchange_strong(expected, handler);
}

void install_api_handler() { set_api_handler(&handle_api_request); }

// Runs the handler on the caller's own thread and returns when it is done, so a driver query or
// action blocks the caller.
std::optional<ApiResponse> call_api(std::string_view method, std::string_view path, const std::optional<json>& body) {
    ApiHandler handler = handler_slot.load();
    if (!handler) return std::nullopt;
    return handler(method, path, body);
}

std::optional<json> api_get(std::string_view path) {
    auto r = call_api("GET", path, std::nullopt);
    if (!r || r->status != 200) return std::nullopt;
    return std::move(r->body);
}

std::expected<json, ApiResponse> api_post(std::string_view path, const json& body) {
    auto r = call_api("POST", path, body);
    // Status 0 is none of the handler's own codes, so a caller can tell an empty slot from a
    // refusal.
    if (!r) return std::unexpected(ApiResponse{0, nullptr});
    if (r->status < 200 || r->status > 299) return std::unexpected(std::move(*r));
    return std::move(r->body);
}

bool api_cast_start() { return api_post("/api/cast/start", json::object()).has_value(); }
bool api_cast_stop() { return api_post("/api/cast/stop", json::object()).has_value(); }

}  // namespace quillet
