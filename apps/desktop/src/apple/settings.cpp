#include "apple/settings.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <ctime>
#include <unistd.h>

#include <fmt/format.h>
#include <pavoret-core/files.h>
#include <pavoret-core/json_file.h>
#include <pavoret-core/folders.h>
#include <pavoret-core/log.h>
#include <pavoret-platform/folders.h>

#include <pavoret-apple/names.h>
#include "shell/prefs.h"

namespace quillet {
namespace fs = std::filesystem;

namespace {

auto log() { return pavoret::core::logger("Quillet::backend"); }

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

bool entry_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// One lock per file for the threads of this process; flock on a hidden
// sibling serialises this process against other instances.
class FileLock {
public:
    explicit FileLock(const fs::path& target) : guard_(mutex_for(target)) {
        const fs::path lock = target.parent_path() / ("." + target.filename().string() + ".lock");
        fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ >= 0) {
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~FileLock() {
        if (fd_ >= 0) ::close(fd_);  // releases the flock
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    static std::mutex& mutex_for(const fs::path& target) {
        static std::mutex map_mutex;
        static std::map<std::string, std::mutex> mutexes;
        std::lock_guard lock(map_mutex);
        return mutexes[target.lexically_normal().string()];
    }
    std::lock_guard<std::mutex> guard_;
    int fd_ = -1;
};

std::string pretty(const json& value) { return value.dump(2, ' ', false, json::error_handler_t::replace); }

fs::path devices_path(const fs::path& dir) { return dir / "devices.json"; }

using pavoret::core::JsonFileStatus;

// What a file was when it was last read: a changed file has another inode
// (every save renames a new one in), size or modification time.
struct FileIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;  // a change of permissions
    bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> identity_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileIdentity{st.st_dev, st.st_ino, st.st_size,
                        std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                        std::int64_t(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

// The status loop asks for these files several times a second: each is
// read and parsed once per change, and an unusable one is reported once.
struct CachedFile {
    FileIdentity identity;
    JsonFileStatus status = JsonFileStatus::missing;
    json value;  // loaded: the object
};
std::mutex cache_mutex;
std::map<std::string, CachedFile> cache;

// File times move in coarse steps: a file changed a moment ago may change
// again within the same step with the same size, so it is not trusted yet.
bool settled(const FileIdentity& id) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const std::int64_t now_ns = std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    return now_ns - id.mtime_ns > 50'000'000;
}

void remember_file(const fs::path& path, const std::optional<FileIdentity>& id, JsonFileStatus status,
                   const json& value) {
    std::lock_guard lock(cache_mutex);
    // An unreadable file is reported once per change whatever its age.
    if (!id || (status != JsonFileStatus::unreadable && !settled(*id))) cache.erase(path.string());
    else cache[path.string()] = CachedFile{*id, status, value};
}

// The one rule for our JSON files; the settings reset is told in the window.
bool keep_aside(const fs::path& path, const std::string& problem) {
    auto kept = pavoret::core::keep_damaged_file(path);
    if (!kept) {
        log()->warn("{} cannot be used ({}) and could not be kept aside ({}); it is left as it is", path.string(),
                    problem, kept.error());
        return false;
    }
    log()->warn("{} cannot be used ({}); kept it as {}", path.string(), problem, kept->string());
    if (path.filename() == "settings.json") note_settings_kept_aside(*kept);
    return true;
}

// Keeps a damaged file aside under the file's lock, unless a writer
// replaced it meanwhile.
void keep_damaged(const fs::path& path, const FileIdentity& seen, const std::string& problem) {
    FileLock lock(path);
    if (identity_of(path) != seen) return;
    keep_aside(path, problem);
}

// The object a back-end JSON file holds: empty when it is missing, damaged
// (then kept aside) or unreadable (then left alone and reported once).
json cached_object(const fs::path& path) {
    const auto before = identity_of(path);
    if (!before) {
        remember_file(path, std::nullopt, JsonFileStatus::missing, {});
        return json::object();
    }
    {
        std::lock_guard lock(cache_mutex);
        if (auto it = cache.find(path.string()); it != cache.end() && it->second.identity == *before)
            return it->second.status == JsonFileStatus::loaded ? it->second.value : json::object();
    }
    auto file = pavoret::core::read_json_file(path);
    // A save between the stat and the read: the next call reads it again.
    const auto after = identity_of(path);
    if (after != before) return file.status == JsonFileStatus::loaded ? file.value : json::object();
    switch (file.status) {
    case JsonFileStatus::missing: remember_file(path, std::nullopt, file.status, {}); return json::object();
    case JsonFileStatus::loaded: remember_file(path, after, file.status, file.value); return std::move(file.value);
    case JsonFileStatus::damaged:
        keep_damaged(path, *after, file.problem);
        remember_file(path, identity_of(path), file.status, {});
        return json::object();
    case JsonFileStatus::unreadable:
        log()->warn("could not read {} ({}); it is left as it is", path.string(), file.problem);
        remember_file(path, after, file.status, {});
        return json::object();
    }
    return json::object();
}

// For a writer holding the file's lock: the object to change, or nothing
// when the file must not be replaced (it cannot be read). A damaged file is
// kept aside first.
std::optional<json> object_to_rewrite(const fs::path& path) {
    auto file = pavoret::core::read_json_file(path);
    switch (file.status) {
    case JsonFileStatus::missing: return json::object();
    case JsonFileStatus::loaded: return std::move(file.value);
    case JsonFileStatus::damaged:
        if (!keep_aside(path, file.problem)) return std::nullopt;
        return json::object();
    case JsonFileStatus::unreadable:
        // Overwriting a file we could not read would drop the devices and the mode it holds.
        log()->warn("could not read {} ({}); it was not changed", path.string(), file.problem);
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

std::optional<fs::path> backend_data_dir() {
    const auto override_dir = env_text("PAVORET_DATA_DIR");
    // The status loop asks several times a second; the program's own file
    // does not move while it runs.
    static const auto exe = pavoret::platform::executable_path();
    if (!exe) return pavoret::core::local_data_dir();
    // Only the source tree named by the developer and the executable's own
    // folder count: a marker planted in some parent folder must not redirect
    // where secrets are kept and libraries are loaded from.
    std::vector<fs::path> candidates;
    if (auto source = env_text("PAVORET_SOURCE")) candidates.emplace_back(*source);
    candidates.push_back(exe->parent_path());
    for (const auto& dir : candidates) {
        if (entry_exists(dir / "apps" / "desktop" / "CMakeLists.txt"))
            return override_dir ? fs::path(*override_dir) : dir / "data";
        if (entry_exists(dir / "portable.txt")) return dir / "data";
    }
    return pavoret::core::local_data_dir();
}

std::optional<fs::path> settings_path() {
    auto dir = backend_data_dir();
    if (!dir) return std::nullopt;
    return *dir / "settings.json";
}

json load_settings() {
    auto path = settings_path();
    if (!path) return json::object();
    return cached_object(*path);
}

bool update_settings(const std::function<void(json&)>& change) {
    const auto path = settings_path();
    if (!path) return false;
    if (!create_private_dirs(path->parent_path())) {
        log()->warn("could not save {}", path->string());
        return false;
    }
    FileLock lock(*path);
    auto current = object_to_rewrite(*path);
    if (!current) return false;
    json settings = std::move(*current);
    change(settings);
    if (auto written = pavoret::core::write_file_atomic(*path, pretty(settings)); !written) {
        log()->warn("could not save {}", path->string());
        remember_file(*path, std::nullopt, JsonFileStatus::missing, {});
        return false;
    }
    // What we wrote is what the next reader would parse.
    remember_file(*path, identity_of(*path), JsonFileStatus::loaded, settings);
    return true;
}

bool save_connection_mode(bool remember, const std::string& mode) {
    return update_settings([&](json& s) {
        if (remember) s["connectionMode"] = mode;
        else s.erase("connectionMode");
        s["rememberConnectionMode"] = remember;
    });
}

bool save_apple_link(const std::string& link) {
    return update_settings([&](json& s) { s["appleLink"] = link; });
}

bool select_apple_device(bool forget, const std::string& id) {
    return update_settings([&](json& s) {
        if (forget) {
            if (auto it = s.find("appleDevices"); it != s.end() && it->is_object()) it->erase(id);
            if (auto it = s.find("appleDevice"); it != s.end() && it->is_string() && *it == id) s.erase("appleDevice");
        } else if (!id.empty()) {
            s["appleDevice"] = id;
        } else {
            s.erase("appleDevice");
        }
    });
}

bool read_connection_mode() {
    const json s = load_settings();
    auto remember = s.find("rememberConnectionMode");
    auto mode = s.find("connectionMode");
    return remember != s.end() && remember->is_boolean() && remember->get<bool>() && mode != s.end() &&
           mode->is_string() && (*mode == "usbdirect" || *mode == "apple");
}

std::string read_device_model(const std::string& id, const std::string& family, const std::string& product_type) {
    if (auto dir = backend_data_dir()) {
        const json d = cached_object(devices_path(*dir));
        {
            if (auto it = d.find(id); it != d.end() && it->is_string() && !it->get<std::string>().empty())
                return it->get<std::string>();
            if (auto models = d.find("_models"); models != d.end() && models->is_object())
                if (auto it = models->find(id); it != models->end() && it->is_string()) return it->get<std::string>();
        }
    }
    return pavoret::apple::model_name(id, product_type, family);
}

void save_device_model(const std::string& id, const std::string& product_type) {
    auto model = pavoret::apple::lookup_name_table(pavoret::apple::apple_model_table(), product_type);
    if (!model) return;
    auto dir = backend_data_dir();
    if (!dir || id.empty()) return;
    const fs::path path = devices_path(*dir);
    auto fail = [&] { log()->warn("devices.json: could not save the model of {}", id); };
    if (!create_private_dirs(*dir)) return fail();
    FileLock lock(path);
    auto current = object_to_rewrite(path);
    if (!current) return fail();
    json d = std::move(*current);
    if (auto models = d.find("_models"); models != d.end() && models->is_object())
        if (auto it = models->find(id); it != models->end() && it->is_string() && *it == *model) return;
    if (auto models = d.find("_models"); models == d.end() || !models->is_object()) d["_models"] = json::object();
    d["_models"][id] = *model;
    if (!pavoret::core::write_file_atomic(path, pretty(d))) {
        remember_file(path, std::nullopt, JsonFileStatus::missing, {});
        return fail();
    }
    remember_file(path, identity_of(path), JsonFileStatus::loaded, d);
}

}  // namespace quillet
