// Service discovery: the handshake request and the directory read from the
// fake RSD service through a loopback tunnel, the answer's port and field
// rules, and every failure text.
#include <gtest/gtest.h>

#include <asio/this_coro.hpp>
#include <ios-testbed/fake_coredevice.h>
#include <pavoret-testing/log_capture.h>

#include "ostrel/rsd.h"
#include "ostrel/xpc_connection.h"
#include "run.h"

using namespace ostrel;
using ostrel::testing::run;
using pavoret::testbed::FakeXpcService;
using pavoret::testbed::LoopbackTunnelNet;
using plist::Dictionary;
using plist::Value;
using K = OstrelError::Kind;

namespace {

constexpr std::uint16_t rsd_port = 58783;
constexpr const char* display_service = "com.apple.coredevice.displayservice";

// Port is a Value rather than a number so that tests can pass wrong types. Without properties the
// key is left out entirely, which is not the same as an empty dictionary.
Dictionary service(Value port, std::optional<Dictionary> properties = std::nullopt) {
    Dictionary d{{"Entitlement", Value("com.apple.private.coredevice")}, {"Port", std::move(port)}};
    if (properties) d.set("Properties", std::move(*properties));
    return d;
}

// A complete answer around the given services. Tests remove or replace one member at a time, so
// whatever fails is due to that member.
Dictionary answer_with(Dictionary services) {
    return Dictionary{{"MessagingProtocolVersion", Value(7)},
                      {"UUID", Value("5B3C1F7A-9E2D-4C61-8A0B-3D7E6F1A2B4C")},
                      {"Properties", Dictionary{{"ProductVersion", Value("17.4")}, {"BuildVersion", Value("21E219")}}},
                      {"Services", std::move(services)}};
}

}  // namespace

TEST(Rsd, ReadsTheDirectoryAndConnectsServicesThroughTheTunnel) {
    // Two fake services stand behind one tunnel: one answers discovery, the other plays the
    // display service.
    FakeXpcService display_fake, rsd;
    rsd.set_script(
        pavoret::testbed::rsd_script(pavoret::testbed::rsd_answer({{display_service, 51234}, {"com.apple.x", 5}})));
    LoopbackTunnelNet tunnel;
    // Maps a device port to the local port the fake really listens on. The client sees only the
    // device's numbers; com.apple.x with port 5 is listed but not mapped, as nothing connects to
    // it.
    tunnel.map(rsd_port, rsd.port());
    tunnel.map(51234, display_fake.port());
    run([&]() -> Task<void> {
        // Two rounds here and one more connection below make three discovery handshakes, which the
        // port list and the UUID count rely on.
        for (int i = 0; i < 2; ++i) {
            auto dir = co_await connect_rsd(tunnel, rsd_port);
            EXPECT_TRUE(dir) << dir.error().display();
            if (!dir) co_return;
            EXPECT_EQ(dir->messaging_protocol_version, 7);
            EXPECT_EQ(dir->uuid, "5B3C1F7A-9E2D-4C61-8A0B-3D7E6F1A2B4C");
            EXPECT_EQ(*dir->properties.find("ProductVersion")->as_string(), "17.4");
            EXPECT_EQ(dir->services.size(), 2u);
            EXPECT_EQ(dir->services.at(display_service).port, 51234);
            EXPECT_TRUE(dir->services.at(display_service).uses_remote_xpc);
            EXPECT_EQ(dir->services.at(display_service).service_version, 1);
            EXPECT_TRUE(has_rsd_service(*dir, display_service));
            // Names are compared with case.
            EXPECT_FALSE(has_rsd_service(*dir, "com.apple.CoreDevice.DisplayService"));
        }
        auto dir = co_await connect_rsd(tunnel, rsd_port);
        // Looks the name up in the directory and connects to the port found there, 51234.
        auto stream = co_await connect_rsd_service(*dir, tunnel, display_service);
        EXPECT_TRUE(stream);
        if (!stream) co_return;
        auto c = co_await h2_connect(std::move(*stream));
        EXPECT_TRUE(c && co_await xpc_handshake(*c));
        // The fake receives on its own schedule, so the test waits for the three messages of the
        // XPC handshake instead of reading the list at once.
        EXPECT_TRUE(display_fake.wait_for([&] { return display_fake.messages().size() == 3; }));
        auto missing = co_await connect_rsd_service(*dir, tunnel, "com.apple.none");
        EXPECT_TRUE(!missing && missing.error().kind() == K::ServiceNotFound);
        if (!missing) {
            EXPECT_EQ(missing.error().display(), "service not found");
        }
    }());
    // Ports in the order they were connected. The unknown service adds no entry: the lookup fails
    // before the tunnel is used.
    EXPECT_EQ(tunnel.connected_ports(), (std::vector<std::uint16_t>{rsd_port, rsd_port, rsd_port, 51234}));
    // Each connection: the three handshake messages, then one request.
    std::vector<XpcUuid> uuids;
    for (const auto& m : rsd.messages()) {
        // Skips handshake messages, which have no body, no dictionary or an empty one. What
        // remains is the request, one per connection.
        if (!m.body || !m.body->as_dictionary() || m.body->as_dictionary()->empty()) continue;
        EXPECT_EQ(m.stream, 1u);
        EXPECT_EQ(m.flags, 0x101u);
        EXPECT_EQ(m.msg_id, 1u);
        EXPECT_EQ(
            pavoret::testbed::xpc_shape(*m.body),
            "MessageType:String,MessagingProtocolVersion:UInt64,UUID:Uuid,Properties:Dictionary,Services:Dictionary");
        const auto& d = *m.body->as_dictionary();
        EXPECT_EQ(*d.find("MessageType")->as_string(), "Handshake");
        EXPECT_EQ(*d.find("MessagingProtocolVersion")->as_uint64(), 7u);
        const auto& props = *d.find("Properties");
        EXPECT_EQ(pavoret::testbed::xpc_shape(props), "RemoteXPCVersionFlags:UInt64,SensitivePropertiesVisible:Bool");
        // The number is 2^56 + 6. It does not fit in 32 bits and must travel as an unsigned 64-bit
        // value.
        EXPECT_EQ(*props.as_dictionary()->find("RemoteXPCVersionFlags")->as_uint64(), 72057594037927942u);
        EXPECT_TRUE(*props.as_dictionary()->find("SensitivePropertiesVisible")->as_bool());
        EXPECT_TRUE(d.find("Services")->as_dictionary()->empty());
        const auto u = *d.find("UUID")->as_uuid();
        // The high half of byte 6 is a UUID's version, here 4 for random, and the top two bits of
        // byte 8 are its variant, binary 10.
        EXPECT_EQ(u[6] >> 4, 4);
        EXPECT_EQ(u[8] >> 6, 2);
        uuids.push_back(u);
    }
    // Must stop the test on failure, since the lines below index the list.
    ASSERT_EQ(uuids.size(), 3u);
    // Every connection has to identify itself with a new UUID.
    EXPECT_NE(uuids[0], uuids[1]);
    EXPECT_NE(uuids[1], uuids[2]);
}

