/*
 * Works out where the usbmuxd daemon listens and whether it seems to be installed. An address is
 * either a Unix socket path or a numeric IP with a port; it comes from the environment if set
 * there, otherwise from the default socket path. Parsing reports every failure with the same
 * message. The installed check takes such an address and looks for the socket first, then for the
 * program; it never connects.
 */
#include "pavoret-platform/usbmux.h"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>
#include <variant>

namespace pavoret::platform {
namespace fs = std::filesystem;

namespace {

constexpr const char* default_socket = "/var/run/usbmuxd";

// The lead byte gives the sequence length n, and the n - 1 bytes after it must have the form
// 10xxxxxx. For C3 A9, C3 & E0 is C0, so n is 2, and A9 & C0 is 80, so it passes. A sequence cut
// off at the end fails the length test before any byte past the end is read.
bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        const std::size_t n = c < 0x80             ? 1
                              : (c & 0xE0) == 0xC0 ? 2
                              : (c & 0xF0) == 0xE0 ? 3
                              : (c & 0xF8) == 0xF0 ? 4
                                                   : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (std::size_t j = 1; j < n; ++j)
            if ((static_cast<unsigned char>(s[i + j]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

}  // namespace

// IPv6 hosts are stored without brackets and get them back here, so that the port's colon stays
// distinct: host "::1" with port 27015 gives "[::1]:27015". A Unix address is given as the bare
// path, without the "UNIX:" prefix that parsing expects.
std::string UsbmuxAddress::text() const {
    if (kind == Kind::Unix) return path;
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
    return host + ":" + std::to_string(port);
}

std::expected<UsbmuxAddress, std::string> parse_usbmux_address(std::string_view text) {
    constexpr std::string_view unix_prefix = "UNIX:";
    UsbmuxAddress a;
    if (text.substr(0, unix_prefix.size()) == unix_prefix) {
        a.kind = UsbmuxAddress::Kind::Unix;
        a.path = std::string(text.substr(unix_prefix.size()));
        // The path must leave room in sun_path for the terminating null, hence >= and not >.
        if (a.path.empty() || a.path.size() >= sizeof(sockaddr_un::sun_path))
            return std::unexpected("invalid socket address syntax");
        return a;
    }
    // Splitting at the last colon keeps IPv6 hosts whole. Brackets are what select IPv6:
    // "::1:27015" yields host "::1", which then fails as IPv4.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected("invalid socket address syntax");
    std::string_view host = text.substr(0, colon), port = text.substr(colon + 1);
    bool v6 = false;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        v6 = true;
    }
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The value is read as a wider unsigned so that 70000 parses and is then refused by the range
    // test. Port 0 is accepted.
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535)
        return std::unexpected("invalid socket address syntax");
    unsigned char buf[sizeof(in6_addr)];
    // inet_pton needs a null-terminated string, which a string_view doesn't promise. It is used
    // only to validate, so buf is discarded; host names such as "localhost" are refused.
    std::string host_text(host);
    if (::inet_pton(v6 ? AF_INET6 : AF_INET, host_text.c_str(), buf) != 1)
        return std::unexpected("invalid socket address syntax");
    a.kind = UsbmuxAddress::Kind::Tcp;
    a.host = host_text;
    a.port = std::uint16_t(value);
    return a;
}

// A variable that is set but empty is valid text, so it goes to the parser and gives an error, not
// the default.
std::expected<UsbmuxAddress, std::string> usbmux_address_from_env() {
    // A value that is no text counts as unset.
    if (const char* v = std::getenv("USBMUXD_SOCKET_ADDRESS"); v && valid_utf8(v)) return parse_usbmux_address(v);
    UsbmuxAddress a;
    a.path = default_socket;
    return a;
}

bool usbmux_installed(const UsbmuxAddress& address, const std::vector<fs::path>& program_dirs) {
    std::error_code ec;
    if (address.kind == UsbmuxAddress::Kind::Unix && fs::exists(address.path, ec)) return true;
    for (const auto& dir : program_dirs) {
        if (dir.empty()) continue;
        const fs::path program = dir / "usbmuxd";
        // access alone would also accept a directory with search permission, so the regular file
        // test is needed as well.
        if (::access(program.c_str(), X_OK) == 0 && fs::is_regular_file(program, ec)) return true;
    }
    return false;
}

// Splits PATH at colons: "/bin::/usr/bin" gives "/bin", an empty entry and "/usr/bin", and the
// overload above skips the empty one. The sbin folders are added because an ordinary user's PATH
// often lacks them.
bool usbmux_installed(const UsbmuxAddress& address) {
    std::vector<fs::path> dirs;
    if (const char* path = std::getenv("PATH")) {
        std::string_view rest(path);
        while (!rest.empty()) {
            auto sep = rest.find(':');
            dirs.emplace_back(rest.substr(0, sep));
            rest = sep == std::string_view::npos ? std::string_view() : rest.substr(sep + 1);
        }
    }
    dirs.emplace_back("/usr/sbin");
    dirs.emplace_back("/sbin");
    return usbmux_installed(address, dirs);
}

}  // namespace pavoret::platform
