#include "shell/prefs.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <utility>
#include <vector>

#include <pavoret-core/files.h>
#include <pavoret-core/json_file.h>
#include <pavoret-core/folders.h>
#include <pavoret-android/mirror.h>
#include <pavoret-android/profiles.h>
#include <pavoret-platform/folders.h>
#include <pavoret-platform/threads.h>

#include "shell/logging.h"
#include "shell/translations.h"

namespace quillet {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A file without "androidProfile" gets the name of the first Android preset
// whose values it holds, else "custom".
std::string derive_profile(const Prefs& p) {
    namespace pa = pavoret::android;
    const pa::PictureSettings picture{p.androidMaxSize, p.androidFps, p.androidBitrate, p.androidCodec, p.androidEncoder};
    return std::string(pa::profile_preset_name(pa::detect_profile_preset(picture)));
}

void read_choice(const json& o, const char* key, std::string& field, std::initializer_list<std::string_view> allowed) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return;
    const auto& s = it->get_ref<const std::string&>();
    if (std::find(allowed.begin(), allowed.end(), s) != allowed.end()) field = s;
}

void read_flag(const json& o, const char* key, bool& field) {
    auto it = o.find(key);
    if (it != o.end() && it->is_boolean()) field = it->get<bool>();
}

void read_number(const json& o, const char* key, float& field, float lo, float hi) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_number()) return;
    field = std::clamp(static_cast<float>(it->get<double>()), lo, hi);
}

// Empty: the phone's default encoder.
bool valid_encoder_name(const std::string& s) { return s.empty() || pavoret::android::is_safe_encoder_name(s); }

bool known_language(const std::string& code) {
    if (code == "id" || code == "en") return true;
    const auto& langs = available_languages();
    return std::any_of(langs.begin(), langs.end(), [&](const Language& l) { return l.code == code; });
}

}  // namespace

Prefs default_prefs() { return Prefs{}; }

float migrate_glass_thick(double old_percent) {
    const double u = std::clamp(old_percent, 0.0, 100.0) / 100.0;
    double t;
    if (u <= 0) t = 0;
    else if (u <= 0.05) t = std::max((u - 0.03) * 75.0 / 0.02, 1.0);
    else t = (u - 0.05) * 25.0 / 0.95 + 75.0;
    t = std::round(t);
    return static_cast<float>(std::min(t, 99.0));
}

Prefs prefs_from_text(std::string_view text) {
    auto doc = pavoret::core::parse_own_json_object(text);
    if (!doc) {
        Prefs p = default_prefs();
        p.androidProfile = derive_profile(p);
        return p;
    }
    return prefs_from_object(*doc);
}

