/*
 * Performs the CDTunnel handshake, which agrees on the addresses, netmask, MTU and RSD port of a
 * tunnel. Request and reply share one frame: the 8-byte magic, a 2-byte big-endian length and a
 * JSON body. One path reads the reply piece by piece from a device stream, the other takes it as a
 * single TLS record and checks the lengths in memory. Both send the same request and pass their
 * numbers through the same range checks.
 */
#include "pavoret-apple/cdtunnel.h"

#include <nlohmann/json.hpp>
#include <ostrel/tls_psk.h>

namespace pavoret::apple {

using ostrel::OstrelError;
using json = nlohmann::json;

namespace {

constexpr std::string_view magic = "CDTunnel";
// IPv6 needs 1280 bytes on every link: a smaller tunnel carries nothing.
constexpr std::uint64_t min_mtu = 1280;

// A missing key and a value of another type look the same to the caller; each caller decides
// whether that is an error.
std::optional<std::string> text_at(const json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The JSON parser stores non-negative integers as unsigned, so -1, 1280.0 and "1280" all count as
// absent here, and the field keeps its default instead of raising an error.
std::optional<std::uint64_t> unsigned_at(const json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
}

// The mtu and the RSD port, used whole: the low 16 bits of a larger value
// would name another port or size.
std::optional<ostrel::Result<TunnelInfo>> check_numbers(const json& params, const json& reply, TunnelInfo& info,
                                                        std::string_view where) {
    auto bad = [&](std::string what) {
        return ostrel::fail(OstrelError::unexpected_response(what + " in " + std::string(where)));
    };
    if (auto mtu = unsigned_at(params, "mtu")) {
        // Checked before the cast: 66816 is 65536 + 1280, so its low 16 bits alone would pass as a
        // valid 1280.
        if (*mtu > 0xFFFF) return bad("mtu out of range");
        info.mtu = std::uint16_t(*mtu);
    }
    // Stands outside the block above so that it also judges the default in TunnelInfo when the
    // reply names no mtu.
    if (info.mtu < min_mtu) return bad("mtu below 1280");
    if (auto port = unsigned_at(reply, "serverRSDPort")) {
        if (*port > 0xFFFF) return bad("serverRSDPort out of range");
        info.server_rsd_port = std::uint16_t(*port);
    }
    // Empty means the numbers are accepted and `info` is filled in; a value, when there is one, is
    // always an error for the caller to return.
    return std::nullopt;
}

}  // namespace

// The body is 45 bytes, so the length bytes are 0x00 0x2D and the whole request is 8 + 2 + 45 = 55
// bytes. The length is computed from the body, so the JSON can change without touching the
// framing.
std::string cdtunnel_request() {
    const std::string body = R"({"mtu":16000,"type":"clientHandshakeRequest"})";
    std::string out(magic);
    out += char(body.size() >> 8);
    out += char(body.size() & 0xFF);
    return out + body;
}

ostrel::Result<TunnelInfo> parse_tunnel_info(std::string_view body) {
    // Parses without exceptions: bad JSON, an empty body included, comes back as a discarded
    // value.
    const json reply = json::parse(body, nullptr, false);
    if (reply.is_discarded()) return ostrel::fail(OstrelError::json("the CDTunnel reply is not JSON"));
    auto bad = [](const char* what) { return ostrel::fail(OstrelError::unexpected_response(what)); };
    if (!reply.is_object()) return bad("missing clientParameters in CDTunnel handshake response");
    auto params = reply.find("clientParameters");
    if (params == reply.end() || !params->is_object())
        return bad("missing clientParameters in CDTunnel handshake response");
    TunnelInfo info;
    auto address = text_at(*params, "address");
    if (!address) return bad("missing client address in CDTunnel handshake response");
    info.client_address = *address;
    // The netmask is optional and becomes an empty string, whereas either address missing ends the
    // parse.
    info.netmask = text_at(*params, "netmask").value_or("");
    auto server = text_at(reply, "serverAddress");
    if (!server) return bad("missing serverAddress in CDTunnel handshake response");
    info.server_address = *server;
    if (auto bad_number = check_numbers(*params, reply, info, "CDTunnel handshake response")) return *bad_number;
    return info;
}

// Works on a byte stream, where a reply may arrive in pieces, so each part is read to its exact
// size and nothing past the frame is consumed. What follows in the stream is left for the tunnel.
ostrel::Task<ostrel::Result<TunnelInfo>> cdtunnel_handshake(ostrel::DeviceStream& stream) {
    const std::string request = cdtunnel_request();
    auto socket = [](ostrel::IoError e) { return ostrel::fail(OstrelError::socket(std::move(e))); };
    if (auto w = co_await ostrel::write_all(
            stream, ostrel::ConstBytes(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()));
        !w)
        co_return socket(w.error());
    // The request must be out before the read below starts waiting, or both sides could wait for
    // each other.
    if (auto f = co_await stream.flush(); !f) co_return socket(f.error());
    std::uint8_t head[10];
    // The magic is read and compared on its own, so a peer that speaks something else is refused
    // without waiting for a length.
    if (auto r = co_await ostrel::read_exact(stream, ostrel::Bytes(head, 8)); !r) co_return socket(r.error());
    if (std::string_view(reinterpret_cast<const char*>(head), 8) != magic)
        co_return ostrel::fail(OstrelError::unexpected_response("invalid CDTunnel magic in handshake response"));
    if (auto r = co_await ostrel::read_exact(stream, ostrel::Bytes(head + 8, 2)); !r) co_return socket(r.error());
    // High byte first: 0x01 0x2C gives 256 + 44 = 300. Two bytes cap the body at 65535, which
    // bounds this allocation.
    std::string body(std::size_t(head[8]) << 8 | head[9], '\0');
    if (!body.empty())
        if (auto r = co_await ostrel::read_exact(
                stream, ostrel::Bytes(reinterpret_cast<std::uint8_t*>(body.data()), body.size()));
            !r)
            co_return socket(r.error());
    co_return parse_tunnel_info(body);
}

// Takes the whole frame at once. Messages and error kinds differ in places from
// parse_tunnel_info(), so the two are not interchangeable to a caller that looks at them.
ostrel::Result<TunnelInfo> parse_wifi_tunnel_reply(ostrel::ConstBytes plaintext) {
    auto bad = [](const char* what) { return ostrel::fail(OstrelError::unexpected_response(what)); };
    if (plaintext.size() < 10) return bad("CDTunnel handshake response too short");
    if (std::string_view(reinterpret_cast<const char*>(plaintext.data()), 8) != magic)
        return bad("CDTunnel handshake response missing magic header");
    const std::size_t n = std::size_t(plaintext[8]) << 8 | plaintext[9];
    // Must come before the parse, which takes iterators up to 10 + n: a length of 300 needs at
    // least 310 bytes. Bytes beyond the frame are ignored.
    if (plaintext.size() < 10 + n) return bad("CDTunnel handshake response too short");
    json reply;
    try {
        reply = json::parse(plaintext.begin() + 10, plaintext.begin() + 10 + std::ptrdiff_t(n));
    } catch (const json::exception& e) {
        // This parse does throw, also for an empty body; the exception is turned into an error
        // result here so that it does not leave the function.
        return ostrel::fail(OstrelError::internal_error(e.what()));
    }
    auto params = reply.is_object() ? reply.find("clientParameters") : reply.end();
    if (!reply.is_object() || params == reply.end()) return bad("missing clientParameters in CDTunnel response");
    // A clientParameters that is not an object is reported as a missing address.
    const auto address = params->is_object() ? text_at(*params, "address") : std::nullopt;
    if (!address) return bad("missing client address in CDTunnel response");
    TunnelInfo info;
    info.client_address = *address;
    auto server = text_at(reply, "serverAddress");
    if (!server) return bad("missing server address in CDTunnel response");
    info.server_address = *server;
    info.netmask = text_at(*params, "netmask").value_or("");
    if (auto bad_number = check_numbers(*params, reply, info, "CDTunnel response")) return *bad_number;
    return info;
}

ostrel::Task<ostrel::Result<TunnelInfo>> cdtunnel_handshake_over_tls(ostrel::TlsPskStream& stream) {
    const std::string request = cdtunnel_request();
    auto socket = [](ostrel::IoError e) { return ostrel::fail(OstrelError::socket(std::move(e))); };
    if (auto w = co_await stream.write(ostrel::as_bytes(request)); !w) co_return socket(w.error());
    if (auto f = co_await stream.flush(); !f) co_return socket(f.error());
    // The device answers in one record, which one read returns whole.
    std::vector<std::uint8_t> record(ostrel::tls_max_plaintext);
    auto n = co_await stream.read(record);
    if (!n) co_return socket(n.error());
    // Cut to what was received, so the length checks in the parser do not count the zero bytes
    // left in the buffer. An empty read is then reported as too short.
    record.resize(*n);
    co_return parse_wifi_tunnel_reply(record);
}

}  // namespace pavoret::apple
