#pragma once
// RemotePairing message frames: "RPPairing", a big-endian 16-bit length and a
// compact JSON envelope around a plain payload or base64 ciphertext. The
// socket writes the sequence numbers it is given; the client chooses them.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ostrel/connection.h"
#include "ostrel/error.h"
#include "ostrel/plist.h"

namespace ostrel {

struct RpPairingSocket {
    std::unique_ptr<DeviceStream> stream;
    std::string label = "host";  // written as the envelope's originatedBy

    explicit RpPairingSocket(std::unique_ptr<DeviceStream> s, std::string l = "host")
        : stream(std::move(s)), label(std::move(l)) {}
};

inline constexpr std::string_view rp_frame_magic = "RPPairing";
// The length field has 16 bits.
inline constexpr std::size_t max_rp_body_bytes = 0xFFFF;
// Deepest nesting of a received body: a 64 KiB frame could otherwise nest
// 32767 levels, deeper than the conversions can recurse.
inline constexpr std::size_t max_rp_json_depth = 64;

Task<Result<void>> send_plain_message(RpPairingSocket& socket, plist::Value payload, std::uint64_t sequence_number);
Task<Result<void>> send_encrypted_message(RpPairingSocket& socket, ConstBytes ciphertext,
                                          std::uint64_t sequence_number);
// Serialises compactly (object members in ascending key order) and writes
// the whole frame with one write, then flushes. A body over 65535 bytes is
// refused with the Json case.
Task<Result<void>> write_rp_frame(DeviceStream& stream, const nlohmann::json& document);
// The payload at message.plain._0, or else the whole body document. The
// leading 9 bytes are not checked. A body nested deeper than
// max_rp_json_depth is refused with the Json case.
Task<Result<plist::Value>> read_rp_message(RpPairingSocket& socket);

// The bytes of a string value holding strict standard base64; nothing for
// any other value.
std::optional<std::vector<std::uint8_t>> decode_base64_json_string(const plist::Value& value);

// The conversions between payloads and JSON; neither fails.
nlohmann::json plist_to_json(const plist::Value& value);
plist::Value json_to_plist(const nlohmann::json& value);

}  // namespace ostrel
