/*
 * Each test gets a fresh temporary directory, and environment variables point the back end at it
 * while the test object lives. The constructor clears the process-wide back-end state, then
 * installs services whose lambdas read and write this object's public-to-subclass members. Tests
 * script the answers through those members, send requests straight into the API handler in
 * process, and check the counters or the settings file afterwards.
 */
#pragma once
// A back end that keeps its files in a temporary developer tree and asks
// scripted services instead of the system.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include <pavoret-testing/env.h>

#include "apple/airplay.h"
#include "apple/api.h"
#include "apple/apple_state.h"
#include "apple/settings.h"

namespace quillet::testing {

class BackendTest : public ::testing::Test {
protected:
    BackendTest()
        : source_("PAVORET_SOURCE", tree_.path().c_str()),
          override_("PAVORET_DATA_DIR", nullptr),
          mux_("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + (tree_.path() / "no-usbmuxd").string()).c_str()),
          config_("XDG_CONFIG_HOME", (tree_.path() / "config").c_str()) {
        std::filesystem::create_directories(tree_.path() / "apps" / "desktop");
        pavoret::testing::write_file(tree_.path() / "apps" / "desktop" / "CMakeLists.txt", "");
        install_api_handler();
        install_apple_host();
        // These globals outlive a test object, so whatever the previous test left in them is
        // cleared before the new services go in.
        reset_backend_state();
        reset_apple_state();
        reset_airplay_state();
        casting_active = false;
        driver_change_running = false;
        BackendServices s;
        s.query_driver_status = [this] {
            // Counted before the lock is taken, so a query shows up even while a test holds the
            // mutex.
            ++driver_queries;
            std::lock_guard lock(mutex);
            return drivers;
        };
        s.run_driver_action = [this](const std::string& action, const std::string& instance) -> pavoret::Result<json> {
            std::lock_guard lock(mutex);
            // Action and instance are joined by one space; an empty instance leaves the space at
            // the end.
            actions.push_back(action + " " + instance);
            return action_result;
        };
        s.stop_all_sessions = [this] { ++stops; };
        s.now = [this] {
            ++clock_reads;
            return clock;
        };
        set_backend_services(s);
    }
    // The installed lambdas capture this, so they are replaced before the members they use are
    // destroyed.
    ~BackendTest() override { set_backend_services(default_backend_services()); }

    std::filesystem::path data() const { return tree_.path() / "data"; }
    json settings_file() const { return json::parse(pavoret::testing::read_file(data() / "settings.json")); }
    void write_settings(const std::string& text) {
        // The constructor does not create the data directory, so it is made here.
        std::filesystem::create_directories(data());
        pavoret::testing::write_file(data() / "settings.json", text);
    }

    ApiResponse get(const std::string& path) { return handle_api_request("GET", path, std::nullopt); }
    ApiResponse post(const std::string& path, const json& body) { return handle_api_request("POST", path, body); }

    // Guards drivers, actions and action_result, which the service lambdas use under this lock.
    std::mutex mutex;
    json drivers = {{"apple", json::object()}, {"libusb0", {{"available", true}}}, {"devices", json::array()}};
    pavoret::Result<json> action_result = json{{"ok", true}, {"message", "done"}};
    std::vector<std::string> actions;
    std::atomic<int> driver_queries{0};
    std::atomic<int> stops{0};
    std::atomic<int> clock_reads{0};  // at least once in each pass of the status loop
    // Stands still at 1000 s until a test assigns a new value.
    std::chrono::steady_clock::time_point clock{std::chrono::seconds(1000)};

private:
    // Declared before the environment guards because their values are built from its path;
    // destruction runs in reverse, so the guards go first.
    pavoret::testing::TempDir tree_;
    pavoret::testing::ScopedEnv source_, override_, mux_, config_;
};

}  // namespace quillet::testing
