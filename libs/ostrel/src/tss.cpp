/*
 * Builds personalization requests for Apple's signing service, posts them as XML property lists
 * and reads the signed answer. A request starts in new_tss_request and is filled either by
 * add_ap_identity, copy_ap_comma_keys and add_manifest_entries or by build_cryptex_tss_request. It
 * leaves through send_tss_request, whose answer goes through parse_tss_response;
 * read_ap_img4_ticket then takes the ticket out. The two identity finders return pointers into the
 * caller's build manifest, so that manifest must stay alive and unchanged while they are used. The
 * last functions turn a cryptex identity into the nonce domain and the XPC properties.
 */
#include "ostrel/tss.h"

#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include <pavoret-core/byte_order.h>

#include "log.h"
#include "ostrel/http.h"

#ifndef PAVORET_TSS_URL
// Default address when neither the build defines this macro nor the environment sets TQ_TSS_URL.
#define PAVORET_TSS_URL "http://gs.apple.com/TSS/controller?action=2"
#endif

namespace ostrel {
namespace {

auto log() { return detail::log("ostrel::tss"); }

using plist::Dictionary;
using plist::Value;

// Stands for a missing list, a list of the wrong type and a list without a match alike, so a
// caller cannot tell these apart from the error.
std::unexpected<OstrelError> bad_manifest() { return fail(OstrelError::Kind::BadBuildManifest); }
std::unexpected<OstrelError> unexpected(std::string text) {
    return fail(OstrelError::unexpected_response(std::move(text)));
}
// Used where the nonce domain and the XPC properties are read; build_cryptex_tss_request reports
// gaps in the same identity through unexpected() instead.
std::unexpected<OstrelError> bad_bundle(std::string text) {
    return fail(OstrelError::cryptexd(CryptexdError{CryptexdError::Kind::BadDdiBundle, std::move(text), {}, 0}));
}

// Drops the prefix as often as it repeats: "0x0x1F" becomes "1F". The prefix must not be empty, or
// the loop would not end. The result is a view into the caller's text.
std::string_view strip_repeated(std::string_view s, std::string_view prefix) {
    while (s.starts_with(prefix)) s.remove_prefix(prefix.size());
    return s;
}

// Digits of `base` with one optional "+"; nothing for empty text, a lone
// sign, another character or more than 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view s, int base) {
    // std::from_chars takes no plus sign, so one is dropped first. "++5" still fails on the second
    // sign, and "-5" fails because v is unsigned.
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    // from_chars stops quietly at the first character that is no digit, so "12z" would give 12
    // without the comparison of end. A value above 64 bits shows up in ec.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// Accepts the result of find() as it is: a missing key and a value that is no integer both come
// back empty.
std::optional<std::uint64_t> unsigned_of(const Value* v) {
    if (!v || !v->as_integer()) return std::nullopt;
    return v->as_integer()->as_unsigned();
}

// The parameter a rule's condition key is compared with.
std::optional<std::string_view> condition_parameter(std::string_view key) {
    // Two condition keys share one parameter here, so a rule that tests both compares both with
    // the same value. A key missing from this table gives nothing, which makes
    // apply_restore_request_rules drop the whole rule.
    if (key == "ApRawProductionMode" || key == "ApCurrentProductionMode") return "ApProductionMode";
    if (key == "ApRawSecurityMode") return "ApSecurityMode";
    if (key == "ApRequiresImage4") return "ApSupportsImg4";
    if (key == "ApDemotionPolicyOverride") return "DemotionPolicy";
    if (key == "ApInRomDFU") return "ApInRomDFU";
    return std::nullopt;
}

// An identity value read as unsigned: integers in range; texts in
// hexadecimal after a "0x", else decimal.
Result<std::uint64_t> cryptex_unsigned(const Dictionary& identity, const std::string& key) {
    const Value* v = identity.find(key);
    if (!v) return unexpected("cryptex identity is missing " + key);
    if (const auto* i = v->as_integer()) {
        if (auto u = i->as_unsigned()) return *u;
        return unexpected(key + " is not an unsigned integer");
    }
    if (const auto* s = v->as_string()) {
        // The base depends on whether a prefix was removed: "0x10" leaves "10", which is shorter,
        // and is read as 16, while a plain "10" is read as ten. A bare "0x" leaves no digits and
        // ends in the error below.
        const std::string_view rest = strip_repeated(*s, "0x");
        if (auto u = parse_u64(rest, rest.size() != s->size() ? 16 : 10)) return *u;
        return unexpected(key + " is not a number: " + *s);
    }
    return unexpected(key + " is neither an integer nor a string");
}

}  // namespace

std::string tss_service_url() {
    // A variable that is set but empty counts as unset. The environment is read on each call, so a
    // change takes effect with the next request.
    if (const char* url = std::getenv("TQ_TSS_URL"); url && *url) return url;
    return PAVORET_TSS_URL;
}

PersonalizationRequest new_tss_request() {
    PersonalizationRequest r;
    r.insert("@HostPlatformInfo", Value("mac"));
    r.insert("@VersionInfo", Value("libauthinstall-1033.0.2"));
    // Drawn anew for each request, so two requests with the same content still differ here.
    r.insert("@UUID", Value(uuid_text(random_uuid_v4())));
    return r;
}

// Both nonces are copied into the request, so the spans need to live only for this call.
void add_ap_identity(PersonalizationRequest& request, std::uint64_t board_id, std::uint64_t chip_id, std::uint64_t ecid,
                     std::span<const std::uint8_t> ap_nonce, std::span<const std::uint8_t> sep_nonce) {
    request.insert("ApBoardID", board_id);
    request.insert("ApChipID", chip_id);
    request.insert("ApECID", ecid);
    // Production and security mode are fixed here and do not come from the caller, whatever the
    // device reports.
    request.insert("ApProductionMode", true);
    request.insert("ApSecurityDomain", std::int64_t(1));
    request.insert("ApSecurityMode", true);
    request.insert("UID_MODE", false);
    request.insert("ApNonce", plist::Data(ap_nonce.begin(), ap_nonce.end()));
    request.insert("SepNonce", plist::Data(sep_nonce.begin(), sep_nonce.end()));
}

// Takes over keys with a comma right after "Ap". A key such as "ApNonce" does not match and stays
// out, so the values set by add_ap_identity are not touched by it.
void copy_ap_comma_keys(PersonalizationRequest& request, const Dictionary& identifiers) {
    for (const auto& [key, value] : identifiers)
        if (key.size() > 2 && key.starts_with("Ap,")) request.insert(key, value);
}

// Text is hexadecimal with or without a prefix: "10" and "0x10" both give 16. cryptex_unsigned
// differs, as it reads a text without the prefix as decimal, so the two cannot stand in for each
// other.
std::optional<std::uint64_t> read_identity_hex(const Value* value) {
    if (!value) return std::nullopt;
    if (const auto* i = value->as_integer()) return i->as_unsigned();
    if (const auto* s = value->as_string()) return parse_u64(strip_repeated(*s, "0x"), 16);
    return std::nullopt;
}

// Returns the first identity whose board and chip both match. The pointer leads into
// build_manifest and dangles once that is changed or destroyed.
Result<const Dictionary*> find_build_identity(const Dictionary& build_manifest, std::uint64_t board_id,
                                              std::uint64_t chip_id) {
    const Value* identities = build_manifest.find("BuildIdentities");
    if (!identities || !identities->as_array()) return bad_manifest();
    for (const auto& identity : *identities->as_array()) {
        const auto* d = identity.as_dictionary();
        if (!d) {
            OSTREL_DEBUG(log(), "build identity wasn't a dictionary");
            continue;
        }
        const auto board = read_identity_hex(d->find("ApBoardID"));
        const auto chip = read_identity_hex(d->find("ApChipID"));
        // An identity whose board or chip is missing or unreadable is passed over like a mismatch;
        // it does not end the search.
        if (board && chip && *board == board_id && *chip == chip_id) return d;
    }
    return bad_manifest();
}

// Removes a key by moving the last entry into its place, so order is not kept: taking B out of A,
// B, C, D leaves A, D, C. If the key is absent, the dictionary stays as it was and the result is
// false.
bool swap_remove(Dictionary& dictionary, std::string_view key) {
    auto entries = dictionary.entries();
    auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == key; });
    if (it == entries.end()) return false;
    // When the key is already the last entry there is nothing to move; without this test the entry
    // would be moved onto itself.
    if (std::next(it) != entries.end()) *it = std::move(entries.back());
    entries.pop_back();
    // The work is done on a copy of the entries, so the dictionary is rebuilt from that copy in
    // its new order.
    Dictionary out;
    for (auto& [k, v] : entries) out.append(std::move(k), std::move(v));
    dictionary = std::move(out);
    return true;
}

