// The usbmux client and the device provider against the fake usbmux service
// on TCP and on a UNIX socket.
#include <gtest/gtest.h>

#include <ios-testbed/fake_device.h>
#include <ios-testbed/pki.h>
#include <pavoret-testing/env.h>
#include <pavoret-testing/log_capture.h>
#include <pavoret-testing/usb_fixture.h>

#include "ostrel/provider.h"
#include "ostrel/usbmuxd.h"
#include "run.h"

using namespace ostrel;
using ostrel::testing::run;
using pavoret::testbed::FakeUsbmuxd;
using pavoret::testing::ScopedEnv;
using pavoret::testing::TempDir;
using plist::Dictionary;
using plist::Value;
using K = OstrelError::Kind;

namespace {

std::string ipv4_record(std::uint8_t first, std::uint8_t second) {
    std::string b = {char(first), char(second), char(0xF2), char(0x7E), char(192), char(168), char(1), char(5)};
    return b + std::string(8, '\0');
}

// A reply as the fake service would frame it, with tag 0.
std::string reply_packet(const Dictionary& d) { return FakeUsbmuxd::packet(0, d); }

// Opens a connection of its own for each call, with tag 0, and passes on the error of whichever
// step failed.
Task<Result<std::vector<UsbmuxdDevice>>> list_at(UsbmuxdAddr addr) {
    auto c = co_await connect_usbmuxd(addr, 0);
    if (!c) co_return fail(std::move(c.error()));
    co_return co_await list_usbmuxd_devices(*c);
}

// Tag 9 is there to be found again in the recorded request. The usbmux connection is moved into
// the call, since on success it becomes the connection to the device's port.
Task<Result<DeviceConnection>> connect_at(UsbmuxdAddr addr, std::uint32_t id, std::uint16_t port) {
    auto c = co_await connect_usbmuxd(addr, 9);
    if (!c) co_return fail(std::move(c.error()));
    co_return co_await connect_device_port(std::move(*c), id, port, "quillet");
}

}  // namespace

TEST(UsbmuxdAddr, FromTheEnvironment) {
    {
        // A null value removes the variable for this block, so a setting on the machine running
        // the tests does not matter.
        ScopedEnv unset("USBMUXD_SOCKET_ADDRESS", nullptr);
        auto a = usbmuxd_addr_from_env();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->kind, UsbmuxdAddr::Kind::Unix);
        EXPECT_EQ(a->text(), "/var/run/usbmuxd");
    }
    // A bracketed IPv6 or plain IPv4 address with a port is taken as TCP, and "UNIX:" is cut off
    // to leave the path. A host name is not resolved: localhost:27015 is a parse error.
    struct Case {
        const char* value;
        const char* text;  // nullptr: the parse error
    } cases[] = {
        {"[::1]:27015", "[::1]:27015"},
        {"127.0.0.1:27015", "127.0.0.1:27015"},
        {"UNIX:/run/mux", "/run/mux"},
        {"localhost:27015", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        ScopedEnv set("USBMUXD_SOCKET_ADDRESS", c.value);
        auto a = usbmuxd_addr_from_env();
        // An assertion, because the branches below read either the value or the error, and the
        // wrong one must not be touched.
        ASSERT_EQ(a.has_value(), c.text != nullptr) << c.value;
        if (a) {
            EXPECT_EQ(a->text(), c.text);
        } else {
            ASSERT_EQ(a.error().kind(), OstrelError::Kind::AddrParseError) << c.value;
            EXPECT_EQ(a.error().lower()->text, "invalid socket address syntax");
        }
    }
}

