// Length-prefixed property-list messages over a socket pair whose far end is
// a scripted peer thread.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sstream>

#include <chrono>
#include <functional>
#include <thread>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <ios-testbed/fake_device.h>

#include <pavoret-core/log.h>
#include "ostrel/connection.h"
#include "run.h"

using namespace ostrel;
using ostrel::testing::run;
using pavoret::testbed::PeerChannel;
using plist::Dictionary;
using plist::Value;
using K = OstrelError::Kind;

namespace {

// Puts a four-byte length in front, highest byte first, which counts the body and not itself: a
// body of 42 bytes starts with 00 00 00 2A.
std::string frame(std::string_view body) {
    const auto n = std::uint32_t(body.size());
    std::string out = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    return out + std::string(body);
}

// Dereferences the result unchecked, so the dictionary must be one that can be encoded.
std::string xml(const Dictionary& d) { return *plist::to_xml(Value(d)); }

// A connection whose peer runs `peer` on the other end of a socket pair.
DeviceConnection peer_connection(const asio::any_io_executor& executor, std::thread& thread,
                                 std::function<void(PeerChannel&)> peer) {
    asio::local::stream_protocol::socket ours(executor), theirs(executor);
    asio::local::connect_pair(ours, theirs);
    // Takes the descriptor away from Asio, so that the thread below is its one owner and closes
    // it.
    const int fd = theirs.release();
    // The thread is handed out through `thread`, and the caller must join it. Whatever `peer`
    // captures by reference has to live until that join.
    thread = std::thread([fd, peer = std::move(peer)] {
        PeerChannel channel(fd);
        // When `peer` returns, the far end is shut down and closed. A reader still waiting for
        // bytes then gets an error instead of hanging, which the cut-off messages below depend on.
        peer(channel);
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    });
    return DeviceConnection(make_unix_stream(std::move(ours)), "quillet-test");
}

// Reads one reply sent as these raw bytes.
Result<Dictionary> reply_to(std::string raw) {
    // Declared outside the coroutine so that it can be joined after run has returned; destroying a
    // thread that was not joined ends the program.
    std::thread t;
    auto r = run([&]() -> Task<Result<Dictionary>> {
        auto ex = co_await asio::this_coro::executor;
        auto c = peer_connection(ex, t, [raw](PeerChannel& ch) { ch.write_all(raw.data(), raw.size()); });
        co_return co_await read_plist(c);
    }());
    t.join();
    return r;
}

}  // namespace

TEST(DeviceConnection, SendsXmlAndReadsXmlOrBinary) {
    std::thread t;
    // Filled by the peer thread and read here only after the join, so it needs no lock.
    std::string received;
    const Dictionary answer{{"Answer", Value(42)}};
    auto r = run([&]() -> Task<Result<Dictionary>> {
        auto ex = co_await asio::this_coro::executor;
        auto c = peer_connection(ex, t, [&](PeerChannel& ch) {
            unsigned char word[4];
            ch.read_exact(word, 4);
            // Rebuilds the length from its four bytes, highest first, and makes room before the
            // body is read straight into the string.
            received.resize(std::size_t(word[0]) << 24 | std::size_t(word[1]) << 16 | std::size_t(word[2]) << 8 |
                            word[3]);
            ch.read_exact(received.data(), received.size());
            // The answer is binary although the request was XML: the reader has to accept either
            // form.
            const std::string reply = frame(*plist::to_binary(Value(answer)));
            ch.write_all(reply.data(), reply.size());
        });
        Dictionary request;
        request.set("Label", c.label);
        request.set("Request", "GetValue");
        if (auto s = co_await send_plist(c, request); !s) co_return fail(std::move(s.error()));
        co_return co_await read_plist(c);
    }());
    t.join();
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(*r->find("Answer")->as_integer(), plist::Integer(42));
    // Compares the complete text, which shows that the request went out as XML and that the peer
    // got the whole body.
    EXPECT_EQ(received, xml({{"Label", Value("quillet-test")}, {"Request", Value("GetValue")}}));
}

