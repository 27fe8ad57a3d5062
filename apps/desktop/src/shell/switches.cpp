/*
 * Fills one EnvSwitches record by walking a table that pairs each variable name with a member
 * pointer. env_switches builds the record on its first call and hands out the same object
 * afterwards, so a variable changed later goes unseen until reread_env_switches_for_test runs.
 */
#include "shell/switches.h"

#include <array>
#include <cstdlib>

namespace quillet {
namespace {

using S = EnvSwitches;
constexpr std::array table{
    SwitchEntry{"TQ_STATS_LOG", false, &S::stats_log},
    SwitchEntry{"TQ_PERF", false, &S::perf},
    SwitchEntry{"TQ_ICON_FONT", false, &S::icon_font},
    SwitchEntry{"TQ_PREFS", true, &S::prefs},
    SwitchEntry{"TQ_ANDROID_FIXTURE", true, &S::android_fixture},
    SwitchEntry{"TQ_TOAST_TEST", true, &S::toast_test},
    SwitchEntry{"TQ_QR_TEST", true, &S::qr_test},
    SwitchEntry{"TQ_USB_ROOT", true, &S::usb_root},
    SwitchEntry{"TQ_APP_WINDOW_EXE", true, &S::app_window_exe},
    SwitchEntry{"TQ_UPDATE_FEED", true, &S::update_feed},
    SwitchEntry{"TQ_INFO_OPEN", true, &S::info_open},
    SwitchEntry{"TQ_OPEN_SETTINGS", true, &S::open_settings},
    SwitchEntry{"TQ_DEMO_SETTINGS", true, &S::demo_settings},
    SwitchEntry{"TQ_SETTINGS_DEMO", true, &S::settings_demo},
    SwitchEntry{"QUILLET_QA_GUIDE", true, &S::qa_guide},
    SwitchEntry{"QUILLET_QA_CAPTIONS", true, &S::qa_captions},
    SwitchEntry{"QUILLET_QA_SNAPSHOT", true, &S::qa_snapshot},
};

const char* from_environment(const char* name) { return std::getenv(name); }

EnvSwitches& process_switches() {
    // Initialising a local static happens once even when several threads arrive together.
    static EnvSwitches record = read_env_switches(from_environment);
    return record;
}

}  // namespace

std::span<const SwitchEntry> switch_table() { return table; }

EnvSwitches read_env_switches(EnvLookup lookup) {
    EnvSwitches s;
    for (const SwitchEntry& e : table) {
        const char* value = lookup(e.name);
        // The type of member pointer picks the rule: a flag looks only at presence, so TQ_PERF=0
        // turns perf on, while a text keeps its value.
        if (auto flag = std::get_if<bool S::*>(&e.field)) s.** flag = value != nullptr;
        else if (value) s.*std::get<std::optional<std::string> S::*>(e.field) = std::string(value);
    }
    return s;
}

const EnvSwitches& env_switches() { return process_switches(); }

// Assigns into the existing record, so references taken from env_switches show the new values.
void reread_env_switches_for_test() { process_switches() = read_env_switches(from_environment); }

}  // namespace quillet