TEST(UsbmuxdPacket, ByteVectors) {
    auto p = serialize_usbmuxd_packet(0, usbmuxd_list_devices_request());
    ASSERT_TRUE(p);
    const std::string xml = *plist::to_xml(Value(usbmuxd_list_devices_request()));
    // The length counts the 16-byte header as well as the XML.
    const std::uint32_t len = std::uint32_t(xml.size() + 16);
    // Four 32-bit words, low byte first: the length, 1, 8 and the tag, here 0. A length of 0x0123
    // would start with the bytes 23 01 00 00.
    std::string header = {
        char(len & 0xFF), char(len >> 8), char(len >> 16), char(len >> 24), 1, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(*p, header + xml);
    const auto a = xml.find("<key>MessageType</key>"), b = xml.find("<key>ClientVersionString</key>"),
               c = xml.find("<key>kLibUSBMuxVersion</key>");
    // The keys must keep this order. A key that is not found has position npos, the largest value,
    // so the chain of comparisons together with the last check also proves that all three are
    // there.
    EXPECT_TRUE(a < b && b < c && c != std::string::npos);
    EXPECT_NE(xml.find("<string>ostrel-rs</string>"), std::string::npos);
    EXPECT_NE(xml.find("<integer>3</integer>"), std::string::npos);

    const Dictionary connect = usbmuxd_connect_request(7, 62078);
    // The port goes out with its two bytes swapped: 62078 is 0xF27E, sent as 0x7EF2, which is
    // 32498.
    EXPECT_EQ(connect,
              (Dictionary{{"MessageType", Value("Connect")}, {"DeviceID", Value(7)}, {"PortNumber", Value(32498)}}));
    EXPECT_EQ(*usbmuxd_connect_request(1, 0x1234).find("PortNumber")->as_integer(), plist::Integer(0x3412));
    EXPECT_EQ(usbmuxd_read_pair_record_request("abc"),
              (Dictionary{{"MessageType", Value("ReadPairRecord")}, {"PairRecordID", Value("abc")}}));
}

TEST(UsbmuxdPacket, NetworkAddressForms) {
    using T = UsbmuxdConnectionType;
    // Length 28 (1C) and family 17, then six bytes before the address; with 16 address bytes and
    // the four added below the record has the 28 bytes it claims.
    std::string v6 = std::string{char(0x1C), char(0x17)} + std::string(6, '\0');
    for (int i = 0; i < 16; ++i) v6 += char(i == 15 ? 1 : 0);  // ::1
    v6 += std::string(4, '\0');
    // The first byte picks the layout. 02 and 17 name the family directly, while 10 and 1C are
    // lengths and the family follows in the second byte. So 10 1E is a length with an unexpected
    // family, and 05 is neither. Records cut to 7, 12 and 20 bytes each fall below a different
    // minimum.
    struct Case {
        std::string bytes;
        std::optional<std::string> debug;  // nothing: fails with the text
        // The error text if decoding fails, otherwise the warning that must be logged; left empty,
        // the log is not checked.
        std::string text_or_log;
    } cases[] = {
        {ipv4_record(0x02, 0x00), "Network(192.168.1.5)", ""},
        {ipv4_record(0x10, 0x02), "Network(192.168.1.5)", ""},
        {ipv4_record(0x02, 0x00).substr(0, 7), std::nullopt, "network address too short, expected at least 8 bytes"},
        {ipv4_record(0x02, 0x00).substr(0, 12), std::nullopt, "IPv4 network address too short, expected 16 bytes"},
        {ipv4_record(0x10, 0x1E), "Unknown(\"Network 1E\")", "Expected IPv4 family (02) but got 1E for length 0x10"},
        {std::string{char(0x1C), char(0x1E)} + std::string(26, '\0'), "Unknown(\"Network 1E\")",
         "Expected IPv6 family (17) but got 1E for length 0x1C"},
        {v6, "Network(::1)", ""},
        {std::string{char(0x17)} + v6.substr(1), "Network(::1)", ""},
        {v6.substr(0, 20), std::nullopt, "IPv6 network address too short, expected 28 bytes"},
        {std::string(16, char(0x05)), "Unknown(\"Network 05\")", "Unknown IP address protocol: 05"},
    };
    // One capture spans all cases; the expected warnings differ from each other, so none can be
    // satisfied by an earlier case.
    pavoret::testing::LogCapture logs;
    for (const auto& c : cases) {
        auto r = decode_network_address(as_bytes(c.bytes));
        ASSERT_EQ(r.has_value(), c.debug.has_value()) << c.text_or_log;
        if (r) {
            EXPECT_EQ(r->debug(), *c.debug);
            if (!c.text_or_log.empty()) {
                EXPECT_TRUE(logs.contains("[warning] ostrel::usbmuxd::des: " + c.text_or_log));
            }
        } else {
            EXPECT_EQ(r.error().kind(), K::UnexpectedResponse);
            EXPECT_EQ(*r.error().text(), c.text_or_log);
        }
    }
    // A default-constructed connection type is USB.
    EXPECT_EQ(T{}.debug(), "Usb");
    auto usb = decode_usbmuxd_device({5, "usb", "abc", std::nullopt});
    ASSERT_TRUE(usb);
    // The type name is compared with its case: "usb" is not "USB" and is kept as an unknown type
    // instead of failing.
    EXPECT_EQ(usb->connection_type.debug(), "Unknown(\"usb\")");
    // Only a network device needs an address; the USB-like entry above did without one.
    auto missing = decode_usbmuxd_device({5, "Network", "abc", std::nullopt});
    ASSERT_FALSE(missing);
    EXPECT_EQ(*missing.error().text(), "network device missing NetworkAddress field");
}

TEST(UsbmuxdClient, ListsOverTcpAndUnixSocket) {
    TempDir dir;
    // The same expectations hold for both transports; with a path the fake listens on a UNIX
    // socket, without one on TCP.
    for (bool unix_socket : {false, true}) {
        FakeUsbmuxd mux(unix_socket ? std::optional(dir.path() / "usbmuxd") : std::nullopt);
        mux.add_device({3, "00008030-001A2D3E0C38802E", "USB", std::nullopt});
        // Seven bytes of address are one too few. The device is left out with a warning, and the
        // rest of the list survives: three devices are added, two come back.
        mux.add_device({4, "short-address", "Network", ipv4_record(0x02, 0).substr(0, 7)});
        mux.add_device({5, "wifi-phone", "Network", ipv4_record(0x02, 0)});
        pavoret::testing::LogCapture logs;
        auto list = run(list_at(mux.address()));
        ASSERT_TRUE(list) << list.error().debug();
        ASSERT_EQ(list->size(), 2u);
        EXPECT_EQ((*list)[0].udid, "00008030-001A2D3E0C38802E");
        EXPECT_EQ((*list)[0].device_id, 3u);
        EXPECT_EQ((*list)[0].connection_type.kind, UsbmuxdConnectionType::Kind::Usb);
        EXPECT_EQ((*list)[1].connection_type.debug(), "Network(192.168.1.5)");
        EXPECT_TRUE(logs.contains("[warning] ostrel::usbmuxd::des: Device address bytes len < 8"));
        ASSERT_EQ(mux.requests().size(), 1u);
        // The fake keeps the bytes as they came, so this compares the request on the wire with the
        // serializer's output.
        EXPECT_EQ(mux.requests()[0].raw, *serialize_usbmuxd_packet(0, usbmuxd_list_devices_request()));
    }
}

TEST(UsbmuxdClient, BadRepliesAndRefusedConnects) {
    FakeUsbmuxd mux;
    // The framing cases sit on the edges. Length 0F is 15, one less than the header. 0x01000011 is
    // 16777233, which less the header is 16777217, one over the limit. A reply cut at 20 bytes
    // ends inside its body and is a socket error, while a body of the right length filled with 'x'
    // is read whole and fails as a plist.
    struct Case {
        std::string reply;
        K kind;
        std::string text;
    } cases[] = {
        {reply_packet({{"Number", Value(3)}}), K::Usbmuxd, "device refused connection"},
        {reply_packet({{"Number", Value(1)}}), K::Usbmuxd, "bad command"},
        {reply_packet({{"Number", Value(2)}}), K::Usbmuxd, "bad device"},
        {reply_packet({{"Number", Value(6)}}), K::Usbmuxd, "usb bad version"},
        {reply_packet({{"Number", Value(5)}}), K::UnexpectedResponse,
         "unexpected response from device: unknown usbmuxd connect error code"},
        {reply_packet({{"Number", Value(-1)}}), K::UnexpectedResponse,
         "unexpected response from device: unknown usbmuxd connect error code"},
        {reply_packet({{"MessageType", Value("Result")}}), K::UnexpectedResponse,
         "unexpected response from device: missing Number field in usbmuxd connect response"},
        {std::string("\x0F\x00\x00\x00\x01\x00\x00\x00\x08\x00\x00\x00\x00\x00\x00\x00", 16), K::UnexpectedResponse,
         "unexpected response from device: usbmuxd packet length 15 is shorter than its 16-byte header"},
        {std::string("\x11\x00\x00\x01\x01\x00\x00\x00\x08\x00\x00\x00\x00\x00\x00\x00", 16), K::UnexpectedResponse,
         "unexpected response from device: usbmuxd packet of 16777217 bytes is larger than the limit of 16777216 bytes"},
        {reply_packet({}).substr(0, 20), K::Socket, "device socket io failed"},
        {FakeUsbmuxd::packet(0, {}).substr(0, 16) + std::string(FakeUsbmuxd::packet(0, {}).size() - 16, 'x'), K::Plist,
         "io on plist"},
    };
    for (const auto& c : cases) {
        // The script ignores the request and sends the case's bytes. It holds `c` by reference, so
        // it is replaced in every round.
        mux.set_script([&](const Dictionary&) { return std::optional(c.reply); });
        auto r = run(connect_at(mux.address(), 1, 62078));
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().kind(), c.kind) << r.error().debug();
        EXPECT_EQ(r.error().display(), c.text);
    }
    EXPECT_EQ(mux.requests().back().body,
              (Dictionary{{"MessageType", Value("Connect")}, {"DeviceID", Value(1)}, {"PortNumber", Value(32498)}}));
    // The tag is the fourth header word; 9 is what connect_at passed.
    EXPECT_EQ(mux.requests().back().words[3], 9u) << "the connection's tag";

    // A list reply without DeviceList, or with a malformed entry.
    for (const Dictionary& bad :
         {Dictionary{}, Dictionary{{"DeviceList", Value(plist::Array{Value(Dictionary{{"DeviceID", Value(4)}})})}}}) {
        // Both replies are well-formed plists, so the failure comes from turning them into a
        // device list and not from the framing.
        mux.set_script([&](const Dictionary&) { return std::optional(reply_packet(bad)); });
        auto r = run(list_at(mux.address()));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), K::Plist);
    }
}

