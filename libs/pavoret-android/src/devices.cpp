/*
 * Turns the text of adb's long device list and of getprop into one record per phone. A list body
 * is cut into lines, a line becomes a row with its state and fields, and the row's serial is then
 * sorted into a kind of transport. Property text goes separately into a map from name to value.
 * The last step joins a row with that map, if there is one, into a display name, a status and
 * capabilities. The functions keep no state between calls.
 */
#include "pavoret-android/devices.h"

#include <arpa/inet.h>

#include "text.h"

namespace pavoret::android {
namespace {

constexpr std::string_view mdns_suffix = "._adb-tls-connect._tcp";

// The five plain states drop the word because the kind already says it. The other modes and
// unknown words keep it, so "recovery" gives OtherMode with "recovery". The comparison is exact,
// so case matters.
DeviceState state_from_word(std::string_view word) {
    using K = DeviceStateKind;
    if (word == "device") return {K::Device, {}};
    if (word == "unauthorized") return {K::Unauthorized, {}};
    if (word == "authorizing") return {K::Authorizing, {}};
    if (word == "offline") return {K::Offline, {}};
    if (word == "connecting") return {K::Connecting, {}};
    for (auto mode : {"host", "rescue", "recovery", "sideload", "bootloader"})
        if (word == mode) return {K::OtherMode, std::string(word)};
    return {K::Unrecognised, std::string(word)};
}

// One in6_addr serves both tries, because its 16 bytes are more than the 4 that an IPv4 address
// needs. The parsed bytes are dropped; a result of 1 means success, while 0 means malformed text.
bool is_ip_address(const std::string& host) {
    in6_addr buf;
    return ::inet_pton(AF_INET, host.c_str(), &buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), &buf) == 1;
}

// A missing key gives nullopt, not an empty string. A value that is there goes through
// clean_prop_value first.
std::optional<std::string> prop(const PropertyMap& props, const char* name) {
    auto it = props.find(name);
    if (it == props.end()) return std::nullopt;
    return clean_prop_value(it->second);
}

}  // namespace

// The first form that matches decides. A serial that fits none of them, such as a plain USB
// serial, comes back as the default TransportKind.
TransportKind classify_device_serial(std::string_view serial) {
    TransportKind kind;
    // The size test asks for at least one character before the suffix, so the instance name below
    // is not empty.
    if (serial.size() > mdns_suffix.size() && serial.ends_with(mdns_suffix)) {
        kind.type = TransportType::Mdns;
        kind.service = std::string(serial);
        const std::string_view instance = serial.substr(0, serial.size() - mdns_suffix.size());
        if (instance.starts_with("adb-")) {
            const std::string_view rest = instance.substr(4);
            // The last dash is the cut, so a serial with dashes of its own survives:
            // "adb-AB-12-x7Yz" gives "AB-12". With no dash, or one right at the start of the rest,
            // device_id stays unset.
            const std::size_t dash = rest.rfind('-');
            if (dash != std::string_view::npos && dash > 0) kind.device_id = std::string(rest.substr(0, dash));
        }
        return kind;
    }
    if (serial.starts_with("emulator-")) {
        kind.type = TransportType::Emulator;
        return kind;
    }
    // Searching from the end leaves the colons of an IPv6 host alone: "[::1]:5555" gives host
    // "::1" and port 5555.
    if (const std::size_t colon = serial.rfind(':'); colon != std::string_view::npos) {
        if (auto port = text::parse_u16(serial.substr(colon + 1))) {
            std::string_view host = serial.substr(0, colon);
            while (host.starts_with('[')) host.remove_prefix(1);
            while (host.ends_with(']')) host.remove_suffix(1);
            const std::string h(host);
            // A number after a colon does not prove a network address. The host must also be an IP
            // address or hold a dot, so "localhost:5555" is not taken as Tcp, and neither is a
            // bare "fe80::1", which splits into "fe80:" and 1.
            if (is_ip_address(h) || h.find('.') != std::string::npos) {
                kind.type = TransportType::Tcp;
                kind.host = h;
                kind.port = *port;
                return kind;
            }
        }
    }
    return kind;
}