TEST(DeviceConnection, ErrorRepliesAndBadBodies) {
    // An error name without a kind of its own becomes its text, with the description in brackets
    // after it. A number becomes its digits unless ErrorString gives a text, and a boolean is
    // refused. Two rows end early: one inside the length, one after 6 of the 22 body bytes it
    // announced. The last row sends a length of 0x01000001 and no body, so trying to read the body
    // would give Socket instead.
    struct Case {
        std::string raw;
        K kind;
        // Left empty where the text is not compared.
        std::string payload;
    } cases[] = {
        {frame(""), K::Plist, ""},
        {frame(*plist::to_xml(Value(plist::Array{Value(1)}))), K::Plist, ""},
        {frame("not a plist"), K::Plist, ""},
        {frame(xml({{"Error", Value("SessionInactive")}})), K::SessionInactive, ""},
        {frame(xml({{"Error", Value("Odd")}, {"ErrorDescription", Value("why")}})), K::UnknownErrorType, "Odd (why)"},
        {frame(xml({{"Error", Value(7)}})), K::UnknownErrorType, "7"},
        {frame(xml({{"Error", Value(7)}, {"ErrorString", Value("Seven")}})), K::UnknownErrorType, "Seven"},
        {frame(xml({{"Error", Value(true)}})), K::UnexpectedResponse, "error value is not a string or integer"},
        {frame(xml({{"Error", Value("InternalError")}})), K::InternalError, "No context"},
        {std::string("\x00\x00", 2), K::Socket, ""},
        {frame("<plist><dict/></plist>").substr(0, 10), K::Socket, ""},
        // Past the 16 MiB limit: refused before the body is read.
        {std::string("\x01\x00\x00\x01", 4), K::UnexpectedResponse,
         "message of 16777217 bytes is larger than the limit of 16777216 bytes"},
    };
    for (const auto& c : cases) {
        auto r = reply_to(c.raw);
        ASSERT_FALSE(r) << c.raw;
        EXPECT_EQ(r.error().kind(), c.kind) << r.error().debug();
        if (!c.payload.empty()) {
            ASSERT_TRUE(r.error().text()) << r.error().debug();
            EXPECT_EQ(*r.error().text(), c.payload);
        }
    }
}

TEST(DeviceConnection, NoStreamMeansNoEstablishedConnection) {
    DeviceConnection c;
    auto r = run(read_plist(c));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), K::NoEstablishedConnection);
    auto s = run(send_plist(c, Dictionary{}));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().display(), "no established connection");
    // This text is not valid UTF-8, yet the missing stream is what gets reported: it is checked
    // before the value is encoded.
    auto u = run(send_plist(c, Value(std::string("\xFF"))));
    EXPECT_EQ(u.error().kind(), K::NoEstablishedConnection);
}

TEST(DeviceConnection, InvalidTextIsUtf8Error) {
    std::thread t;
    // C3 opens a two-byte character, but 28 cannot continue one. No valid text comes before it,
    // hence `valid_up_to: 0` in the message.
    const Dictionary bad{{"Name", Value(std::string("\xC3\x28"))}};
    auto r = run([&]() -> Task<Result<void>> {
        auto ex = co_await asio::this_coro::executor;
        auto c = peer_connection(ex, t, [](PeerChannel&) {});
        co_return co_await send_plist(c, bad);
    }());
    t.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), K::Utf8);
    EXPECT_EQ(r.error().debug(), "Utf8(FromUtf8Error { bytes: [195, 40], valid_up_to: 0 })");
}

TEST(DeviceConnection, RsdCheckin) {
    auto request = [](const char* r) { return Dictionary{{"Request", Value(r)}}; };
    // `replies` are sent in order, and `error` is empty for the one exchange that succeeds. Each
    // of the two replies is tried with the Request field missing or not a string, and with the
    // wrong name in it.
    struct Case {
        std::vector<Dictionary> replies;
        std::optional<std::string> error;
    } cases[] = {
        {{request("RSDCheckin"), request("StartService")}, std::nullopt},
        {{request("StartService")}, "RSDCheckin request field mismatch"},
        {{Dictionary{}}, "missing Request field in RSDCheckin response"},
        {{request("RSDCheckin"), Dictionary{{"Request", Value(1)}}}, "missing Request field in StartService response"},
        {{request("RSDCheckin"), request("RSDCheckin")}, "StartService request field mismatch"},
    };
    for (const auto& c : cases) {
        std::thread t;
        std::optional<Dictionary> sent;
        auto r = run([&]() -> Task<Result<void>> {
            auto ex = co_await asio::this_coro::executor;
            auto conn = peer_connection(ex, t, [&](PeerChannel& ch) {
                // Waits for the check-in, then sends the replies back to back without waiting for
                // anything more from the client.
                sent = ch.read_plist();
                for (const auto& reply : c.replies) ch.send_plist(reply);
            });
            co_return co_await rsd_checkin(conn);
        }());
        t.join();
        // Looked at after the join, because the peer thread sets it.
        ASSERT_TRUE(sent);
        // The whole dictionary is compared, so an extra field would fail too. The label is the
        // connection's own, and the version is a string, not a number.
        EXPECT_EQ(*sent, (Dictionary{{"Label", Value("quillet-test")},
                                     {"ProtocolVersion", Value("2")},
                                     {"Request", Value("RSDCheckin")}}));
        if (!c.error) {
            EXPECT_TRUE(r) << r.error().debug();
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "unexpected response from device: " + *c.error);
    }
}

