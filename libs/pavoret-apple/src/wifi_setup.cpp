/*
 * Prepares one cabled device for Wi-Fi and reports the outcome as JSON with "ok" and a message or
 * the device's name. The setup refuses early outside Apple Driver mode or during an active
 * session, then lists the devices, picks one that has a pair record and has the installed pairing
 * enable it. The name shown comes from the saved data and is null when there is none.
 */
#include "pavoret-apple/wifi_setup.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include <pavoret-core/log.h>

#include "pavoret-apple/access.h"
#include "pavoret-apple/runtime.h"
#include "pavoret-apple/wifi_pairing.h"

namespace pavoret::apple {

using nlohmann::json;

namespace {
auto log() { return core::logger("Quillet::apple"); }
}  // namespace

// "ok" is false here: this is the answer for refusals and failures. The successes below build
// their own objects.
json json_ok_message(std::string_view text) { return json{{"ok", false}, {"message", std::string(text)}}; }

// The lookup_saved_device name wins over the one in saved_devices. An empty saved name counts as
// none, and without either the result is JSON null.
json apple_display_name(const std::string& udid) {
    if (auto custom = lookup_saved_device(udid)) return *custom;
    auto name = init_apple_state()->saved_devices.with([&](const SavedDevices& saved) -> std::optional<std::string> {
        auto it = saved.find(udid);
        if (it == saved.end() || it->second.name.empty()) return std::nullopt;
        return it->second.name;
    });
    if (name) return *name;
    return nullptr;
}

json setup_apple_wifi() {
    if (!apple_mode.load()) return json_ok_message("Wi-Fi needs Apple Driver mode.");
    auto state = init_apple_state();
    const bool casting = state->sessions.with([](const auto& sessions) {
        return std::ranges::any_of(sessions, [](const auto& entry) { return session_is_active(*entry.second); });
    });
    if (casting) return json_ok_message("Stop casting first.");

    auto listed = block_on_apple_runtime(list_devices_with_pair_records());
    if (!listed) return json_ok_message("Wi-Fi setup failed: " + listed.error());
    std::vector<std::string> udids;
    for (const auto& entry : *listed)
        if (entry.has_pair_record) udids.push_back(entry.udid);
    // Devices that have no RemotePairing record yet come first.
    if (auto folder = wifi_pairing()->pair_record_dir()) {
        // The key is "has a record", and false sorts before true. Being stable, the sort keeps the
        // listed order within each group. A udid that gives no path, or a failed exists check,
        // counts as no record.
        std::ranges::stable_sort(udids, std::less<>(), [&](const std::string& udid) {
            std::error_code ec;
            auto path = remote_pair_record_path(*folder, udid);
            return path && std::filesystem::exists(*path, ec);
        });
    }
    if (udids.empty()) {
        if (!listed->empty()) return json_ok_message("Unlock the device and tap Trust, then try again.");
        // Nothing is on the cable. A row with an address was seen on the network, which is taken
        // as proof of an earlier setup.
        auto wifi = state->devices.with([](const std::vector<AppleDevice>& rows) -> std::optional<std::string> {
            for (const auto& row : rows)
                if (row.address) return row.udid;
            return std::nullopt;
        });
        if (!wifi) return json_ok_message("Connect the device with the cable, unlock it and tap Trust first.");
        return json{{"ok", true}, {"message", "Wi-Fi is already set up."}, {"device", apple_display_name(*wifi)}};
    }
    const std::string& udid = udids.front();
    auto enabled = block_on_apple_runtime(wifi_pairing()->enable_wifi_pairing(udid));
    // This text is passed on bare, without the failure prefix below.
    if (!enabled && enabled.error() == wifi_setup_running_text)
        return json_ok_message(std::string(wifi_setup_running_text));
    if (!enabled) return json_ok_message("Wi-Fi setup failed: " + enabled.error());
    log()->info("wifi: prepared {} (RemotePairing record: {})", udid, *enabled ? "true" : "false");
    // A false *enabled is still a success; it only shows as "remotePairing": false.
    return json{
        {"ok", true}, {"wifiConnections", true}, {"remotePairing", *enabled}, {"device", apple_display_name(udid)}};
}

}  // namespace pavoret::apple
