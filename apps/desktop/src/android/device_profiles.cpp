/*
 * Keeps a list of stream settings per phone and carries them between a JSON file, the AppState
 * store and the Android preferences. Loading is lenient with single values, which fall back to
 * defaults, but strict with the file as a whole: one that can be neither read nor set aside blocks
 * later saves. The functions that change the store load it on first use, edit it inside
 * update_app_state, and save a copy afterwards. The picture settings and the preset name are kept
 * in step in both the profiles and the preferences.
 */
#include "android/device_profiles.h"

#include <algorithm>
#include <array>
#include <atomic>

#include <nlohmann/json.hpp>
#include <pavoret-android/mirror.h>
#include <pavoret-core/folders.h>
#include <pavoret-core/json_file.h>
#include <pavoret-core/log.h>
#include <pavoret-platform/folders.h>

#include "shell/app_state.h"
#include "shell/switches.h"

namespace quillet {

namespace pa = pavoret::android;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Set while the file on disk could be neither read nor kept aside: the
// user's bytes must not be written over.
std::atomic<bool> profiles_file_blocked{false};

// The first 120 characters of a text (UTF-8).
std::string keep_120(const std::string& s) {
    // `cut` is a byte offset, moved on by one whole character per round: the first byte, then the
    // continuation bytes of the form 10xxxxxx. For "é" (C3 A9) it goes from 0 to 2 and counts one
    // character. Cutting inside a character would leave broken UTF-8, on which the JSON writer
    // throws.
    std::size_t cut = 0;
    for (int chars = 0; cut < s.size() && chars < 120; ++chars) {
        ++cut;
        while (cut < s.size() && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) ++cut;
    }
    return s.substr(0, cut);
}

// A missing key and a value that is not a text both read as the empty string; profiles_from_json
// relies on this to skip entries without a usable key.
std::string text_at(const json& o, const char* key) {
    const auto it = o.find(key);
    return it != o.end() && it->is_string() ? keep_120(it->get<std::string>()) : std::string();
}

// The value when it is a text among `allowed`, else `fallback`.
template <std::size_t N>
std::string one_of(const json& o, const char* key, const std::array<const char*, N>& allowed,
                   const std::string& fallback) {
    // The match is exact and by type too: the number 60 is not the text "60" and gives the
    // fallback.
    const auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return fallback;
    const std::string v = it->get<std::string>();
    for (const char* a : allowed)
        if (v == a) return v;
    return fallback;
}

constexpr std::array<const char*, 3> codecs{"auto", "h264", "h265"};

// The name is shortened first and checked after, so what is returned is exactly what passed the
// check. A refused name becomes empty.
std::string encoder_at(const json& o) {
    const auto it = o.find("encoder");
    if (it == o.end() || !it->is_string()) return {};
    const std::string v = keep_120(it->get<std::string>());
    return pa::is_safe_encoder_name(v) ? v : std::string();
}

std::uint32_t u32_at(const json& o, const char* key) {
    const auto it = o.find(key);
    if (it == o.end() || !it->is_number_integer()) return 0;
    // The parser stores non-negative integers as unsigned, and reading a very large one as int64
    // would wrap, so each kind is read in its own type. 4294967295 is kept; 4294967296, -1 and
    // 1920.5 give 0.
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        return v <= 0xFFFFFFFFu ? static_cast<std::uint32_t>(v) : 0;
    }
    const auto v = it->get<std::int64_t>();
    return v >= 0 && v <= 0xFFFFFFFF ? static_cast<std::uint32_t>(v) : 0;
}

// Each bad or missing value falls back to `base` by itself, so one wrong entry does not cost the
// others. The encoder is the exception: it is not taken from `base` but becomes empty.
pa::PictureSettings read_picture(const json& o, const pa::PictureSettings& base) {
    pa::PictureSettings p;
    p.max_size = one_of(o, "maxSize", std::array{"1280", "1920", "2560", "0"}, base.max_size);
    p.fps = one_of(o, "fps", std::array{"30", "60", "90", "120", "144"}, base.fps);
    p.bitrate = one_of(o, "bitrate", std::array{"4", "8", "16", "24", "40"}, base.bitrate);
    p.codec = one_of(o, "codec", codecs, base.codec);
    p.encoder = encoder_at(o);
    return p;
}

