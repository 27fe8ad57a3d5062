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
constexpr std::uint32_t max_reply = 16u << 20;

// A property-list value, as far as the device list needs one.
// A dictionary is its keys and, at the same places, its values: a vector of
// pairs would need the value type complete inside its own definition.
struct Plist;
using PlistArray = std::vector<Plist>;
struct Plist {
    enum class Type { String, Integer, Bool, Other, Array, Dict } type = Type::Other;
    std::string text;  // String, Integer (as written)
    bool flag = false;
    PlistArray array;  // Array; Dict: the values
    std::vector<std::string> keys;  // Dict

    const Plist* find(std::string_view key) const {
        for (std::size_t i = 0; i < keys.size() && i < array.size(); ++i)
            if (keys[i] == key) return &array[i];
        return nullptr;
    }
};

class PlistReader {
public:
    explicit PlistReader(std::string_view xml) : s_(xml) {}

    std::expected<Plist, std::string> document() {
        skip_misc();
        Tag tag;
        if (!open_tag(tag)) return fail();
        std::optional<Plist> value;
        if (tag.name == "plist") {
            if (tag.empty) return std::unexpected(std::string("empty property list"));
            skip_misc();
            Tag inner;
            if (!open_tag(inner)) return fail();
            value = parse(inner, 0);
            if (!value) return fail();
            skip_misc();
            if (!close_tag("plist")) return fail();
        } else {
            value = parse(tag, 0);
            if (!value) return fail();
        }
        return std::move(*value);
    }

private:
    struct Tag {
        std::string name;
        bool empty = false;
    };

    std::unexpected<std::string> fail() const { return std::unexpected(std::string("malformed property list")); }

    bool starts(std::string_view what) const { return s_.substr(pos_, what.size()) == what; }

