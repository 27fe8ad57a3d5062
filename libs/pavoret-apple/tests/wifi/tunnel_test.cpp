// The Wi-Fi tunnel's own messages: the createListener request and reply,
// and the CDTunnel reply inside TLS.
#include <gtest/gtest.h>

#include <ostrel/connection.h>

#include "../../src/wifi/tunnel.h"
#include "pavoret-apple/cdtunnel.h"

using namespace pavoret::apple;

namespace {

// Builds the magic, a two-byte length with the high byte first, and the body. A length of 300
// becomes 01 2C. Passing `declared` lets the header disagree with the body; left out, the body's
// real size is used, which must stay below 65536 to fit.
std::string frame(const std::string& body, std::size_t declared = std::string::npos) {
    if (declared == std::string::npos) declared = body.size();
    std::string out = "CDTunnel";
    out += char(declared >> 8);
    out += char(declared & 0xFF);
    return out + body;
}

// The debug form shows the kind of error around its message, as in UnexpectedResponse("..."), so
// one comparison checks both.
std::string error_of(const ostrel::OstrelError& e) { return e.debug(); }

}  // namespace

TEST(CreateListener, RequestIsSortedCompactJsonWithTheSecret) {
    std::vector<std::uint8_t> secret(32);
    // Counting bytes make the key easy to check by hand: 00 01 02 encodes to AAEC, and 32 bytes
    // leave two over, which gives the single "=" at the end.
    for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = std::uint8_t(i);
    EXPECT_EQ(
        wifi::create_listener_request(secret),
        R"({"request":{"_0":{"createListener":{"key":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=","transportProtocolType":"tcp"}}}})");
}

TEST(CreateListener, PortIsTakenWholeOrRefused) {
    // A case has either a port or an error, and the loop chooses its checks by the port, so the
    // null error of a good case is not read. 65535 is the highest port taken. 70000 cut to 16 bits
    // would pass as 4464, so it must fail, as must a port given as text or below zero.
    struct Case {
        const char* reply;
        std::optional<std::uint16_t> port;
        const char* error;
    } cases[] = {
        {R"({"response":{"_1":{"createListener":{"port":49152}}}})", 49152, nullptr},
        {R"({"response":{"_1":{"createListener":{"port":65535}}}})", 65535, nullptr},
        {R"({"response":{"_1":{"createListener":{"port":70000}}}})", std::nullopt,
         R"(UnexpectedResponse("missing createListener.port in response: {\"createListener\":{\"port\":70000}}"))"},
        {R"({"response":{"_1":{"createListener":{"port":"49152"}}}})", std::nullopt,
         R"(UnexpectedResponse("missing createListener.port in response: {\"createListener\":{\"port\":\"49152\"}}"))"},
        {R"({"response":{"_1":{"createListener":{"port":-1}}}})", std::nullopt,
         R"(UnexpectedResponse("missing createListener.port in response: {\"createListener\":{\"port\":-1}}"))"},
        {R"({"response":{"_0":{}}})", std::nullopt,
         R"(UnexpectedResponse("missing response._1 in encrypted response"))"},
    };
    for (const auto& c : cases) {
        auto r = wifi::create_listener_port(ostrel::as_bytes(c.reply));
        if (c.port) {
            ASSERT_TRUE(r) << c.reply;
            EXPECT_EQ(*r, *c.port);
        } else {
            ASSERT_FALSE(r) << c.reply;
            EXPECT_EQ(error_of(r.error()), c.error) << c.reply;
        }
    }
    auto garbage = wifi::create_listener_port(ostrel::as_bytes("{not json"));
    ASSERT_FALSE(garbage);
    // Text that is no JSON at all is another kind of error than JSON with the wrong content. Only
    // the kind is compared, not the message.
    EXPECT_EQ(garbage.error().name(), "InternalError");
}

TEST(WifiCdTunnelReply, FieldsDefaultsAndNumberChecks) {
    auto ok = parse_wifi_tunnel_reply(ostrel::as_bytes(frame(
        R"({"clientParameters":{"address":"fd00::2","mtu":1280,"netmask":"ffff:ffff::"},"serverAddress":"fd00::1","serverRSDPort":58783})")));
    ASSERT_TRUE(ok) << ok.error().debug();
    // The mtu of 1280 is the lowest one accepted, so this case also marks the limit that the 40
    // further down falls under.
    EXPECT_EQ(*ok, (TunnelInfo{"fd00::2", "ffff:ffff::", "fd00::1", 1280, 58783}));
    // Trailing bytes after the body are no concern.
    auto defaults = parse_wifi_tunnel_reply(
        ostrel::as_bytes(frame(R"({"clientParameters":{"address":"a","mtu":-5},"serverAddress":"b"})") + "tail"));
    ASSERT_TRUE(defaults);
    // A negative mtu is treated like a missing one and gives 1500, unlike the 40 below, which is
    // refused. A missing netmask becomes the empty string and a missing RSD port 0.
    EXPECT_EQ(*defaults, (TunnelInfo{"a", "", "b", 1500, 0}));
    auto fractional = parse_wifi_tunnel_reply(
        ostrel::as_bytes(frame(R"({"clientParameters":{"address":"a","mtu":1400.5},"serverAddress":"b"})")));
    ASSERT_TRUE(fractional);
    // A fraction is not rounded to 1400: a number that is not whole counts as absent and the
    // default applies.
    EXPECT_EQ(fractional->mtu, 1500);

    // The wrong-magic case gives its literal an explicit length of 4 to keep the leading zero
    // byte, at which a plain literal would end. Its length and body are in order, so the magic
    // alone is at fault. The frame that declares 3 bytes but carries 2 must be reported as too
    // short and not parsed as it is.
    struct Case {
        std::string bytes;
        const char* error;
    } cases[] = {
        {"CDTunnel\x00", R"(UnexpectedResponse("CDTunnel handshake response too short"))"},
        {"CDTunnex" + std::string("\x00\x02{}", 4),
         R"(UnexpectedResponse("CDTunnel handshake response missing magic header"))"},
        {frame("{}", 3), R"(UnexpectedResponse("CDTunnel handshake response too short"))"},
        {frame(R"({"serverAddress":"b"})"), R"(UnexpectedResponse("missing clientParameters in CDTunnel response"))"},
        {frame(R"({"clientParameters":"a","serverAddress":"b"})"),
         R"(UnexpectedResponse("missing client address in CDTunnel response"))"},
        {frame(R"({"clientParameters":{"address":"a"}})"),
         R"(UnexpectedResponse("missing server address in CDTunnel response"))"},
        {frame(R"({"clientParameters":{"address":"a","mtu":40},"serverAddress":"b"})"),
         R"(UnexpectedResponse("mtu below 1280 in CDTunnel response"))"},
        {frame(R"({"clientParameters":{"address":"a","mtu":65536},"serverAddress":"b"})"),
         R"(UnexpectedResponse("mtu out of range in CDTunnel response"))"},
        {frame(R"({"clientParameters":{"address":"a"},"serverAddress":"b","serverRSDPort":70000})"),
         R"(UnexpectedResponse("serverRSDPort out of range in CDTunnel response"))"},
    };
    for (const auto& c : cases) {
        auto r = parse_wifi_tunnel_reply(ostrel::as_bytes(c.bytes));
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(error_of(r.error()), c.error);
    }
    // The frame itself is complete here, so the failure comes from parsing the body, and again
    // only the kind of error is checked.
    auto not_json = parse_wifi_tunnel_reply(ostrel::as_bytes(frame("{nope")));
    ASSERT_FALSE(not_json);
    EXPECT_EQ(not_json.error().name(), "InternalError");
}