Prefs prefs_from_object(const json& o) {
    Prefs p = default_prefs();
    if (!o.is_object()) {
        p.androidProfile = derive_profile(p);
        return p;
    }
    read_choice(o, "theme", p.theme, {"light", "dark", "system"});
    read_flag(o, "glassOn", p.glassOn);
    {
        int version = 1;
        if (auto v = o.find("version"); v != o.end() && (v->is_number_unsigned() || (v->is_number_integer() && v->get<long long>() >= 0)))
            version = static_cast<int>(std::min<unsigned long long>(v->get<unsigned long long>(), 1u << 30));
        auto g = o.find("glassThick");
        if (version == 2) {
            p.glassThick = migrate_glass_thick(g != o.end() && g->is_number() ? g->get<double>() : 30.0);
        } else if (version >= 3) {
            read_number(o, "glassThick", p.glassThick, 0, 100);
        }
    }
    read_flag(o, "lens", p.lens);
    if (auto it = o.find("lang"); it != o.end() && it->is_string() && known_language(it->get<std::string>()))
        p.lang = it->get<std::string>();
    read_choice(o, "fit", p.fit, {"contain", "cover", "fill"});
    read_flag(o, "fitWindow", p.fitWindow);
    read_choice(o, "rotation", p.rotation, {"auto", "0", "90", "180", "270"});
    read_number(o, "cropL", p.cropL, 0, 400);
    read_number(o, "cropT", p.cropT, 0, 400);
    read_number(o, "cropR", p.cropR, 0, 400);
    read_number(o, "cropB", p.cropB, 0, 400);
    read_choice(o, "audioOut", p.audioOut, {"pc", "device", "both"});
    read_number(o, "volume", p.volume, 0, 100);
    read_flag(o, "lipSync", p.lipSync);
    read_choice(o, "audioBuffer", p.audioBuffer, {"low", "normal", "high"});
    read_flag(o, "touch", p.touch);
    read_flag(o, "keyboard", p.keyboard);
    read_flag(o, "gestures", p.gestures);
    read_flag(o, "startWithWindows", p.startWithWindows);
    if (auto it = o.find("closeToTray"); it != o.end() && it->is_boolean() && it->get<bool>()) p.closeAction = "tray";
    read_choice(o, "closeAction", p.closeAction, {"ask", "tray", "quit"});
    read_flag(o, "autoUnlock", p.autoUnlock);
    read_flag(o, "unlockOnLock", p.unlockOnLock);
    read_flag(o, "unlockLimit", p.unlockLimit);
    read_flag(o, "onTop", p.onTop);
    read_choice(o, "ghostKey", p.ghostKey, {"F4", "F6", "F8", "F9"});
    read_number(o, "ghostOpacity", p.ghostOpacity, 20, 100);
    read_flag(o, "stats", p.stats);
    read_flag(o, "dots", p.dots);
    read_choice(o, "platform", p.platform, {"apple", "android"});
    read_flag(o, "rememberPlatform", p.rememberPlatform);
    read_flag(o, "updateCheck", p.updateCheck);
    read_choice(o, "updateChannel", p.updateChannel, {"stable", "beta"});
    read_choice(o, "androidMaxSize", p.androidMaxSize, {"1280", "1920", "2560", "0"});
    read_choice(o, "androidFps", p.androidFps, {"30", "60", "90", "120", "144"});
    read_choice(o, "androidBitrate", p.androidBitrate, {"4", "8", "16", "24", "40"});
    read_choice(o, "androidCodec", p.androidCodec, {"auto", "h264", "h265"});
    if (auto it = o.find("androidEncoder"); it != o.end() && it->is_string() && valid_encoder_name(it->get<std::string>()))
        p.androidEncoder = it->get<std::string>();
    if (o.contains("androidProfile"))
        read_choice(o, "androidProfile", p.androidProfile,
                    {"low-latency", "balanced", "high-quality", "streaming", "native-120", "fast-120", "custom"});
    else
        p.androidProfile = derive_profile(p);
    return p;
}

