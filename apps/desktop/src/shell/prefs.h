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

#include <nlohmann/json_fwd.hpp>

#include "shell/settings_table.h"

namespace quillet {

// Checks the table's rules use.
bool known_language(const std::string& code);
// Empty: the phone's default encoder.
bool valid_encoder_name(const std::string& name);
// The name of the first Android preset whose five values these are, else "custom".
std::string derived_profile(const std::string& max_size, const std::string& fps, const std::string& bitrate,
                            const std::string& codec, const std::string& encoder);
// Migrates a version-2 "glassThick" opacity (percent) to the slider value.
float migrate_glass_thick(double old_percent);

namespace settings {

// Version 2 files held the glass as an opacity percent; version 1 had none.
struct GlassRule {
    template <class J, class R>
    void read(const J& o, const char* key, float& field, const R& r) const {
        const int version = file_version(o);
        auto g = o.find(key);
        if (version == 2)
            field = migrate_glass_thick(g != o.end() && g->is_number() ? g->template get<double>() : 30.0);
        else if (version >= 3) range(0, 100).read(o, key, field, r);
    }
    template <class J>
    void write(J& o, const char* key, float value) const {
        range(0, 100).write(o, key, value);
    }
};

// A file without the key gets the preset its Android values match (read
// before: the Android keys sort before this one).
template <std::size_t N>
struct ProfileRule {
    OneOf<N> names;
    template <class J, class R>
    void read(const J& o, const char* key, std::string& field, const R& r) const {
        if (o.contains(key)) names.read(o, key, field, r);
        else
            field = derived_profile(r.androidMaxSize, r.androidFps, r.androidBitrate, r.androidCodec, r.androidEncoder);
    }
    template <class J>
    void write(J& o, const char* key, const std::string& value) const {
        o[key] = value;
    }
};
template <std::size_t N>
constexpr ProfileRule<N> preset_or_derived(OneOf<N> names) {
    return {names};
}

// Older files said only "closeToTray": true; it is still written for them.
template <std::size_t N>
struct CloseRule {
    OneOf<N> actions;
    template <class J, class R>
    void read(const J& o, const char* key, std::string& field, const R& r) const {
        if (auto it = o.find("closeToTray"); it != o.end() && it->is_boolean() && it->template get<bool>())
            field = "tray";
        actions.read(o, key, field, r);
    }
    template <class J>
    void write(J& o, const char* key, const std::string& value) const {
        o[key] = value;
        o["closeToTray"] = value == "tray";
    }
};
template <std::size_t N>
constexpr CloseRule<N> with_close_to_tray(OneOf<N> actions) {
    return {actions};
}

}  // namespace settings

// Every preference: X(type, key = the file's key, default, rule). Inside
// each type in alphabetical order. A new setting is one line here, its row in
// the settings screen and the code that uses it.
#define QUILLET_PREFS_TABLE(X)                                                                                 \
    X(std::string, androidBitrate, "8", one_of("4", "8", "16", "24", "40"))                                    \
    X(std::string, androidCodec, "auto", one_of("auto", "h264", "h265"))                                       \
    X(std::string, androidEncoder, "", accepted_by(valid_encoder_name))                                        \
    X(std::string, androidFps, "60", one_of("30", "60", "90", "120", "144"))                                   \
    X(std::string, androidMaxSize, "1920", one_of("1280", "1920", "2560", "0"))                                \
    X(std::string, androidProfile, "balanced",                                                                 \
      preset_or_derived(                                                                                       \
          one_of("low-latency", "balanced", "high-quality", "streaming", "native-120", "fast-120", "custom"))) \
    X(std::string, audioBuffer, "low", one_of("low", "normal", "high"))                                        \
    X(std::string, audioOut, "pc", one_of("pc", "device", "both"))                                             \
    X(std::string, closeAction, "ask", with_close_to_tray(one_of("ask", "tray", "quit")))                      \
    X(std::string, fit, "contain", one_of("contain", "cover", "fill"))                                         \
    X(std::string, ghostKey, "F4", one_of("F4", "F6", "F8", "F9"))                                             \
    X(std::string, lang, "zh_CN", accepted_by(known_language))                                                 \
    X(std::string, platform, "", one_of("apple", "android"))                                                   \
    X(std::string, rotation, "auto", one_of("auto", "0", "90", "180", "270"))                                  \
    X(std::string, theme, "dark", one_of("light", "dark", "system"))                                           \
    X(std::string, updateChannel, "", one_of("stable", "beta"))                                                \
    X(float, cropB, 0, range(0, 400))                                                                          \
    X(float, cropL, 0, range(0, 400))                                                                          \
    X(float, cropR, 0, range(0, 400))                                                                          \
    X(float, cropT, 0, range(0, 400))                                                                          \
    X(float, ghostOpacity, 100, range(20, 100))                                                                \
    X(float, glassThick, 75, GlassRule{})                                                                      \
    X(float, volume, 100, range(0, 100))                                                                       \
    X(bool, autoUnlock, false, flag())                                                                         \
    X(bool, dots, false, flag())                                                                               \
    X(bool, fitWindow, true, flag())                                                                           \
    X(bool, gestures, true, flag())                                                                            \
    X(bool, glassOn, true, flag())                                                                             \
    X(bool, keyboard, true, flag())                                                                            \
    X(bool, lens, false, flag())                                                                               \
    X(bool, lipSync, true, flag())                                                                             \
    X(bool, onTop, false, flag())                                                                              \
    X(bool, rememberPlatform, false, flag())                                                                   \
    X(bool, startWithWindows, false, flag())                                                                   \
    X(bool, stats, false, flag())                                                                              \
    X(bool, touch, true, flag())                                                                               \
    X(bool, unlockLimit, true, flag())                                                                         \
    X(bool, unlockOnLock, false, flag())                                                                       \
    X(bool, updateCheck, false, flag())

namespace settings {
QUILLET_SETTINGS_RECORD(Prefs, QUILLET_PREFS_TABLE);
}
using settings::Prefs;

Prefs default_prefs();
// The record a file's text gives (defaults for what it lacks).
Prefs prefs_from_text(std::string_view text);
// The record an object read from the file gives (anything else: defaults).
Prefs prefs_from_object(const nlohmann::json& object);
// The file's bytes for a record.
std::string prefs_to_text(const Prefs& prefs);

// `TQ_PREFS` as the program read it at start, else "vell-prefs.json" in the
// data folder of the per-user config folder (created); absent when there is
// no config folder.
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

}  // namespace quillet
