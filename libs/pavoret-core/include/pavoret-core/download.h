#pragma once
// Downloads one file over HTTPS into a ".part" sibling, checking its size and
// SHA-256 while it arrives; the destination is replaced only by a complete,
// verified file. Used by the updater and the platform-tools download.
#include <chrono>
#include <cstdint>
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

// The destination with its extension replaced by "part".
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
// What the tests set, for other downloads that share these settings.
std::optional<DownloadTestOverrides> download_test_overrides();

}  // namespace pavoret::core