std::optional<AndroidDevice> parse_devices_long(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    // Blank lines, the heading and adb's own "*" notices name no device.
    if (text::trim(line).empty() || line.starts_with("List of devices") || line.starts_with("*")) return std::nullopt;
    // A line that begins with a blank puts the separator at 0, which leaves the serial empty and
    // gets the line rejected below.
    const std::size_t sep = line.find_first_of("\t ");
    if (sep == std::string_view::npos) return std::nullopt;
    AndroidDevice row;
    row.serial = std::string(text::trim(line.substr(0, sep)));
    const std::string_view rest = text::trim_start(line.substr(sep + 1));
    if (row.serial.empty() || rest.empty()) return std::nullopt;

    std::string_view fields;
    // This state is two words and may be followed by free text, so it cannot be read up to the
    // first blank like the others. The text is skipped by jumping to " usb:", or to "
    // transport_id:" if there is no usb field. With neither, no fields are read.
    if (rest.starts_with("no permissions")) {
        row.state = {DeviceStateKind::NoPermissions, {}};
        const std::string_view after = rest.substr(std::string_view("no permissions").size());
        std::size_t at = after.find(" usb:");
        if (at == std::string_view::npos) at = after.find(" transport_id:");
        if (at != std::string_view::npos) fields = after.substr(at);
    } else {
        // The state word ends at the first white space character. Its end
        // is found in the raw bytes: invalid bytes decode to U+FFFD, which
        // is longer than the byte it stands for.
        std::size_t end = 0;
        while (end < rest.size()) {
            const auto [cp, length] = text::code_point_at(rest, end);
            if (text::is_space(cp)) break;
            end += length;
        }
        row.state = state_from_word(text::utf8_lossy(rest.substr(0, end)));
        fields = rest.substr(end);
    }
    // Unknown names are passed over, and a repeated name overwrites the earlier value. The first
    // colon is the split, so "model:a:b" gives "a:b". An empty value leaves the field unset.
    for (const auto& token : text::split_whitespace(fields)) {
        const std::size_t colon = token.find(':');
        if (colon == std::string::npos) continue;
        const std::string name = token.substr(0, colon);
        std::string value = token.substr(colon + 1);
        if (value.empty()) continue;
        if (name == "model") row.model = value;
        else if (name == "product") row.product = value;
        else if (name == "device") row.device = value;
        else if (name == "usb") row.usb = value;
        else if (name == "transport_id") row.transport_id = text::parse_u64(value);
    }
    row.kind = classify_device_serial(row.serial);
    return row;
}

std::vector<AndroidDevice> parse_devices_long_rows(std::string_view body) {
    std::vector<AndroidDevice> rows;
    std::size_t i = 0;
    // The bound is <= so that text after the last newline, even if empty, still gets a turn. After
    // a final newline that line is empty, and parse_devices_long turns it down, so it adds no row.
    while (i <= body.size()) {
        const std::size_t j = body.find('\n', i);
        const std::string_view line = body.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
        if (auto row = parse_devices_long(line)) rows.push_back(std::move(*row));
        if (j == std::string_view::npos) break;
        i = j + 1;
    }
    return rows;
}

// Reads entries of the form "[name]: [value]". A value may run over several lines, so an entry
// that does not end in ']' waits in pending for a line that does: "[a]: [x" followed by "y]"
// stores "x\ny" under a. An entry still open at the end of the text is dropped, and a later entry
// with the same name replaces the earlier one.
PropertyMap parse_getprop(std::string_view raw) {
    std::string t;
    t.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i)
        if (raw[i] != '\r') t.push_back(raw[i]);  // "\r\n" -> "\n", then every other "\r" goes too

    PropertyMap props;
    std::optional<std::pair<std::string, std::string>> pending;
    std::size_t i = 0;
    while (i <= t.size()) {
        const std::size_t j = t.find('\n', i);
        const std::string_view line = std::string_view(t).substr(i, j == std::string::npos ? std::string::npos : j - i);
        // An open value is handled before the '[' test, since a continuation line may itself begin
        // with a bracket. The newline is put back because the split took it out.
        if (pending) {
            pending->second += "\n";
            if (line.ends_with(']')) {
                pending->second += line.substr(0, line.size() - 1);
                props[pending->first] = std::move(pending->second);
                pending.reset();
            } else {
                pending->second += line;
            }
        } else if (line.starts_with('[')) {
            // The first "]: [" ends the name, so the same characters inside the value stay part of
            // it.
            const std::size_t mid = line.find("]: [");
            if (mid != std::string_view::npos) {
                std::string name(line.substr(1, mid - 1));
                const std::string_view rest = line.substr(mid + 4);
                if (rest.ends_with(']')) props[name] = std::string(rest.substr(0, rest.size() - 1));
                else pending.emplace(std::move(name), std::string(rest));
            }
        }
        if (j == std::string::npos) break;
        i = j + 1;
    }
    return props;
}