// Applies the rules to entry in list order, so a later rule overrides what an earlier one set for
// the same key. A malformed rule is logged and skipped, and the rest still apply.
void apply_restore_request_rules(Dictionary& entry, const Dictionary& parameters, const plist::Array& rules) {
    for (const auto& rule_value : rules) {
        const auto* rule = rule_value.as_dictionary();
        if (!rule) {
            log()->warn("Rule wasn't a dictionary");
            continue;
        }
        const Value* conditions_value = rule->find("Conditions");
        const auto* conditions = conditions_value ? conditions_value->as_dictionary() : nullptr;
        if (!conditions) {
            log()->warn("Conditions doesn't exist or wasn't a dictionary!");
            continue;
        }
        // All conditions must hold. An empty Conditions dictionary therefore holds without a test,
        // and its actions apply.
        bool holds = true;
        for (const auto& [key, expected] : *conditions) {
            const auto parameter = condition_parameter(key);
            if (!parameter) {
                log()->warn("Unhandled key {}", key);
                // A condition that cannot be checked counts as not met; ignoring it would apply
                // actions meant for a narrower case.
                holds = false;
                break;
            }
            const Value* actual = parameters.find(*parameter);
            // A parameter the caller did not supply fails the condition, the same as a different
            // value.
            if (!actual || !(*actual == expected)) {
                holds = false;
                break;
            }
        }
        if (!holds) continue;
        const Value* actions_value = rule->find("Actions");
        const auto* actions = actions_value ? actions_value->as_dictionary() : nullptr;
        if (!actions) {
            log()->warn("Actions doesn't exist or wasn't a dictionary!");
            continue;
        }
        for (const auto& [key, value] : *actions) {
            // An action with the integer 255 leaves the entry's present value for that key alone,
            // or leaves the key absent.
            if (const auto* i = value.as_integer(); i && *i == plist::Integer(255)) continue;
            // The old value goes first so that append cannot leave the key in twice. The key moves
            // to the end: with an action for B, the entry A, B, C becomes A, C, B.
            swap_remove(entry, key);
            entry.append(key, value);
        }
    }
}

