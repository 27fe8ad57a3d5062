#pragma once
// Per-device mirroring profiles: the picture settings wanted for a phone,
// the last settings that streamed, and the six named presets. The store
// keeps the 64 most recently used records; the file holding them is the
// application's.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pavoret::android {

// The five texts the settings page stores.
struct PictureSettings {
    std::string max_size;  // longest side in pixels, "0" = the phone's own
    std::string fps;
    std::string bitrate;  // Mbit/s
    std::string codec;    // "auto", "h264" or "h265"
    std::string encoder;  // empty = automatic
    bool operator==(const PictureSettings&) const = default;
};

struct LastGood {
    std::string codec;
    std::string encoder;
    std::uint32_t width = 0, height = 0;
    bool operator==(const LastGood&) const = default;
};

namespace preset {
inline constexpr std::uint8_t low_latency = 0, balanced = 1, high_quality = 2, streaming = 3, native_120 = 4,
                              fast_120 = 5, custom = 6, unknown = 7;
}

struct MirrorProfile {
    std::string key;                                                       // the device's stable key
    std::string nickname, name, manufacturer, model, android, connection;  // connection: "usb" or "wifi"
    PictureSettings picture;
    std::optional<LastGood> last_good;
    std::uint8_t preset = preset::balanced;
    bool operator==(const MirrorProfile&) const = default;
};

inline constexpr std::size_t max_mirror_profiles = 64;

// "low-latency" ... "custom" -> 0..6; anything else (case matters) 7.
std::uint8_t parse_profile_preset(std::string_view name);
std::string_view profile_preset_name(std::uint8_t index);
// The preset's settings; none for "custom" and unknown indexes.
std::optional<PictureSettings> default_mirror_profile(std::uint8_t index);
// The first preset whose five values equal the picture's, else custom.
std::uint8_t detect_profile_preset(const PictureSettings& picture);
// Sets the preset; 0..5 also replace the picture with the preset's.
void apply_profile_preset(MirrorProfile& profile, std::uint8_t index);
MirrorProfile new_mirror_profile(std::string key);
// Byte-for-byte key comparison, first match.
MirrorProfile* find_mirror_profile(std::vector<MirrorProfile>& store, std::string_view key);
// The record of `key` moved (or added) to the end; the least recently used
// records beyond 64 are dropped.
MirrorProfile& upsert_mirror_profile(std::vector<MirrorProfile>& store, std::string_view key);

}  // namespace pavoret::android
