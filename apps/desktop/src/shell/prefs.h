#pragma once
// The user's preferences: one record and one file, "vell-prefs.json".
// Loading is forgiving (each key on its own; a missing key, a wrong type or
// a value outside its allowed set keeps the default); saving writes every
// key in a fixed, byte-exact form.
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quillet {

// Field names are the file's keys; inside each group in alphabetical order.
struct Prefs {
    std::string androidBitrate = "8";
    std::string androidCodec = "auto";
    std::string androidEncoder;  // empty: automatic
    std::string androidFps = "60";
    std::string androidMaxSize = "1920";
    std::string androidProfile = "balanced";
    std::string audioBuffer = "low";
    std::string audioOut = "pc";
    std::string closeAction = "ask";
    std::string fit = "contain";
    std::string ghostKey = "F4";
    std::string lang = "zh_CN";
    std::string platform;
    std::string rotation = "auto";
    std::string theme = "dark";
    std::string updateChannel;

    float cropB = 0;
    float cropL = 0;
    float cropR = 0;
    float cropT = 0;
    float ghostOpacity = 100;
    float glassThick = 75;
    float volume = 100;

    bool autoUnlock = false;
    bool dots = false;
    bool fitWindow = true;
    bool gestures = true;
    bool glassOn = true;
    bool keyboard = true;
    bool lens = false;
    bool lipSync = true;
    bool onTop = false;
    bool rememberPlatform = false;
    bool startWithWindows = false;
    bool stats = false;
    bool touch = true;
    bool unlockLimit = true;
    bool unlockOnLock = false;
    bool updateCheck = false;

    bool operator==(const Prefs&) const = default;
};

Prefs default_prefs();
// The record a file's text gives (defaults for what it lacks).
Prefs prefs_from_text(std::string_view text);
// The record an object read from the file gives (anything else: defaults).
Prefs prefs_from_object(const nlohmann::json& object);
// The file's bytes for a record.
std::string prefs_to_text(const Prefs& prefs);

// `TQ_PREFS` as it stands, else "vell-prefs.json" in the data folder of the
// per-user config folder (created); absent when there is no config folder.
std::optional<std::filesystem::path> prefs_path();
// A file that is there but cannot be used (unreadable, not JSON, not an
// object, too large, nested too deep) is kept aside and named in the log;
// the defaults are used.
Prefs load_prefs();
// A settings file (the preferences or the back end's) that could not be read
// was kept aside under this path and the defaults are in use.
void note_settings_kept_aside(const std::filesystem::path& kept);
// Who tells the user, from the thread that noted it: `reset` gets the kept
// file's name (also for every file noted before this call); `save_failed`
// the system's words for the first failed preferences save after a good one
// (or after this call). Empty functions: nobody is told.
void set_settings_notices(std::function<void(std::string kept_name)> reset,
                          std::function<void(std::string error)> save_failed);

// Writes the record; failures are logged. While a damaged file that could
// not be kept aside lies at the path, nothing is written over it (a failure).
void save_prefs(const Prefs& prefs);
// Hands the record to the one preferences writer and returns at once: a
// drag's many edits do not each wait for the disk. A record handed over
// while an earlier one is being written replaces any still waiting, so the
// file always ends with the newest. save_prefs goes through the same writer.
void save_prefs_soon(const Prefs& prefs);
// Waits until every record handed over is on disk (before the program ends).
void flush_prefs();

// Writes through a temporary file and a rename; a failure is logged at Warn
// as "could not save {path}" (target Quillet::prefs).
void write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// Follows keys through nested objects; the string at the end, if it is one.
std::optional<std::string> json_string_at(const nlohmann::json& value, std::initializer_list<std::string_view> keys);

// Migrates a version-2 "glassThick" opacity (percent) to the slider value.
float migrate_glass_thick(double old_percent);

}  // namespace quillet