TEST(UsbmuxdClient, UnreachableServiceIsASocketError) {
    TempDir dir;
    UsbmuxdAddr addr;
    // Only the path is set, to a name that does not exist in a fresh directory, so the connect
    // itself fails.
    addr.path = (dir.path() / "none").string();
    auto r = run(list_at(addr));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), K::Socket);
    EXPECT_NE(r.error().debug().find("No such file or directory"), std::string::npos) << r.error().debug();
}

TEST(UsbmuxdProvider, ConnectsAndReadsPairRecords) {
    FakeUsbmuxd mux;
    const auto pki = pavoret::testbed::make_device_pki({1024, false});
    mux.add_device({7, "phone-7", "USB", std::nullopt});
    mux.set_pair_record("phone-7", pavoret::testbed::make_pair_record(pki, pavoret::testbed::CertForm::Pem));
    mux.serve_port(7, 62078, pavoret::testbed::serve_plain_echo);

    const UsbmuxdProvider provider = new_usbmuxd_provider({{}, "phone-7", 7}, mux.address(), "quillet-label");
    // The text shows the tag as 7, the same number as the device id; the requests checked further
    // down carry it.
    EXPECT_EQ(provider.debug(), "UsbmuxdProvider { addr: " + mux.address().text() +
                                    ", tag: 7, udid: \"phone-7\", device_id: 7, label: \"quillet-label\" }");
    const Dictionary hello{{"Hello", Value(1)}};
    // The second connection is opened before the first is used, and the echo then runs over the
    // first. A provider that shared one usbmux connection would fail here, since that connection
    // is given up to the device's port.
    auto both = run([&]() -> Task<Result<Dictionary>> {
        auto first = co_await provider.connect(62078);
        if (!first) co_return fail(std::move(first.error()));
        auto second = co_await provider.connect(62078);
        if (!second) co_return fail(std::move(second.error()));
        EXPECT_EQ(second->label, "quillet-label");
        // The provider passes its label on to the connection but no device identifier.
        EXPECT_FALSE(second->udid);
        if (auto s = co_await send_plist(*first, hello); !s) co_return fail(std::move(s.error()));
        co_return co_await read_plist(*first);
    }());
    ASSERT_TRUE(both) << both.error().debug();
    EXPECT_EQ(*both->find("Echo")->as_dictionary(), (Dictionary{{"Hello", Value(1)}}));
    EXPECT_EQ(mux.connections(), 2u) << "one usbmux connection per connect";
    // Runs before the pair record is asked for, so all recorded requests are connects. A pair
    // record request has neither DeviceID nor PortNumber, and the lookups below would fail on it.
    for (const auto& r : mux.requests()) {
        EXPECT_EQ(r.words[3], 7u);
        EXPECT_EQ(*r.body.find("DeviceID")->as_integer(), plist::Integer(7));
        EXPECT_EQ(*r.body.find("PortNumber")->as_integer(), plist::Integer(32498));
    }

    auto record = run(provider.get_pairing_file());
    ASSERT_TRUE(record) << record.error().debug();
    // The record was made with PEM certificates, yet the parsed one holds the DER bytes.
    EXPECT_EQ(record->root_certificate, plist::Data(pki.root.cert_der.begin(), pki.root.cert_der.end()));

    // Building a provider for a device the service does not know succeeds; the error comes with
    // the first request, and differs between reading the record and connecting.
    const UsbmuxdProvider stranger = new_usbmuxd_provider({{}, "unknown", 8}, mux.address(), "x");
    auto missing = run(stranger.get_pairing_file());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(),
              "unexpected response from device: missing PairRecordData in pair record response");
    auto refused = run(stranger.connect(1234));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().debug(), "Usbmuxd(ConnectionRefused)");
}

// The fixture that stands for usbmuxd in the driver-status tests.
TEST(UsbmuxdClient, ListsFromTheDriverStatusFixture) {
    TempDir dir;
    // This is the fake from pavoret::testing, not the one the alias above names, so the client is
    // held to a second implementation of the service.
    pavoret::testing::FakeUsbmuxd fake(dir.path() / "usbmuxd");
    // One entry leaves out the connection type and the other names it; both must be listed.
    fake.set_devices({{1, "00008030-001A2D3E0C38802E"}, {2, "abc", "USB"}});
    UsbmuxdAddr addr;
    addr.path = fake.path().string();
    auto list = run(list_at(addr));
    ASSERT_TRUE(list) << list.error().debug();
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[1].udid, "abc");
    // The same client call that just succeeded must now return an error.
    fake.set_reply("not a plist");
    EXPECT_FALSE(run(list_at(addr)));
}
