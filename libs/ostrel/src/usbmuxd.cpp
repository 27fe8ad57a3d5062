/*
 * Talks to usbmuxd over a Unix or TCP socket, using property-list packets behind a 16-byte header.
 * An exchange builds a request dictionary, sends it with send_usbmuxd_packet and takes the answer
 * from read_usbmuxd_packet. Replies are paired with requests by order alone, so a caller finishes
 * one exchange before starting the next on the same connection. Device lists pass through two
 * stages: the first checks the shape of the reply, the second interprets addresses. A successful
 * connect_device_port ends the packet protocol on that socket and hands it over as a device
 * stream.
 */
#include "ostrel/usbmuxd.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <pavoret-core/byte_order.h>

#include "log.h"

namespace ostrel {
namespace {

auto log() { return detail::log("ostrel::usbmuxd"); }
auto des_log() { return detail::log("ostrel::usbmuxd::des"); }

// Makes an awaited operation hand back its error code in a tuple instead of throwing, which lets
// the connect code turn it into a Result.
constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace

std::string UsbmuxdConnectionType::debug() const {
    switch (kind) {
    case Kind::Usb: return "Usb";
    case Kind::Network: return "Network(" + address.to_string() + ")";
    case Kind::Unknown: return "Unknown(" + debug_quote(text) + ")";
    }
    return {};
}

Result<UsbmuxdAddr> usbmuxd_addr_from_env() {
    auto addr = pavoret::platform::usbmux_address_from_env();
    if (!addr) return fail(OstrelError::addr_parse(std::move(addr.error())));
    return std::move(*addr);
}

// Opens the socket on the executor of the running coroutine and stores the tag, which
// send_usbmuxd_packet later writes into the packet header. A bad address and a failed connect both
// come back as a socket error.
Task<Result<UsbmuxdConnection>> connect_usbmuxd(UsbmuxdAddr addr, std::uint32_t tag) {
    auto executor = co_await asio::this_coro::executor;
    if (addr.kind == UsbmuxdAddr::Kind::Unix) {
        asio::local::stream_protocol::socket socket(executor);
        auto [ec] = co_await socket.async_connect(asio::local::stream_protocol::endpoint(addr.path), as_tuple);
        if (ec) co_return fail(OstrelError::socket(IoError::from(ec)));
        co_return UsbmuxdConnection{make_unix_stream(std::move(socket)), tag};
    }
    std::error_code ec;
    const auto ip = asio::ip::make_address(addr.host, ec);
    if (ec) co_return fail(OstrelError::socket(IoError::from(ec)));
    asio::ip::tcp::socket socket(executor);
    auto [cec] = co_await socket.async_connect(asio::ip::tcp::endpoint(ip, addr.port), as_tuple);
    if (cec) co_return fail(OstrelError::socket(IoError::from(cec)));
    co_return UsbmuxdConnection{make_tcp_stream(std::move(socket)), tag};
}

// Lays out four little-endian 32-bit words (total length, version, message type, tag) followed by
// the XML.
Result<std::string> serialize_usbmuxd_packet(std::uint32_t tag, const plist::Dictionary& dictionary) {
    auto xml = plist::to_xml(plist::Value(dictionary));
    if (!xml) return fail(OstrelError::plist(xml.error().debug()));
    std::string packet;
    // The length counts the header too: 300 bytes of XML are announced as 316, and
    // read_usbmuxd_packet subtracts the same 16 bytes.
    pavoret::append_le<std::uint32_t>(packet, std::uint32_t(xml->size() + usbmuxd_header_size));
    pavoret::append_le<std::uint32_t>(packet, 1);  // version
    pavoret::append_le<std::uint32_t>(packet, 8);  // property list
    pavoret::append_le<std::uint32_t>(packet, tag);
    return packet + *xml;
}

Task<Result<void>> send_usbmuxd_packet(UsbmuxdConnection& c, const plist::Dictionary& dictionary) {
    auto packet = serialize_usbmuxd_packet(c.tag, dictionary);
    if (!packet) co_return fail(std::move(packet.error()));
    if (auto r = co_await write_all(*c.socket, as_bytes(*packet)); !r) co_return fail(OstrelError::socket(r.error()));
    co_return Result<void>();
}

// Reads the fixed header, then exactly the number of bytes it announces. Of the header only the
// length word is used. After an error the stream may stand in the middle of a packet.
Task<Result<plist::Dictionary>> read_usbmuxd_packet(UsbmuxdConnection& c) {
    std::uint8_t header[usbmuxd_header_size];
    if (auto r = co_await read_exact(*c.socket, header); !r) co_return fail(OstrelError::socket(r.error()));
    // Each byte is widened before the shift, because uint8_t promotes to signed int and a top byte
    // of 0x80 or more would not fit after << 24. Bytes 3C 01 00 00 give 0x13C, or 316.
    const std::uint32_t total = std::uint32_t(header[0]) | std::uint32_t(header[1]) << 8 |
                                std::uint32_t(header[2]) << 16 | std::uint32_t(header[3]) << 24;
    // Keeps the subtraction below from wrapping: a total of 10 would otherwise give a body length
    // of 4294967290.
    if (total < usbmuxd_header_size)
        co_return fail(OstrelError::unexpected_response(
            fmt::format("usbmuxd packet length {} is shorter than its 16-byte header", total)));
    const std::uint32_t length = total - usbmuxd_header_size;
    // The length comes from the other side, so it is bounded before a buffer of that size is
    // allocated.
    if (length > max_message_bytes)
        co_return fail(OstrelError::unexpected_response(
            fmt::format("usbmuxd packet of {} bytes is larger than the limit of {} bytes", length, max_message_bytes)));
    OSTREL_DEBUG(log(), "Reading {} bytes from muxer", length);
    std::string body(length, '\0');
    if (auto r = co_await read_exact(*c.socket, as_writable_bytes(body)); !r)
        co_return fail(OstrelError::socket(r.error()));
    auto value = plist::from_bytes(body);
    if (!value) co_return fail(OstrelError::plist(value.error().debug()));
    plist::Dictionary* dict = value->as_dictionary();
    if (!dict) co_return fail(OstrelError::plist("top value is not a dictionary"));
    OSTREL_DEBUG(log(), "Read from muxer: {}", pretty_print_plist(plist::redacted(plist::Value(*dict)), 0));
    co_return std::move(*dict);
}

plist::Dictionary usbmuxd_list_devices_request() {
    plist::Dictionary d;
    d.set("MessageType", "ListDevices");
    d.set("ClientVersionString", "ostrel-rs");
    d.set("kLibUSBMuxVersion", 3);
    return d;
}

plist::Dictionary usbmuxd_connect_request(std::uint32_t device_id, std::uint16_t port) {
    plist::Dictionary d;
    d.set("MessageType", "Connect");
    d.set("DeviceID", plist::Value(plist::Integer::from_unsigned(device_id)));
    // The service reads the port in network byte order.
    d.set("PortNumber", int(std::uint16_t(port << 8 | port >> 8)));
    return d;
}

plist::Dictionary usbmuxd_read_pair_record_request(const std::string& udid) {
    plist::Dictionary d;
    d.set("MessageType", "ReadPairRecord");
    d.set("PairRecordID", udid);
    return d;
}

// Checks presence and types but leaves the meaning of the values to decode_usbmuxd_device. One
// malformed entry fails the whole list, whereas an entry that fails only in the later decoding is
// dropped alone by list_usbmuxd_devices. An empty array gives an empty vector.
Result<std::vector<RawUsbmuxdDevice>> deserialize_device_list(const plist::Dictionary& reply) {
    auto bad = [](std::string what) { return fail(OstrelError::plist("device list: " + std::move(what))); };
    const plist::Value* list = reply.find("DeviceList");
    if (!list) return bad("missing field `DeviceList`");
    if (!list->as_array()) return bad("`DeviceList` is not an array");
    std::vector<RawUsbmuxdDevice> out;
    for (const plist::Value& element : *list->as_array()) {
        const plist::Dictionary* d = element.as_dictionary();
        if (!d) return bad("an entry is not a dictionary");
        RawUsbmuxdDevice raw;
        const plist::Value* id = d->find("DeviceID");
        if (!id) return bad("missing field `DeviceID`");
        auto id_value = id->as_integer() ? id->as_integer()->as_unsigned() : std::nullopt;
        if (!id_value || *id_value > UINT32_MAX) return bad("`DeviceID` is not an unsigned 32-bit integer");
        raw.device_id = std::uint32_t(*id_value);
        const plist::Value* props_value = d->find("Properties");
        if (!props_value) return bad("missing field `Properties`");
        const plist::Dictionary* props = props_value->as_dictionary();
        if (!props) return bad("`Properties` is not a dictionary");
        const plist::Value* type = props->find("ConnectionType");
        const plist::Value* serial = props->find("SerialNumber");
        if (!type || !type->as_string()) return bad("`ConnectionType` is missing or not a string");
        if (!serial || !serial->as_string()) return bad("`SerialNumber` is missing or not a string");
        raw.connection_type = *type->as_string();
        raw.serial_number = *serial->as_string();
        if (const plist::Value* na = props->find("NetworkAddress")) {
            if (!na->as_data()) return bad("`NetworkAddress` is not data");
            raw.network_address = *na->as_data();
        }
        out.push_back(std::move(raw));
    }
    return out;
}

// Turns a raw socket address into an IP address. The first byte is either the family itself or a
// structure length (0x10 for IPv4, 0x1C for IPv6) with the family in the second byte. A known
// family with too few bytes is an error, while an unfamiliar one succeeds as Kind::Unknown with
// text such as "Network 1E".
Result<UsbmuxdConnectionType> decode_network_address(ConstBytes b) {
    using T = UsbmuxdConnectionType;
    auto unknown = [](std::uint8_t family) { return T{T::Kind::Unknown, {}, fmt::format("Network {:02X}", family)}; };
    // Guarantees that b[0] and b[1] exist for the switch; the lambdas check the larger sizes they
    // need.
    if (b.size() < 8) {
        des_log()->warn("Device address bytes len < 8");
        return fail(OstrelError::unexpected_response("network address too short, expected at least 8 bytes"));
    }
    // The address sits in bytes 4 to 7: a 16-byte input starting 10 02 00 00 C0 A8 01 05 gives
    // 192.168.1.5.
    auto ipv4 = [&]() -> Result<T> {
        if (b.size() < 16) {
            des_log()->warn("IPv4 address is less than 16 bytes");
            return fail(OstrelError::unexpected_response("IPv4 network address too short, expected 16 bytes"));
        }
        return T{T::Kind::Network, asio::ip::address_v4({b[4], b[5], b[6], b[7]}), {}};
    };
    // Takes bytes 8 to 23 as the address. The last four of the 28 bytes are required but not read,
    // so the result carries no scope id.
    auto ipv6 = [&]() -> Result<T> {
        if (b.size() < 28) {
            des_log()->warn("IPv6 address is less than 28 bytes");
            return fail(OstrelError::unexpected_response("IPv6 network address too short, expected 28 bytes"));
        }
        asio::ip::address_v6::bytes_type bytes;
        std::copy(b.begin() + 8, b.begin() + 24, bytes.begin());
        return T{T::Kind::Network, asio::ip::address_v6(bytes), {}};
    };
    switch (b[0]) {
    case 0x02: return ipv4();
    case 0x10:
        if (b[1] == 0x02) return ipv4();
        des_log()->warn("Expected IPv4 family ({:02X}) but got {:02X} for length 0x10", 0x02, b[1]);
        return unknown(b[1]);
    case 0x17: return ipv6();
    case 0x1C:
        if (b[1] == 0x17) return ipv6();
        des_log()->warn("Expected IPv6 family ({:02X}) but got {:02X} for length 0x1C", 0x17, b[1]);
        return unknown(b[1]);
    default: des_log()->warn("Unknown IP address protocol: {:02X}", b[0]); return unknown(b[0]);
    }
}

// The type string is matched exactly, so "usb" in lower case would become Kind::Unknown and keep
// its text. A network entry without a usable address is an error instead.
Result<UsbmuxdDevice> decode_usbmuxd_device(const RawUsbmuxdDevice& raw) {
    UsbmuxdDevice d;
    d.udid = raw.serial_number;
    d.device_id = raw.device_id;
    if (raw.connection_type == "USB") {
        d.connection_type = {UsbmuxdConnectionType::Kind::Usb, {}, {}};
    } else if (raw.connection_type == "Network") {
        if (!raw.network_address) {
            des_log()->warn("Device is network attached, but has no network info");
            return fail(OstrelError::unexpected_response("network device missing NetworkAddress field"));
        }
        auto t = decode_network_address(*raw.network_address);
        if (!t) return fail(std::move(t.error()));
        d.connection_type = std::move(*t);
    } else {
        d.connection_type = {UsbmuxdConnectionType::Kind::Unknown, {}, raw.connection_type};
    }
    OSTREL_DEBUG(des_log(), "Connection type: {}", d.connection_type.debug());
    return d;
}

Task<Result<std::vector<UsbmuxdDevice>>> list_usbmuxd_devices(UsbmuxdConnection& c) {
    if (auto r = co_await send_usbmuxd_packet(c, usbmuxd_list_devices_request()); !r)
        co_return fail(std::move(r.error()));
    auto reply = co_await read_usbmuxd_packet(c);
    if (!reply) co_return fail(std::move(reply.error()));
    auto raw = deserialize_device_list(*reply);
    if (!raw) co_return fail(std::move(raw.error()));
    std::vector<UsbmuxdDevice> out;
    // An entry that cannot be decoded is left out without failing the call, so the result can be
    // shorter than the list usbmuxd sent.
    for (const auto& entry : *raw)
        if (auto d = decode_usbmuxd_device(entry)) out.push_back(std::move(*d));
    co_return out;
}

// Takes the connection by value because a successful Connect changes what the socket carries: from
// then on its bytes belong to the device's port, and no further usbmuxd packet may be sent. On
// failure the connection is given up too, so another attempt needs a new one.
Task<Result<DeviceConnection>> connect_device_port(UsbmuxdConnection c, std::uint32_t device_id, std::uint16_t port,
                                                   std::string label) {
    OSTREL_DEBUG(log(), "Connecting to device {} on port {}", device_id, port);
    if (auto r = co_await send_usbmuxd_packet(c, usbmuxd_connect_request(device_id, port)); !r)
        co_return fail(std::move(r.error()));
    auto reply = co_await read_usbmuxd_packet(c);
    if (!reply) co_return fail(std::move(reply.error()));
    const plist::Value* number = reply->find("Number");
    if (!number || !number->as_integer())
        co_return fail(OstrelError::unexpected_response("missing Number field in usbmuxd connect response"));
    using K = UsbmuxdError::Kind;
    const auto code = number->as_integer()->as_signed();
    if (code && *code == 0) co_return DeviceConnection(std::move(c.socket), std::move(label));
    if (code && *code == 1) co_return fail(OstrelError::usbmuxd({K::BadCommand, {}}));
    if (code && *code == 2) co_return fail(OstrelError::usbmuxd({K::BadDevice, {}}));
    if (code && *code == 3) co_return fail(OstrelError::usbmuxd({K::ConnectionRefused, {}}));
    if (code && *code == 6) co_return fail(OstrelError::usbmuxd({K::BadVersion, {}}));
    co_return fail(OstrelError::unexpected_response("unknown usbmuxd connect error code"));
}

// The pairing file arrives as a data blob inside the reply, so two parses follow each other:
// read_usbmuxd_packet for the outer dictionary, then parse_pairing_file for the blob.
Task<Result<PairingFile>> read_pair_record(UsbmuxdConnection& c, std::string udid) {
    OSTREL_DEBUG(log(), "Getting pair record for {}", udid);
    if (auto r = co_await send_usbmuxd_packet(c, usbmuxd_read_pair_record_request(udid)); !r)
        co_return fail(std::move(r.error()));
    auto reply = co_await read_usbmuxd_packet(c);
    if (!reply) co_return fail(std::move(reply.error()));
    const plist::Value* data = reply->find("PairRecordData");
    if (!data || !data->as_data())
        co_return fail(OstrelError::unexpected_response("missing PairRecordData in pair record response"));
    const plist::Data& bytes = *data->as_data();
    co_return parse_pairing_file(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace ostrel