// Copies the trusted manifest items into the request after applying the rules. Only a missing
// Manifest is an error; unsuitable items are left out with a debug line.
Result<void> add_manifest_entries(PersonalizationRequest& request, const Dictionary& identity,
                                  const Dictionary& parameters, const plist::Array& rules) {
    const Value* manifest_value = identity.find("Manifest");
    const auto* manifest = manifest_value ? manifest_value->as_dictionary() : nullptr;
    if (!manifest) return bad_manifest();
    for (const auto& [key, value] : *manifest) {
        const auto* entry = value.as_dictionary();
        if (!entry) {
            OSTREL_DEBUG(log(), "Manifest item {} wasn't a dictionary", key);
            continue;
        }
        const Value* info = entry->find("Info");
        if (!info || !info->as_dictionary()) {
            OSTREL_DEBUG(log(), "Manifest item {} didn't contain Info", key);
            continue;
        }
        const Value* trusted = entry->find("Trusted");
        // A missing Trusted, or one that is no boolean, counts as false.
        if (!trusted || !trusted->as_boolean() || !*trusted->as_boolean()) {
            OSTREL_DEBUG(log(), "Manifest item {} isn't trusted", key);
            continue;
        }
        // The rules change a copy, because the identity belongs to the caller and is read-only
        // here.
        Dictionary copy = *entry;
        swap_remove(copy, "Info");
        apply_restore_request_rules(copy, parameters, rules);
        // An item without a Digest in the manifest goes out with an empty one instead of without
        // the key.
        if (!entry->contains("Digest")) copy.set("Digest", Value(plist::Data()));
        request.insert(key, std::move(copy));
    }
    return {};
}