    void skip_space() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\r' || s_[pos_] == '\t'))
            ++pos_;
    }

    // White space, the XML declaration, comments and the document type.
    void skip_misc() {
        for (;;) {
            skip_space();
            std::string_view close;
            if (starts("<?")) close = "?>";
            else if (starts("<!--")) close = "-->";
            else if (starts("<!")) close = ">";
            else return;
            auto end = s_.find(close, pos_);
            pos_ = end == std::string_view::npos ? s_.size() : end + close.size();
        }
    }

    bool open_tag(Tag& tag) {
        if (!starts("<") || starts("</")) return false;
        auto end = s_.find('>', pos_);
        if (end == std::string_view::npos) return false;
        std::string_view inside = s_.substr(pos_ + 1, end - pos_ - 1);
        pos_ = end + 1;
        tag.empty = !inside.empty() && inside.back() == '/';
        if (tag.empty) inside.remove_suffix(1);
        auto name_end = inside.find_first_of(" \t\r\n");
        tag.name = std::string(inside.substr(0, name_end));
        return !tag.name.empty();
    }

    bool close_tag(std::string_view name) {
        skip_space();
        std::string want = "</" + std::string(name);
        if (!starts(want)) return false;
        pos_ += want.size();
        skip_space();
        if (!starts(">")) return false;
        ++pos_;
        return true;
    }

    // Character data up to the closing tag, entities decoded.
    std::optional<std::string> text_until_close(const Tag& tag) {
        if (tag.empty) return std::string();
        auto end = s_.find('<', pos_);
        if (end == std::string_view::npos) return std::nullopt;
        std::string_view raw = s_.substr(pos_, end - pos_);
        pos_ = end;
        if (!close_tag(tag.name)) return std::nullopt;
        std::string out;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] != '&') {
                out += raw[i];
                continue;
            }
            auto semi = raw.find(';', i);
            if (semi == std::string_view::npos) return std::nullopt;
            std::string_view entity = raw.substr(i + 1, semi - i - 1);
            if (entity == "amp") out += '&';
            else if (entity == "lt") out += '<';
            else if (entity == "gt") out += '>';
            else if (entity == "quot") out += '"';
            else if (entity == "apos") out += '\'';
            else if (entity.size() > 1 && entity[0] == '#') {
                unsigned code = 0;
                bool hex = entity[1] == 'x' || entity[1] == 'X';
                auto digits = entity.substr(hex ? 2 : 1);
                auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code, hex ? 16 : 10);
                if (ec != std::errc() || p != digits.data() + digits.size() || code > 0x10FFFF) return std::nullopt;
                append_utf8(out, code);
            } else {
                return std::nullopt;
            }
            i = semi;
        }
        return out;
    }

    static void append_utf8(std::string& out, unsigned c) {
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }

    std::optional<Plist> parse(const Tag& tag, int depth) {
        if (depth > 32) return std::nullopt;
        Plist v;
        if (tag.name == "dict" || tag.name == "array") {
            const bool dict = tag.name == "dict";
            v.type = dict ? Plist::Type::Dict : Plist::Type::Array;
            if (tag.empty) return v;
            for (;;) {
                skip_misc();
                if (starts("</")) {
                    if (!close_tag(tag.name)) return std::nullopt;
                    return v;
                }
                Tag item;
                if (!open_tag(item)) return std::nullopt;
                std::string key;
                if (dict) {
                    if (item.name != "key") return std::nullopt;
                    auto k = text_until_close(item);
                    if (!k) return std::nullopt;
                    key = std::move(*k);
                    skip_misc();
                    if (!open_tag(item)) return std::nullopt;
                }
                auto value = parse(item, depth + 1);
                if (!value) return std::nullopt;
                if (dict) v.keys.push_back(std::move(key));
                v.array.push_back(std::move(*value));
            }
        }
        if (tag.name == "true" || tag.name == "false") {
            v.type = Plist::Type::Bool;
            v.flag = tag.name == "true";
            if (!tag.empty && !close_tag(tag.name)) return std::nullopt;
            return v;
        }
        if (tag.name == "string" || tag.name == "integer" || tag.name == "data" || tag.name == "real" ||
            tag.name == "date") {
            auto text = text_until_close(tag);
            if (!text) return std::nullopt;
            v.type = tag.name == "string" ? Plist::Type::String
                     : tag.name == "integer" ? Plist::Type::Integer
                                             : Plist::Type::Other;
            v.text = std::move(*text);
            return v;
        }
        return std::nullopt;
    }

    std::string_view s_;
    std::size_t pos_ = 0;
};

void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += char((v >> (8 * i)) & 0xFF);
}

std::uint32_t get_u32(const unsigned char* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

std::string system_error(const std::string& what) { return what + ": " + std::strerror(errno); }

bool send_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += std::size_t(n);
    }
    return true;
}

bool recv_all(int fd, void* buffer, std::size_t size) {
    auto* p = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::recv(fd, p + done, size - done, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += std::size_t(n);
    }
    return true;
}

}  // namespace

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
        if (a.path.empty() || a.path.size() >= sizeof(sockaddr_un::sun_path))
            return std::unexpected("invalid socket address syntax");
        return a;
    }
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
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535)
        return std::unexpected("invalid socket address syntax");
    unsigned char buf[sizeof(in6_addr)];
    std::string host_text(host);
    if (::inet_pton(v6 ? AF_INET6 : AF_INET, host_text.c_str(), buf) != 1)
        return std::unexpected("invalid socket address syntax");
    a.kind = UsbmuxAddress::Kind::Tcp;
    a.host = host_text;
    a.port = std::uint16_t(value);
    return a;
}

std::expected<UsbmuxAddress, std::string> usbmux_address_from_env() {
    if (const char* v = std::getenv("USBMUXD_SOCKET_ADDRESS")) return parse_usbmux_address(v);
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
        if (::access(program.c_str(), X_OK) == 0 && fs::is_regular_file(program, ec)) return true;
    }
    return false;
}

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

