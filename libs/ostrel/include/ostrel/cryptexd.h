#pragma once
// The device's cryptex service over RemoteXPC: routine calls with their
// error replies, the installed disk-image cryptex, personalisation
// identifiers and nonces, the signing-service ticket and the install with
// its five files. Every operation opens its own connection and drops it.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/plist.h"
#include "ostrel/rsd.h"
#include "ostrel/tunnel_net.h"
#include "ostrel/xpc.h"
#include "ostrel/xpc_connection.h"

namespace ostrel {

inline constexpr std::string_view cryptexd_service = "com.apple.security.cryptexd.remote";
inline constexpr std::string_view ddi_cryptex_identifier = "com.apple.MobileAsset.DDI";

struct RemoteCryptex {
    std::string identifier;
    std::string version;
    bool operator==(const RemoteCryptex&) const = default;
};

// The caller's buffers; they must outlive the install.
struct CryptexInstall {
    std::span<const std::uint8_t> image;
    std::span<const std::uint8_t> trust_cache;
    std::span<const std::uint8_t> ticket;
    std::span<const std::uint8_t> info;
    std::span<const std::uint8_t> volume_hash;
    XpcDictionary properties;
};

Task<Result<XpcConnection>> connect_cryptexd(const RsdDirectory& directory, TunnelNet& tunnel);
// {"routine": name, "argv": argv}.
XPCObject cryptexd_request(std::string_view routine, XPCObject argv);
// The reply's "argv" (nothing when it has none), or its error.
Task<Result<std::optional<plist::Value>>> cryptexd_call(XpcConnection& connection, std::string_view routine,
                                                        XPCObject argv);
Result<std::optional<plist::Value>> parse_cryptexd_error(std::string_view routine, plist::Value reply);
// "ENOENT (2)" for Darwin's errno codes 1 to 107, else "errno N".
std::string darwin_errno_detail(std::int64_t code);

Task<Result<std::optional<RemoteCryptex>>> find_installed_ddi_cryptex(const RsdDirectory& directory, TunnelNet& tunnel);
std::optional<RemoteCryptex> read_remote_cryptex(const plist::Value& element);
std::optional<RemoteCryptex> find_ddi_cryptex_entry(const std::vector<RemoteCryptex>& list);

Task<Result<plist::Dictionary>> read_personalization_id(const RsdDirectory& directory, TunnelNet& tunnel);
Task<Result<plist::Data>> query_cryptex_nonce(const RsdDirectory& directory, TunnelNet& tunnel,
                                              std::uint64_t nonce_domain);
XpcDictionary build_nonce_domain_args(bool handle_form, std::uint64_t value);
// The nonce inside a blob: two header bytes, the nonce, its length as the
// last four bytes (little-endian).
Result<plist::Data> read_length_suffixed_blob(std::span<const std::uint8_t> blob);

Task<Result<plist::Data>> personalize_cryptex(const plist::Dictionary& identity, const plist::Dictionary& identifiers,
                                              std::span<const std::uint8_t> nonce);
// "Cryptex1,Ticket", or "ApImg4Ticket" when the first is absent.
Result<plist::Data> cryptex_ticket_of(const plist::Value& answer);

XpcDictionary cryptex_install_argv(const CryptexInstall& install);
Task<Result<void>> install_cryptex(const RsdDirectory& directory, TunnelNet& tunnel, const CryptexInstall& install);

}  // namespace ostrel