// Copies valid runs unchanged and puts U+FFFD in place of each bad sequence. For the bytes 61 E2
// 82 62 it keeps 61, replaces the cut-off E2 82 with one mark and keeps 62. At least one byte is
// consumed per bad sequence, so the loop ends.
std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    while (!bytes.empty()) {
        const std::size_t valid = plist::utf8_valid_up_to(bytes);
        out.append(bytes.substr(0, valid));
        bytes.remove_prefix(valid);
        if (bytes.empty()) break;
        // The bad sequence: its lead byte and the continuation bytes that
        // follow it, up to what the lead announces.
        const auto lead = std::uint8_t(bytes[0]);
        const std::size_t want = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        std::size_t n = 1;
        while (n < want && n < bytes.size() && (std::uint8_t(bytes[n]) & 0xC0) == 0x80) ++n;
        // The surrogate ED A0 80 thus gives three marks: one for ED, then one for each
        // continuation byte now standing alone.
        if (n == want) n = 1;  // complete but invalid (overlong, surrogate): one byte at a time
        out += "\xEF\xBF\xBD";
        bytes.remove_prefix(n);
    }
    return out;
}

// Checks the status, cuts out the property list after REQUEST_STRING= and parses it.
Result<Value> parse_tss_response(std::string_view body) {
    const std::string text = utf8_lossy(body);
    // "STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=..." is reduced to "SUCCESS&REQUEST_STRING=...".
    // Any other status number keeps its prefix and so fails the test below. The view points into
    // text, which must outlive it.
    std::string_view status = strip_repeated(strip_repeated(text, "STATUS=0&"), "MESSAGE=");
    if (!status.starts_with("SUCCESS")) {
        std::string_view value = text;
        // The payload is cut off before the text goes into the log and the error.
        if (auto at = value.find("&REQUEST_STRING="); at != std::string_view::npos) value = value.substr(0, at);
        auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
        while (!value.empty() && space(value.front())) value.remove_prefix(1);
        while (!value.empty() && space(value.back())) value.remove_suffix(1);
        log()->warn("TSS responded with non-success value: {}", value);
        return unexpected("TSS server responded with non-success status (" + std::string(value) + ")");
    }
    constexpr std::string_view marker = "REQUEST_STRING=";
    const auto first = text.find(marker);
    if (first == std::string::npos) {
        log()->warn("Response didn't contain a request string");
        return unexpected("TSS response missing REQUEST_STRING");
    }
    std::string_view part = std::string_view(text).substr(first + marker.size());
    // A second marker ends the value, so what follows it does not reach the parser.
    if (auto second = part.find(marker); second != std::string_view::npos) part = part.substr(0, second);
    // A binary list is read from the bytes as they came: the replacement
    // characters of the text would break it. The marker is ASCII, so it
    // sits at the same places in both.
    std::string_view raw = body.substr(body.find(marker) + marker.size());
    // The same cut as above, made on the original bytes so that both views cover the same value.
    if (auto second = raw.find(marker); second != std::string_view::npos) raw = raw.substr(0, second);
    // XML stays with the cleaned text, where stray invalid bytes have already been replaced.
    if (raw.starts_with("bplist")) part = raw;
    auto parsed = plist::from_bytes(part);
    if (!parsed) return fail(OstrelError::plist(parsed.error().debug()));
    return std::move(*parsed);
}

