#pragma once
// What the remote-pairing sources share: their log channel, the nested
// dictionary walk of device messages, and the pairing-data payload.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log.h"
#include "ostrel/plist.h"
#include "ostrel/tlv8.h"

namespace ostrel::detail {

inline auto rp_logger() { return log("ostrel::remote_pairing"); }

// `d[key]` as a dictionary, or null (also for a null `d`).
inline const plist::Dictionary* dict_at(const plist::Dictionary* d, std::string_view key) {
    if (!d) return nullptr;
    const plist::Value* v = d->find(key);
    return v ? v->as_dictionary() : nullptr;
}

// The TLV8 items base64-encoded under "data", with their kind (and the
// sending host where the kind carries one).
inline Result<plist::Value> pairing_payload(const std::vector<TLV8Entry>& items, const char* kind,
                                            const std::optional<std::string>& sending_host, bool start) {
    const auto encoded = encode_tlv8(items);
    if (!encoded) return fail(encoded.error());
    const auto& bytes = *encoded;
    plist::Dictionary d;
    d.set("data", plist::Value(plist::base64_encode(
                      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))));
    d.set("kind", plist::Value(std::string(kind)));
    if (sending_host) d.set("sendingHost", plist::Value(*sending_host));
    d.set("startNewSession", plist::Value(start));
    return plist::Value(std::move(d));
}

}  // namespace ostrel::detail
