#pragma once
// Pair records: what the PC keeps after a device trusted it. Read from the
// usbmux service or from a file; never written here.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/error.h"
#include "ostrel/plist.h"

namespace ostrel {

// The record as stored: certificates as PEM text, bare base64 or DER.
struct RawPairingFile {
    plist::Data device_certificate;
    plist::Data host_private_key;
    plist::Data host_certificate;
    plist::Data root_private_key;
    plist::Data root_certificate;
    std::string system_buid;
    std::string host_id;
    std::optional<plist::Data> escrow_bag;
    std::string wifi_mac_address;
    std::optional<std::string> udid;
};

struct PairingFile {
    plist::Data device_certificate;  // DER
    plist::Data host_private_key;    // as stored (PEM)
    plist::Data host_certificate;    // DER
    plist::Data root_private_key;    // as stored
    plist::Data root_certificate;    // DER
    std::string system_buid;
    std::string host_id;
    std::optional<plist::Data> escrow_bag;
    std::string wifi_mac_address;
    std::optional<std::string> udid;
};

Result<PairingFile> parse_pairing_file(std::string_view bytes);
// Fails as Plist with a sentence naming the key that is missing, repeated or
// of the wrong kind.
Result<RawPairingFile> deserialize_raw_pairing_file(const plist::Value& value);
// Fails as PemParseFailed with the PEM reader's words.
Result<PairingFile> convert_raw_pairing_file(RawPairingFile raw);
// A certificate in PEM form under the label CERTIFICATE.
std::string normalize_pem(std::string_view bytes);

}  // namespace ostrel
