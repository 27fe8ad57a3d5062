#pragma once
// The in-process control interface: UI workers, the casting controls and
// the status loop reach the back end of the iPhone/iPad connection through a
// method, a path and an optional JSON body, and get a status and a JSON
// value back. No socket is involved.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <pavoret-core/bytes.h>

namespace quillet {

using json = nlohmann::json;

struct ApiResponse {
    std::uint16_t status = 200;  // 200, 400, 404 or 409
    json body;
};

using ApiHandler = ApiResponse (*)(std::string_view method, std::string_view path, const std::optional<json>& body);

// The handler slot: filled once (with handle_api_request) before any client
// runs; later fills are ignored. False when it was already filled.
bool set_api_handler(ApiHandler handler);
// Fills the slot with handle_api_request.
void install_api_handler();
// Calls the slot; nothing when it is empty.
std::optional<ApiResponse> call_api(std::string_view method, std::string_view path, const std::optional<json>& body);

// The body of a GET answered with exactly 200.
std::optional<json> api_get(std::string_view path);
// The body of a POST answered with 200 to 299; else the answer as it came
// (status 0 and no body when the slot is empty).
std::expected<json, ApiResponse> api_post(std::string_view path, const json& body);
bool api_cast_start();
bool api_cast_stop();

ApiResponse handle_api_request(std::string_view method, std::string_view path, const std::optional<json>& body);

// Written every 400 ms by the AirPlay supervisor: a stream runs, connects or activates.
extern std::atomic<bool> casting_active;
// A driver action runs (at most one at a time).
extern std::atomic<bool> driver_change_running;

// What the router calls outward; tests replace them.
struct BackendServices {
    std::function<json()> query_driver_status;
    std::function<pavoret::Result<json>(const std::string& action, const std::string& instance)> run_driver_action;
    std::function<void()> stop_all_sessions;
    std::function<std::chrono::steady_clock::time_point()> now;
};
BackendServices default_backend_services();
void set_backend_services(BackendServices services);
// Forgets the loaded back-end state, as before the first request (tests).
void reset_backend_state();

// A device id the router accepts: 8 to 64 characters of "-", digits and A-F/a-f.
bool is_device_id(std::string_view id);

}  // namespace quillet