Task<Result<Value>> send_tss_request(const PersonalizationRequest& request) {
    co_return co_await send_tss_request(request, tss_service_url());
}

// The request is held by reference and must live until the task has finished; the address is taken
// by value.
Task<Result<Value>> send_tss_request(const PersonalizationRequest& request, std::string url) {
    OSTREL_DEBUG(log(), "Sending TSS request: {}",
                 pretty_print_dictionary(*plist::redacted(Value(request.entries())).as_dictionary()));
    auto xml = plist::to_xml(Value(request.entries()));
    if (!xml) co_return fail(OstrelError::plist(xml.error().debug()));
    HttpRequest http(HttpMethod::Post, std::move(url));
    http.header("Cache-Control", "no-cache")
        .header("Content-type", "text/xml; charset=\"utf-8\"")
        .header("User-Agent", "InetURL/1.0");
    http.body = std::move(*xml);
    auto response = co_await send_http_request(std::move(http));
    if (!response) co_return fail(std::move(response.error()));
    // The ticket stays out of the log: only the status part and the size.
    OSTREL_DEBUG(log(), "Apple responded with {} ({} bytes)",
                 utf8_lossy(std::string_view(response->body).substr(0, response->body.find("&REQUEST_STRING="))),
                 response->body.size());
    co_return parse_tss_response(response->body);
}

// Returns a copy of the ticket bytes, so the answer may be dropped afterwards.
Result<plist::Data> read_ap_img4_ticket(const Dictionary& answer) {
    const Value* ticket = answer.find("ApImg4Ticket");
    if (!ticket || !ticket->as_data()) return unexpected("missing ApImg4Ticket data in TSS response");
    return *ticket->as_data();
}

// Chooses by the ending of Info.Variant and compares neither board nor chip. The first match wins,
// and the pointer leads into build_manifest.
Result<const Dictionary*> find_cryptex_build_identity(const Dictionary& build_manifest) {
    const Value* identities = build_manifest.find("BuildIdentities");
    if (!identities || !identities->as_array()) return bad_manifest();
    for (const auto& identity : *identities->as_array()) {
        const auto* d = identity.as_dictionary();
        if (!d) continue;
        const Value* info = d->find("Info");
        const Value* variant = info && info->as_dictionary() ? info->as_dictionary()->find("Variant") : nullptr;
        if (variant && variant->as_string() && variant->as_string()->ends_with("Developer Disk Image Cryptex"))
            return d;
    }
    return bad_manifest();
}

