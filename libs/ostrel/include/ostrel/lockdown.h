#pragma once
// The lockdown client (device values, the TLS session, service starts) and
// the shared road from a provider to a ready service connection.
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ostrel/connection.h"
#include "ostrel/pairing_file.h"
#include "ostrel/provider.h"

namespace ostrel {

inline constexpr std::uint16_t lockdown_port = 62078;

struct LockdownClient {
    DeviceConnection connection;
    std::optional<std::string> session_id;
};

Task<Result<LockdownClient>> lockdown_connect(const DeviceProvider& provider);
LockdownClient new_lockdown_client(DeviceConnection connection);

Task<Result<plist::Value>> lockdown_get_value(LockdownClient& client, std::optional<std::string> key,
                                              std::optional<std::string> domain);
Task<Result<void>> lockdown_set_value(LockdownClient& client, std::string key, plist::Value value,
                                      std::optional<std::string> domain);
// The legacy flag (a device older than iOS 5) once the session runs under TLS.
Task<Result<bool>> lockdown_start_session(LockdownClient& client, const PairingFile& pairing_file);
// The port and whether it wants TLS.
Task<Result<std::pair<std::uint16_t, bool>>> lockdown_start_service(LockdownClient& client, std::string service_name,
                                                                    std::optional<plist::Data> escrow_bag);
Task<Result<void>> lockdown_stop_session(LockdownClient& client);

// The legacy rule on a ProductVersion value.
bool is_legacy_product_version(const plist::Value& version);

// Lockdown session, service start, connection to its port (TLS when the
// device asks), the device's UDID on the connection.
Task<Result<DeviceConnection>> start_service_connection(const DeviceProvider& provider, std::string service_name);

inline constexpr std::string_view rp_lockdown_service = "com.apple.dt.remotepairingdeviced.lockdown";

// The device's RemotePairing service over the cable: a lockdown session of
// its own, StartService without an escrow bag, the service's port (TLS from
// a freshly read pair record when the device asks). No time limit.
Task<Result<DeviceConnection>> open_rp_lockdown_service(const DeviceProvider& provider);

// A client of a service started through lockdown.
template <class S>
concept OstrelService = requires(DeviceConnection c) {
    { S::service_name() } -> std::convertible_to<std::string_view>;
    { S::from_connection(std::move(c)) } -> std::same_as<S>;
};

template <OstrelService S>
Task<Result<S>> connect_service(const DeviceProvider& provider) {
    auto c = co_await start_service_connection(provider, std::string(S::service_name()));
    if (!c) co_return fail(std::move(c.error()));
    co_return S::from_connection(std::move(*c));
}

}  // namespace ostrel
