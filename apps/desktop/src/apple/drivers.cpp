#include "apple/drivers.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <dlfcn.h>
#include <fnmatch.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <ostrel/lockdown.h>
#include <ostrel/provider.h>
#include <ostrel/usbmuxd.h>
#include <pavoret-apple/access.h>
#include <pavoret-core/files.h>
#include <pavoret-core/folders.h>
#include <pavoret-core/log.h>
#include <pavoret-platform/folders.h>
#include <pavoret-platform/usb.h>
#include <pavoret-platform/usbmux.h>

#include "apple/apple_state.h"
#include "shell/switches.h"

namespace quillet {
extern const char builtin_udev_rule_text[];
namespace fs = std::filesystem;
using namespace pavoret::platform;

namespace {

constexpr const char* libusb0_name = "libusb-0.1.so.4";

auto log() { return pavoret::core::logger("Quillet::drivers"); }

std::mutex roots_mutex;
std::optional<std::pair<fs::path, fs::path>> usb_roots;  // sysfs, dev; from the switches at the first use

std::pair<fs::path, fs::path> roots() {
    std::lock_guard lock(roots_mutex);
    if (!usb_roots) {
        const auto& root = env_switches().usb_root;
        usb_roots = usb_roots_under(root ? root->c_str() : nullptr);
    }
    return *usb_roots;
}

// usbmuxd lists "00008030-001A2D3E0C38802E" for the USB serial "00008030001A2D3E0C38802E".
std::string plain_udid(std::string_view udid) {
    std::string out;
    for (char c : udid)
        if (c != '-') out += char(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

std::string instance_id(const UsbDevice& d) {
    return fmt::format("USB\\VID_{:04X}&PID_{:04X}\\{}", d.vendor, d.product, d.serial);
}

struct DeviceIdentity {
    std::string product_type, device_class;
};
struct UsbmuxListing {
    std::set<std::string> plain;
    std::vector<std::string> cable;
    std::map<std::string, DeviceIdentity> identities;  // by plain UDID, the cable devices read so far
};

// A cable device's product type and class, which lockdown tells before any
// trust (no session, so no pair record and no TLS): every list names the
// device by its model from the start. Read once per plug; a read that fails
// waits 1 s, doubling to 30 s, so a device that never answers is not asked
// on every status.
struct IdentityRead {
    std::optional<DeviceIdentity> identity;
    int failures = 0;
    std::chrono::steady_clock::time_point next{};
};
std::mutex identity_mutex;
std::map<std::string, IdentityRead> identity_reads;  // by plain UDID, only devices of the last listing
// All reads of one status together, and the longest value kept (product
// types are ten bytes or so; anything longer is not one).
constexpr std::chrono::milliseconds identity_budget{1500};
constexpr std::size_t identity_value_limit = 64;

asio::awaitable<std::optional<DeviceIdentity>> read_identity(ostrel::UsbmuxdDevice device, UsbmuxAddress address) {
    auto provider = ostrel::new_usbmuxd_provider(device, std::move(address), "pavoret");
    auto connection = co_await provider.connect(ostrel::lockdown_port);
    if (!connection) co_return std::nullopt;
    auto lockdown = ostrel::new_lockdown_client(std::move(*connection));
    DeviceIdentity out;
    for (auto [key, field] :
         {std::pair{"ProductType", &out.product_type}, std::pair{"DeviceClass", &out.device_class}}) {
        auto v = co_await ostrel::lockdown_get_value(lockdown, std::string(key), std::nullopt);
        if (!v) co_return std::nullopt;
        if (v->as_string() && v->as_string()->size() <= identity_value_limit) *field = *v->as_string();
    }
    co_return out;
}

asio::awaitable<void> read_identities(std::vector<ostrel::UsbmuxdDevice> devices, UsbmuxAddress address) {
    std::size_t first_failures = 0;
    for (const auto& d : devices) {
        // Counted as failed before it starts: a read that the budget cuts
        // off (a device that never answers) waits like any other failure.
        {
            std::lock_guard lock(identity_mutex);
            IdentityRead& r = identity_reads[plain_udid(d.udid)];
            ++r.failures;
            const auto wait = std::min(std::chrono::milliseconds(1000L << std::min(r.failures - 1, 5)),
                                       std::chrono::milliseconds(30000));
            r.next = std::chrono::steady_clock::now() + wait;
        }
        auto identity = co_await read_identity(d, address);
        std::lock_guard lock(identity_mutex);
        IdentityRead& r = identity_reads[plain_udid(d.udid)];
        if (identity) {
            r.identity = std::move(*identity);
            r.failures = 0;
        } else if (r.failures == 1) {
            ++first_failures;
        }
    }
    // One line for all, not one per device of a long listing.
    if (first_failures > 0)
        log()->info("apple: the model of {} cable devices was not read; tried again in a while", first_failures);
}

// What the usbmux service lists, through the device-protocol client: every
// UDID in the form of a USB serial, and the cable devices' UDIDs as listed,
// at most `max_listed_devices` of them (as the device watch takes).
std::optional<UsbmuxListing> usbmux_listed(const UsbmuxAddress& address, std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    using Devices = ostrel::Result<std::vector<ostrel::UsbmuxdDevice>>;
    auto list = [](UsbmuxAddress addr) -> asio::awaitable<Devices> {
        auto connection = co_await ostrel::connect_usbmuxd(std::move(addr), 1);
        if (!connection) co_return std::unexpected(std::move(connection.error()));
        co_return co_await ostrel::list_usbmuxd_devices(*connection);
    };
    auto timed = [&]() -> asio::awaitable<std::optional<Devices>> {
        auto executor = co_await asio::this_coro::executor;
        asio::steady_timer timer(executor, limit);
        auto first = co_await (list(address) || timer.async_wait(asio::use_awaitable));
        if (first.index() == 1) co_return std::nullopt;
        co_return std::get<0>(std::move(first));
    };
    asio::io_context ctx;
    auto result = asio::co_spawn(ctx, timed(), asio::use_future);
    ctx.run();
    auto devices = result.get();
    if (!devices) {
        log()->info("usbmux service at {} did not answer within {} ms", address.text(), limit.count());
        return std::nullopt;
    }
    if (!*devices) return std::nullopt;
    UsbmuxListing out;
    std::vector<ostrel::UsbmuxdDevice> cable;
    for (const auto& d : **devices) {
        out.plain.insert(plain_udid(d.udid));
        if (d.connection_type.kind == ostrel::UsbmuxdConnectionType::Kind::Usb &&
            out.cable.size() < pavoret::apple::max_listed_devices) {
            out.cable.push_back(d.udid);
            cable.push_back(d);
        }
    }
    std::vector<ostrel::UsbmuxdDevice> due;
    {
        std::lock_guard lock(identity_mutex);
        std::erase_if(identity_reads, [&](const auto& e) {
            return std::none_of(cable.begin(), cable.end(),
                                [&](const auto& d) { return plain_udid(d.udid) == e.first; });
        });
        const auto now = std::chrono::steady_clock::now();
        for (const auto& d : cable) {
            auto it = identity_reads.find(plain_udid(d.udid));
            if (it == identity_reads.end() || (!it->second.identity && now >= it->second.next)) due.push_back(d);
        }
    }
    if (!due.empty()) {
        using namespace asio::experimental::awaitable_operators;
        auto bounded = [&]() -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor, identity_budget);
            co_await (read_identities(std::move(due), address) || timer.async_wait(asio::use_awaitable));
        };
        asio::io_context reads;
        asio::co_spawn(reads, bounded(), asio::detached);
        reads.run();
    }
    std::lock_guard lock(identity_mutex);
    for (const auto& [udid, r] : identity_reads)
        if (r.identity) out.identities[udid] = *r.identity;
    return out;
}

void put_identity(json& entry, const std::map<std::string, DeviceIdentity>& identities, const std::string& udid) {
    auto it = identities.find(plain_udid(udid));
    if (it == identities.end()) return;
    if (!it->second.product_type.empty()) entry["productType"] = it->second.product_type;
    if (!it->second.device_class.empty()) entry["deviceClass"] = it->second.device_class;
}

json device_entries(const std::set<std::string>& listed, const std::map<std::string, DeviceIdentity>& identities = {}) {
    auto [sys, dev] = roots();
    json out = json::array();
    for (const UsbDevice& d : scan_usb_devices(sys)) {
        if (!is_apple_mobile_device(d)) continue;
        std::string mode = "unknown";
        if (!d.serial.empty() && listed.count(plain_udid(d.serial))) mode = "apple";
        else if (usb_device_openable(d, dev)) mode = "replaced";
        out.push_back({{"appleReady", mode == "apple"},
                       {"family", apple_device_family(d)},
                       {"instance", instance_id(d)},
                       {"mode", mode},
                       {"name", d.product_name},
                       {"pid", fmt::format("{:04X}", d.product)},
                       {"port", d.port},
                       {"serial", d.serial},
                       {"unsafeFilter", false},
                       {"usbDirectReady", mode == "replaced"}});
        if (mode == "apple") put_identity(out.back(), identities, d.serial);
    }
    return out;
}

// One udev rule line: its match and assignment keys. A line that matches
// Apple's vendor id on USB (and, when it names one, a 12xx product id) and
// gives the user at the seat, everyone, or a group or user of this process
// the device counts; the usbmux service's own rule (owner usbmux) does not.
bool rule_lets_user_open_apple_device(std::string_view line) {
    struct Key {
        std::string name, op, value;
    };
    std::vector<Key> keys;
    std::size_t at = 0;
    const auto skip = [&](const char* set) {
        while (at < line.size() && std::strchr(set, line[at])) ++at;
    };
    while (at < line.size()) {
        skip(" \t,");
        if (at >= line.size() || line[at] == '#') break;
        const std::size_t name_start = at;
        while (at < line.size() && !std::strchr("=!+-:", line[at]) && line[at] != ' ') ++at;
        Key k;
        k.name = std::string(line.substr(name_start, at - name_start));
        skip(" \t");
        const std::size_t op_start = at;
        while (at < line.size() && std::strchr("=!+-:", line[at])) ++at;
        k.op = std::string(line.substr(op_start, at - op_start));
        skip(" \t");
        if (at >= line.size() || line[at] != '"') return false;  // not a rule this reads
        const std::size_t end = line.find('"', at + 1);
        if (end == std::string_view::npos) return false;
        k.value = std::string(line.substr(at + 1, end - at - 1));
        at = end + 1;
        if (k.name.empty() || k.op.empty()) return false;
        keys.push_back(std::move(k));
    }
    const auto lower = [](std::string t) {
        for (char& c : t) c = char(std::tolower(static_cast<unsigned char>(c)));
        return t;
    };
    bool vendor = false, product = true, usb = true, grants = false;
    for (const Key& k : keys) {
        const std::string name = lower(k.name), value = lower(k.value);
        if (k.op == "==") {
            if (name == "attr{idvendor}" || name == "attrs{idvendor}" || name == "sysfs{idvendor}" ||
                name == "env{id_vendor_id}")
                vendor = ::fnmatch(value.c_str(), "05ac", 0) == 0;
            else if (name == "attr{idproduct}" || name == "attrs{idproduct}" || name == "sysfs{idproduct}" ||
                     name == "env{id_model_id}")
                product = ::fnmatch(value.c_str(), "12a8", 0) == 0 || ::fnmatch(value.c_str(), "12ab", 0) == 0;
            else if (name == "subsystem" || name == "subsystems") usb = ::fnmatch(value.c_str(), "usb", 0) == 0;
        } else if (k.op == "!=") {
            if (name == "subsystem" && value == "usb") usb = false;
        } else if (k.op == "+=" || k.op == "=" || k.op == ":=") {
            if (name == "tag" && value == "uaccess") grants = true;
            else if (name == "mode") {
                char* end = nullptr;
                const unsigned long mode = std::strtoul(value.c_str(), &end, 8);
                if (end && *end == '\0' && (mode & 06) == 06) grants = true;
            } else if (name == "group") {
                if (const ::group* g = ::getgrnam(k.value.c_str())) {
                    std::vector<gid_t> groups(std::max(0, ::getgroups(0, nullptr)) + 1);
                    const int n = ::getgroups(int(groups.size()), groups.data());
                    groups.resize(std::max(0, n));
                    groups.push_back(::getegid());
                    grants = grants || std::find(groups.begin(), groups.end(), g->gr_gid) != groups.end();
                }
            } else if (name == "owner") {
                if (const ::passwd* pw = ::getpwnam(k.value.c_str())) grants = grants || pw->pw_uid == ::geteuid();
            }
        }
    }
    return vendor && product && usb && grants;
}

// Rule folders in the order udev reads them: a file in an earlier folder
// hides one of the same name in a later one (an empty file or a link to
// /dev/null switches it off). Budgets: 1000 files a folder, 256 KiB a file.
constexpr std::size_t rule_files_per_folder = 1000;
constexpr std::size_t rule_file_bytes = 256 * 1024;

std::optional<fs::path> first_apple_rule(const std::map<std::string, fs::path>& files);

}  // namespace

std::optional<fs::path> installed_apple_udev_rule(const fs::path& system_root) {
    std::map<std::string, fs::path> files;  // by name, the one udev reads
    for (const char* dir : {"etc/udev/rules.d", "run/udev/rules.d", "usr/lib/udev/rules.d", "lib/udev/rules.d"}) {
        std::error_code ec;
        fs::directory_iterator it(system_root / dir, ec), end;
        std::size_t seen = 0;
        for (; !ec && it != end && seen < rule_files_per_folder; it.increment(ec), ++seen) {
            const std::string name = it->path().filename().string();
            if (!name.ends_with(".rules") || files.count(name)) continue;
            files[name] = it->path();
        }
        if (seen >= rule_files_per_folder)
            log()->info("udev rules: only the first {} files of {} were read", seen, dir);
    }
    // The status is asked for every few seconds: the files are read again
    // only when their names, times or sizes changed.
    struct Stamp {
        fs::path path;
        fs::file_time_type modified;
        std::uintmax_t size;
        bool operator==(const Stamp&) const = default;
    };
    std::vector<Stamp> listing;
    for (const auto& [name, path] : files) {
        std::error_code ec;
        listing.push_back({path, fs::last_write_time(path, ec), fs::file_size(path, ec)});
    }
    static std::mutex cache_mutex;
    static std::optional<std::pair<std::vector<Stamp>, std::optional<fs::path>>> cache;
    {
        std::lock_guard lock(cache_mutex);
        if (cache && cache->first == listing) return cache->second;
    }
    const auto found = first_apple_rule(files);
    std::lock_guard lock(cache_mutex);
    cache = {std::move(listing), found};
    return found;
}

namespace {

std::optional<fs::path> first_apple_rule(const std::map<std::string, fs::path>& files) {
    for (const auto& [name, path] : files) {
        std::error_code ec;
        if (fs::is_symlink(path, ec) && fs::read_symlink(path, ec) == "/dev/null") continue;
        std::ifstream in(path, std::ios::binary);
        const std::uintmax_t size = fs::file_size(path, ec);
        std::string text(ec ? 0 : std::size_t(std::min<std::uintmax_t>(size, rule_file_bytes)), '\0');
        in.read(text.data(), std::streamsize(text.size()));
        text.resize(std::size_t(std::max<std::streamsize>(0, in.gcount())));
        std::string line;
        const auto flush = [&] {
            const bool found = rule_lets_user_open_apple_device(line);
            line.clear();
            return found;
        };
        for (std::size_t at = 0; at < text.size();) {
            std::size_t nl = text.find('\n', at);
            if (nl == std::string::npos) nl = text.size();
            std::string_view piece(text.data() + at, nl - at);
            at = nl + 1;
            if (piece.ends_with('\r')) piece.remove_suffix(1);
            if (piece.ends_with('\\')) {  // continued on the next line
                line.append(piece.substr(0, piece.size() - 1));
                continue;
            }
            line.append(piece);
            if (flush()) return path;
        }
        if (!line.empty() && flush()) return path;
    }
    return std::nullopt;
}

}  // namespace

std::pair<fs::path, fs::path> usb_roots_under(const char* root) {
    if (!root || !*root) return {default_sysfs_root(), "/dev"};
    return {fs::path(root) / "sys", fs::path(root) / "dev"};
}

void set_usb_roots(fs::path sysfs, fs::path dev) {
    std::lock_guard lock(roots_mutex);
    usb_roots.emplace(std::move(sysfs), std::move(dev));
}

bool libusb0_available() {
    // The status asks every few seconds: loading and unloading the library
    // each time maps and unmaps it, which costs far more than the question.
    // Once it loaded, it stays loaded; a missing one is looked for each time.
    static std::mutex mutex;
    static void* handle = nullptr;
    std::lock_guard lock(mutex);
    if (!handle) handle = ::dlopen(libusb0_name, RTLD_LAZY | RTLD_LOCAL);
    return handle != nullptr;
}

json query_driver_status() {
    json apple = {{"running", false}, {"service", false}, {"listed", json::array()}};
    UsbmuxListing listed;
    if (auto address = usbmux_address_from_env()) {
        apple["address"] = address->text();
        apple["service"] = usbmux_installed(*address);
        if (auto devices = usbmux_listed(*address, std::chrono::milliseconds(1000))) {
            apple["running"] = true;
            apple["service"] = true;
            listed = std::move(*devices);
        }
    }
    // Until the Apple device watch runs, the status tells whether the
    // device service can be reached.
    apple_service_ok = apple["running"].get<bool>();
    json entries = device_entries(listed.plain, listed.identities);
    // The cable devices the service lists that no USB scan saw (a service in
    // a container, a test's): the status knows them too.
    for (const std::string& udid : listed.cable) {
        const bool scanned = std::any_of(entries.begin(), entries.end(), [&](const json& e) {
            return e.is_object() && e.contains("serial") && e["serial"].is_string() &&
                   plain_udid(e["serial"].get<std::string>()) == plain_udid(udid);
        });
        if (scanned) continue;
        apple["listed"].push_back(udid);
        json identity = json::object();
        put_identity(identity, listed.identities, udid);
        if (!identity.empty()) apple["identities"][udid] = std::move(identity);
    }
    return {{"apple", std::move(apple)}, {"devices", std::move(entries)}, {"libusb0", libusb0_status()}};
}

Libusb0Sources system_libusb0_sources() {
    const auto [sysfs, dev] = roots();
    return {sysfs.parent_path(), dev, driver_kit_path(), libusb0_available()};
}

json libusb0_status() { return libusb0_status(system_libusb0_sources()); }

json libusb0_status(const Libusb0Sources& from) {
    // Linux's counterpart of the driver: libusb-0.1 loading ("dll"), the
    // kernel's USB device nodes that libusb opens ("service": the usbfs
    // folder, which takes the place of the libusb0 service), and a udev rule
    // that lets the user open Apple devices, in a rules folder of the system
    // under any name ("sys") or carried in the kit ("bundled").
    const bool dll = from.library_loads;
    const fs::path& system_root = from.system_root;
    std::error_code ec;
    const bool usbfs = fs::is_directory(from.dev_root / "bus" / "usb", ec);
    const std::optional<fs::path> installed_rule = installed_apple_udev_rule(system_root);
    const bool bundled = fs::is_regular_file(from.kit, ec);
    // The device nodes are told, not required: a system without a USB bus
    // of its own (a container, a virtual machine) has none.
    const bool installed = dll && installed_rule.has_value();
    return {
        {"available", installed || (dll && bundled)},
        {"bundled", bundled},
        {"dll", dll},
        {"dllPath", libusb0_name},
        {"installed", installed},
        {"kitPath", from.kit.parent_path().string()},
        {"library", libusb0_name},
        {"packages", json::object()},
        {"service", usbfs},
        {"servicePath", (from.dev_root / "bus" / "usb").string()},
        {"sys", installed_rule.has_value()},
        {"sysPath", (installed_rule ? *installed_rule : system_root / "etc/udev/rules.d" / udev_rule_name).string()},
        // No driver-install tool exists or is needed here: the kit's
        // rule is copied by hand (the steps say how).
        {"zadig", false}};
}

json scan_apple_usb_devices() { return device_entries({}); }

pavoret::Result<json> run_driver_action(const std::string& action, const std::string& instance) {
    if (action != "bind" && action != "restore" && action != "removefilter")
        return std::unexpected(fmt::format("Unknown action: {}", action));
    const json devices = scan_apple_usb_devices();
    const bool connected = std::any_of(devices.begin(), devices.end(),
                                       [&](const json& d) { return d["instance"].get<std::string>() == instance; });
    if (!connected)
        return std::unexpected(std::string("That device is not connected anymore. Plug it in and try again."));
    log()->info("driver action {} on {}: steps only", action, instance);
    // Linux keeps every device on its own driver: the answer is what the
    // user does instead, and nothing runs, so there is no time to report.
    std::string message;
    if (action == "bind")
        message = fmt::format(
            "Linux needs no driver change for Vesk Studio. Stop the usbmuxd service (sudo systemctl stop "
            "usbmuxd) and let your user open the device: copy the udev rule {} to /etc/udev/rules.d/, "
            "then unplug and reconnect the cable.",
            driver_kit_path().string());
    else if (action == "restore")
        message =
            "Linux needs no driver change for Apple Driver mode. Start the usbmuxd service (sudo systemctl "
            "start usbmuxd), then unplug and reconnect the cable.";
    else message = "Linux has no libusb0 filter driver, so there is nothing to remove.";
    json result = {{"ok", false}, {"message", message}, {"rolledBack", false}, {"advice", true}};
    log()->info("driver action result: ok={} message={}", result["ok"].dump(), result["message"].dump());
    return result;
}

bool usb_portable_device_present() { return pavoret::platform::usb_portable_device_present(roots().first); }

std::string_view builtin_udev_rule() { return builtin_udev_rule_text; }

fs::path driver_kit_path() { return driver_kit_path(pavoret::platform::executable_path()); }

fs::path driver_kit_path(const std::optional<fs::path>& exe) {
    const fs::path beside = exe ? exe->parent_path() / udev_rule_name : fs::path(udev_rule_name);
    std::error_code ec;
    if (fs::exists(fs::symlink_status(beside, ec))) return beside;
    std::vector<fs::path> trees;
    if (const char* source = std::getenv("PAVORET_SOURCE"); source && *source) trees.emplace_back(source);
    if (exe)
        for (fs::path p = exe->parent_path(); !p.empty(); p = p.parent_path()) {
            trees.push_back(p);
            if (p == p.root_path()) break;
        }
    for (const auto& tree : trees) {
        const fs::path candidate = tree / "resources" / "linux" / udev_rule_name;
        if (fs::exists(fs::symlink_status(candidate, ec))) return candidate;
    }
    if (auto data = pavoret::core::local_data_dir()) {
        const fs::path written = *data / "driver-kit" / udev_rule_name;
        if (pavoret::core::create_private_dirs(*data) && pavoret::core::create_private_dirs(written.parent_path()) &&
            pavoret::core::write_file_atomic(written, builtin_udev_rule()))
            return written;
    }
    return beside;
}

}  // namespace quillet