// Fills the request step by step and stops at the first missing or unusable value. After an error
// the request is partly filled and should be discarded.
Result<void> build_cryptex_tss_request(PersonalizationRequest& request, const Dictionary& identity,
                                       const Dictionary& identifiers, std::span<const std::uint8_t> nonce) {
    request.insert("@Cryptex1,Ticket", true);
    // These two may be written as text in the identity and are turned into integers here. The six
    // keys of the next loop are copied with the type they have.
    for (const char* key : {"Cryptex1,ChipID", "Cryptex1,ProductClass"}) {
        auto v = cryptex_unsigned(identity, key);
        if (!v) return fail(std::move(v.error()));
        request.insert(key, *v);
    }
    for (const char* key : {"Cryptex1,Type", "Cryptex1,SubType", "Cryptex1,UseProductClass", "Cryptex1,NonceDomain",
                            "Cryptex1,Version", "Cryptex1,PreauthorizationVersion"}) {
        const Value* v = identity.find(key);
        if (!v) return unexpected(std::string("cryptex identity is missing ") + key);
        request.insert(key, *v);
    }
    request.insert("Cryptex1,Nonce", plist::Data(nonce.begin(), nonce.end()));

    const Value* cpro = identifiers.find("img4_chip_cpro");
    if (!cpro) return unexpected("cryptex identity is missing img4_chip_cpro");
    bool production = false;
    // Both a boolean and an unsigned integer are accepted; 0 means false, any other number true.
    if (const auto* b = cpro->as_boolean()) production = *b;
    else if (auto u = unsigned_of(cpro)) production = *u != 0;
    else return unexpected("img4_chip_cpro is not a boolean");
    request.insert("Cryptex1,ProductionMode", production);

    // Sixteen bytes: the chip number, then the ECID, each as eight bytes with the highest first.
    // Chip 0x8130 gives 00 00 00 00 00 00 81 30. The order of the keys in the loop sets the order
    // of the bytes.
    plist::Data udid;
    for (const char* key : {"img4_chip_chip", "img4_chip_ecid"}) {
        auto v = unsigned_of(identifiers.find(key));
        if (!v) return unexpected(std::string("chip instance is missing an unsigned ") + key);
        pavoret::append_be<std::uint64_t>(udid, *v);
    }
    request.insert("Cryptex1,UDID", std::move(udid));
    request.insert("Cryptex1,UniqueTagList", plist::Data());

    const Value* manifest_value = identity.find("Manifest");
    const auto* manifest = manifest_value ? manifest_value->as_dictionary() : nullptr;
    if (!manifest) return unexpected("cryptex identity is missing Manifest");
    for (const auto& [key, value] : *manifest) {
        const auto* entry = value.as_dictionary();
        if (key.size() < 9 || !key.starts_with("Cryptex1,") || !entry) continue;
        const Value* info = entry->find("Info");
        const Value* personalize = info && info->as_dictionary() ? info->as_dictionary()->find("Personalize") : nullptr;
        if (!personalize || !personalize->as_boolean() || !*personalize->as_boolean()) {
            OSTREL_DEBUG(log(), "skipping {} as it is not personalized", key);
            continue;
        }
        const Value* digest = entry->find("Digest");
        if (!digest) return unexpected(key + " has no Digest");
        // Only the digest goes out, unlike in add_manifest_entries, which sends the whole item
        // without its Info.
        request.insert(key, Dictionary{{"Digest", *digest}});
    }
    return {};
}

// Accepts an integer only; a domain written as text is an error here.
Result<std::uint64_t> get_cryptex_nonce_domain(const Dictionary& identity) {
    if (auto v = unsigned_of(identity.find("Cryptex1,NonceDomain"))) return *v;
    return bad_bundle("build identity has no Cryptex1,NonceDomain");
}

Result<XpcDictionary> build_cryptex_properties(const Dictionary& identity) {
    XpcDictionary out;
    // A value without an XPC form (a date, a UID, an integer of 2^63 or
    // more) makes the bundle unusable rather than the program fail.
    auto converted = [&](const char* key, const char* out_key) -> Result<void> {
        const Value* v = identity.find(key);
        if (!v) return bad_bundle(std::string("build identity has no ") + key);
        auto x = xpc_object_from_plist(*v);
        if (!x) return bad_bundle(std::string("build identity has no usable ") + key);
        out.set(out_key, std::move(*x));
        return {};
    };
    // Forces an XPC uint64, where converted leaves the choice of type to xpc_object_from_plist.
    auto unsigned_entry = [&](const char* key) -> Result<void> {
        auto v = unsigned_of(identity.find(key));
        if (!v) return bad_bundle(std::string("build identity has no unsigned ") + key);
        out.set(key, XPCObject::uint64(*v));
        return {};
    };
    if (auto r = converted("Cryptex1,UseProductClass", "Cryptex1,UseProductClass"); !r)
        return fail(std::move(r.error()));
    out.set("MountedCryptex", XPCObject::boolean(false));
    if (auto r = unsigned_entry("Cryptex1,SubType"); !r) return fail(std::move(r.error()));
    if (auto r = unsigned_entry("Cryptex1,NonceDomain"); !r) return fail(std::move(r.error()));
    if (auto r = converted("Cryptex1,Version", "Cryptex1,Version"); !r) return fail(std::move(r.error()));
    // The one key whose name changes on the way: the property is called PreauthVersion.
    if (auto r = converted("Cryptex1,PreauthorizationVersion", "Cryptex1,PreauthVersion"); !r)
        return fail(std::move(r.error()));
    return out;
}

}  // namespace ostrel
