/*
 * Supports the screen stream between the device's answers and the picture's consumer. Video units
 * pass through a forwarder that remembers the newest parameter sets and holds the picture back
 * until a requested keyframe arrives. The rest reads the property lists and error texts that come
 * back when a stream is started, makes call identifiers, and tells whether a device is the current
 * one. The forwarder's state outlives single units, so they must be given in stream order.
 */
#include "pavoret-apple/screen.h"

#include <fmt/format.h>
#include <pavoret-core/log.h>
#include <pavoret-core/nal.h>

#include <ostrel/xpc.h>

namespace pavoret::apple {

namespace plist = ostrel::plist;

namespace {
auto log() { return core::logger("Quillet::apple"); }
}  // namespace

// Returns whether the unit holds a random access picture, except that a unit which is not one
// gives false while a keyframe is awaited. Parameter sets are gathered even with no video channel,
// so they are ready when the picture comes back.
bool forward_hevc_access_unit(VideoForwarder& f, AccessUnit unit, Clock::time_point now) {
    f.unit_seen = true;
    AccessUnit sets;
    bool irap = false;
    for (ByteView nal : core::split_annexb(ByteView(unit.data(), unit.size()))) {
        if (nal.size() < 3) continue;
        // The NAL type sits in bits 1 to 6 of the first byte: 0x40 gives 32, a parameter set, and
        // 0x26 gives 19, a random access picture.
        const unsigned type = (nal[0] >> 1) & 0x3F;
        if (type >= 32 && type <= 34) {
            // The split views come without start codes, so each set gets one again; the copy also
            // keeps the sets alive after the unit is moved away.
            sets.insert(sets.end(), {0, 0, 0, 1});
            sets.insert(sets.end(), nal.begin(), nal.end());
        } else if (type >= 16 && type <= 21) {
            irap = true;
        }
    }
    const bool own_sets = !sets.empty();
    if (own_sets) f.parameter_sets = std::move(sets);
    if (!f.video) return irap;
    if (f.keyframe_requested) {
        // A decoder cannot begin on a picture that refers to earlier ones, so these units are
        // dropped until the keyframe.
        if (!irap) return false;
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - *f.keyframe_requested).count();
        log()->info("apple: keyframe {} ms after the request", ms);
        f.keyframe_requested.reset();
    }
    // A keyframe without its own sets gets the remembered ones in front, since a newly started
    // decoder has not seen them.
    if (!own_sets && irap && !f.parameter_sets.empty()) {
        AccessUnit joined;
        joined.reserve(f.parameter_sets.size() + unit.size());
        joined.insert(joined.end(), f.parameter_sets.begin(), f.parameter_sets.end());
        joined.insert(joined.end(), unit.begin(), unit.end());
        unit = std::move(joined);
    }
    // The result is ignored: a unit the channel does not take is not sent again.
    f.video->try_send(std::move(unit));
    return irap;
}

// The phone call test comes first because run_display_stream compares the result with
// phone_call_text. Otherwise the localized description is cut out of the debug text, where quotes
// appear escaped: String(\"Busy\") gives Busy. Without one, the start of the text is returned.
std::string map_media_stream_error(std::string_view text) {
    if (text.find("Integer(9022)") != std::string_view::npos ||
        text.find("call is currently in progress") != std::string_view::npos)
        return phone_call_text;
    if (auto at = text.find("NSLocalizedDescription"); at != std::string_view::npos) {
        const std::string_view rest = text.substr(at);
        constexpr std::string_view marker = "String(\\\"";
        if (auto m = rest.find(marker); m != std::string_view::npos) {
            const std::string_view desc = rest.substr(m + marker.size());
            return std::string(desc.substr(0, desc.find("\\\"")));
        }
    }
    // The first 200 characters, not bytes.
    std::size_t i = 0, chars = 0;
    while (i < text.size() && chars < 200) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The lead byte tells the length: 0xE2 steps over 3 bytes, so 200 such characters make 600
        // bytes. A stray continuation byte counts as one character.
        i += c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        ++chars;
    }
    // A character cut off at the end can carry i past the size, hence the min.
    return std::string(text.substr(0, std::min(i, text.size())));
}

std::string new_call_id() {
    std::string id = ostrel::uuid_text(ostrel::random_uuid_v4());
    for (char& c : id) c = char(std::toupper(static_cast<unsigned char>(c)));
    return id;
}

// Depth first, but a dictionary's own key wins over the same key deeper inside it. The pointer
// leads into value and is valid only as long as that is.
const plist::Value* find_property_key(const plist::Value& value, std::string_view key) {
    if (const auto* d = value.as_dictionary()) {
        if (const auto* v = d->find(key)) return v;
        for (const auto& [k, v] : *d)
            if (const auto* hit = find_property_key(v, key)) return hit;
    } else if (const auto* a = value.as_array()) {
        for (const auto& v : *a)
            if (const auto* hit = find_property_key(v, key)) return hit;
    }
    return nullptr;
}

// All three numbers must be present as integers, and they are looked for only beneath
// streamConfig, so equal names elsewhere in the answer do not count.
std::optional<RtcpTarget> read_rtcp_target(const plist::Value& output) {
    const plist::Value* config = find_property_key(output, "streamConfig");
    if (!config) return std::nullopt;
    auto number = [&](const char* key) -> std::optional<std::int64_t> {
        const plist::Value* v = find_property_key(*config, key);
        if (!v || !v->as_integer()) return std::nullopt;
        return v->as_integer()->as_signed();
    };
    const auto port = number("SourcePort"), remote = number("RemoteSSRC"), local = number("LocalSSRC");
    if (!port || !remote || !local) return std::nullopt;
    // The casts turn signed integers into the unsigned fields: an SSRC read as -1 becomes
    // 4294967295.
    return RtcpTarget{std::uint16_t(*port), std::uint32_t(*remote), std::uint32_t(*local)};
}

// With no current device the answer is false for every udid.
bool is_current_apple_device(const AppleState& state, const std::string& udid) {
    const auto current = state.current_device.get();
    return current && *current == udid;
}

}  // namespace pavoret::apple
