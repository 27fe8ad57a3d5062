/*
 * Passes the application's calls on to pavoret::apple, which holds the sessions, the devices and
 * the status that these functions act on. Most of them are plain forwards. The others write
 * several pieces of state in one call, so that the back end's selection, the selected device and
 * the current device name the same id. install_apple_host hands over the callbacks through which
 * that library reaches translations, the clipboard and the data folder.
 */
#include "apple/apple_state.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include <pavoret-apple/host.h>
#include <pavoret-apple/session.h>
#include <pavoret-apple/sound.h>
#include <pavoret-apple/watch.h>
#include <pavoret-apple/wifi_pairing.h>
#include <pavoret-apple/wifi_setup.h>

#include "apple/settings.h"
#include "shell/translations.h"
#include "shell/clipboard.h"

namespace quillet {

namespace apple = pavoret::apple;

bool apple_wifi_link() { return apple::wifi_link.load(); }

void merge_apple_status(json& doc) { apple::merge_apple_status(doc); }

bool start_apple_session() { return apple::start_apple_session(); }

bool stop_apple_session() { return apple::stop_apple_session(); }

void set_current_apple_device(std::optional<std::string> id) {
    if (id) apple::set_current_apple_device(*apple::init_apple_state(), std::move(*id));
}

void use_apple_device(const std::string& id) {
    select_apple_device(false, id);
    apple::selected_device.set(id);
    apple::set_current_apple_device(*apple::init_apple_state(), id);
}

std::optional<std::string> current_apple_device_id() { return apple::current_apple_device_id(); }

void set_apple_audio_output(bool on_pc, float volume, bool muted) {
    apple::set_apple_audio_output(on_pc, volume, muted);
}

std::optional<json> setup_apple_wifi() { return apple::setup_apple_wifi(); }

void install_apple_host() {
    apple::AppleHost host;
    host.tr = [](const std::string& text) { return tr(text); };
    host.set_clipboard_text = [](const std::string& text) { set_clipboard_text(text); };
    host.backend_data_dir = [] { return backend_data_dir(); };
    apple::set_apple_host(std::move(host));
    apple::set_wifi_pairing(apple::make_wifi_pairing());
}

void reset_apple_state() {
    apple_mode = false;
    apple::wifi_link = false;
    apple::selected_device.set(std::nullopt);
    apple_service_ok = true;
    apple::apple_service_error.set("");
    apple::apple_devices_ignored = 0;
    auto state = apple::init_apple_state();
    // The map is swapped for an empty one inside with(), and the sessions are told to stop
    // afterwards from the local copy. The loop therefore runs outside the access to the shared
    // map, and a second reset finds no session left.
    auto sessions = state->sessions.with([](auto& m) { return std::exchange(m, {}); });
    for (auto& [id, s] : sessions) s->stop = true;
    state->devices.set({});
    state->current_device.set(std::nullopt);
    state->start_error.set(std::nullopt);
}

}  // namespace quillet
