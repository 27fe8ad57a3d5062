/*
 * Checks the CDTunnel handshake at three levels: the exact request bytes, the parsing of reply
 * bodies from a table, and the whole exchange over a local socket pair. The exchange runs on one
 * thread, with the peer's reply queued before the handshake starts.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/use_future.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "pavoret-apple/cdtunnel.h"

using namespace pavoret::apple;
using K = ostrel::OstrelError::Kind;

// Eight bytes of magic, two of length and 45 of JSON make 55; 0x2D is 45. The explicit 10 is
// needed because the literal holds a zero byte.
TEST(CdTunnel, Request) {
    const std::string r = cdtunnel_request();
    ASSERT_EQ(r.size(), 55u);
    EXPECT_EQ(r, std::string("CDTunnel\x00\x2D", 10) + R"({"mtu":16000,"type":"clientHandshakeRequest"})");
}

TEST(CdTunnel, ReplyTable) {
    // With `info` set, the reply must parse to exactly that; otherwise `kind` and `text` tell the
    // error. An absent mtu becomes 1500 and an absent port 0. The numbers out of range are picked
    // to look valid when cut to 16 bits: 124319 - 65536 = 58783 and 67036 - 65536 = 1500.
    struct Case {
        const char* body;
        std::optional<TunnelInfo> info;
        K kind = K::UnexpectedResponse;
        const char* text = "";
    } cases[] = {
        {R"({"clientParameters":{"address":"fd00::2","netmask":"ffff:ffff::","mtu":1500},"serverAddress":"fd00::1","serverRSDPort":58783,"type":"serverHandshakeResponse"})",
         TunnelInfo{"fd00::2", "ffff:ffff::", "fd00::1", 1500, 58783}},
        {R"({"clientParameters":{"address":"fd00::2"},"serverAddress":"fd00::1"})",
         TunnelInfo{"fd00::2", "", "fd00::1", 1500, 0}},
        {R"({"clientParameters":{"address":"fd00::2","mtu":"1400","netmask":5},"serverAddress":"fd00::1","serverRSDPort":-3})",
         TunnelInfo{"fd00::2", "", "fd00::1", 1500, 0}},  // wrong types count as absent
        {R"({"clientParameters":{"address":"fd00::2","mtu":1280},"serverAddress":"fd00::1","serverRSDPort":65535})",
         TunnelInfo{"fd00::2", "", "fd00::1", 1280, 65535}},
        {"not json", std::nullopt, K::Json},
        {"[1]", std::nullopt, K::UnexpectedResponse, "missing clientParameters in CDTunnel handshake response"},
        {R"({"serverAddress":"fd00::1"})", std::nullopt, K::UnexpectedResponse,
         "missing clientParameters in CDTunnel handshake response"},
        {R"({"clientParameters":{"address":7},"serverAddress":"fd00::1"})", std::nullopt, K::UnexpectedResponse,
         "missing client address in CDTunnel handshake response"},
        {R"({"clientParameters":{"address":"fd00::2"}})", std::nullopt, K::UnexpectedResponse,
         "missing serverAddress in CDTunnel handshake response"},
        // A value above 16 bits would be cut to another port or size.
        {R"({"clientParameters":{"address":"fd00::2"},"serverAddress":"fd00::1","serverRSDPort":124319})", std::nullopt,
         K::UnexpectedResponse, "serverRSDPort out of range in CDTunnel handshake response"},
        {R"({"clientParameters":{"address":"fd00::2","mtu":67036},"serverAddress":"fd00::1"})", std::nullopt,
         K::UnexpectedResponse, "mtu out of range in CDTunnel handshake response"},
        {R"({"clientParameters":{"address":"fd00::2","mtu":1279},"serverAddress":"fd00::1"})", std::nullopt,
         K::UnexpectedResponse, "mtu below 1280 in CDTunnel handshake response"},
    };
    for (const auto& c : cases) {
        auto r = parse_tunnel_info(c.body);
        if (c.info) {
            ASSERT_TRUE(r) << c.body << " " << r.error().debug();
            EXPECT_EQ(*r, *c.info) << c.body;
            continue;
        }
        ASSERT_FALSE(r) << c.body;
        EXPECT_EQ(r.error().kind(), c.kind) << c.body;
        // The "not json" case has no text, so only its kind is checked.
        if (*c.text) {
            EXPECT_EQ(r.error().debug(), std::string("UnexpectedResponse(\"") + c.text + "\")") << c.body;
        }
    }
}

namespace {

// The handshake against raw reply bytes on a socket pair.
ostrel::Result<TunnelInfo> handshake_with(const std::string& reply, std::string* request = nullptr) {
    asio::io_context io;
    asio::local::stream_protocol::socket ours(io), theirs(io);
    asio::local::connect_pair(ours, theirs);
    auto stream = ostrel::make_unix_stream(std::move(ours));
    std::string got(55, '\0');
    // The reply waits in the socket buffer and the sending side is shut before the handshake runs.
    // A reply that is too short therefore ends in an error and not in an endless wait.
    asio::write(theirs, asio::buffer(reply));
    theirs.shutdown(asio::socket_base::shutdown_send);
    auto f = asio::co_spawn(io, cdtunnel_handshake(*stream), asio::use_future);
    io.run();
    // Needs all 55 bytes, so the handshake must have sent its full request even when the reply is
    // bad.
    asio::read(theirs, asio::buffer(got));
    if (request) *request = got;
    return f.get();
}

// The length goes high byte first in two bytes, so a body may have at most 65535 bytes.
std::string frame(const std::string& body) {
    return std::string("CDTunnel") + char(body.size() >> 8) + char(body.size() & 0xFF) + body;
}

}  // namespace

TEST(CdTunnel, HandshakeOnAStream) {
    std::string request;
    auto ok = handshake_with(
        frame(
            R"({"clientParameters":{"address":"fd00::2","mtu":1500},"serverAddress":"fd00::1","serverRSDPort":58783})"),
        &request);
    ASSERT_TRUE(ok) << ok.error().debug();
    EXPECT_EQ(ok->server_rsd_port, 58783);
    EXPECT_EQ(request, cdtunnel_request());

    // substr(8) drops the right magic and keeps the length and body, so only the magic is wrong.
    auto magic = handshake_with("CDTunnex" + frame("{}").substr(8));
    ASSERT_FALSE(magic);
    EXPECT_EQ(magic.error().debug(), "UnexpectedResponse(\"invalid CDTunnel magic in handshake response\")");
    // Leaves the ten header bytes and 5 of the 23 body bytes announced.
    auto cut = handshake_with(frame(R"({"clientParameters":{}})").substr(0, 15));
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().kind(), K::Socket) << "a reply that ends early";
}