std::string usbmux_list_request(std::uint32_t tag) {
    const std::string body =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n<dict>\n"
        "\t<key>MessageType</key>\n\t<string>ListDevices</string>\n"
        "\t<key>ClientVersionString</key>\n\t<string>quillet</string>\n"
        "\t<key>ProgName</key>\n\t<string>quillet</string>\n"
        "\t<key>kLibUSBMuxVersion</key>\n\t<integer>3</integer>\n"
        "</dict>\n</plist>\n";
    std::string packet;
    put_u32(packet, std::uint32_t(body.size() + 16));
    put_u32(packet, 1);  // version
    put_u32(packet, 8);  // property list message
    put_u32(packet, tag);
    return packet + body;
}

std::expected<std::vector<UsbmuxDevice>, std::string> parse_usbmux_device_list(std::string_view xml) {
    if (xml.substr(0, 6) == "bplist") return std::unexpected("the usbmux service answered in binary form");
    auto doc = PlistReader(xml).document();
    if (!doc) return std::unexpected(doc.error());
    const Plist* list = doc->type == Plist::Type::Dict ? doc->find("DeviceList") : nullptr;
    if (!list || list->type != Plist::Type::Array) return std::unexpected("the usbmux service sent no device list");
    std::vector<UsbmuxDevice> out;
    for (const Plist& entry : list->array) {
        if (entry.type != Plist::Type::Dict) continue;
        const Plist* id = entry.find("DeviceID");
        const Plist* props = entry.find("Properties");
        if (!id || id->type != Plist::Type::Integer || !props || props->type != Plist::Type::Dict) continue;
        const Plist* serial = props->find("SerialNumber");
        const Plist* type = props->find("ConnectionType");
        if (!serial || serial->type != Plist::Type::String) continue;
        UsbmuxDevice d;
        auto [end, ec] = std::from_chars(id->text.data(), id->text.data() + id->text.size(), d.device_id);
        if (ec != std::errc() || end != id->text.data() + id->text.size()) continue;
        d.udid = serial->text;
        if (type && type->type == Plist::Type::String) d.connection_type = type->text;
        out.push_back(std::move(d));
    }
    return out;
}

std::expected<std::vector<UsbmuxDevice>, std::string> usbmux_list_devices(const UsbmuxAddress& address,
                                                                          std::chrono::milliseconds timeout) {
    Fd sock;
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (address.kind == UsbmuxAddress::Kind::Unix) {
        auto* un = reinterpret_cast<sockaddr_un*>(&storage);
        un->sun_family = AF_UNIX;
        if (address.path.size() >= sizeof un->sun_path) return std::unexpected("usbmux socket path too long");
        std::memcpy(un->sun_path, address.path.c_str(), address.path.size() + 1);
        length = sizeof(sockaddr_un);
    } else {
        // A literal address: no name lookup happens.
        addrinfo hints{};
        hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (::getaddrinfo(address.host.c_str(), std::to_string(address.port).c_str(), &hints, &found) != 0 || !found)
            return std::unexpected("invalid socket address syntax");
        std::memcpy(&storage, found->ai_addr, found->ai_addrlen);
        length = found->ai_addrlen;
        ::freeaddrinfo(found);
    }
    sock.fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock.fd < 0) return std::unexpected(system_error("socket"));
    // Linux applies the send time-out to connect as well.
    timeval tv{};
    tv.tv_sec = timeout.count() / 1000;
    tv.tv_usec = (timeout.count() % 1000) * 1000;
    ::setsockopt(sock.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(sock.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(sock.fd, reinterpret_cast<sockaddr*>(&storage), length) != 0)
        return std::unexpected(system_error("usbmux service at " + address.text()));
    if (!send_all(sock.fd, usbmux_list_request(1))) return std::unexpected(system_error("usbmux request"));
    unsigned char header[16];
    if (!recv_all(sock.fd, header, sizeof header)) return std::unexpected("the usbmux service did not answer");
    const std::uint32_t total = get_u32(header);
    if (total < 16 || total > max_reply) return std::unexpected("the usbmux service sent a bad packet");
    std::string body(total - 16, '\0');
    if (!recv_all(sock.fd, body.data(), body.size())) return std::unexpected("the usbmux service did not answer");
    return parse_usbmux_device_list(body);
}

}  // namespace pavoret::platform