TEST(Rsd, ServicePortsAndProperties) {
    pavoret::testing::LogCapture logs;
    Dictionary services;
    services.set("plain", service(Value("62078")));
    services.set("plus", service(Value("+62078")));
    // The text becomes part of the name, which gives five distinct entries; equal names would
    // replace one another. 65536 is one above the largest port, and a sign alone has no digits.
    for (const char* bad : {"65536", "-1", "abc", "", "+"}) services.set(std::string("bad") + bad, service(Value(bad)));
    // A port given as an integer is refused too, even with a valid value.
    services.set("number", service(Value(62078)));
    services.set("not a dictionary", Value("x"));
    services.set("no entitlement", Dictionary{{"Port", Value("1")}});
    // The features list keeps its strings and drops the 5, and a negative service version is kept
    // as it is.
    services.set("featured",
                 service(Value("1"), Dictionary{{"UsesRemoteXPC", Value(true)},
                                                {"Features", plist::Array{Value("a"), Value(5), Value("b")}},
                                                {"ServiceVersion", Value(std::int64_t(-3))}}));
    // Each property has the wrong type here. Such properties count as absent; they do not cost the
    // service its entry.
    services.set("odd properties", service(Value("2"), Dictionary{{"UsesRemoteXPC", Value("yes")},
                                                                  {"Features", Value("a")},
                                                                  {"ServiceVersion", Value("1")}}));
    auto dir = parse_rsd_answer(Value(answer_with(services)));
    ASSERT_TRUE(dir) << dir.error().debug();
    // Of twelve services, four survive: plain, plus, featured and odd properties. One bad entry
    // never makes the whole answer fail.
    EXPECT_EQ(dir->services.size(), 4u);
    EXPECT_EQ(dir->services.at("plain").port, 62078);
    EXPECT_EQ(dir->services.at("plus").port, 62078);
    const auto& plain = dir->services.at("plain");
    EXPECT_FALSE(plain.uses_remote_xpc);
    EXPECT_FALSE(plain.features);
    EXPECT_FALSE(plain.service_version);
    const auto& featured = dir->services.at("featured");
    EXPECT_TRUE(featured.uses_remote_xpc);
    EXPECT_EQ(featured.features, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(featured.service_version, -3);
    EXPECT_EQ(dir->services.at("odd properties"), (RsdServiceEntry{"com.apple.private.coredevice", 2, false, {}, {}}));
    // The five bad texts and the integer port.
    EXPECT_EQ(logs.count("Service did not contain port string"), 6u);
    EXPECT_EQ(logs.count("Service is not a dictionary!"), 1u);
    EXPECT_EQ(logs.count("Service did not contain entitlement string"), 1u);
}

TEST(Rsd, MissingPartsOfTheAnswerInOrder) {
    pavoret::testing::LogCapture logs;
    // An entry that leaves one log line each time the services are read, which makes the order of
    // the checks visible.
    const Dictionary one_bad{{"bad", Value("x")}};
    auto without = [&](const char* key) {
        Dictionary d = answer_with(one_bad);
        d.remove(key);
        return d;
    };
    auto services_array = answer_with({});
    services_array.set("Services", plist::Array{});
    auto unsigned_version = answer_with({});
    // 2^63 is one more than a signed 64-bit integer can hold. Such a version is treated as if it
    // were missing.
    unsigned_version.set("MessagingProtocolVersion", Value(plist::Integer::from_unsigned(std::uint64_t(1) << 63)));
    const struct {
        Value answer;
        const char* text;
    } cases[] = {
        {Value(plist::Array{}), "missing Services dictionary in RSD handshake"},
        {Value(services_array), "missing Services dictionary in RSD handshake"},
        {Value(without("MessagingProtocolVersion")), "missing MessagingProtocolVersion in RSD handshake"},
        {Value(unsigned_version), "missing MessagingProtocolVersion in RSD handshake"},
        {Value(without("UUID")), "missing UUID in RSD handshake"},
        {Value(without("Properties")), "missing Properties dictionary in RSD handshake"},
    };
    for (const auto& c : cases) {
        auto r = parse_rsd_answer(c.answer);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().kind(), K::UnexpectedResponse);
        EXPECT_EQ(*r.error().text(), c.text);
    }
    // The services were read before the missing UUID was noticed.
    EXPECT_EQ(logs.count("Service is not a dictionary!"), 3u);
    // No answer at all gives an empty result and not a crash.
    EXPECT_FALSE(get_rsd_properties(nullptr));
}