json picture_json(const pa::PictureSettings& p) {
    return {
        {"bitrate", p.bitrate}, {"codec", p.codec}, {"encoder", p.encoder}, {"fps", p.fps}, {"maxSize", p.max_size}};
}

// Returns a reference into the shared store, so use it only within the same update_app_state call.
// The first use reads the file, which also settles whether saving is blocked before any of the
// changes here reaches save_device_profiles.
std::vector<pa::MirrorProfile>& store_of(AppState& s) {
    if (!s.device_profiles)
        s.device_profiles = std::make_shared<DeviceProfileStore>(DeviceProfileStore{load_device_profiles()});
    return s.device_profiles->profiles;
}

// Leaves androidProfile alone; the caller has to set the matching preset name.
void apply_picture(Prefs& prefs, const pa::PictureSettings& p) {
    prefs.androidMaxSize = p.max_size;
    prefs.androidFps = p.fps;
    prefs.androidBitrate = p.bitrate;
    prefs.androidCodec = p.codec;
    prefs.androidEncoder = p.encoder;
}

}  // namespace

std::optional<fs::path> android_devices_path() {
    // With the switch set, the name is used as given and no folder is created. Without a value
    // from either source the result is empty: loading then gives no phones and saving does
    // nothing.
    if (const auto& named = env_switches().prefs) return fs::path(*named + ".devices.json");
    const auto base = pavoret::platform::roaming_app_data();
    if (!base) return std::nullopt;
    const fs::path folder = pavoret::core::data_dir(*base);
    pavoret::core::create_private_dirs(folder);  // errors show at the save
    return folder / "android-devices.json";
}

namespace {

std::vector<pa::MirrorProfile> profiles_from_json(const json& doc) {
    std::vector<pa::MirrorProfile> store;
    if (doc.is_discarded() || !doc.is_object()) return store;
    const auto devices = doc.find("devices");
    if (devices == doc.end() || !devices->is_array()) return store;
    for (const auto& d : *devices) {
        if (!d.is_object()) continue;
        const std::string key = text_at(d, "key");
        // The first entry for a key wins; a later duplicate is dropped.
        if (key.empty() || pa::find_mirror_profile(store, key)) continue;
        pa::MirrorProfile p = pa::new_mirror_profile(key);
        p.nickname = text_at(d, "nickname");
        p.name = text_at(d, "name");
        p.manufacturer = text_at(d, "manufacturer");
        p.model = text_at(d, "model");
        p.android = text_at(d, "android");
        p.connection = one_of(d, "connection", std::array{"usb", "wifi"}, "");
        const auto picture = d.find("picture");
        // The fresh profile's own picture is the fallback. A missing or malformed "picture" reads
        // as an empty object, so such a phone gets the defaults with an empty encoder.
        p.picture = read_picture(picture != d.end() && picture->is_object() ? *picture : json::object(), p.picture);
        if (const auto lg = d.find("lastGood"); lg != d.end() && lg->is_object())
            p.last_good = pa::LastGood{one_of(*lg, "codec", codecs, "h264"), encoder_at(*lg), u32_at(*lg, "width"),
                                       u32_at(*lg, "height")};
        // A named preset stays only while the picture still has its values.
        const std::uint8_t named = pa::parse_profile_preset(text_at(d, "profile"));
        // A preset without a default picture also goes on to detection, so the stored name is not
        // taken on its word.
        const auto preset_picture = pa::default_mirror_profile(named);
        p.preset = preset_picture && *preset_picture == p.picture ? named : pa::detect_profile_preset(p.picture);
        pa::upsert_mirror_profile(store, key) = std::move(p);
    }
    return store;
}

}  // namespace

