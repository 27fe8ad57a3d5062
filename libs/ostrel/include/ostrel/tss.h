#pragma once
// Personalisation requests to Apple's signing service: the disk-image
// request (header, device identity, the matching build identity's trusted
// manifest entries after their restore-request rules), the cryptex request
// and properties, the POST itself and the ticket in its answer.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "ostrel/connection.h"
#include "ostrel/plist.h"
#include "ostrel/xpc.h"

namespace ostrel {

// The signing service: TQ_TSS_URL when set, else the address built in.
std::string tss_service_url();

// Ordered entries; inserting a present key replaces its value in place.
class PersonalizationRequest {
public:
    void insert(std::string key, plist::Value value) { entries_.set(std::move(key), std::move(value)); }
    void insert(std::string key, bool value) { insert(std::move(key), plist::Value(value)); }
    void insert(std::string key, std::int64_t value) { insert(std::move(key), plist::Value(value)); }
    void insert(std::string key, std::uint64_t value) {
        insert(std::move(key), plist::Value(plist::Integer::from_unsigned(value)));
    }
    void insert(std::string key, plist::Data value) { insert(std::move(key), plist::Value(std::move(value))); }
    void insert(std::string key, plist::Dictionary value) { insert(std::move(key), plist::Value(std::move(value))); }
    const plist::Dictionary& entries() const { return entries_; }

private:
    plist::Dictionary entries_;
};

// "@HostPlatformInfo", "@VersionInfo" and a fresh "@UUID".
PersonalizationRequest new_tss_request();
void add_ap_identity(PersonalizationRequest& request, std::uint64_t board_id, std::uint64_t chip_id, std::uint64_t ecid,
                     std::span<const std::uint8_t> ap_nonce, std::span<const std::uint8_t> sep_nonce);
void copy_ap_comma_keys(PersonalizationRequest& request, const plist::Dictionary& identifiers);

// "ApBoardID"/"ApChipID" as integers or hexadecimal texts ("0x" optional).
std::optional<std::uint64_t> read_identity_hex(const plist::Value* value);
Result<const plist::Dictionary*> find_build_identity(const plist::Dictionary& build_manifest, std::uint64_t board_id,
                                                     std::uint64_t chip_id);
Result<void> add_manifest_entries(PersonalizationRequest& request, const plist::Dictionary& identity,
                                  const plist::Dictionary& parameters, const plist::Array& rules);
void apply_restore_request_rules(plist::Dictionary& entry, const plist::Dictionary& parameters,
                                 const plist::Array& rules);
// Removes `key` and moves the last entry into its place; false when absent.
bool swap_remove(plist::Dictionary& dictionary, std::string_view key);

// POSTs the request as XML and gives the property list of the answer.
Task<Result<plist::Value>> send_tss_request(const PersonalizationRequest& request);
Task<Result<plist::Value>> send_tss_request(const PersonalizationRequest& request, std::string url);
// The answer's body read as the service writes it ("STATUS=0&MESSAGE=
// SUCCESS&REQUEST_STRING=<plist>").
Result<plist::Value> parse_tss_response(std::string_view body);
// Invalid UTF-8 sequences become U+FFFD.
std::string utf8_lossy(std::string_view bytes);

Result<plist::Data> read_ap_img4_ticket(const plist::Dictionary& answer);

Result<const plist::Dictionary*> find_cryptex_build_identity(const plist::Dictionary& build_manifest);
Result<void> build_cryptex_tss_request(PersonalizationRequest& request, const plist::Dictionary& identity,
                                       const plist::Dictionary& identifiers, std::span<const std::uint8_t> nonce);
Result<std::uint64_t> get_cryptex_nonce_domain(const plist::Dictionary& identity);
Result<XpcDictionary> build_cryptex_properties(const plist::Dictionary& identity);

}  // namespace ostrel
