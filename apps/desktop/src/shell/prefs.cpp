/*
 * Loads the preferences from one JSON file and writes them back on a background thread. load_prefs
 * reads the file and, when it cannot be used, keeps it aside; if that fails too, it stores a
 * reason that the writer checks before each write. save_prefs_soon puts a record's text into a
 * single waiting slot and starts the writer unless one is running, and flush_prefs waits until the
 * writer has caught up. News of kept files and failed saves goes out through the callbacks given
 * to set_settings_notices. The stored reason, the callbacks and the writer's slot each have their
 * own mutex.
 */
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
#include "shell/settings_io.h"
#include "shell/switches.h"
#include "shell/translations.h"

namespace quillet {
namespace fs = std::filesystem;
using nlohmann::json;

std::string derived_profile(const std::string& max_size, const std::string& fps, const std::string& bitrate,
                            const std::string& codec, const std::string& encoder) {
    namespace pa = pavoret::android;
    // Filled by position from five strings, so two swapped arguments would still compile and be
    // compared with the wrong preset values.
    const pa::PictureSettings picture{max_size, fps, bitrate, codec, encoder};
    return std::string(pa::profile_preset_name(pa::detect_profile_preset(picture)));
}

bool valid_encoder_name(const std::string& s) { return s.empty() || pavoret::android::is_safe_encoder_name(s); }

bool known_language(const std::string& code) {
    // These two pass even when the list of available languages does not hold them.
    if (code == "id" || code == "en") return true;
    const auto& langs = available_languages();
    return std::any_of(langs.begin(), langs.end(), [&](const Language& l) { return l.code == code; });
}

// A missing, negative or non-integer version counts as 1. The cap at 2^30 comes before the cast,
// so a huge number in the file stays a large positive int and still reads as a version of 3 or
// more.
int settings::file_version(const json& o) {
    auto v = o.find("version");
    if (v != o.end() && (v->is_number_unsigned() || (v->is_number_integer() && v->get<long long>() >= 0)))
        return static_cast<int>(std::min<unsigned long long>(v->get<unsigned long long>(), 1u << 30));
    return 1;
}

Prefs default_prefs() { return Prefs{}; }

// Two straight lines that meet at 5 percent, which gives 75. Below that the slope is steep, and
// anything above zero gives at least 1: 3 percent gives 1. Above it the slope is gentle: 30
// percent gives 0.25 * 25 / 0.95 + 75 = 81.6, rounded to 82. 100 percent would give 100 and is
// held at 99.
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
    // Text that does not parse becomes a null value, which gives the defaults.
    auto doc = pavoret::core::parse_own_json_object(text);
    return prefs_from_object(doc ? *doc : json());
}

Prefs prefs_from_object(const json& o) { return settings::settings_from_object<Prefs>(o); }

std::string prefs_to_text(const Prefs& p) { return settings::settings_to_text(p); }

std::optional<fs::path> prefs_path() {
    // A path named by the switch is used as it is; its folder is not created here.
    if (const auto& named = env_switches().prefs) return fs::path(*named);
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
    // Empty means saving is allowed. load_prefs sets it anew after each read, so a later load that
    // goes well lifts the block.
    std::optional<std::string> reason;
};
PrefsBlock& prefs_block() {
    // Allocated once and never freed, so the detached writer thread can still lock it while the
    // program ends.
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
    // Cuts after the last colon and space: "a.json: Permission denied" gives "Permission denied".
    // Text without that separator is returned whole.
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
        // With no callback installed the flag stays clear, and the failure is not stored for
        // later, unlike the names of kept files.
        if (n.save_failure_told || !n.tell_save_failed) return;
        n.save_failure_told = true;
        // Copied under the lock and called after it is released, so the callback may call back
        // into these functions without a deadlock.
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
            // Nobody to tell yet: the name waits here until set_settings_notices hands it on.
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
        // The list is emptied even when reset is an empty function; the names in it are then
        // dropped.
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
            log("Quillet::prefs")
                ->warn("{} cannot be used ({}); kept it as {}", path->string(), file.problem, kept->string());
            note_settings_kept_aside(*kept);
        } else {
            log("Quillet::prefs")
                ->warn("{} cannot be used ({}) and could not be kept aside ({}); it is left as it is", path->string(),
                       file.problem, kept.error());
            blocked = kept.error();
        }
    }
    {
        std::lock_guard lock(prefs_block().m);
        // Also runs with an empty reason, which clears a block left by an earlier load.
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
    // Both count records, not disk writes. written jumps to the newest record covered by a
    // finished attempt: if three more arrive during the first write, it goes from 1 straight to 4.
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
        // Moving the pair out leaves the optional engaged; without this reset the loop would go
        // round again with a moved-from record.
        w.waiting.reset();
        // Taken under the same lock as the record, so it also covers the older records that this
        // one replaced in the slot.
        const std::uint64_t ticket = w.handed;
        // The disk write runs unlocked, so save_prefs_soon can fill the slot again meanwhile
        // without waiting for it.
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
        // Counted after a failed or blocked write too; otherwise flush_prefs would wait forever.
        w.written = ticket;
        w.settled.notify_all();
    }
    // Cleared under the same lock that saw the slot empty. A record handed over earlier is picked
    // up by the loop, and a later one finds running false and starts a new writer.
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
        // The record is turned into text here, on the caller's thread, so later edits to it do not
        // reach the writer.
        w.waiting.emplace(std::move(*path), prefs_to_text(prefs));
        ++w.handed;
        if (w.running) return;
        w.running = true;
    }
    try {
        pavoret::platform::spawn_detached("prefs-writer", write_waiting_prefs);
    } catch (const std::exception& e) {
        log("Quillet::prefs")->warn("preferences writer did not start: {}", e.what());
        // running is already true, so no other call would start a writer; doing the work on this
        // thread empties the slot and lets flush_prefs return.
        write_waiting_prefs();
    }
}

void flush_prefs() {
    PrefsWriter& w = prefs_writer();
    std::unique_lock lock(w.m);
    // Returns at once when nothing was handed over, as when there is no preferences path.
    w.settled.wait(lock, [&] { return w.written == w.handed && !w.waiting; });
}

void save_prefs(const Prefs& prefs) {
    save_prefs_soon(prefs);
    flush_prefs();
}

// Runs on the calling thread, outside the preferences writer: it does not look at the block, and a
// failure reaches the log but not the save_failed callback.
void write_file_atomic(const fs::path& path, std::string_view bytes) {
    if (!pavoret::core::write_file_atomic(path, bytes)) log("Quillet::prefs")->warn("could not save {}", path.string());
}

// With {"a": {"b": "x"}} the keys a, b give "x", while a alone gives nothing because an object is
// not a string. An empty key list tests the value itself.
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