std::string prefs_to_text(const Prefs& p) {
    json o = json::object();  // std::map underneath: keys in byte-wise order
    auto num = [](float f) { return json(static_cast<double>(f)); };
    o["androidBitrate"] = p.androidBitrate;
    o["androidCodec"] = p.androidCodec;
    o["androidEncoder"] = p.androidEncoder;
    o["androidFps"] = p.androidFps;
    o["androidMaxSize"] = p.androidMaxSize;
    o["androidProfile"] = p.androidProfile;
    o["audioBuffer"] = p.audioBuffer;
    o["audioOut"] = p.audioOut;
    o["closeAction"] = p.closeAction;
    o["fit"] = p.fit;
    o["ghostKey"] = p.ghostKey;
    o["lang"] = p.lang;
    o["platform"] = p.platform;
    o["rotation"] = p.rotation;
    o["theme"] = p.theme;
    o["updateChannel"] = p.updateChannel;
    o["cropB"] = num(p.cropB);
    o["cropL"] = num(p.cropL);
    o["cropR"] = num(p.cropR);
    o["cropT"] = num(p.cropT);
    o["ghostOpacity"] = num(p.ghostOpacity);
    o["glassThick"] = num(p.glassThick);
    o["volume"] = num(p.volume);
    o["autoUnlock"] = p.autoUnlock;
    o["dots"] = p.dots;
    o["fitWindow"] = p.fitWindow;
    o["gestures"] = p.gestures;
    o["glassOn"] = p.glassOn;
    o["keyboard"] = p.keyboard;
    o["lens"] = p.lens;
    o["lipSync"] = p.lipSync;
    o["onTop"] = p.onTop;
    o["rememberPlatform"] = p.rememberPlatform;
    o["startWithWindows"] = p.startWithWindows;
    o["stats"] = p.stats;
    o["touch"] = p.touch;
    o["unlockLimit"] = p.unlockLimit;
    o["unlockOnLock"] = p.unlockOnLock;
    o["updateCheck"] = p.updateCheck;
    o["closeToTray"] = p.closeAction == "tray";
    o["version"] = 3;
    // Texts that are not valid UTF-8 are written with replacement characters.
    return o.dump(2, ' ', false, json::error_handler_t::replace);
}

std::optional<fs::path> prefs_path() {
    if (const char* env = std::getenv("TQ_PREFS")) return fs::path(env);
    auto base = pavoret::platform::roaming_app_data();
    if (!base) return std::nullopt;
    fs::path folder = pavoret::core::data_dir(*base);
    pavoret::core::create_private_dirs(folder);  // errors show at the save
    return folder / "vell-prefs.json";
}

namespace {

// Set while the preference file could not be read and could not be kept
// aside either: a save would replace the only copy of the user's bytes.
struct PrefsBlock {
    std::mutex m;
    std::optional<std::string> reason;
};
PrefsBlock& prefs_block() {
    static auto* b = new PrefsBlock;
    return *b;
}

struct SettingsNotices {
    std::mutex m;
    std::vector<std::string> kept;  // told once a teller is installed
    std::function<void(std::string)> tell_reset;
    std::function<void(std::string)> tell_save_failed;
    bool save_failure_told = false;
};
SettingsNotices& settings_notices() {
    static auto* n = new SettingsNotices;
    return *n;
}

// The system's words for the failure, without the file names around them.
std::string failure_words(const std::string& error) {
    const auto at = error.rfind(": ");
    return at == std::string::npos ? error : error.substr(at + 2);
}

// Told once per run of failures: a save that works again re-arms it.
void report_prefs_save(const std::optional<std::string>& error) {
    SettingsNotices& n = settings_notices();
    std::function<void(std::string)> tell;
    {
        std::lock_guard lock(n.m);
        if (!error) {
            n.save_failure_told = false;
            return;
        }
        if (n.save_failure_told || !n.tell_save_failed) return;
        n.save_failure_told = true;
        tell = n.tell_save_failed;
    }
    tell(failure_words(*error));
}

}  // namespace

void note_settings_kept_aside(const fs::path& kept) {
    SettingsNotices& n = settings_notices();
    std::function<void(std::string)> tell;
    {
        std::lock_guard lock(n.m);
        if (!n.tell_reset) {
            n.kept.push_back(kept.filename().string());
            return;
        }
        tell = n.tell_reset;
    }
    tell(kept.filename().string());
}

void set_settings_notices(std::function<void(std::string kept_name)> reset,
                          std::function<void(std::string error)> save_failed) {
    SettingsNotices& n = settings_notices();
    std::vector<std::string> waiting;
    {
        std::lock_guard lock(n.m);
        n.tell_reset = reset;
        n.tell_save_failed = std::move(save_failed);
        n.save_failure_told = false;
        waiting = std::exchange(n.kept, {});
    }
    if (reset)
        for (auto& name : waiting) reset(std::move(name));
}

