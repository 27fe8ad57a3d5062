#pragma once
// The program's switches from the environment, read once at start into one
// record: what the program does with them never depends on a variable set
// later. Each switch keeps the name that tests and scripts set. A text
// switch is present when its variable is set (even to nothing), a flag when
// its variable is set at all. Variables that a library reads for itself
// (TQ_ADB, TQ_SCRCPY_SERVER, TQ_PICTURE, TQ_PRESENT, TQ_TSS_URL, the
// library's own TQ_STATS_LOG and TQ_UPDATE_FEED reads) stay with it.
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace quillet {

struct EnvSwitches {
    // For anyone: diagnostics a user may be asked to turn on.
    bool stats_log = false;                // TQ_STATS_LOG: statistics lines in the log
    bool perf = false;                     // TQ_PERF: frame timing samples
    std::optional<std::string> icon_font;  // TQ_ICON_FONT: "mdl2" picks the older icon font

    // Test-only: fixtures, demos and reports for the test suite and scripts.
    std::optional<std::string> prefs;            // TQ_PREFS: a preference file of its own
    std::optional<std::string> android_fixture;  // TQ_ANDROID_FIXTURE: Start plays this recording
    std::optional<std::string> toast_test;       // TQ_TOAST_TEST: a toast 4 s after the fixture starts
    bool qr_test = false;                        // TQ_QR_TEST: QR pairing opens at the first adb report
    std::optional<std::string> usb_root;         // TQ_USB_ROOT: a fixture sysfs and /dev tree
    std::optional<std::string> app_window_exe;   // TQ_APP_WINDOW_EXE: the program a device window runs
    bool update_feed = false;                    // TQ_UPDATE_FEED: check for updates at start
    bool info_open = false;                      // TQ_INFO_OPEN: the info panel open at start
    bool open_settings = false;                  // TQ_OPEN_SETTINGS: the settings open at start
    bool demo_settings = false;                  // TQ_DEMO_SETTINGS: settings toggled every 1.5 s
    bool settings_demo = false;              // TQ_SETTINGS_DEMO: settings toggled each 0.5 s, with a log line per tick
    bool qa_guide = false;                   // QUILLET_QA_GUIDE: the guide open (with TQ_PREFS)
    std::optional<std::string> qa_captions;  // QUILLET_QA_CAPTIONS: caption report file (with TQ_PREFS)
    std::optional<std::string> qa_snapshot;  // QUILLET_QA_SNAPSHOT: UI snapshot file (with TQ_PREFS)

    bool operator==(const EnvSwitches&) const = default;
};

// Which variable fills which field.
struct SwitchEntry {
    const char* name;
    bool test_only;
    std::variant<bool EnvSwitches::*, std::optional<std::string> EnvSwitches::*> field;
};
std::span<const SwitchEntry> switch_table();

// A record read now through `lookup` (getenv's shape).
using EnvLookup = const char* (*)(const char*);
EnvSwitches read_env_switches(EnvLookup lookup);

// The process's record, read at the first call (main makes that call at start).
const EnvSwitches& env_switches();
// Reads the environment again: only for tests that change a switch inside
// their own process, while no other thread reads the record.
void reread_env_switches_for_test();

}  // namespace quillet
