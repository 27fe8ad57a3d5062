#pragma once
// The negotiation offer that starts a media stream of the display service:
// a binary property list around a zlib-compressed media description and the
// host's endpoint description. Both descriptions are Protocol Buffers
// messages written field by field in a fixed order (no schema, nothing left
// out as a default).
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/error.h"

namespace ostrel {

using OfferBytes = std::vector<std::uint8_t>;

// The host's endpoint description; its numbers and texts are the device's.
struct EndpointInfo {
    std::uint32_t number1 = 0;
    std::uint32_t number2 = 0;
    std::string text1, text2, text3;
    std::optional<std::string> text4, text5;
};

enum class NegotiatorMode : std::int64_t { Video = 5, Audio = 6 };

// The video stream's feature text (73 characters).
inline constexpr std::string_view video_feature_text =
    "FLS;MS:-1;LF:-1;LTR;CABAC;POS:0;EOD:1;HTS:2;RR:3;AR:16/9,5/8;XR:16/9,5/8;";

// Protocol Buffers pieces: a varint; a length-delimited field (key with wire
// type 2, length, bytes); a varint field (key with wire type 0, value).
void write_proto_varint(OfferBytes& out, std::uint64_t value);
void write_proto_bytes(OfferBytes& out, std::uint32_t field, std::span<const std::uint8_t> bytes);
void write_proto_bytes(OfferBytes& out, std::uint32_t field, std::string_view text);
void write_proto_uint(OfferBytes& out, std::uint32_t field, std::uint64_t value);

OfferBytes encode_endpoint_info(const EndpointInfo& info);
// Appends the tail both media descriptions share.
void encode_media_blob_common(OfferBytes& out, std::uint64_t ntp_time);
OfferBytes encode_audio_media_blob(std::uint32_t random_value, std::uint64_t ntp_time);
OfferBytes encode_video_media_blob(std::uint32_t random_value, std::string_view feature_text, std::uint64_t ntp_time);

// The wall clock: the current UTC time as a clock_gettime(CLOCK_REALTIME)
// reading. Tests hand the builders a clock of their own.
using WallClock = std::function<std::timespec()>;
std::timespec system_wall_clock();

// NTP timestamp of a UTC time given as seconds and nanoseconds since 1970:
// seconds since 1900 in the upper half (their low 32 bits, so 2036 rolls
// over), the fraction in units of 2^-32 s below. Before 1970: 1970 itself.
std::uint64_t ntp_time_from(std::int64_t unix_seconds, std::int64_t nanoseconds);
std::uint64_t ntp_time_now(const WallClock& clock = system_wall_clock);

// 32 random bits from the system's cryptographic source (getrandom).
Result<std::uint32_t> random_u32();

// Compresses the media description (zlib, level 6, 15 window bits) and
// writes the four-entry dictionary as a binary property list. Failures are
// CoreDeviceError's Negotiation case; no partial offer comes back.
Result<OfferBytes> wrap_negotiation_blob(std::string_view call_id, const EndpointInfo& endpoint,
                                         std::span<const std::uint8_t> media_blob, NegotiatorMode mode);

Result<OfferBytes> build_audio_stream_offer(std::string_view call_id, const EndpointInfo& endpoint,
                                            const WallClock& clock = system_wall_clock);
Result<OfferBytes> build_video_stream_offer(std::string_view call_id, const EndpointInfo& endpoint,
                                            std::uint32_t random_value, const WallClock& clock = system_wall_clock);

}  // namespace ostrel