std::vector<pa::MirrorProfile> parse_device_profiles(std::string_view text) {
    // The last argument turns exceptions off: bad text gives a discarded value, which
    // profiles_from_json turns into an empty list.
    return profiles_from_json(json::parse(text, nullptr, false));
}

std::string device_profiles_text(const std::vector<pa::MirrorProfile>& store) {
    json devices = json::array();
    for (const auto& p : store) {
        json o = {{"key", p.key},
                  {"nickname", p.nickname},
                  {"name", p.name},
                  {"manufacturer", p.manufacturer},
                  {"model", p.model},
                  {"android", p.android},
                  {"connection", p.connection},
                  {"profile", std::string(pa::profile_preset_name(p.preset))},
                  {"picture", picture_json(p.picture)}};
        // A phone without a good stream gets an explicit null. On reading, null is not an object,
        // so last_good is left unset by the file.
        o["lastGood"] = p.last_good ? json{{"codec", p.last_good->codec},
                                           {"encoder", p.last_good->encoder},
                                           {"height", p.last_good->height},
                                           {"width", p.last_good->width}}
                                    : json(nullptr);
        devices.push_back(std::move(o));
    }
    // nlohmann's objects keep their keys sorted.
    return json{{"devices", devices}, {"version", 1}}.dump(2);
}

std::vector<pa::MirrorProfile> load_device_profiles() {
    const auto path = android_devices_path();
    if (!path) return {};
    auto file = pavoret::core::read_json_file(*path);
    switch (file.status) {
    // There is nothing on disk to lose, so saving is allowed and the next save creates the file.
    case pavoret::core::JsonFileStatus::missing: profiles_file_blocked = false; return {};
    case pavoret::core::JsonFileStatus::unreadable:
        // Not ours to replace while we cannot read it.
        profiles_file_blocked = true;
        pavoret::core::logger("Quillet::android")->warn("{} cannot be read ({})", path->string(), file.problem);
        return {};
    case pavoret::core::JsonFileStatus::damaged:
        // Saving is allowed again only if the damaged file could be kept aside.
        profiles_file_blocked = !pavoret::core::keep_damaged_json_file(*path, file.problem, "Quillet::android");
        return {};
    case pavoret::core::JsonFileStatus::loaded: break;
    }
    // A list of another shape would read as no phones and be rewritten empty.
    const auto devices = file.value.find("devices");
    // A missing "devices" key passes as a list without phones; a present one must be an array
    // holding nothing but objects. One wrong element condemns the whole file, because
    // profiles_from_json would skip it and the next save would lose it.
    const bool wrong_shape = devices != file.value.end() &&
                             (!devices->is_array() || std::any_of(devices->begin(), devices->end(),
                                                                  [](const json& d) { return !d.is_object(); }));
    if (wrong_shape) {
        profiles_file_blocked =
            !pavoret::core::keep_damaged_json_file(*path, "\"devices\" is not a list of objects", "Quillet::android");
        return {};
    }
    profiles_file_blocked = false;
    return profiles_from_json(file.value);
}

void save_device_profiles(const std::vector<pa::MirrorProfile>& store) {
    // Changes still live in AppState for this run; only the write is skipped, without a message.
    if (profiles_file_blocked) return;
    if (const auto path = android_devices_path()) write_file_atomic(*path, device_profiles_text(store));
}

pa::PictureSettings picture_from_prefs(const Prefs& prefs) {
    // The values are matched by position, so this order has to follow the fields of
    // PictureSettings.
    return {prefs.androidMaxSize, prefs.androidFps, prefs.androidBitrate, prefs.androidCodec, prefs.androidEncoder};
}

void apply_profile_to_prefs(Prefs& prefs, const pa::MirrorProfile& profile) {
    prefs.androidProfile = std::string(pa::profile_preset_name(profile.preset));
    apply_picture(prefs, profile.picture);
}

