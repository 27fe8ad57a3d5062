/*
 * Carries remote-pairing messages over a device stream as length-prefixed JSON and converts
 * between JSON and property-list values. Outgoing payloads are put in an envelope with the
 * sender's label and sequence number, then framed and flushed by write_rp_frame. read_rp_message
 * does the reverse: it reads one frame, limits its nesting, parses it and unwraps a plain payload.
 * Sequence numbers are supplied by the caller and are not advanced here.
 */
#include "ostrel/rp_socket.h"

#include <array>
#include <cmath>

#include <fmt/format.h>

#include "log.h"

namespace ostrel {

namespace {

auto logger() { return detail::log("ostrel::remote_pairing::socket"); }

// Gives {"message": {kind: {"_0": inner}}, "originatedBy": label, "sequenceNumber": seq}. The
// brace lists become objects because each element is a pair that starts with a string; another
// shape would turn them into arrays.
nlohmann::json envelope(const char* kind, nlohmann::json inner, const std::string& label, std::uint64_t seq) {
    nlohmann::json message = nlohmann::json::object();
    message[kind] = nlohmann::json{{"_0", std::move(inner)}};
    return nlohmann::json{{"message", std::move(message)}, {"originatedBy", label}, {"sequenceNumber", seq}};
}

// '=' is accepted at any position here; whether the padding is right is left to the decoder.
bool base64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
}

// Whether arrays and objects nest deeper than `limit` outside strings: the
// conversions and property-list values recurse once per level.
bool nests_deeper_than(std::string_view body, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false, escaped = false;
    for (char c : body) {
        if (in_string) {
            // The character after a backslash is skipped, so an escaped quote does not end the
            // string and the brackets after it stay uncounted.
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // With a limit of 2, "[[1]]" passes and "[[[1]]]" stops at its third bracket.
            if (++depth > limit) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

}  // namespace

// Not fully reversible: data becomes an array of numbers and a date becomes text, and
// json_to_plist turns neither back.
nlohmann::json plist_to_json(const plist::Value& value) {
    using T = plist::Value::Type;
    switch (value.type()) {
    case T::Dictionary: {
        nlohmann::json out = nlohmann::json::object();
        for (const auto& [k, v] : *value.as_dictionary()) {
            if (!out.contains(k)) out[k] = plist_to_json(v);  // the first of a repeated key, as lookups see it
        }
        return out;
    }
    case T::Array: {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& v : *value.as_array()) out.push_back(plist_to_json(v));
        return out;
    }
    case T::String: return *value.as_string();
    case T::Boolean: return *value.as_boolean();
    case T::Integer: {
        const auto& i = *value.as_integer();
        // Split by sign so that both ends of the range survive: negative values go through int64,
        // the others through uint64, up to 2^64 − 1.
        if (i.negative()) return *i.as_signed();
        return *i.as_unsigned();
    }
    case T::Real: {
        const double x = *value.as_real();
        // JSON has no notation for infinity or NaN, so these become null.
        return std::isfinite(x) ? nlohmann::json(x) : nlohmann::json(nullptr);
    }
    case T::Data: {
        // One number per byte: 01 FF becomes [1, 255].
        nlohmann::json out = nlohmann::json::array();
        for (auto b : *value.as_data()) out.push_back(b);
        return out;
    }
    // No caller sends these; written so that nothing is lost silently.
    case T::Date: {
        auto text = value.as_date()->rfc3339();
        return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
    }
    case T::Uid: return value.as_uid()->value;
    }
    return nullptr;
}

plist::Value json_to_plist(const nlohmann::json& value) {
    using J = nlohmann::json::value_t;
    switch (value.type()) {
    case J::object: {
        plist::Dictionary d;
        for (const auto& [k, v] : value.items()) d.set(k, json_to_plist(v));
        return plist::Value(std::move(d));
    }
    case J::array: {
        plist::Array a;
        a.reserve(value.size());
        for (const auto& v : value) a.push_back(json_to_plist(v));
        return plist::Value(std::move(a));
    }
    case J::string: return plist::Value(value.get<std::string>());
    case J::boolean: return plist::Value(value.get<bool>());
    // The parser uses this type for negative numbers and number_unsigned for the rest, so values
    // above the int64 maximum keep their magnitude.
    case J::number_integer: return plist::Value(plist::Integer(value.get<std::int64_t>()));
    case J::number_unsigned: return plist::Value(plist::Integer::from_unsigned(value.get<std::uint64_t>()));
    case J::number_float: return plist::Value(value.get<double>());
    default: return plist::Value(std::string());  // null (and nothing else reaches here)
    }
}

// Nothing when the value is not a string, holds a character outside the alphabet or is refused by
// the decoder. pair_verify reads M2 and M4 through this.
std::optional<std::vector<std::uint8_t>> decode_base64_json_string(const plist::Value& value) {
    const std::string* s = value.as_string();
    if (!s) return std::nullopt;
    // The shared decoder skips white space; here only the alphabet counts.
    for (char c : *s) {
        if (!base64_char(c)) return std::nullopt;
    }
    auto bytes = plist::base64_decode(*s);
    if (!bytes) return std::nullopt;
    return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

Task<Result<void>> write_rp_frame(DeviceStream& stream, const nlohmann::json& document) {
    std::string body;
    try {
        // dump throws when a string is not valid UTF-8. This and the size check come before the
        // first write, so neither failure leaves part of a frame on the stream.
        body = document.dump();
    } catch (const nlohmann::json::exception& e) {
        co_return fail(OstrelError::json(e.what()));
    }
    if (body.size() > max_rp_body_bytes) {
        co_return fail(
            OstrelError::json(fmt::format("RPPairing body of {} bytes does not fit the 16-bit length", body.size())));
    }
    std::string frame;
    frame.reserve(rp_frame_magic.size() + 2 + body.size());
    frame += rp_frame_magic;
    // The length is big-endian: a body of 300 bytes gives 01 2C. A larger body than 16 bits can
    // express would be cut here, hence the check above.
    frame += char(body.size() >> 8);
    frame += char(body.size() & 0xFF);
    frame += body;
    if (auto r = co_await write_all(stream, as_bytes(frame)); !r) co_return fail(OstrelError::socket(r.error()));
    if (auto r = co_await stream.flush(); !r) co_return fail(OstrelError::socket(r.error()));
    co_return Result<void>{};
}

Task<Result<void>> send_plain_message(RpPairingSocket& socket, plist::Value payload, std::uint64_t sequence_number) {
    const plist::Value owned = std::move(payload);
    // write_rp_frame takes the document by reference. The temporary envelope lives until the
    // awaited write has finished because both belong to one full expression.
    co_return co_await write_rp_frame(*socket.stream,
                                      envelope("plain", plist_to_json(owned), socket.label, sequence_number));
}

Task<Result<void>> send_encrypted_message(RpPairingSocket& socket, ConstBytes ciphertext,
                                          std::uint64_t sequence_number) {
    // JSON cannot hold raw bytes, so the ciphertext travels as base64 text, which makes it a third
    // longer against the frame's size limit.
    const std::string text =
        plist::base64_encode({reinterpret_cast<const char*>(ciphertext.data()), ciphertext.size()});
    co_return co_await write_rp_frame(*socket.stream, envelope("streamEncrypted", text, socket.label, sequence_number));
}

Task<Result<plist::Value>> read_rp_message(RpPairingSocket& socket) {
    std::array<std::uint8_t, 11> head{};
    if (auto r = co_await read_exact(*socket.stream, head); !r) co_return fail(OstrelError::socket(r.error()));
    // The two length bytes follow nine leading bytes: 01 2C gives 256 + 44 = 300. Two bytes also
    // cap the buffer below at 65535.
    const std::size_t n = (std::size_t(head[9]) << 8) | head[10];
    std::string body(n, '\0');
    if (auto r = co_await read_exact(*socket.stream, as_writable_bytes(body)); !r) {
        co_return fail(OstrelError::socket(r.error()));
    }
    auto log = logger();
    OSTREL_DEBUG(log, "recv_rppairing: {} json bytes", n);
    // The copy for the log is built only when trace output is on.
    if (log->should_log(spdlog::level::trace)) {
        // Lossy: the body is logged as text even when it is not UTF-8.
        std::string shown;
        for (std::size_t i = 0; i < body.size();) {
            const auto ok = plist::utf8_valid_up_to(std::string_view(body).substr(i));
            shown.append(body, i, ok);
            // `ok` can be 0, but the invalid byte is then stepped over, so the loop always
            // advances. The bytes 'a', FF, 'b' are shown as 'a', the replacement character and
            // 'b'.
            i += ok;
            if (i < body.size()) {
                shown += "\xEF\xBF\xBD";
                ++i;
            }
        }
        log->trace("recv_rppairing payload: {}", shown);
    }
    // Done on the text, ahead of the recursive conversion. The whole body has been read by now, so
    // this error and a parse error both leave the stream at the start of the next frame.
    if (nests_deeper_than(body, max_rp_json_depth)) {
        co_return fail(OstrelError::json(fmt::format("JSON nested deeper than {} levels", max_rp_json_depth)));
    }
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception& e) {
        co_return fail(OstrelError::json(e.what()));
    }
    if (document.is_object()) {
        auto m = document.find("message");
        if (m != document.end() && m->is_object()) {
            auto p = m->find("plain");
            if (p != m->end() && p->is_object()) {
                auto zero = p->find("_0");
                if (zero != p->end()) co_return json_to_plist(*zero);
            }
        }
    }
    // Whatever lacks message, plain and _0 is returned whole, so the caller of an encrypted
    // message gets its envelope too.
    co_return json_to_plist(document);
}

}  // namespace ostrel
