/*
 * Keeps what is known of Apple devices in a JSON file of its own, and a passcode in secrets.json
 * in the back-end's folder. The passcode is filtered, sealed by the platform's data protection and
 * coded as base64 on its way in; reading undoes the coding and the sealing. A save replaces the
 * whole file, so the secrets are read afresh first and unrelated entries are written back along
 * with the new one. A damaged file must be put aside before it is replaced: if that fails, a flag
 * stops device saves, and the passcode calls give up.
 */
#include "pavoret-apple/saved_devices.h"

#include <atomic>
#include <cstring>

#include <pavoret-core/files.h>
#include <pavoret-core/folders.h>
#include <pavoret-core/json_file.h>
#include <pavoret-core/log.h>
#include <pavoret-core/utf8.h>
#include <pavoret-platform/data_protection.h>

#include "pavoret-apple/host.h"

namespace pavoret::apple {
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

auto log() { return core::logger("Quillet::apple"); }

// Set when a damaged file could not be kept aside: then it must not be
// written over.
std::atomic<bool> devices_file_blocked{false};

// A missing key and a value of another type both give an empty string, so a file edited by hand
// cannot make get throw. The caller must pass a JSON object.
std::string text_member(const json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Takes three bytes at a time as a 24-bit number and writes it as four 6-bit symbols. The single
// byte 0x4D becomes 0x4D0000, which splits into 19, 16, 0, 0; the last two places have no input
// byte behind them, so the text is "TQ==".
std::string base64_encode(const std::vector<std::uint8_t>& in) {
    std::string out;
    for (std::size_t i = 0; i < in.size(); i += 3) {
        std::uint32_t v = std::uint32_t(in[i]) << 16;
        if (i + 1 < in.size()) v |= std::uint32_t(in[i + 1]) << 8;
        if (i + 2 < in.size()) v |= in[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += i + 1 < in.size() ? alphabet[(v >> 6) & 63] : '=';
        out += i + 2 < in.size() ? alphabet[v & 63] : '=';
    }
    return out;
}

// Strict inverse of base64_encode: spaces, line breaks and unpadded text give nullopt. "TQ=="
// yields 19, 16 and two pads, so only the top byte, 0x4D, is written. Empty text decodes to an
// empty vector, not to a failure.
std::optional<std::vector<std::uint8_t>> base64_decode(const std::string& in) {
    if (in.size() % 4) return std::nullopt;
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < in.size(); i += 4) {
        std::uint32_t v = 0;
        int pad = 0;
        for (int j = 0; j < 4; ++j) {
            const char c = in[i + j];
            int d;
            // Padding counts only in the last two places of the last group; an equals sign
            // elsewhere falls through to the alphabet search and is refused there.
            if (c == '=' && j >= 2 && i + 4 == in.size()) {
                ++pad;
                d = 0;
            } else {
                // Once a pad has been seen, no ordinary symbol may follow it in the group.
                const char* p = pad ? nullptr : std::strchr(alphabet, c);
                // strchr also matches the terminating zero of the alphabet, so a zero byte in the
                // input has to be refused separately.
                if (!p || !c) return std::nullopt;
                d = int(p - alphabet);
            }
            v = v << 6 | std::uint32_t(d);
        }
        if (pad == 1 && in[i + 2] == '=') return std::nullopt;
        out.push_back(std::uint8_t(v >> 16));
        if (pad < 2) out.push_back(std::uint8_t(v >> 8));
        if (pad < 1) out.push_back(std::uint8_t(v));
    }
    return out;
}

}  // namespace

std::optional<fs::path> apple_devices_path() {
    auto dir = core::local_data_dir();
    if (!dir) return std::nullopt;
    return *dir / "apple-devices.json";
}

// With no folder, or a file that is missing, damaged or unreadable, the result is an empty map;
// the caller is not told which it was.
SavedDevices load_apple_devices() {
    SavedDevices out;
    auto path = apple_devices_path();
    if (!path) return out;
    auto file = core::read_json_file(*path);
    if (file.status == core::JsonFileStatus::damaged) {
        // Nothing clears the flag again, so device saves stay off until the process ends.
        if (!core::keep_damaged_json_file(*path, file.problem, "Quillet::apple")) devices_file_blocked = true;
        return out;
    }
    if (file.status != core::JsonFileStatus::loaded) return out;
    for (const auto& [udid, value] : file.value.items()) {
        // An entry whose value is not an object is still kept, with empty fields, so its udid is
        // not lost at the next save.
        SavedAppleDevice d;
        if (value.is_object()) {
            d.name = text_member(value, "name");
            d.productType = text_member(value, "productType");
            d.version = text_member(value, "version");
            d.deviceClass = text_member(value, "deviceClass");
        }
        out.emplace(udid, std::move(d));
    }
    return out;
}

std::string apple_devices_text(const SavedDevices& devices) {
    json o = json::object();  // std::map underneath: keys in ascending byte order
    for (const auto& [udid, d] : devices)
        o[udid] = {
            {"deviceClass", d.deviceClass}, {"name", d.name}, {"productType", d.productType}, {"version", d.version}};
    // With the replace handler, invalid UTF-8 in a device's name becomes U+FFFD; the default
    // handler would throw and the save would fail.
    return o.dump(2, ' ', false, json::error_handler_t::replace);
}

// Failure is only logged, and without a folder or with the file blocked nothing happens at all, so
// callers cannot rely on the data being on disk.
void save_apple_devices(const SavedDevices& devices) {
    auto path = apple_devices_path();
    if (!path || devices_file_blocked) return;
    // Written whole through a temporary sibling: a crash mid-write must not
    // empty the file of every identity.
    if (!core::create_private_dirs(path->parent_path()) || !core::write_file_atomic(*path, apple_devices_text(devices)))
        log()->warn("could not save {}", path->string());
}

std::optional<std::string> lookup_saved_device(const std::string& udid) {
    auto dir = apple_host().backend_data_dir();
    if (!dir) return std::nullopt;
    auto read = core::read_json_value(*dir / "devices.json");
    if (!read || !*read || !(*read)->is_object()) return std::nullopt;
    // The keys of this file carry no hyphens, so "0000-12AB" is looked up as "000012AB".
    std::string key;
    for (char c : udid)
        if (c != '-') key += c;
    auto it = (*read)->find(key);
    if (it == (*read)->end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
    return it->get<std::string>();
}

namespace {

// The whole object travels with its path, so that a caller can change one entry and write all the
// others back unchanged.
struct Secrets {
    fs::path path;
    json object;
};

// Nothing only when there is no back-end folder or the file cannot be read.
std::optional<Secrets> load_secrets() {
    auto dir = apple_host().backend_data_dir();
    if (!dir) return std::nullopt;
    Secrets s{*dir / "secrets.json", json::object()};
    auto file = core::read_json_file(s.path);
    switch (file.status) {
    // A missing file counts as an empty object, which lets the first save create it.
    case core::JsonFileStatus::missing: return s;
    case core::JsonFileStatus::loaded: s.object = std::move(file.value); return s;
    case core::JsonFileStatus::damaged:
        // Counting it as empty would let the next save drop every other entry.
        if (!core::keep_damaged_json_file(s.path, file.problem, "Quillet::apple")) return std::nullopt;
        return s;
    case core::JsonFileStatus::unreadable: return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> protect_secret(const std::vector<std::uint8_t>& bytes,
                                                        ProtectDirection direction) {
    return direction == ProtectDirection::Protect ? platform::protect_data(bytes) : platform::unprotect_data(bytes);
}

// Three answers: nullopt means the secrets could not be read, which is not the same as having no
// passcode. The entry is not unsealed here, so true does not prove that load_saved_passcode will
// get text out of it.
std::optional<bool> has_saved_passcode() {
    auto s = load_secrets();
    if (!s) return std::nullopt;
    auto it = s->object.find("passcode");
    return it != s->object.end() && it->is_string() && !it->get<std::string>().empty();
}

// Text with nothing left after filtering removes the stored passcode. Sealing comes before any
// write, so a failure there leaves the file as it was.
PasscodeOutcome save_passcode(const std::string& text) {
    const std::string kept = filter_typeable_text(text, 32);
    auto s = load_secrets();
    if (!s) return PasscodeOutcome::Failed;
    if (!kept.empty()) {
        auto sealed = protect_secret(std::vector<std::uint8_t>(kept.begin(), kept.end()), ProtectDirection::Protect);
        if (!sealed) return PasscodeOutcome::Failed;
        s->object["passcode"] = base64_encode(*sealed);
    } else {
        s->object.erase("passcode");
    }
    if (!core::create_private_dirs(s->path.parent_path())) return PasscodeOutcome::Failed;
    // Mode 0600 limits the file to its owner. The indent of -1 writes the JSON on one line.
    if (!core::write_file_atomic(s->path, s->object.dump(-1, ' ', false, json::error_handler_t::replace), 0600)) {
        core::logger("Quillet::apple")->warn("could not save {}", s->path.string());
        return PasscodeOutcome::Failed;
    }
    return kept.empty() ? PasscodeOutcome::Removed : PasscodeOutcome::Saved;
}

// Every failure, from an unreadable file to bad base64 or a refused unseal, gives an empty string,
// the same as when no passcode is stored.
std::string load_saved_passcode() {
    auto s = load_secrets();
    if (!s) return {};
    auto it = s->object.find("passcode");
    if (it == s->object.end() || !it->is_string()) return {};
    auto sealed = base64_decode(it->get<std::string>());
    if (!sealed) return {};
    auto plain = protect_secret(*sealed, ProtectDirection::Unprotect);
    if (!plain) return {};
    // Typed as text on the device: bytes that are not UTF-8 (written by
    // something else with our key) must not reach the keyboard as such.
    return core::utf8_lossy(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
}

}  // namespace pavoret::apple
