#pragma once
// Wireless debugging: pairing by QR code, pairing by code, connecting, and
// the three-step set-up over a cable. Each operation is the body of a
// worker thread that reports through the application's status sink (which
// posts to the UI thread and translates the title). Titles are English
// message ids; details are adb's texts.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <pavoret-core/bytes.h>

#include "pavoret-android/adb.h"

namespace pavoret::android {

inline constexpr std::string_view pairing_alphabet = "abcdefghijkmnpqrstuvwxyz23456789";

struct MdnsService {
    std::string instance;
    std::string type;
    std::string host;
    std::uint16_t port = 0;
    bool operator==(const MdnsService&) const = default;
};

// One report of a worker: final ends the worker's reports; failed marks an
// outcome that did not work.
struct PairingStatus {
    std::string title;
    std::string detail;
    bool final = false;
    bool failed = false;
    bool operator==(const PairingStatus&) const = default;
};
using PairingStatusSink = std::function<void(PairingStatus)>;

// The waits of the workers (tests shorten them).
struct WirelessTimings {
    std::chrono::milliseconds qr_scan_limit{120000};
    std::chrono::milliseconds qr_connect_limit{30000};
    std::chrono::milliseconds mdns_poll{800};
    std::chrono::milliseconds wifi_connect_wait{1200};
};

// n characters of the alphabet from the system's secure random source.
Result<std::string> new_pairing_credentials(std::size_t n);
struct QrPairing {
    std::string service_name;     // "pavoret-" and 8 characters
    std::string password;         // 10 characters
    std::string qr_text() const;  // WIFI:T:ADB;S:<name>;P:<password>;;
};
Result<QrPairing> new_qr_pairing();

std::optional<std::pair<std::string, std::uint16_t>> parse_host_port(std::string_view text);
std::pair<bool, std::string> parse_pair_reply(std::string_view reply);
std::pair<bool, std::string> parse_connect_reply(std::string_view reply);
std::optional<MdnsService> parse_mdns_service(std::string_view line);
std::optional<std::string> parse_wlan_address(std::string_view output);

// Debian's adb 1.0.41 answers "host:pair" and "host:mdns:services" with
// "unknown host service"; pairing needs platform-tools 30 or newer.
bool is_unknown_host_service(const Error& error);
// One line that says what to get (it is a toast); the README has the rest.
inline constexpr std::string_view pairing_unsupported_title = "Pairing needs adb 30 or newer (Android platform-tools).";

// Runs while `generation` still holds `mine`.
void pair_by_qr(const AdbServerAddr& addr, const QrPairing& pairing, const std::atomic<std::uint64_t>& generation,
                std::uint64_t mine, const PairingStatusSink& post, const WirelessTimings& timings = {});
void pair_by_code(const AdbServerAddr& addr, std::string_view host, std::uint16_t port, std::string_view code,
                  const PairingStatusSink& post);
void connect_wifi_device(const AdbServerAddr& addr, std::string_view host, std::uint16_t port,
                         const PairingStatusSink& post);
// The phone is on the cable; selector: its transport id when known, else its serial.
void setup_wifi_adb(const AdbServerAddr& addr, const DeviceSelector& selector, const PairingStatusSink& post,
                    const WirelessTimings& timings = {});

}  // namespace pavoret::android
