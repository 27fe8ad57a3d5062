#pragma once
// The phone's encoder list (the scrcpy server in its listing mode) and the
// plan of codec and encoder attempts a session walks through.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pavoret-android/adb.h"

namespace pavoret::android {

// Sort order: hw, hybrid, unknown, sw.
enum class EncoderMode : std::uint8_t { Hw = 0, Hybrid = 1, Unknown = 2, Sw = 3 };

// "hw", "hybrid", "sw", or "" for unknown.
std::string_view encoder_mode_word(EncoderMode mode);

struct EncoderInfo {
    std::string codec;  // e.g. "h264"
    std::string name;
    std::optional<std::string> alias_for;
    bool is_audio = false;
    bool vendor = false;
    EncoderMode mode = EncoderMode::Unknown;
    bool operator==(const EncoderInfo&) const = default;
};

struct Attempt {
    std::string codec;                   // "h264", "h265" or "av1"
    std::optional<std::string> encoder;  // none: the server chooses
    bool operator==(const Attempt&) const = default;
};

inline constexpr std::size_t max_plan_length = 4;

// Attempt { codec: "h264", encoder: Some("c2.x") }
std::string attempt_debug(const Attempt& attempt);
// [Attempt { ... }, Attempt { ... }]
std::string plan_debug(const std::vector<Attempt>& plan);
// "h264:c2.x(hw) h265:y()" as the session logs the list.
std::string encoder_list_text(const std::vector<EncoderInfo>& list);

std::vector<EncoderInfo> parse_encoder_list(std::string_view text);
std::vector<std::string> video_codec_candidates(const std::vector<EncoderInfo>& list, bool allow_h265, bool allow_av1);
std::vector<EncoderInfo> encoders_for_codec(const std::vector<EncoderInfo>& list, std::string_view codec);
std::vector<Attempt> choose_codec_and_encoder(std::string_view profile_codec, std::string_view profile_encoder,
                                              const std::optional<std::vector<EncoderInfo>>& list, bool allow_h265,
                                              bool allow_av1);

// Pushes the server file and runs it in its encoder-listing mode.
Result<std::vector<EncoderInfo>> list_encoders(const AdbServerAddr& addr, const DeviceSelector& selector,
                                               const Bytes& server);

}  // namespace pavoret::android
