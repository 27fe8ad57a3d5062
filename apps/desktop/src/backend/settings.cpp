/*
 * Finds the back-end folder and reads and changes the JSON files in it. Changes to settings.json
 * go through update_settings, which holds a lock over reading, changing and atomically writing the
 * file, so concurrent updates do not lose each other's values. The device models in devices.json
 * follow the same pattern. Plain reads take no lock and fall back to defaults when a file is
 * missing or malformed.
 */
#include "backend/settings.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <pavoret-core/files.h>
#include <pavoret-core/folders.h>
#include <pavoret-core/log.h>
#include <pavoret-platform/folders.h>

#include "backend/apple_names.h"

namespace quillet {
namespace fs = std::filesystem;

namespace {

auto log() { return pavoret::core::logger("Quillet::backend"); }

// A variable that is set but empty counts as unset.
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
    // Takes the process mutex first, then the flock, and may block on either. For settings.json
    // the lock file is .settings.json.lock in the same folder, so that folder must already exist.
    explicit FileLock(const fs::path& target) : guard_(mutex_for(target)) {
        const fs::path lock = target.parent_path() / ("." + target.filename().string() + ".lock");
        fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ >= 0) {
            // A signal can interrupt the wait, which is then resumed.
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~FileLock() {
        // The destructor body runs before guard_ is destroyed, so the locks are released in the
        // reverse of the order they were taken.
        if (fd_ >= 0) ::close(fd_);  // releases the flock
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    static std::mutex& mutex_for(const fs::path& target) {
        static std::mutex map_mutex;
        static std::map<std::string, std::mutex> mutexes;
        std::lock_guard lock(map_mutex);
        // The path is normalised so that a/./b and a/b share one mutex. Map nodes never move and
        // no entry is erased, so the reference stays valid after map_mutex is released.
        return mutexes[target.lexically_normal().string()];
    }
    std::lock_guard<std::mutex> guard_;
    int fd_ = -1;
};

// Invalid UTF-8 is replaced on output; the default handler would throw instead.
std::string pretty(const json& value) { return value.dump(2, ' ', false, json::error_handler_t::replace); }

fs::path devices_path(const fs::path& dir) { return dir / "devices.json"; }

}  // namespace

// A source tree uses PAVORET_DATA_DIR if set, otherwise its own data folder; a folder with
// portable.txt uses its data folder; anything else gets the user's local data folder. The override
// therefore has no effect outside a source tree. PAVORET_SOURCE is tried before the executable's
// folder.
std::optional<fs::path> backend_data_dir() {
    const auto override_dir = env_text("PAVORET_DATA_DIR");
    const auto exe = pavoret::platform::executable_path();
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

// Has three results: an error when the file exists but cannot be read, an empty optional when it
// is absent, and otherwise a value. Malformed or empty text gives a discarded value rather than an
// error, so callers must check is_object before use.
std::expected<std::optional<json>, std::string> read_backend_json(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::optional<json>();
        return std::unexpected(std::string(std::strerror(errno)));
    }
    std::string text;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // The message is taken before close, which may change errno.
            std::string err = std::strerror(errno);
            ::close(fd);
            return std::unexpected(err);
        }
        if (n == 0) break;
        text.append(buf, std::size_t(n));
    }
    ::close(fd);
    std::string_view body(text);
    if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
    return std::optional<json>(json::parse(body, nullptr, false));
}

json load_settings() {
    auto path = settings_path();
    if (!path) return json::object();
    auto read = read_backend_json(*path);
    if (!read || !*read || !(*read)->is_object()) return json::object();
    return std::move(**read);
}

// Creates each missing level in turn with owner-only access; levels that already exist keep their
// permissions.
bool create_private_dirs(const fs::path& dir) {
    if (dir.empty()) return false;
    fs::path partial;
    for (const auto& part : dir) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    std::error_code ec;
    // EEXIST is also reported for a plain file of that name, so the final path is checked to be a
    // folder.
    return fs::is_directory(dir, ec);
}

// Runs the callback on the current settings with the lock held, so the callback must not call
// update_settings or anything else that locks this file.
bool update_settings(const std::function<void(json&)>& change) {
    const auto path = settings_path();
    if (!path) return false;
    // Has to come before the lock, whose file lives in this folder.
    if (!create_private_dirs(path->parent_path())) {
        log()->warn("could not save {}", path->string());
        return false;
    }
    FileLock lock(*path);
    auto read = read_backend_json(*path);
    if (!read) {
        // Overwriting a file we could not read would drop the devices and the mode it holds.
        log()->warn("could not read {} ({}); it was not changed", path->string(), read.error());
        return false;
    }
    // A missing file, or one whose content is not an object, starts again from an empty object.
    json settings = (*read && (*read)->is_object()) ? std::move(**read) : json::object();
    change(settings);
    if (auto written = pavoret::core::write_file_atomic(*path, pretty(settings)); !written) {
        log()->warn("could not save {}", path->string());
        return false;
    }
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

// Forgetting removes the device's entry and clears the selection only if it names that same
// device. Otherwise a non-empty id becomes the selection and an empty one clears it.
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

// Tells whether a usable mode is remembered, not which one: the flag must be true and the mode one
// of the two known names.
bool read_connection_mode() {
    auto path = settings_path();
    if (!path) return false;
    auto read = read_backend_json(*path);
    if (!read || !*read || !(*read)->is_object()) return false;
    const json& s = **read;
    auto remember = s.find("rememberConnectionMode");
    auto mode = s.find("connectionMode");
    return remember != s.end() && remember->is_boolean() && remember->get<bool>() && mode != s.end() &&
           mode->is_string() && (*mode == "usbdirect" || *mode == "apple");
}

// A non-empty entry directly under the id wins over the one in "_models", where save_device_model
// writes; the family name is the last resort.
std::string read_device_model(const std::string& id, const std::string& family) {
    if (auto dir = backend_data_dir()) {
        auto read = read_backend_json(devices_path(*dir));
        if (read && *read && (*read)->is_object()) {
            const json& d = **read;
            if (auto it = d.find(id); it != d.end() && it->is_string() && !it->get<std::string>().empty())
                return it->get<std::string>();
            if (auto models = d.find("_models"); models != d.end() && models->is_object())
                if (auto it = models->find(id); it != models->end() && it->is_string()) return it->get<std::string>();
        }
    }
    return chip_family_name(id, family);
}

void save_device_model(const std::string& id, const std::string& product_type) {
    auto model = find_chip_family(apple_model_table(), product_type);
    if (!model) return;
    auto dir = backend_data_dir();
    if (!dir || id.empty()) return;
    const fs::path path = devices_path(*dir);
    auto fail = [&] { log()->warn("devices.json: could not save the model of {}", id); };
    if (!create_private_dirs(*dir)) return fail();
    FileLock lock(path);
    auto read = read_backend_json(path);
    if (!read) return fail();
    json d = *read ? std::move(**read) : json();
    if (d.is_object()) {
        // An unchanged model returns here without rewriting the file.
        if (auto models = d.find("_models"); models != d.end() && models->is_object())
            if (auto it = models->find(id); it != models->end() && it->is_string() && *it == *model) return;
    } else {
        // An absent file arrives here as null and becomes an object.
        d = json::object();
    }
    if (auto models = d.find("_models"); models == d.end() || !models->is_object()) d["_models"] = json::object();
    d["_models"][id] = *model;
    if (!pavoret::core::write_file_atomic(path, pretty(d))) fail();
}

}  // namespace quillet
