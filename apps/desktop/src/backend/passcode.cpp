/*
 * Stores, reads and reports the device passcode. Saving filters the text, seals it with the
 * platform's data protection, base64-encodes the bytes and writes them under "passcode" in
 * secrets.json; loading takes the same steps backwards. The other half turns the outcome of a save
 * or of a query into what the window should show.
 */
#include "backend/passcode.h"

#include <cstring>

#include <pavoret-core/files.h>
#include <pavoret-core/log.h>
#include <pavoret-platform/data_protection.h>

#include "backend/settings.h"
#include "translations.h"

namespace quillet {
namespace fs = std::filesystem;

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Packs three bytes into 24 bits and emits four 6-bit digits, with '=' for those that no input
// byte reaches. The single byte 0x4D becomes 0x4D0000, whose first digits are 19 and 16, giving
// "TQ==".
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

// Strict inverse of base64_encode: blanks, line breaks and unpadded lengths are refused. Empty
// input is valid and gives an empty vector, not nothing.
std::optional<std::vector<std::uint8_t>> base64_decode(const std::string& in) {
    if (in.size() % 4) return std::nullopt;
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < in.size(); i += 4) {
        std::uint32_t v = 0;
        int pad = 0;
        for (int j = 0; j < 4; ++j) {
            const char c = in[i + j];
            int d;
            // Padding counts only in the last two places of the final group.
            if (c == '=' && j >= 2 && i + 4 == in.size()) {
                ++pad;
                d = 0;
            } else {
                // Once padding has begun no digit may follow, so "TQ=A" is refused.
                const char* p = pad ? nullptr : std::strchr(alphabet, c);
                // strchr also finds the terminating zero of the alphabet, so a NUL in the input
                // has to be excluded separately.
                if (!p || !c) return std::nullopt;
                d = int(p - alphabet);
            }
            v = v << 6 | std::uint32_t(d);
        }
        if (pad == 1 && in[i + 2] == '=') return std::nullopt;
        out.push_back(std::uint8_t(v >> 16));
        // Each '=' drops one byte: "TQ==" has two, so only 0x4D is produced.
        if (pad < 2) out.push_back(std::uint8_t(v >> 8));
        if (pad < 1) out.push_back(std::uint8_t(v));
    }
    return out;
}

struct Secrets {
    fs::path path;
    json object;
};

// Nothing only when there is no back-end folder or the file cannot be read.
std::optional<Secrets> load_secrets() {
    auto dir = backend_data_dir();
    if (!dir) return std::nullopt;
    Secrets s{*dir / "secrets.json", json::object()};
    auto read = read_backend_json(s.path);
    if (!read) return std::nullopt;
    // A missing file or content that is not an object leaves the empty object, so a first save can
    // start from it.
    if (*read && (*read)->is_object()) s.object = std::move(**read);
    return s;
}

}  // namespace

// The limit counts kept characters, not those read: "a\tbé1" with limit 3 gives "ab1". The bytes
// of a multi-byte UTF-8 character all lie outside the range, so it disappears whole.
std::string filter_typeable_text(const std::string& text, std::size_t limit) {
    std::string out;
    for (char c : text) {
        if (out.size() >= limit) break;
        if (c >= 0x20 && c <= 0x7E) out += c;
    }
    return out;
}

// Looks only at the stored text and does not unseal it, so this can be true while
// load_saved_passcode returns an empty text.
std::optional<bool> has_saved_passcode() {
    auto s = load_secrets();
    if (!s) return std::nullopt;
    auto it = s->object.find("passcode");
    return it != s->object.end() && it->is_string() && !it->get<std::string>().empty();
}

PasscodeOutcome save_passcode(const std::string& text) {
    const std::string kept = filter_typeable_text(text, 32);
    // The whole object is loaded first, so other entries survive the save and an unreadable file
    // is not overwritten.
    auto s = load_secrets();
    if (!s) return PasscodeOutcome::Failed;
    if (!kept.empty()) {
        auto sealed = pavoret::platform::protect_data(
            std::span(reinterpret_cast<const std::uint8_t*>(kept.data()), kept.size()));
        if (!sealed) return PasscodeOutcome::Failed;
        // Sealed data is arbitrary bytes, which a JSON string cannot hold directly.
        s->object["passcode"] = base64_encode(*sealed);
    } else {
        s->object.erase("passcode");
    }
    if (!create_private_dirs(s->path.parent_path())) return PasscodeOutcome::Failed;
    if (!pavoret::core::write_file_atomic(s->path, s->object.dump(-1, ' ', false, json::error_handler_t::replace))) {
        pavoret::core::logger("Quillet::apple")->warn("could not save {}", s->path.string());
        return PasscodeOutcome::Failed;
    }
    return kept.empty() ? PasscodeOutcome::Removed : PasscodeOutcome::Saved;
}

std::string load_saved_passcode() {
    auto s = load_secrets();
    if (!s) return {};
    auto it = s->object.find("passcode");
    if (it == s->object.end() || !it->is_string()) return {};
    auto sealed = base64_decode(it->get<std::string>());
    if (!sealed) return {};
    auto plain = pavoret::platform::unprotect_data(*sealed);
    if (!plain) return {};
    return std::string(plain->begin(), plain->end());
}

}  // namespace quillet

namespace quillet {

PasscodeOutcome passcode_query_outcome(std::optional<bool> saved) {
    if (!saved) return PasscodeOutcome::Failed;
    return *saved ? PasscodeOutcome::Saved : PasscodeOutcome::Removed;
}

PasscodeReport passcode_report(PasscodeOutcome outcome, bool text_given) {
    PasscodeReport r;
    if (outcome == PasscodeOutcome::Failed) {
        // A failed save is told to the user; a failed query stays silent and is repeated. In both
        // cases passcode_saved stays unset.
        if (text_given) r.toast = tr("Couldn't save the passcode");
        else r.ask_again = true;
        return r;
    }
    r.passcode_saved = outcome == PasscodeOutcome::Saved;
    if (text_given) r.toast = outcome == PasscodeOutcome::Saved ? tr("Passcode saved (encrypted on this PC)") : tr("Passcode removed");
    return r;
}

}  // namespace quillet
