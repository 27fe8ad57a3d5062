/*
 * Talks to the lockdown service by exchanging property lists, and uses it to open other services
 * on a device. A client starts without a session; lockdown_start_session pairs it with a record
 * and upgrades its connection to TLS, and lockdown_start_service then asks for a port.
 * open_service runs that whole sequence, connects to the returned port and applies TLS there if
 * the reply asks for it. Requests carry no identifier, so each reply must be read before the next
 * request is sent on the same client.
 */
#include "ostrel/lockdown.h"

#include <charconv>

#include "log.h"
#include "ostrel/tls.h"

namespace ostrel {
namespace {

auto log() { return detail::log("ostrel::services::lockdown"); }

}  // namespace

// Only opens the connection. The session id stays empty until lockdown_start_session succeeds in
// getting a reply that has one.
Task<Result<LockdownClient>> lockdown_connect(const DeviceProvider& provider) {
    auto c = co_await provider.connect(lockdown_port);
    if (!c) co_return fail(std::move(c.error()));
    co_return LockdownClient{std::move(*c), std::nullopt};
}

LockdownClient new_lockdown_client(DeviceConnection connection) { return {std::move(connection), std::nullopt}; }

Task<Result<plist::Value>> lockdown_get_value(LockdownClient& client, std::optional<std::string> key,
                                              std::optional<std::string> domain) {
    plist::Dictionary request;
    request.set("Label", client.connection.label);
    request.set("Request", "GetValue");
    // Key and Domain are left out of the request altogether when unset, not sent as empty strings.
    if (key) request.set("Key", *key);
    if (domain) request.set("Domain", *domain);
    if (auto r = co_await send_plist(client.connection, std::move(request)); !r) co_return fail(std::move(r.error()));
    auto reply = co_await read_plist(client.connection);
    if (!reply) co_return fail(std::move(reply.error()));
    const plist::Value* value = reply->find("Value");
    if (!value) co_return fail(OstrelError::unexpected_response("missing Value in GetValue response"));
    // Copied out, because value points into reply, which ends with this coroutine.
    co_return *value;
}

Task<Result<void>> lockdown_set_value(LockdownClient& client, std::string key, plist::Value value,
                                      std::optional<std::string> domain) {
    plist::Dictionary request;
    request.set("Label", client.connection.label);
    request.set("Request", "SetValue");
    request.set("Key", std::move(key));
    request.set("Value", std::move(value));
    if (domain) request.set("Domain", *domain);
    if (auto r = co_await send_plist(client.connection, std::move(request)); !r) co_return r;
    // The reply must be taken off the connection even though no value comes back, or the next
    // request would read it as its own.
    auto reply = co_await read_plist(client.connection);
    if (!reply) co_return fail(std::move(reply.error()));
    co_return Result<void>();
}

// True for major versions below 5: "4.3.5" gives 4 and true, "15.1" gives 15 and false. A value
// that is not a string, has no leading number or has a major above 255 counts as not legacy.
bool is_legacy_product_version(const plist::Value& version) {
    const std::string* text = version.as_string();
    if (!text) return false;
    std::string_view major(*text);
    major = major.substr(0, major.find('.'));
    if (!major.empty() && major.front() == '+') major.remove_prefix(1);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(major.data(), major.data() + major.size(), value);
    // Comparing end with the end of the text refuses a major with trailing characters, such as
    // "4a".
    if (major.empty() || ec != std::errc() || end != major.data() + major.size() || value > 255) return false;
    return value < 5;
}

Task<Result<bool>> lockdown_start_session(LockdownClient& client, const PairingFile& pairing_file) {
    // Without a stream there is nothing to send on or to upgrade, so this fails before any
    // request.
    if (!client.connection.stream) co_return fail(OstrelError::Kind::NoEstablishedConnection);
    bool legacy = false;
    // Asked before StartSession because the TLS upgrade below needs the answer. A failed query is
    // not fatal: legacy then stays false.
    if (auto version = co_await lockdown_get_value(client, std::string("ProductVersion"), std::nullopt))
        legacy = is_legacy_product_version(*version);
    plist::Dictionary request;
    request.set("Label", client.connection.label);
    request.set("Request", "StartSession");
    request.set("HostID", pairing_file.host_id);
    request.set("SystemBUID", pairing_file.system_buid);
    if (auto r = co_await send_plist(client.connection, std::move(request)); !r) co_return fail(std::move(r.error()));
    auto reply = co_await read_plist(client.connection);
    if (!reply) co_return fail(std::move(reply.error()));
    const plist::Value* ssl = reply->find("EnableSessionSSL");
    // A missing key and one that is not a boolean are the same error; only a real false reaches
    // the next test.
    if (!ssl || !ssl->as_boolean())
        co_return fail(OstrelError::unexpected_response("missing EnableSessionSSL in StartSession response"));
    // A session without TLS is refused rather than continued in plain text.
    if (!*ssl->as_boolean())
        co_return fail(OstrelError::unexpected_response("EnableSessionSSL is false in StartSession response"));
    const plist::Value* id = reply->find("SessionID");
    // SessionID is optional. It is stored before the upgrade, so it stays set in the client if the
    // upgrade then fails.
    client.session_id = id && id->as_string() ? std::optional<std::string>(*id->as_string()) : std::nullopt;
    if (auto r = co_await upgrade_to_tls(client.connection, pairing_file, legacy); !r)
        co_return fail(std::move(r.error()));
    // Returned so that the caller can upgrade a service connection with the same setting without
    // asking for the version again.
    co_return legacy;
}

// On success the pair holds the port to connect to and whether that new connection must be
// upgraded to TLS.
Task<Result<std::pair<std::uint16_t, bool>>> lockdown_start_service(LockdownClient& client, std::string service_name,
                                                                    std::optional<plist::Data> escrow_bag) {
    plist::Dictionary request;
    request.set("Request", "StartService");
    request.set("Service", std::move(service_name));
    if (escrow_bag) request.set("EscrowBag", std::move(*escrow_bag));
    if (auto r = co_await send_plist(client.connection, std::move(request)); !r) co_return fail(std::move(r.error()));
    auto reply = co_await read_plist(client.connection);
    if (!reply) co_return fail(std::move(reply.error()));
    const plist::Value* ssl = reply->find("EnableServiceSSL");
    // A missing or non-boolean EnableServiceSSL means no TLS, unlike the session flag, which must
    // be present.
    const bool tls = ssl && ssl->as_boolean() && *ssl->as_boolean();
    const plist::Value* port = reply->find("Port");
    if (!port || !port->as_integer()) {
        log()->error("Response didn't contain an integer port");
        co_return fail(OstrelError::unexpected_response("missing Port in StartService response"));
    }
    // The sign is tested before as_unsigned is dereferenced below.
    if (port->as_integer()->negative()) {
        log()->error("Port isn't an unsigned integer!");
        co_return fail(OstrelError::unexpected_response("Port is not an unsigned integer in StartService response"));
    }
    co_return std::pair{std::uint16_t(*port->as_integer()->as_unsigned() & 0xFFFF), tls};
}

Task<Result<void>> lockdown_stop_session(LockdownClient& client) {
    plist::Dictionary request;
    request.set("Label", client.connection.label);
    request.set("Request", "StopSession");
    // A client that has no stored id still sends the request, just without SessionID.
    if (client.session_id) request.set("SessionID", *client.session_id);
    if (auto r = co_await send_plist(client.connection, std::move(request)); !r) co_return r;
    auto reply = co_await read_plist(client.connection);
    if (!reply) co_return fail(std::move(reply.error()));
    // Cleared only after a reply has been read, so a failed attempt keeps the id.
    client.session_id.reset();
    co_return Result<void>();
}

namespace {

// One service through a lockdown client that lives only in this frame: it
// closes at the end, with no StopSession. `read_udid` names the connection
// after the device's UniqueDeviceID.
Task<Result<DeviceConnection>> open_service(const DeviceProvider& provider, std::string service_name, bool read_udid) {
    auto client = co_await lockdown_connect(provider);
    if (!client) co_return fail(std::move(client.error()));
    auto record = co_await provider.get_pairing_file();
    if (!record) co_return fail(std::move(record.error()));
    // The session must be up before the service is requested, and its legacy result is reused for
    // the service's own TLS step.
    auto legacy = co_await lockdown_start_session(*client, *record);
    if (!legacy) co_return fail(std::move(legacy.error()));
    std::optional<std::string> udid;
    // A failed or non-string answer does not stop the service from opening; the connection's udid
    // is then left untouched.
    if (read_udid)
        if (auto v = co_await lockdown_get_value(*client, std::string("UniqueDeviceID"), std::nullopt);
            v && v->as_string())
            udid = *v->as_string();
    auto service = co_await lockdown_start_service(*client, std::move(service_name), std::nullopt);
    if (!service) co_return fail(std::move(service.error()));
    // The service has its own connection to the port just returned; the lockdown client stays open
    // in this frame meanwhile.
    auto connection = co_await provider.connect(service->first);
    if (!connection) co_return fail(std::move(connection.error()));
    // The upgrade must come before the connection is handed out, so the caller's first bytes
    // already go through TLS.
    if (service->second) {
        auto fresh = co_await provider.get_pairing_file();
        if (!fresh) co_return fail(std::move(fresh.error()));
        if (auto r = co_await upgrade_to_tls(*connection, *fresh, *legacy); !r) co_return fail(std::move(r.error()));
    }
    if (udid) connection->udid = std::move(udid);
    co_return std::move(*connection);
}

}  // namespace

// Not a coroutine itself: it passes on the task of open_service, which keeps a reference to
// provider. The provider must therefore outlive the task.
Task<Result<DeviceConnection>> start_service_connection(const DeviceProvider& provider, std::string service_name) {
    return open_service(provider, std::move(service_name), true);
}

// Skips the UniqueDeviceID query, so the returned connection's udid is not set here. The same
// lifetime rule for provider applies.
Task<Result<DeviceConnection>> open_rp_lockdown_service(const DeviceProvider& provider) {
    return open_service(provider, std::string(rp_lockdown_service), false);
}

}  // namespace ostrel
