#pragma once
// TLV8: the type-length-value item lists that pair-setup and pair-verify
// carry. One-byte type, one-byte length; longer values travel as several
// consecutive items of one type.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/error.h"

namespace ostrel {

enum class Tlv8Type : std::uint8_t {
    Method = 0,
    Identifier = 1,
    Salt = 2,
    PublicKey = 3,
    Proof = 4,
    EncryptedData = 5,
    State = 6,
    ErrorResponse = 7,
    RetryDelay = 8,
    Certificate = 9,
    Signature = 10,
    Permissions = 11,
    FragmentData = 12,
    FragmentLast = 13,
    SessionId = 14,
    Ttl = 15,
    ExtraData = 16,
    Info = 17,
    Acl = 18,
    Flags = 19,
    ValidationData = 20,
    MfiAuthToken = 21,
    MfiProductType = 22,
    SerialNumber = 23,
    MfiAuthTokenUuid = 24,
    AppFlags = 25,
    OwnershipProof = 26,
    SetupCodeType = 27,
    ProductionData = 28,
    AppInfo = 29,
    Separator = 255,
};

// The member's name, for debug output.
std::string_view tlv8_type_name(Tlv8Type type);

struct TLV8Entry {
    Tlv8Type tlv_type = Tlv8Type::Method;
    std::vector<std::uint8_t> data;  // at most 255 bytes when encoded
    bool operator==(const TLV8Entry&) const = default;
};

// Each entry's data must hold at most 255 bytes: the encoder never splits,
// and refuses a longer entry with an InternalError naming it.
Result<std::vector<std::uint8_t>> encode_tlv8(std::span<const TLV8Entry> entries);
// A single trailing byte is ignored; a length running past the end is
// reported before an unknown type.
Result<std::vector<TLV8Entry>> decode_tlv8(std::span<const std::uint8_t> bytes);
// The data of every entry of `type`, joined in order.
std::vector<std::uint8_t> collect_tlv8_data(std::span<const TLV8Entry> entries, Tlv8Type type);

}  // namespace ostrel