TEST(DeviceConnection, AReadCanBeCancelled) {
    using namespace asio::experimental::awaitable_operators;
    std::thread t;
    std::promise<void> release;
    // A std::function must be copyable and a plain future is not, so the peer captures a shared
    // one.
    auto gate = release.get_future().share();
    auto r = run([&]() -> Task<bool> {
        auto ex = co_await asio::this_coro::executor;
        // The peer keeps its end open and silent. If it returned at once, the socket would close
        // and the read would finish with an error, perhaps ahead of the timer.
        auto c = peer_connection(ex, t, [gate](PeerChannel&) { gate.wait(); });
        asio::steady_timer timer(ex, std::chrono::milliseconds(20));
        // Waits for whichever ends first and cancels the other. The index of the result is 0 for
        // the read and 1 for the timer.
        auto winner = co_await (read_plist(c) || timer.async_wait(asio::use_awaitable));
        co_return winner.index() == 1;
    }());
    // Has to come before the join: the peer waits on the gate, so joining first would block for
    // ever.
    release.set_value();
    t.join();
    EXPECT_TRUE(r) << "the timer wins and the read is dropped";
}

// Lockdown messages carry private keys and certificates as data: at debug
// level the sent and received lines name their size, never their bytes.
TEST(DeviceConnection, DebugLinesShowDataOnlyByItsSize) {
    std::ostringstream out;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    pavoret::core::log_sinks()->add_sink(sink);
    auto logger = pavoret::core::logger("ostrel");
    // Kept so that the level can be put back, as the logger is shared with the other tests in this
    // program.
    const auto level = logger->level();
    logger->set_level(spdlog::level::debug);
    // Ten bytes, which is where the "<10 bytes>" looked for below comes from.
    const plist::Data secret{'S', 'E', 'C', 'R', 'E', 'T', '-', 'K', 'E', 'Y'};
    std::thread t;
    auto r = run([&]() -> Task<Result<Dictionary>> {
        auto ex = co_await asio::this_coro::executor;
        auto c = peer_connection(ex, t, [&](PeerChannel& ch) {
            unsigned char word[4];
            ch.read_exact(word, 4);
            std::string body(
                std::size_t(word[0]) << 24 | std::size_t(word[1]) << 16 | std::size_t(word[2]) << 8 | word[3], '\0');
            ch.read_exact(body.data(), body.size());
            const std::string reply = frame(*plist::to_binary(Value(Dictionary{{"EscrowBag", Value(secret)}})));
            ch.write_all(reply.data(), reply.size());
        });
        Dictionary request;
        // The data sits one dictionary deeper here than in the reply, so nested values are covered
        // as well.
        request.set("PairRecord", Value(Dictionary{{"HostPrivateKey", Value(secret)}}));
        if (auto s = co_await send_plist(c, request); !s) co_return fail(std::move(s.error()));
        co_return co_await read_plist(c);
    }());
    t.join();
    // The level and the sink are put back before the first ASSERT, which would leave the function
    // on failure. The sink refers to the local stream `out` and must not stay registered after it
    // is gone.
    logger->set_level(level);
    pavoret::core::log_sinks()->remove_sink(sink);
    ASSERT_TRUE(r) << r.error().debug();
    const std::string text = out.str();
    EXPECT_NE(text.find("HostPrivateKey"), std::string::npos) << text;
    EXPECT_NE(text.find("EscrowBag"), std::string::npos) << text;
    EXPECT_NE(text.find("<10 bytes>"), std::string::npos) << text;
    // The start of the data in three forms: plain text, hex bytes (53 45 43 is SEC) and Base64
    // (U0VDUkVU is SECRET).
    for (const char* leak : {"SECRET", "53 45 43", "U0VDUkVU"})
        EXPECT_EQ(text.find(leak), std::string::npos) << leak << "\n" << text;
}
