/*
 * Speaks the adb server's client protocol over a loopback TCP connection, from framed requests up
 * to shell, sync, forward and pairing calls. Every operation opens its own connection: a request
 * goes out with a hex length prefix, a four-byte status comes back, and then a length-prefixed
 * text, a raw stream or a further status follows, depending on the service. Device services take
 * two such rounds on one connection, first choosing the device and then naming the service. Socket
 * errors are turned into adb errors on the way up, so callers see one error vocabulary.
 */
#include "pavoret-android/adb.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "pavoret-android/devices.h"
#include "text.h"

namespace pavoret::android {
namespace {

// The adb client's words for a socket error: a time-out is ETIMEDOUT, the
// end of the stream a connection closed early.
Error adb_io(const Error& e) {
    // Errors that are already adb's pass through unchanged, so converting twice does no harm; only
    // Io and Other go on to the lines below the switch.
    switch (e.kind) {
    case Error::Kind::TimedOut: return Error::adb_io(ETIMEDOUT);
    case Error::Kind::Eof: return Error::adb_closed();
    case Error::Kind::AdbIo:
    case Error::Kind::AdbFail:
    case Error::Kind::AdbProtocol: return e;
    case Error::Kind::Io:
    case Error::Kind::Other: break;
    }
    // Without an errno the message is all there is, so it is kept; building the error from code 0
    // would lose it.
    if (e.os_error == 0) return {Error::Kind::AdbIo, e.message, 0};
    return Error::adb_io(e.os_error);
}

// Passes a value through and converts only the error. The void case needs its own branch because
// there is no value to move out.
template <class T>
Result<T> adb_result(Result<T> r) {
    if (!r) return std::unexpected(adb_io(r.error()));
    if constexpr (std::is_void_v<T>) return {};
    else return std::move(*r);
}

// Sends one request on a fresh connection and reads the given number of status words, for services
// whose answer carries no text. The first FAIL or broken read ends it, and later statuses are not
// read.
Result<void> send_on_host(const AdbServerAddr& addr, std::string_view request, int statuses) {
    auto conn = connect_adb_server(addr);
    if (!conn) return std::unexpected(conn.error());
    if (auto r = conn->send_request(request); !r) return r;
    for (int i = 0; i < statuses; ++i)
        if (auto r = conn->read_status(); !r) return r;
    return {};
}

}  // namespace

std::string bytes_to_text(ByteView bytes) {
    return text::utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Prefers the transport id, which names one connection, over the serial; the serial is used only
// when the row has no id.
DeviceSelector DeviceSelector::for_row(const AndroidDevice& row) {
    if (row.transport_id) return transport_id(*row.transport_id);
    return serial(row.serial);
}

// Sets the same limit for reads and writes. If the read limit cannot be set, the write limit is
// left as it was.
Result<void> AdbConnection::set_timeout(std::chrono::milliseconds timeout) {
    if (auto r = socket_.set_read_timeout(timeout); !r) return adb_result(std::move(r));
    return adb_result(socket_.set_write_timeout(timeout));
}

Result<void> AdbConnection::write_all(ByteView data) { return adb_result(socket_.write_all(data)); }

Result<void> AdbConnection::write_all(std::string_view data) {
    return write_all(ByteView(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

Result<std::size_t> AdbConnection::read_some(std::span<std::uint8_t> out) { return adb_result(socket_.read_some(out)); }

Result<void> AdbConnection::read_exact(std::span<std::uint8_t> out) { return adb_result(socket_.read_exact(out)); }

Result<void> AdbConnection::send_request(std::string_view service) {
    auto framed = encode_request(service);
    if (!framed) return std::unexpected(framed.error());
    return write_all(std::string_view(*framed));
}

// Reads exactly four bytes, so whatever follows OKAY stays in the socket for the caller. After
// FAIL the reason follows as length-prefixed text and is consumed here; if that text cannot be
// read, the caller gets the read's error instead of the phone's or server's refusal.
Result<void> AdbConnection::read_status() {
    std::uint8_t status[4];
    if (auto r = read_exact(status); !r) return r;
    const std::string_view word(reinterpret_cast<const char*>(status), 4);
    if (word == "OKAY") return {};
    if (word == "FAIL") {
        auto message = read_length_prefixed();
        if (!message) return std::unexpected(message.error());
        return std::unexpected(Error::adb_fail(std::move(*message)));
    }
    return std::unexpected(Error::adb_protocol("expected OKAY/FAIL, got " + text::utf8_lossy(word)));
}

// Four hex digits bound the body at 65535 bytes, so a bad peer cannot make the buffer grow beyond
// that. Bytes that are not UTF-8 are replaced rather than refused.
Result<std::string> AdbConnection::read_length_prefixed() {
    std::array<std::uint8_t, 4> prefix;
    if (auto r = read_exact(prefix); !r) return std::unexpected(r.error());
    auto length = parse_length_prefix(prefix);
    if (!length) return std::unexpected(length.error());
    Bytes body(*length);
    if (auto r = read_exact(body); !r) return std::unexpected(r.error());
    return bytes_to_text(body);
}

// Reads until the stream ends or `cap` bytes are held. Reaching the cap is a success with a cut
// result, which the caller cannot tell from a full one; a failed read drops everything gathered so
// far.
Result<Bytes> AdbConnection::read_to_end(std::size_t cap) {
    Bytes out;
    std::size_t chunk = 4096;
    while (out.size() < cap) {
        // Never asks past the cap: with a cap of 16384 and full reads, the requests are 4096, 8192
        // and then 4096 instead of the doubled 16384.
        const std::size_t want = std::min(chunk, cap - out.size());
        const std::size_t old = out.size();
        out.resize(old + want);
        auto n = read_some(std::span(out).subspan(old, want));
        if (!n) return std::unexpected(n.error());
        // Trims the buffer to what really arrived; otherwise the unread tail would stay in the
        // output as zero bytes.
        out.resize(old + *n);
        if (*n == 0) break;
        chunk = std::min<std::size_t>(chunk * 2, 256 * 1024);
    }
    return out;
}

// Prefixes the request with its byte count in four hex digits: "host:version" has 12 bytes and
// becomes "000chost:version". A longer request than 0xFFFF would need a fifth digit and break the
// framing, so it is refused before anything is sent.
Result<std::string> encode_request(std::string_view service) {
    if (service.size() > 0xFFFF)
        return std::unexpected(Error::adb_protocol(fmt::format("request too long ({} bytes)", service.size())));
    return fmt::format("{:04x}", service.size()) + std::string(service);
}

Result<std::uint32_t> parse_length_prefix(std::span<const std::uint8_t, 4> prefix) {
    const std::string_view s(reinterpret_cast<const char*>(prefix.data()), 4);
    // Bytes that are not text are shown as numbers in the error, since they could not be quoted as
    // a string.
    if (!text::is_valid_utf8(s))
        return std::unexpected(Error::adb_protocol(
            fmt::format("bad length [{}, {}, {}, {}]", prefix[0], prefix[1], prefix[2], prefix[3])));
    auto v = text::parse_hex_u32(s);
    if (!v) return std::unexpected(Error::adb_protocol("bad length " + core::debug_quote(s)));
    return *v;
}

// The address's time-out limits the connect and then stays on the socket for reads and writes.
// Callers that need longer waits raise it in the address beforehand or on the connection
// afterwards.
Result<AdbConnection> connect_adb_server(const AdbServerAddr& addr) {
    auto socket = connect_loopback(addr.port, addr.timeout);
    if (!socket) return std::unexpected(adb_io(socket.error()));
    AdbConnection conn(std::move(*socket));
    if (auto r = conn.set_timeout(addr.timeout); !r) return std::unexpected(r.error());
    // Requests are tiny and each waits for its answer, so they should not be held back to be
    // merged with later data.
    if (auto r = conn.socket().set_nodelay(); !r) return std::unexpected(adb_io(r.error()));
    return conn;
}

Result<std::string> adb_host_query(const AdbServerAddr& addr, std::string_view request) {
    auto conn = connect_adb_server(addr);
    if (!conn) return std::unexpected(conn.error());
    if (auto r = conn->send_request(request); !r) return std::unexpected(r.error());
    if (auto r = conn->read_status(); !r) return std::unexpected(r.error());
    return conn->read_length_prefixed();
}

Result<std::uint32_t> adb_server_version(const AdbServerAddr& addr) {
    auto body = adb_host_query(addr, "host:version");
    if (!body) return std::unexpected(body.error());
    // The version is hex text: "0029" gives 41.
    if (auto v = text::parse_hex_u32(text::trim(*body))) return *v;
    return std::unexpected(Error::adb_protocol("bad version " + *body));
}

Result<std::string> adb_devices_long(const AdbServerAddr& addr) { return adb_host_query(addr, "host:devices-l"); }

Result<std::vector<std::string>> adb_mdns_service_lines(const AdbServerAddr& addr) {
    auto body = adb_host_query(addr, "host:mdns:services");
    if (!body) return std::unexpected(body.error());
    std::vector<std::string> lines;
    std::string_view rest = *body;
    // A newline ends a line rather than separating two, so "a\r\nb\n" gives "a" and "b" with no
    // empty third line. Blank lines in the middle are kept as empty strings.
    while (!rest.empty()) {
        const std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.emplace_back(line);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
    return lines;
}

// The server answers only after trying to reach the phone, hence at least 15 s. A value here means
// the server replied OKAY; whether the phone was connected has to be read from the text.
Result<std::string> adb_connect(const AdbServerAddr& addr, std::string_view host, std::uint16_t port) {
    return adb_host_query(addr.with_timeout_at_least(15s), fmt::format("host:connect:{}:{}", host, port));
}

Result<std::string> adb_pair(const AdbServerAddr& addr, std::string_view code, std::string_view host,
                             std::uint16_t port) {
    return adb_host_query(addr.with_timeout_at_least(20s),
                          fmt::format("host:pair:{}:{}:{}", text::trim(code), host, port));
}

Result<void> kill_adb_server(const AdbServerAddr& addr) { return send_on_host(addr, "host:kill", 1); }

// On success both rounds are done and the next bytes on the connection belong to the service
// itself. The device must be chosen first, because the service request is then handed to that
// device.
Result<AdbConnection> open_device_service(const AdbServerAddr& addr, const DeviceSelector& selector,
                                          std::string_view service) {
    auto conn = connect_adb_server(addr);
    if (!conn) return std::unexpected(conn.error());
    const std::string transport = std::holds_alternative<std::string>(selector.target)
                                      ? "host:transport:" + std::get<std::string>(selector.target)
                                      : fmt::format("host:transport-id:{}", std::get<std::uint64_t>(selector.target));
    if (auto r = conn->send_request(transport); !r) return std::unexpected(r.error());
    if (auto r = conn->read_status(); !r) return std::unexpected(r.error());
    if (auto r = conn->send_request(service); !r) return std::unexpected(r.error());
    if (auto r = conn->read_status(); !r) return std::unexpected(r.error());
    return conn;
}

// The stream carries the command's output but no exit status, so a command that fails on the phone
// still returns its text as a success.
Result<Bytes> adb_shell_output(const AdbServerAddr& addr, const DeviceSelector& selector, std::string_view command,
                               std::size_t cap) {
    auto conn = open_device_service(addr, selector, "shell:" + std::string(command));
    if (!conn) return std::unexpected(conn.error());
    return conn->read_to_end(cap);
}

Result<PropertyMap> adb_getprop(const AdbServerAddr& addr, const DeviceSelector& selector) {
    auto out = adb_shell_output(addr, selector, "getprop", 1024 * 1024);
    if (!out) return std::unexpected(out.error());
    return parse_getprop(bytes_to_text(*out));
}

Result<Bytes> device_wlan0_output(const AdbServerAddr& addr, const DeviceSelector& selector) {
    return adb_shell_output(addr, selector, "ip -f inet addr show wlan0", 16 * 1024);
}

Result<std::string> adb_tcpip(const AdbServerAddr& addr, const DeviceSelector& selector, std::uint16_t port) {
    auto conn = open_device_service(addr, selector, fmt::format("tcpip:{}", port));
    if (!conn) return std::unexpected(conn.error());
    // The phone restarts its adb right after answering: a broken read keeps
    // what arrived, and a reply that is no text counts as no reply.
    Bytes reply;
    std::uint8_t buf[1024];
    while (reply.size() < 4096) {
        // Asks for no more than the room left below 4096, so the reply cannot overshoot the limit.
        auto n = conn->read_some(std::span(buf, std::min<std::size_t>(sizeof buf, 4096 - reply.size())));
        if (!n || *n == 0) break;
        reply.insert(reply.end(), buf, buf + *n);
    }
    const std::string_view raw(reinterpret_cast<const char*>(reply.data()), reply.size());
    if (!text::is_valid_utf8(raw)) return std::string();
    return std::string(text::trim(raw));
}

Result<AdbConnection> open_sync_service(const AdbServerAddr& addr, const DeviceSelector& selector) {
    auto conn = open_device_service(addr, selector, "sync:");
    if (!conn) return conn;
    // Raised only once the service is open: the opening rounds still run under the address's own
    // time-out, while file transfers get at least 15 s for each wait.
    if (auto r = conn->set_timeout(std::max<std::chrono::milliseconds>(addr.timeout, 15s)); !r)
        return std::unexpected(r.error());
    return conn;
}

// A third status is read here: the first two accept the device and the service, and this one tells
// whether the reverse forward was set up.
Result<void> adb_reverse(const AdbServerAddr& addr, const DeviceSelector& selector, std::string_view remote,
                         std::string_view local) {
    auto conn = open_device_service(addr, selector, fmt::format("reverse:forward:{};{}", remote, local));
    if (!conn) return std::unexpected(conn.error());
    return conn->read_status();
}

Result<void> adb_remove_reverse(const AdbServerAddr& addr, const DeviceSelector& selector, std::string_view remote) {
    auto conn = open_device_service(addr, selector, fmt::format("reverse:killforward:{}", remote));
    if (!conn) return std::unexpected(conn.error());
    return conn->read_status();
}

// Addresses a request that the server handles itself on behalf of one device, unlike
// open_device_service, which switches the connection to the device. Transport id 7 gives
// "host-transport-id:7:".
std::string device_service_prefix(const DeviceSelector& selector) {
    if (std::holds_alternative<std::string>(selector.target))
        return "host-serial:" + std::get<std::string>(selector.target) + ":";
    return fmt::format("host-transport-id:{}:", std::get<std::uint64_t>(selector.target));
}

// Two statuses arrive: the first accepts the request, the second reports whether the forward was
// made, so a refusal may come only in the second.
Result<void> adb_forward(const AdbServerAddr& addr, const DeviceSelector& selector, std::string_view local,
                         std::string_view remote) {
    return send_on_host(addr, fmt::format("{}forward:{};{}", device_service_prefix(selector), local, remote), 2);
}

Result<void> adb_remove_forward(const AdbServerAddr& addr, const DeviceSelector& selector, std::string_view local) {
    return send_on_host(addr, fmt::format("{}killforward:{}", device_service_prefix(selector), local), 1);
}

AdbServerCheck check_adb_server(const AdbServerAddr& addr, std::uint32_t expected) {
    using K = AdbServerCheck::Kind;
    auto version = adb_server_version(addr);
    if (!version) {
        const Error& e = version.error();
        // A time-out counts as not running too: adb_io has turned it into ETIMEDOUT by now, so a
        // server that accepts but stays silent lands here.
        if (e.kind == Error::Kind::AdbIo &&
            (e.os_error == ECONNREFUSED || e.os_error == ENOTCONN || e.os_error == ETIMEDOUT))
            return {K::NotRunning, 0, 0, {}};
        return {K::Failed, 0, 0, e.display()};
    }
    if (*version == expected) return {K::Ready, *version, 0, {}};
    return {K::VersionMismatch, *version, expected, {}};
}

AdbServerAddr adb_server_addr() {
    AdbServerAddr addr;
    // A value that is not a valid port is ignored and the default port stays.
    if (const char* v = std::getenv("ANDROID_ADB_SERVER_PORT"); v && text::is_valid_utf8(v))
        if (auto port = text::parse_u16(v)) addr.port = *port;
    return addr;
}

}  // namespace pavoret::android
