/*
 * Fetches a peer's directory of named services through a tunnel and opens streams to the services
 * listed in it. connect_rsd opens the given port and hands the stream to rsd_handshake, which sets
 * up the connection, sends the request and passes the reply to parse_rsd_answer. The resulting
 * RsdDirectory then goes to has_rsd_service and connect_rsd_service, so the handshake has to
 * succeed before a service can be reached. Failures come back as Result errors, while a malformed
 * service entry is logged and left out.
 */
#include "ostrel/rsd.h"

#include <charconv>

#include "log.h"
#include "ostrel/xpc_connection.h"

namespace ostrel {
namespace {

auto log() { return detail::log("ostrel::rsd"); }

// Decimal, an optional leading "+", digits only, at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    // One sign is dropped, so "+80" gives 80, while "+" alone ends up empty and is refused on the
    // next line.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') return std::nullopt;
        value = value * 10 + std::uint32_t(ch - '0');
        // Testing after each digit keeps value at 65535 or less on the next pass, so value * 10 +
        // 9 is at most 655359 and cannot overflow 32 bits.
        if (value > 65535) return std::nullopt;
    }
    return std::uint16_t(value);
}

// Entitlement and Port are required and their absence drops the entry. The fields under Properties
// are optional, and one of the wrong type leaves its default in place.
std::optional<RsdServiceEntry> read_service(const plist::Value& value) {
    const auto* d = value.as_dictionary();
    if (!d) {
        log()->warn("Service is not a dictionary!");
        return std::nullopt;
    }
    RsdServiceEntry e;
    const auto* entitlement = d->find("Entitlement");
    if (!entitlement || !entitlement->as_string()) {
        log()->warn("Service did not contain entitlement string");
        return std::nullopt;
    }
    e.entitlement = *entitlement->as_string();
    const auto* port_text = d->find("Port");
    // The port has to arrive as text; a plist integer counts as missing here.
    const auto port = port_text && port_text->as_string() ? parse_port(*port_text->as_string()) : std::nullopt;
    if (!port) {
        log()->warn("Service did not contain port string");
        return std::nullopt;
    }
    e.port = *port;
    const auto* props = d->find("Properties");
    const auto* pd = props ? props->as_dictionary() : nullptr;
    if (!pd) return e;
    if (auto v = pd->find("UsesRemoteXPC"); v && v->as_boolean()) e.uses_remote_xpc = *v->as_boolean();
    if (auto v = pd->find("Features"); v && v->as_array()) {
        // Creating the list before the loop keeps a present but empty Features array distinct from
        // an absent one. Items that are not strings are skipped.
        e.features.emplace();
        for (const auto& item : *v->as_array())
            if (item.as_string()) e.features->push_back(*item.as_string());
    }
    if (auto v = pd->find("ServiceVersion"); v && v->as_integer()) e.service_version = v->as_integer()->as_signed();
    return e;
}

}  // namespace

// Each call makes a fresh random UUID, so two requests are not identical.
XPCObject rsd_handshake_request() {
    return XpcDictionary{
        {"MessageType", XPCObject::string("Handshake")},
        {"MessagingProtocolVersion", XPCObject::uint64(7)},
        {"UUID", XPCObject::uuid(random_uuid_v4())},
        {"Properties", XpcDictionary{{"RemoteXPCVersionFlags", XPCObject::uint64((std::uint64_t(1) << 56) + 6)},
                                     {"SensitivePropertiesVisible", XPCObject::boolean(true)}}},
        {"Services", XpcDictionary()},
    };
}

// Accepts null and returns nullopt for it, as for an answer that is no dictionary or has no
// Properties dictionary. The result is a separate copy.
std::optional<plist::Dictionary> get_rsd_properties(const plist::Value* answer) {
    const auto* d = answer ? answer->as_dictionary() : nullptr;
    const auto* p = d ? d->find("Properties") : nullptr;
    if (!p || !p->as_dictionary()) return std::nullopt;
    return *p->as_dictionary();
}

// Services, MessagingProtocolVersion, UUID and Properties must be present with the right type, and
// the first one missing in that order decides the error.
Result<RsdDirectory> parse_rsd_answer(const plist::Value& answer) {
    const auto* d = answer.as_dictionary();
    const auto* services = d ? d->find("Services") : nullptr;
    if (!services || !services->as_dictionary())
        return fail(OstrelError::unexpected_response("missing Services dictionary in RSD handshake"));
    RsdDirectory dir;
    for (const auto& [name, value] : *services->as_dictionary())
        if (auto e = read_service(value)) dir.services.insert_or_assign(name, std::move(*e));
    // d cannot be null here, since services could only be found through it.
    const auto* version = d->find("MessagingProtocolVersion");
    const auto signed_version = version && version->as_integer() ? version->as_integer()->as_signed() : std::nullopt;
    if (!signed_version)
        return fail(OstrelError::unexpected_response("missing MessagingProtocolVersion in RSD handshake"));
    dir.messaging_protocol_version = *signed_version;
    const auto* uuid = d->find("UUID");
    if (!uuid || !uuid->as_string()) return fail(OstrelError::unexpected_response("missing UUID in RSD handshake"));
    dir.uuid = *uuid->as_string();
    auto props = get_rsd_properties(&answer);
    if (!props) return fail(OstrelError::unexpected_response("missing Properties dictionary in RSD handshake"));
    dir.properties = std::move(*props);
    return dir;
}

bool has_rsd_service(const RsdDirectory& directory, std::string_view name) {
    return directory.services.contains(std::string(name));
}

// The steps must run in this order on the one connection, and the first failure ends the task with
// that step's error. The object that xpc_recv_root delivers is taken as the answer.
Task<Result<RsdDirectory>> rsd_handshake(std::unique_ptr<DeviceStream> stream) {
    auto c = co_await h2_connect(std::move(stream));
    if (!c) co_return fail(c.error());
    if (auto r = co_await xpc_handshake(*c); !r) co_return fail(r.error());
    if (auto r = co_await xpc_send_object(*c, rsd_handshake_request(), false); !r) co_return fail(r.error());
    auto answer = co_await xpc_recv_root(*c);
    if (!answer) co_return fail(answer.error());
    co_return parse_rsd_answer(*answer);
}

Task<Result<RsdDirectory>> connect_rsd(TunnelNet& tunnel, std::uint16_t rsd_port) {
    auto stream = co_await tunnel.connect_tunnel_port(rsd_port);
    if (!stream) co_return fail(OstrelError::socket(std::move(stream.error())).within("RSD connect"));
    auto directory = co_await rsd_handshake(std::move(*stream));
    if (!directory) co_return fail(std::move(directory.error()).within("RSD handshake"));
    co_return std::move(*directory);
}

// directory, tunnel and the characters behind name are borrowed, so they must outlive the task.
Task<Result<std::unique_ptr<DeviceStream>>> connect_rsd_service(const RsdDirectory& directory, TunnelNet& tunnel,
                                                                std::string_view name) {
    auto it = directory.services.find(std::string(name));
    // An unknown name fails here, before the tunnel is asked for a connection.
    if (it == directory.services.end()) co_return fail(OstrelError::Kind::ServiceNotFound);
    auto stream = co_await tunnel.connect_tunnel_port(it->second.port);
    if (!stream) co_return fail(OstrelError::socket(stream.error()));
    co_return std::move(*stream);
}

}  // namespace ostrel