TEST(Rsd, FailuresBecomeOneText) {
    // The first fake completes the connection but sends an answer with no usable Services; the
    // second hangs up.
    FakeXpcService refusing, closing;
    Dictionary bad = answer_with({});
    bad.set("Services", plist::Array{});
    refusing.set_script(pavoret::testbed::rsd_script(bad));
    closing.close_connection();  // runs as soon as the client connects
    // The tunnel named closed has a mapping for port 1 as well, so its failure can only come from
    // being closed.
    LoopbackTunnelNet tunnel, closed;
    tunnel.map(1, refusing.port());
    tunnel.map(2, closing.port());
    closed.map(1, refusing.port());
    closed.close();
    // The prefix tells how far it got: "RSD connect" when no stream was opened, "RSD handshake"
    // when one was. Port 3 has no mapping and is refused; that text is taken from the system's own
    // message because it differs between platforms.
    const struct {
        LoopbackTunnelNet* tunnel;
        std::uint16_t port;
        std::string text;
    } cases[] = {
        {&closed, 1, "RSD connect: adapter closed"},
        {&tunnel, 3, "RSD connect: " + std::make_error_code(std::errc::connection_refused).message()},
        {&tunnel, 1, "RSD handshake: unexpected response from device: missing Services dictionary in RSD handshake"},
        {&tunnel, 2, "RSD handshake: unexpected response from device: HTTP/2 connection closed by peer"},
    };
    for (const auto& c : cases) {
        auto r = run(connect_rsd(*c.tunnel, c.port));
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().display(), c.text);
    }
    // A directory filled by hand suffices, as the service lookup needs no discovery beforehand.
    RsdDirectory dir;
    dir.services["x"] = {"e", 1, false, {}, {}};
    // Unlike connect_rsd, this passes the socket error on with its kind and its text unprefixed.
    auto through_closed = run(connect_rsd_service(dir, closed, "x"));
    ASSERT_FALSE(through_closed);
    EXPECT_EQ(through_closed.error().kind(), K::Socket);
    EXPECT_EQ(through_closed.error().io()->text(), "adapter closed");
}