// Settings flow one way or the other: a known phone's profile overwrites `prefs`, while a new
// phone's profile is filled from them. The name, model and connection are refreshed in both cases.
bool remember_android_device(const std::string& key, const pa::AndroidDeviceInfo& device, Prefs& prefs) {
    bool existed = false;
    std::vector<pa::MirrorProfile> snapshot;
    update_app_state([&](AppState& s) {
        auto& store = store_of(s);
        // Has to come before the upsert, which creates the entry and would make every phone look
        // known.
        existed = pa::find_mirror_profile(store, key) != nullptr;
        auto& p = pa::upsert_mirror_profile(store, key);
        p.name = device.name.text;
        p.manufacturer = device.manufacturer.value_or("");
        p.model = device.model.value_or("");
        p.android = device.android_release.value_or("");
        const auto t = device.device.kind.type;
        // Anything that is not a network transport is stored as "usb", an emulator included.
        p.connection = t == pa::TransportType::Tcp || t == pa::TransportType::Mdns ? "wifi" : "usb";
        if (existed) {
            apply_profile_to_prefs(prefs, p);
        } else {
            p.picture = picture_from_prefs(prefs);
            p.preset = pa::detect_profile_preset(p.picture);
        }
        // The copy lets the file be written after the state update has ended, without a reference
        // into the store.
        snapshot = store;
    });
    save_device_profiles(snapshot);
    return existed;
}

void store_device_profile(const std::string& key, const Prefs& prefs) {
    std::vector<pa::MirrorProfile> snapshot;
    update_app_state([&](AppState& s) {
        auto& store = store_of(s);
        auto& p = pa::upsert_mirror_profile(store, key);
        p.picture = picture_from_prefs(prefs);
        // The preset is worked out from the values, not copied from prefs.androidProfile, so the
        // two cannot disagree in the file.
        p.preset = pa::detect_profile_preset(p.picture);
        snapshot = store;
    });
    save_device_profiles(snapshot);
}

void record_last_good(const std::string& key, const std::string& codec, const std::string& encoder, std::uint32_t width,
                      std::uint32_t height) {
    std::vector<pa::MirrorProfile> snapshot;
    update_app_state([&](AppState& s) {
        auto& store = store_of(s);
        // Only last_good changes on a known phone; an unknown key gets a new profile that holds
        // it.
        pa::upsert_mirror_profile(store, key).last_good = pa::LastGood{codec, encoder, width, height};
        snapshot = store;
    });
    save_device_profiles(snapshot);
}

void reconcile_android_profile(const Prefs& old, Prefs& next) {
    // An encoder belongs to one codec, so a codec change drops it. This comes first so that the
    // comparison below sees the cleared value.
    if (old.androidCodec != next.androidCodec) next.androidEncoder.clear();
    const std::uint8_t p = pa::parse_profile_preset(next.androidProfile);
    // A newly chosen preset overwrites the video values of `next`, even those edited in the same
    // change. An unknown name is treated as balanced and rewritten to that name.
    if (old.androidProfile != next.androidProfile && p != pa::preset::custom) {
        const auto settings = pa::default_mirror_profile(p == pa::preset::unknown ? pa::preset::balanced : p);
        if (settings) apply_picture(next, *settings);
        next.androidProfile = std::string(pa::profile_preset_name(p == pa::preset::unknown ? pa::preset::balanced : p));
        return;
    }
    // What is left here is a switch to custom: the values stay as they are, and detection must not
    // rename it to a preset they happen to match.
    if (old.androidProfile != next.androidProfile) return;
    // The name stayed but a value moved, for example fps from "60" to "120", so the name is
    // detected again from the new values.
    if (picture_from_prefs(old) != picture_from_prefs(next))
        next.androidProfile = std::string(pa::profile_preset_name(pa::detect_profile_preset(picture_from_prefs(next))));
}

}  // namespace quillet
