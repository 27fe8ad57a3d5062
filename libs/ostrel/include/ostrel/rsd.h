#pragma once
// Service discovery: the device's directory of services on the tunnel's RSD
// port, read with one RemoteXPC handshake, and the connect step every
// service client takes through the same tunnel.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ostrel/plist.h"
#include "ostrel/tunnel_net.h"
#include "ostrel/xpc.h"

namespace ostrel {

struct RsdServiceEntry {
    std::string entitlement;
    std::uint16_t port = 0;
    bool uses_remote_xpc = false;
    std::optional<std::vector<std::string>> features;
    std::optional<std::int64_t> service_version;
    bool operator==(const RsdServiceEntry&) const = default;
};

struct RsdDirectory {
    std::int64_t messaging_protocol_version = 0;
    std::string uuid;
    plist::Dictionary properties;
    std::unordered_map<std::string, RsdServiceEntry> services;
};

// The handshake request, with a fresh UUID.
XPCObject rsd_handshake_request();
// The device's answer read into a directory (missing parts fail with
// UnexpectedResponse; unreadable services are left out with a warning).
Result<RsdDirectory> parse_rsd_answer(const plist::Value& answer);
std::optional<plist::Dictionary> get_rsd_properties(const plist::Value* answer);
bool has_rsd_service(const RsdDirectory& directory, std::string_view name);

// The HTTP/2 preface, the RemoteXPC handshake and the directory request on
// a fresh stream to the RSD port.
Task<Result<RsdDirectory>> rsd_handshake(std::unique_ptr<DeviceStream> stream);
// Reads the directory; the caller keeps the tunnel. A failure's step is
// "RSD connect" or "RSD handshake".
Task<Result<RsdDirectory>> connect_rsd(TunnelNet& tunnel, std::uint16_t rsd_port);
Task<Result<std::unique_ptr<DeviceStream>>> connect_rsd_service(const RsdDirectory& directory, TunnelNet& tunnel,
                                                                std::string_view name);

}  // namespace ostrel
