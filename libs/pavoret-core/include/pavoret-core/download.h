#pragma once
// Downloads one file over HTTPS into a ".part" sibling, checking its size and
// SHA-256 while it arrives; the destination is replaced only by a complete,
// verified file. Used by the updater and the platform-tools download. Every
// HTTPS transfer of the program goes through https_get.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pavoret-core/bytes.h"

namespace pavoret::core {

struct DownloadAsset {
    std::string name;
    std::string url;     // https:// only, no port, user name or query right after the host
    std::string digest;  // SHA-256, 64 lower-case hexadecimal characters
    std::uint64_t size = 0;
};

// (bytes received so far, expected size): at most every 100 ms and once at the end.
using DownloadProgress = std::function<void(std::uint64_t, std::uint64_t)>;

// Blocks; call it from a worker thread. Errors: "not an https URL",
// "HTTP {status}", "size {announced} instead of {size}", "larger than
// announced", "got {received} of {size} bytes", "SHA-256 mismatch ({digest})",
// "send: …", "read: …", "write: …", "sha256: …", "{path}: …".
Result<void> download_file(const DownloadAsset& asset, const std::filesystem::path& destination,
                           const DownloadProgress& progress);

// Reads a whole body over HTTPS with the same settings (HTTPS only, also
// for redirects; TLS 1.2 or later). More than `max_bytes` fails with
// `too_large`. Errors as download_file's, plus `too_large`.
Result<std::string> https_fetch(const std::string& url, const char* accept, std::size_t max_bytes,
                                const std::string& too_large);

// One HTTPS GET with the settings every transfer here shares: https only,
// also for redirects (at most 10); TLS 1.2 or 1.3; 15 s to connect; a
// transfer that moves no byte for the stall limit ends.
struct HttpsGet {
    std::string url;  // used as it is: callers check its form
    std::string user_agent;
    std::string accept;  // empty: no Accept header
    long port = 0;       // 0: the URL's
    long buffer_size = 64 * 1024;
    std::chrono::seconds stall_limit{30};  // the tests' override wins
    // A body that ends before its announced length counts as complete, for
    // the caller to judge by its count.
    bool short_body_completes = false;
};

// Takes the final answer's body.
class HttpsBody {
public:
    virtual ~HttpsBody() = default;
    // Once, with the status and the announced length (-1: none), before the
    // first byte, or at the end when there was none. False ends the transfer.
    virtual bool begin(long status, std::int64_t length) = 0;
    // False ends the transfer.
    virtual bool take(const char* data, std::size_t size) = 0;
};

// How a transfer ended early.
struct HttpsStop {
    bool by_body = false;  // the body handler ended it and knows why
    bool began = false;    // the body had begun
    bool secured = false;  // the TLS connection was up
    bool stalled = false;  // no byte for `stall_limit`
    std::chrono::seconds stall_limit{};
    std::string text;  // the transfer library's description
};

// Blocks; call it from a worker thread.
std::expected<void, HttpsStop> https_get(const HttpsGet& request, HttpsBody& body);

// The destination with its extension replaced by "part" ("part" added when
// that would be the destination itself).
std::filesystem::path partial_download_path(const std::filesystem::path& destination);

// For tests only: a test CA and host mappings ("host:443:127.0.0.1:port")
// let a local HTTPS server stand in for the real one; a shorter stall limit
// keeps a stalled-transfer test quick.
struct DownloadTestOverrides {
    std::string ca_file;
    std::vector<std::string> connect_to;
    std::chrono::seconds stall_limit{0};
};
void set_download_test_overrides(std::optional<DownloadTestOverrides> overrides);

}  // namespace pavoret::core