Prefs load_prefs() {
    const auto path = prefs_path();
    if (!path) return prefs_from_object(json());
    auto file = pavoret::core::read_json_file(*path);
    using pavoret::core::JsonFileStatus;
    std::optional<std::string> blocked;
    if (file.status == JsonFileStatus::damaged || file.status == JsonFileStatus::unreadable) {
        // The next save would replace the user's file: keep it aside first.
        auto kept = pavoret::core::keep_damaged_file(*path);
        if (kept) {
            log("Quillet::prefs")->warn("{} cannot be used ({}); kept it as {}", path->string(), file.problem, kept->string());
            note_settings_kept_aside(*kept);
        } else {
            log("Quillet::prefs")->warn("{} cannot be used ({}) and could not be kept aside ({}); it is left as it is",
                                        path->string(), file.problem, kept.error());
            blocked = kept.error();
        }
    }
    {
        std::lock_guard lock(prefs_block().m);
        prefs_block().reason = std::move(blocked);
    }
    return prefs_from_object(file.value);
}

namespace {

// The newest record waiting for the disk, and how many were handed over and
// written; one writer thread at a time, started when a record arrives.
struct PrefsWriter {
    std::mutex m;
    std::condition_variable settled;
    std::optional<std::pair<fs::path, std::string>> waiting;
    bool running = false;
    std::uint64_t handed = 0, written = 0;
};

// Never destroyed: the program leaves through quick_exit.
PrefsWriter& prefs_writer() {
    static auto* w = new PrefsWriter;
    return *w;
}

void write_waiting_prefs() {
    PrefsWriter& w = prefs_writer();
    std::unique_lock lock(w.m);
    while (w.waiting) {
        auto [path, bytes] = std::move(*w.waiting);
        w.waiting.reset();
        const std::uint64_t ticket = w.handed;
        lock.unlock();
        std::optional<std::string> error;
        {
            std::lock_guard block(prefs_block().m);
            error = prefs_block().reason;
        }
        if (error) {
            log("Quillet::prefs")->warn("not saving {}: the damaged file there could not be kept aside", path.string());
        } else if (auto written = pavoret::core::write_file_atomic(path, bytes); !written) {
            log("Quillet::prefs")->warn("could not save {}", path.string());
            error = written.error();
        }
        report_prefs_save(error);
        lock.lock();
        w.written = ticket;
        w.settled.notify_all();
    }
    w.running = false;
    w.settled.notify_all();
}

}  // namespace

void save_prefs_soon(const Prefs& prefs) {
    auto path = prefs_path();
    if (!path) return;
    PrefsWriter& w = prefs_writer();
    {
        std::lock_guard lock(w.m);
        w.waiting.emplace(std::move(*path), prefs_to_text(prefs));
        ++w.handed;
        if (w.running) return;
        w.running = true;
    }
    try {
        pavoret::platform::spawn_detached("prefs-writer", write_waiting_prefs);
    } catch (const std::exception& e) {
        log("Quillet::prefs")->warn("preferences writer did not start: {}", e.what());
        write_waiting_prefs();
    }
}

void flush_prefs() {
    PrefsWriter& w = prefs_writer();
    std::unique_lock lock(w.m);
    w.settled.wait(lock, [&] { return w.written == w.handed && !w.waiting; });
}

void save_prefs(const Prefs& prefs) {
    save_prefs_soon(prefs);
    flush_prefs();
}

void write_file_atomic(const fs::path& path, std::string_view bytes) {
    if (!pavoret::core::write_file_atomic(path, bytes)) log("Quillet::prefs")->warn("could not save {}", path.string());
}

std::optional<std::string> json_string_at(const json& value, std::initializer_list<std::string_view> keys) {
    const json* v = &value;
    for (auto key : keys) {
        if (!v->is_object()) return std::nullopt;
        auto it = v->find(std::string(key));
        if (it == v->end()) return std::nullopt;
        v = &*it;
    }
    if (!v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

}  // namespace quillet
