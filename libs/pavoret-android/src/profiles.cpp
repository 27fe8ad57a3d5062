/*
 * Maps mirror presets between names, numbers and picture settings, and keeps a bounded list of
 * profiles looked up by key. A preset's number is its position in one table, which the parsing,
 * naming and detection functions share. The profile list is ordered by last upsert, with the
 * oldest at the front.
 */
#include "pavoret-android/profiles.h"

#include <algorithm>
#include <array>

namespace pavoret::android {
namespace {

struct Preset {
    std::string_view name;
    std::string_view max_size, fps, bitrate, codec;
};

// The row order is the numbering and has to agree with the preset constants. The "custom" row
// stays last because the code treats all lower indexes as having settings.
constexpr std::array<Preset, 7> presets = {{
    {"low-latency", "1920", "60", "8", "h264"},
    {"balanced", "1920", "60", "8", "auto"},
    {"high-quality", "0", "60", "24", "h265"},
    {"streaming", "1920", "60", "16", "h264"},
    {"native-120", "0", "120", "40", "h264"},
    {"fast-120", "1920", "120", "24", "h264"},
    {"custom", "", "", "", ""},
}};

}  // namespace

std::uint8_t parse_profile_preset(std::string_view name) {
    for (std::size_t i = 0; i < presets.size(); ++i)
        if (presets[i].name == name) return static_cast<std::uint8_t>(i);
    return preset::unknown;
}

std::string_view profile_preset_name(std::uint8_t index) {
    return index < presets.size() ? presets[index].name : std::string_view();
}

// Gives nothing for custom and anything above it, which also keeps the table access in range.
std::optional<PictureSettings> default_mirror_profile(std::uint8_t index) {
    if (index >= preset::custom) return std::nullopt;
    const Preset& p = presets[index];
    return PictureSettings{std::string(p.max_size), std::string(p.fps), std::string(p.bitrate), std::string(p.codec),
                           ""};
}

// All settings must match a preset: 1920, 60, 16 and h264 with an empty last field give
// "streaming", while changing the bitrate to 17 gives custom.
std::uint8_t detect_profile_preset(const PictureSettings& picture) {
    for (std::uint8_t i = 0; i < preset::custom; ++i)
        if (default_mirror_profile(i) == picture) return i;
    return preset::custom;
}

// For custom the number changes but the current picture stays, so the user's own values survive.
void apply_profile_preset(MirrorProfile& profile, std::uint8_t index) {
    profile.preset = index;
    if (auto picture = default_mirror_profile(index)) profile.picture = std::move(*picture);
}

MirrorProfile new_mirror_profile(std::string key) {
    MirrorProfile p;
    p.key = std::move(key);
    // Dereferencing is valid only while balanced is numbered below custom.
    p.picture = *default_mirror_profile(preset::balanced);
    p.preset = preset::balanced;
    return p;
}

// Unlike the upsert, a lookup doesn't change the order. The pointer is into the vector and may
// dangle once the store is modified.
MirrorProfile* find_mirror_profile(std::vector<MirrorProfile>& store, std::string_view key) {
    for (auto& p : store)
        if (p.key == key) return &p;
    return nullptr;
}

// Moves an existing profile to the back or adds a balanced one there, then drops entries from the
// front, so the longest untouched go first. The returned reference lasts only until the store
// changes again.
MirrorProfile& upsert_mirror_profile(std::vector<MirrorProfile>& store, std::string_view key) {
    auto it = std::find_if(store.begin(), store.end(), [&](const MirrorProfile& p) { return p.key == key; });
    if (it != store.end()) {
        MirrorProfile moved = std::move(*it);
        store.erase(it);
        store.push_back(std::move(moved));
    } else {
        store.push_back(new_mirror_profile(std::string(key)));
    }
    while (store.size() > max_mirror_profiles) store.erase(store.begin());
    return store.back();
}

}  // namespace pavoret::android
