#pragma once
// Client of the adb host protocol: the adb server on this PC, over TCP on
// 127.0.0.1. Stateless: every operation opens its own connection (or hands
// an open device connection to its caller). All calls block; call them from
// worker threads.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <pavoret-core/bytes.h>

#include "pavoret-android/naming.h"
#include "pavoret-android/socket.h"

namespace pavoret::android {

using namespace std::chrono_literals;

// UTF-8 with invalid sequences replaced by U+FFFD.
std::string bytes_to_text(ByteView bytes);
inline std::string bytes_to_text(const Bytes& bytes) { return bytes_to_text(ByteView(bytes)); }

struct AdbServerAddr {
    std::uint16_t port = 5037;
    // Connect, every read and every write.
    std::chrono::milliseconds timeout = 5s;

    static constexpr const char* host = "127.0.0.1";
    AdbServerAddr with_timeout(std::chrono::milliseconds t) const { return {port, t}; }
    AdbServerAddr with_timeout_at_least(std::chrono::milliseconds t) const { return {port, std::max(timeout, t)}; }
};

// Which device a device service is meant for.
struct DeviceSelector {
    std::variant<std::string, std::uint64_t> target;  // serial or transport id

    static DeviceSelector serial(std::string s) { return {std::move(s)}; }
    static DeviceSelector transport_id(std::uint64_t id) { return {id}; }
    // The transport id when the device list gave one, else the serial.
    static DeviceSelector for_row(const AndroidDevice& row);
    bool operator==(const DeviceSelector&) const = default;
};

// One TCP connection to the adb server over the one socket owner; closed
// when destroyed. Writes never raise SIGPIPE; a read that hits the time-out
// is an Io error with ETIMEDOUT, one that meets the end of the stream early
// "the connection was closed early".
class AdbConnection {
public:
    AdbConnection() = default;
    explicit AdbConnection(int fd) : socket_(fd) {}
    explicit AdbConnection(TcpSocket socket) : socket_(std::move(socket)) {}

    int fd() const { return socket_.fd(); }
    bool is_open() const { return socket_.is_open(); }
    // Hands the socket over; this object no longer closes it.
    int release() { return socket_.release(); }
    void close() { socket_.close(); }
    TcpSocket& socket() { return socket_; }

    // Reads and writes alike; as TcpSocket's time-outs (zero is 1 ms).
    Result<void> set_timeout(std::chrono::milliseconds timeout);
    Result<void> write_all(ByteView data);
    Result<void> write_all(std::string_view data);
    Result<void> read_exact(std::span<std::uint8_t> out);
    // Up to out.size() bytes; 0 at the end of the stream. Retries EINTR.
    Result<std::size_t> read_some(std::span<std::uint8_t> out);

    // Smart-socket framing.
    Result<void> send_request(std::string_view service);
    Result<void> read_status();
    Result<std::string> read_length_prefixed();
    // Everything until the peer closes, at most cap bytes (the rest is not read).
    Result<Bytes> read_to_end(std::size_t cap);

private:
    TcpSocket socket_;
};

// "0009host:kill": four lowercase hexadecimal digits and the text.
Result<std::string> encode_request(std::string_view service);
// The length in front of a FAIL message or body.
Result<std::uint32_t> parse_length_prefix(std::span<const std::uint8_t, 4> prefix);

Result<AdbConnection> connect_adb_server(const AdbServerAddr& addr);

// Connect, one request, a status and one length-prefixed body.
Result<std::string> adb_host_query(const AdbServerAddr& addr, std::string_view request);
Result<std::uint32_t> adb_server_version(const AdbServerAddr& addr);
Result<std::string> adb_devices_long(const AdbServerAddr& addr);
// The lines of "host:mdns:services"; adb_mdns_services passes them through a
// parser that returns an optional record and keeps what it accepts.
Result<std::vector<std::string>> adb_mdns_service_lines(const AdbServerAddr& addr);
template <class Parser>
auto adb_mdns_services(const AdbServerAddr& addr, Parser&& parse)
    -> Result<std::vector<typename std::invoke_result_t<Parser, std::string_view>::value_type>> {
    auto lines = adb_mdns_service_lines(addr);
    if (!lines) return std::unexpected(lines.error());
    std::vector<typename std::invoke_result_t<Parser, std::string_view>::value_type> out;
    for (const auto& line : *lines)
        if (auto item = parse(std::string_view(line))) out.push_back(std::move(*item));
    return out;
}
// The server's reply text ("connected to ...", "already connected to ...",
// an error); judging it is the caller's.
Result<std::string> adb_connect(const AdbServerAddr& addr, std::string_view host, std::uint16_t port);
Result<std::string> adb_pair(const AdbServerAddr& addr, std::string_view code, std::string_view host,
                             std::uint16_t port);
Result<void> kill_adb_server(const AdbServerAddr& addr);

// "host:transport:<serial>" or "host:transport-id:<id>", then the service;
// the open connection belongs to the caller.
Result<AdbConnection> open_device_service(const AdbServerAddr& addr, const DeviceSelector& selector,
                                          std::string_view service);
// Raw output of "shell:<command>" until the device closes, at most cap bytes.
Result<Bytes> adb_shell_output(const AdbServerAddr& addr, const DeviceSelector& selector, std::string_view command,
                               std::size_t cap);
Result<PropertyMap> adb_getprop(const AdbServerAddr& addr, const DeviceSelector& selector);
// Output of "ip -f inet addr show wlan0" (16 KiB at most), passed through
// the caller's address parser.
Result<Bytes> device_wlan0_output(const AdbServerAddr& addr, const DeviceSelector& selector);
template <class Parser>
auto device_wifi_address(const AdbServerAddr& addr, const DeviceSelector& selector, Parser&& parse)
    -> Result<std::invoke_result_t<Parser, std::string_view>> {
    auto out = device_wlan0_output(addr, selector);
    if (!out) return std::unexpected(out.error());
    const std::string text = bytes_to_text(*out);
    return parse(std::string_view(text));
}
Result<std::string> adb_tcpip(const AdbServerAddr& addr, const DeviceSelector& selector, std::uint16_t port);
// "sync:" with read and write time-outs of at least 15 s.
Result<AdbConnection> open_sync_service(const AdbServerAddr& addr, const DeviceSelector& selector);
Result<void> adb_reverse(const AdbServerAddr& addr, const DeviceSelector& selector, std::string_view remote,
                         std::string_view local);
Result<void> adb_remove_reverse(const AdbServerAddr& addr, const DeviceSelector& selector, std::string_view remote);
// "host-serial:<serial>:" or "host-transport-id:<id>:".
std::string device_service_prefix(const DeviceSelector& selector);
Result<void> adb_forward(const AdbServerAddr& addr, const DeviceSelector& selector, std::string_view local,
                         std::string_view remote);
Result<void> adb_remove_forward(const AdbServerAddr& addr, const DeviceSelector& selector, std::string_view local);

struct AdbServerCheck {
    enum class Kind : std::uint8_t { NotRunning, Ready, VersionMismatch, Failed } kind = Kind::NotRunning;
    std::uint32_t version = 0;   // Ready, VersionMismatch: the server's
    std::uint32_t expected = 0;  // VersionMismatch
    std::string message;         // Failed: the error's display text
};
AdbServerCheck check_adb_server(const AdbServerAddr& addr, std::uint32_t expected);

// ANDROID_ADB_SERVER_PORT when it is a decimal port, else 5037; 5 s time-out.
AdbServerAddr adb_server_addr();

}  // namespace pavoret::android