DeviceClass device_characteristics(const PropertyMap& props) {
    // Cleaned without the placeholder rule: "default" is what most phones say.
    auto it = props.find("ro.build.characteristics");
    const auto value = it == props.end() ? std::nullopt : detail::clean_prop_chars(it->second);
    // No usable value gives Undetermined, while a value that matches no rule below gives Phone.
    if (!value) return DeviceClass::Undetermined;
    std::vector<std::string> parts;
    std::size_t i = 0;
    while (i <= value->size()) {
        const std::size_t j = value->find(',', i);
        parts.push_back(text::lower(
            text::trim(std::string_view(*value).substr(i, j == std::string::npos ? std::string::npos : j - i))));
        if (j == std::string::npos) break;
        i = j + 1;
    }
    // The outer loop runs over the rules, so their order decides and not the order in the
    // property: "tv,tablet" gives Tablet. A part must match as a whole word.
    const std::pair<const char*, DeviceClass> rules[] = {{"tablet", DeviceClass::Tablet},
                                                         {"tv", DeviceClass::Tv},
                                                         {"watch", DeviceClass::Watch},
                                                         {"automotive", DeviceClass::Automotive}};
    for (const auto& [word, cls] : rules)
        for (const auto& part : parts)
            if (part == word) return cls;
    return DeviceClass::Phone;
}

AndroidDeviceInfo android_device_info(const AndroidDevice& row, const PropertyMap* props) {
    AndroidDeviceInfo info;
    info.device = row;
    info.transports = {row};
    // Taken before the state is looked at, so a phone that cannot be used gets an id too. props
    // may be null here.
    info.stable_id = stable_device_id(row, props);
    const bool usable = row.state.kind == DeviceStateKind::Device;
    if (props && usable) {
        info.api_level = [&]() -> std::optional<std::uint32_t> {
            if (auto sdk = prop(*props, "ro.build.version.sdk")) return text::parse_u32(*sdk);
            return std::nullopt;
        }();
        info.name = market_display_name(*props);
        // An unknown API level counts as ready but not as audio capable. Level 20 gives too_old,
        // 29 gives ready without audio, and 30 gives ready with audio.
        info.status = info.api_level && *info.api_level < 21 ? device_status::too_old : device_status::ready;
        info.audio_capable = info.api_level && *info.api_level >= 30;
        info.device_class = device_characteristics(*props);
        info.manufacturer = prop(*props, "ro.product.manufacturer");
        info.brand = device_brand(*props);
        info.model = prop(*props, "ro.product.model");
        info.android_release = prop(*props, "ro.build.version.release");
        return info;
    }
    if (usable) {
        // The row's own model word stands in for the missing properties. If it yields no name, the
        // fallback built from the serial takes over.
        info.name = row.model ? model_display_name(*row.model) : DisplayName{};
        if (info.name.source == NameSource::None) info.name = fallback_display_name(row.serial);
        info.status = device_status::no_properties;
        return info;
    }
    info.name = fallback_display_name(row.serial);
    using K = DeviceStateKind;
    // Offline, Connecting and Unrecognised share the default branch, so an unknown state word
    // shows up as offline.
    switch (row.state.kind) {
    case K::Unauthorized:
    case K::Authorizing: info.status = device_status::unauthorized; break;
    case K::NoPermissions: info.status = device_status::no_permissions; break;
    case K::OtherMode: info.status = device_status::other_mode; break;
    default: info.status = device_status::offline; break;
    }
    return info;
}

}  // namespace pavoret::android
