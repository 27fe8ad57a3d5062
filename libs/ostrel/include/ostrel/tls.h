#pragma once
// TLS for device connections (the pair record's certificates: only its root
// is trusted, no host-name check) and for public web servers.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "ostrel/connection.h"
#include "ostrel/pairing_file.h"

namespace ostrel {

// A client configuration; shared by the streams made with it.
struct TlsClientConfig {
    std::shared_ptr<void> ctx;  // SSL_CTX
    bool check_server_name = true;
    std::string debug() const;
};

// The server name given to every device handshake.
inline constexpr const char* device_server_name = "Device";

// Makes sure the TLS library is set up; safe from any thread, any number of times.
void install_crypto_provider();

Result<TlsClientConfig> build_tls_client_config(const PairingFile& pairing_file);
// TLS 1.3 and 1.2 with the system's public roots and the usual checks.
TlsClientConfig build_web_tls_config();
// Tests trust their own CA for web servers instead of the system's roots.
void set_web_tls_roots_for_tests(std::optional<std::filesystem::path> ca_file);

// Runs a client handshake over `inner`; the result owns it. A failed
// handshake is an I/O error that names the TLS fault.
Task<IoResult<std::unique_ptr<DeviceStream>>> tls_connect(std::unique_ptr<DeviceStream> inner,
                                                          const TlsClientConfig& config, std::string server_name);

// Switches the connection to TLS with the pair record's certificates. A bad
// record leaves the plain stream in place; a failed handshake leaves none.
Task<Result<void>> upgrade_to_tls(DeviceConnection& connection, const PairingFile& pairing_file, bool legacy);

}  // namespace ostrel
