/*
 * Encodes and decodes TLV8, a run of items that each hold a one-byte type, a one-byte length and
 * at most 255 bytes of value. Decoding keeps the items in order, repeats included, and
 * collect_tlv8_data then joins the pieces of a value that was split. Encoding writes the entries
 * as given and expects long values to be split beforehand. The functions share no changing state,
 * only the name table, which also decides which types the decoder accepts.
 */
#include "ostrel/tlv8.h"

#include <array>
#include <fmt/format.h>

namespace ostrel {

namespace {

// The position is the type number, so the order matters. The table's size also sets the range in
// known_type: adding a name makes decode_tlv8 accept one more type.
constexpr std::array<std::string_view, 30> type_names = {"Method",
                                                         "Identifier",
                                                         "Salt",
                                                         "PublicKey",
                                                         "Proof",
                                                         "EncryptedData",
                                                         "State",
                                                         "ErrorResponse",
                                                         "RetryDelay",
                                                         "Certificate",
                                                         "Signature",
                                                         "Permissions",
                                                         "FragmentData",
                                                         "FragmentLast",
                                                         "SessionId",
                                                         "Ttl",
                                                         "ExtraData",
                                                         "Info",
                                                         "Acl",
                                                         "Flags",
                                                         "ValidationData",
                                                         "MfiAuthToken",
                                                         "MfiProductType",
                                                         "SerialNumber",
                                                         "MfiAuthTokenUuid",
                                                         "AppFlags",
                                                         "OwnershipProof",
                                                         "SetupCodeType",
                                                         "ProductionData",
                                                         "AppInfo"};

// Accepts 0 to 29 from the table, plus the separator at 255, which lies outside it.
bool known_type(std::uint8_t b) { return b < type_names.size() || b == 255; }

}  // namespace

std::string_view tlv8_type_name(Tlv8Type type) {
    const auto b = static_cast<std::uint8_t>(type);
    if (b == 255) return "Separator";
    return b < type_names.size() ? type_names[b] : std::string_view("?");
}

// The first loop checks every length and adds up the size, so an oversized entry fails before any
// output is built. Each entry costs two bytes more than its data: 3 bytes of data take 5.
Result<std::vector<std::uint8_t>> encode_tlv8(std::span<const TLV8Entry> entries) {
    std::vector<std::uint8_t> out;
    std::size_t total = 0;
    for (const auto& e : entries) {
        // Longer values travel as several entries of one type; the caller splits.
        if (e.data.size() > 255)
            return fail(OstrelError::internal_error(
                fmt::format("TLV8 item {} of {} bytes is longer than 255", tlv8_type_name(e.tlv_type), e.data.size())));
        total += 2 + e.data.size();
    }
    out.reserve(total);
    for (const auto& e : entries) {
        out.push_back(static_cast<std::uint8_t>(e.tlv_type));
        // The cast loses nothing, since sizes above 255 were refused in the first loop.
        out.push_back(static_cast<std::uint8_t>(e.data.size()));
        out.insert(out.end(), e.data.begin(), e.data.end());
    }
    return out;
}

// Returns all the entries or an error, not the part decoded before a bad item. Empty input gives
// an empty list, and an item of length 0 becomes an entry with no data.
Result<std::vector<TLV8Entry>> decode_tlv8(std::span<const std::uint8_t> bytes) {
    std::vector<TLV8Entry> entries;
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i + 2 <= n) {
        const std::size_t len = bytes[i + 1];
        // Keeps the subspan below inside the input. For 06 01 01, the length is 1 and 0 + 2 + 1
        // fits in 3 bytes, giving a State entry that holds 1; a length of 2 would need 4 bytes and
        // fail. This test comes before the type check, so a cut-off item of unknown type is
        // reported as malformed.
        if (i + 2 + len > n) return fail(OstrelError::remote_pairing({RemotePairingError::Kind::MalformedTlv, 0, {}}));
        const std::uint8_t type = bytes[i];
        if (!known_type(type)) {
            return fail(OstrelError::remote_pairing({RemotePairingError::Kind::UnknownTlv, type, {}}));
        }
        const auto value = bytes.subspan(i + 2, len);
        entries.push_back({static_cast<Tlv8Type>(type), {value.begin(), value.end()}});
        i += 2 + len;
    }
    return entries;
}

// Joins the data of every entry of the type in list order, whether or not the entries are
// adjacent. A 300-byte value sent as 255 + 45 comes back whole. An absent type and one with only
// empty entries both give an empty result.
std::vector<std::uint8_t> collect_tlv8_data(std::span<const TLV8Entry> entries, Tlv8Type type) {
    std::vector<std::uint8_t> out;
    for (const auto& e : entries) {
        if (e.tlv_type == type) out.insert(out.end(), e.data.begin(), e.data.end());
    }
    return out;
}

}  // namespace ostrel
