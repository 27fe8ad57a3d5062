// The RemoteXPC connection against the fake CoreDevice service, a libnghttp2
// server session: exact frames, flow control both ways, message cutting,
// every frame the client refuses, and the memory bounds on what the device
// sends.
#include <gtest/gtest.h>

#include <future>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <ios-testbed/fake_coredevice.h>
#include <pavoret-testing/log_capture.h>

#include "ostrel/xpc_connection.h"
#include "run.h"
#include "xpc_client.h"

using namespace ostrel;
using ostrel::testing::connect_to;
using ostrel::testing::run;
using pavoret::testbed::FakeXpcService;
using pavoret::testbed::H2Event;
using pavoret::testbed::raw_h2_frame;
using pavoret::testbed::xpc_message_bytes;
using K = OstrelError::Kind;

// ASSERT_* cannot leave a coroutine.
#define CO_ASSERT_TRUE(condition)               \
    if (!(condition)) {                         \
        ADD_FAILURE() << "failed: " #condition; \
        co_return;                              \
    }

namespace {

// Filters by HTTP/2 frame type and keeps the recorded order, so tests can index into the result.
std::vector<H2Event> of_type(const std::vector<H2Event>& events, std::uint8_t type) {
    std::vector<H2Event> out;
    for (const auto& e : events)
        if (e.type == type) out.push_back(e);
    return out;
}

// Matches type, stream and exact payload length; the comparison adds 0 or 1. The length is what
// tells frames apart: (4, 0, 0) counts SETTINGS acknowledgements, because an ACK is empty while a
// SETTINGS frame that carries values is not.
std::size_t count_client(const FakeXpcService& fake, std::uint8_t type, std::uint32_t stream, std::uint32_t length) {
    std::size_t n = 0;
    for (const auto& e : fake.client_frames()) n += e.type == type && e.stream == stream && e.length == length;
    return n;
}

// The number under "n" lets a test check which message came back and in what order.
XPCObject numbered(std::int64_t n) { return XpcDictionary{{"n", XPCObject::int64(n)}}; }

// Type 0 with no flags: END_STREAM is not set, so one stream can be given several of these in a
// row.
std::vector<std::uint8_t> data_frame(std::uint32_t stream, std::span<const std::uint8_t> payload) {
    return raw_h2_frame(0, 0, stream, payload);
}

// Lets a test pass several frames to the fake in a single inject, in a fixed order.
std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Reads frames until one fails; the error.
Task<OstrelError> read_until_error(XpcConnection& c) {
    // Frames read without error have already been acted on inside h2_read_frame, so they are
    // dropped here. The loop ends on a failure only; a peer that stays open and silent would keep
    // it waiting.
    for (;;)
        if (auto r = co_await h2_read_frame(c); !r) co_return r.error();
}

}  // namespace

TEST(XpcConnection, FirstFramesAreExact) {
    FakeXpcService fake;
    run([&]() -> Task<void> {
        auto c = co_await connect_to(fake);
        // The frames are compared by index below, so the test first waits until the fake has
        // recorded the whole handshake.
        CO_ASSERT_TRUE(fake.wait_for([&] { return fake.client_frames().size() >= 7 && fake.messages().size() == 3; }));
        const auto f = fake.client_frames();
        // Each row is type, flags, stream, length: SETTINGS, WINDOW_UPDATE, then HEADERS (flag 4
        // is END_HEADERS, with an empty header block) opening streams 1 and 3, with DATA between
        // and after. 44 bytes are a 24-byte message header plus a 20-byte body holding an empty
        // dictionary; 24 bytes are a header alone.
        const struct {
            std::uint8_t type, flags;
            std::uint32_t stream, length;
        } expected[] = {{4, 0, 0, 12}, {8, 0, 0, 4},  {1, 4, 1, 0}, {0, 0, 1, 44},
                        {1, 4, 3, 0},  {0, 0, 3, 24}, {0, 0, 1, 24}};
        CO_ASSERT_TRUE(f.size() == 7u);
        for (std::size_t i = 0; i < 7; ++i) {
            EXPECT_EQ(f[i].type, expected[i].type) << i;
            EXPECT_EQ(f[i].flags, expected[i].flags) << i;
            EXPECT_EQ(f[i].stream, expected[i].stream) << i;
            EXPECT_EQ(f[i].length, expected[i].length) << i;
        }
        // Two settings of six bytes each, a 16-bit id and a 32-bit value: id 3 (concurrent
        // streams) is 0x64 = 100, id 4 (initial window) is 0x100000 = 1048576.
        EXPECT_EQ(f[0].payload, (std::vector<std::uint8_t>{0, 3, 0, 0, 0, 0x64, 0, 4, 0, 0x10, 0, 0}));
        // The connection window starts at 65535 and no SETTINGS value can change it. Adding 983041
        // brings it to 1048576, the same size the streams got from setting 4.
        EXPECT_EQ(f[1].payload, (std::vector<std::uint8_t>{0, 0x0F, 0, 1}));  // 983041
        // The arguments are flags, body and message id. The order matters: the dictionary goes on
        // stream 1, then the bare 0x400001 message on stream 3, then the bare 0x201 message on
        // stream 1 again.
        EXPECT_EQ(f[3].payload, xpc_message_bytes(1, XPCObject(XpcDictionary()), 1));
        EXPECT_EQ(f[5].payload, xpc_message_bytes(0x400001, std::nullopt, 1));
        EXPECT_EQ(f[6].payload, xpc_message_bytes(0x201, std::nullopt, 1));
        // nghttp2 took the preface and every frame: no GOAWAY came back.
        for (const auto& e : fake.events()) EXPECT_FALSE(!e.from_client && e.type == 7);
        const auto m = fake.messages();
        CO_ASSERT_TRUE(m.size() == 3u);
        // All three handshake messages carry id 1; the id does not count up between them.
        for (const auto& x : m) EXPECT_EQ(x.msg_id, 1u);
    }());
}

TEST(XpcConnection, SendsAreCutIntoFramesOf16384) {
    FakeXpcService fake;
    run([&]() -> Task<void> {
        auto c = co_await connect_to(fake);
        // 40000 = 16384 + 16384 + 7232, so the last frame is a short one.
        const std::vector<std::uint8_t> bytes(40000, 0x5a);
        EXPECT_TRUE(co_await h2_open_stream(c, 5));
        EXPECT_TRUE(co_await h2_send_data(c, 5, bytes, true));
        EXPECT_TRUE(co_await h2_open_stream(c, 7));
        // With no bytes to send, the end of the stream still needs a frame to carry it: one empty
        // DATA frame with END_STREAM.
        EXPECT_TRUE(co_await h2_send_data(c, 7, {}, true));
        // This is the last frame the client sends. TCP keeps the order, so once it is recorded the
        // frames of stream 5 are recorded too.
        CO_ASSERT_TRUE(fake.wait_for([&] { return count_client(fake, 0, 7, 0) == 1; }));
        std::vector<std::pair<std::uint32_t, std::uint8_t>> five, seven;
        for (const auto& e : fake.client_frames()) {
            if (e.type == 0 && e.stream == 5) five.emplace_back(e.length, e.flags);
            if (e.type == 0 && e.stream == 7) seven.emplace_back(e.length, e.flags);
        }
        // Flag 1 is END_STREAM. It may stand on the final piece only, since an earlier one would
        // close the stream with data still to come.
        EXPECT_EQ(five, (std::vector<std::pair<std::uint32_t, std::uint8_t>>{{16384, 0}, {16384, 0}, {7232, 1}}));
        EXPECT_EQ(seven, (std::vector<std::pair<std::uint32_t, std::uint8_t>>{{0, 1}}));
    }());
}

// Both windows at 65535: three frames go, 16383 are left, and the fourth
// frame waits for the peer's WINDOW_UPDATE frames, which the fake holds
// back until the client has shown (by acknowledging a SETTINGS frame) that
// it sits reading.
TEST(XpcConnection, SendWaitsForWindowUpdates) {
    // The first option is the window the fake announces for streams; the second makes it hold its
    // WINDOW_UPDATE frames until release_window_updates is called.
    FakeXpcService fake(pavoret::testbed::FakeXpcOptions{65535, true});
    // The send cannot finish until the fake is told to release the window, so the client runs on
    // its own thread while this one steers the fake.
    auto client = std::async(std::launch::async, [&] {
        return run([&]() -> Task<Result<void>> {
            // Skipping the handshake keeps its DATA frames out of the way: both windows are still
            // whole, and every DATA frame recorded belongs to the 70000 bytes.
            auto c = co_await connect_to(fake, false);
            std::vector<std::uint8_t> settings;
            // HTTP/2 requires SETTINGS as the client's first frame. The handshake would have sent
            // it, so it is written by hand here.
            const H2Setting s[] = {{H2Setting::Id::InitialWindowSize, 1048576}};
            write_h2_settings_frame(settings, 0, 0, s);
            EXPECT_TRUE(co_await write_all(*c.socket, settings));
            EXPECT_TRUE(co_await h2_open_stream(c, 1));
            const std::vector<std::uint8_t> bytes(70000, 7);
            co_return co_await h2_send_data(c, 1, bytes, false);
        }());
    });
    ASSERT_TRUE(fake.wait_for([&] { return count_client(fake, 0, 1, 16384) == 3; }));
    // Setting 3 limits concurrent streams and leaves the windows alone, so this frame draws an
    // acknowledgement without letting the send go on.
    fake.submit_settings({{3, 100}});
    // One ACK answers the fake's opening SETTINGS, the other the frame just submitted. The
    // client's own SETTINGS has a 6-byte payload and is not counted.
    ASSERT_TRUE(fake.wait_for([&] { return count_client(fake, 4, 0, 0) == 2; }));  // two ACKs: it is reading
    // The 16383 bytes still open are not used up by a shorter frame; the client waits until a
    // whole 16384-byte frame fits.
    EXPECT_EQ(of_type(fake.client_frames(), 0).size(), 3u);
    fake.release_window_updates();
    ASSERT_TRUE(client.get());
    // 70000 - 4 * 16384 = 4464, the last piece.
    ASSERT_TRUE(fake.wait_for([&] { return count_client(fake, 0, 1, 4464) == 1; }));
    const auto events = fake.events();
    std::vector<std::uint32_t> lengths;
    std::size_t fourth = 0, window_updates_before_fourth = 0;
    // The events of both directions are in one list, so positions show what came first. Updates
    // from the fake count only while exactly three DATA frames have been seen, that is, between
    // the third and the fourth.
    for (std::size_t i = 0; i < events.size(); ++i) {
        const auto& e = events[i];
        if (e.from_client && e.type == 0) {
            lengths.push_back(e.length);
            if (lengths.size() == 4) fourth = i;
        }
        if (!e.from_client && e.type == 8 && lengths.size() == 3) ++window_updates_before_fourth;
    }
    EXPECT_EQ(lengths, (std::vector<std::uint32_t>{16384, 16384, 16384, 16384, 4464}));
    // Zero is the starting value, so this proves that a fourth DATA frame was found at all.
    EXPECT_GT(fourth, 0u);
    EXPECT_EQ(window_updates_before_fourth, 2u);  // connection and stream
}

TEST(XpcConnection, SettingsMoveStreamWindowsAndAreAcknowledgedOnce) {
    FakeXpcService fake;
    run([&]() -> Task<void> {
        auto c = co_await connect_to(fake);
        // A planted value makes the arithmetic visible. A new initial window moves each open
        // stream by the difference between new and old: 1000 + (1048576 - 65535) = 984041.
        c.stream_send_windows[1] = 1000;
        fake.submit_settings({{4, 1048576}});
        while (c.initial_window != 1048576) EXPECT_TRUE(co_await h2_read_frame(c));
        EXPECT_EQ(c.stream_send_windows[1], 984041);
        // Stream 9 was not opened and has no window of its own, so it answers with the new initial
        // window.
        EXPECT_EQ(stream_send_window(c, 9), 1048576);
        // Two SETTINGS from the fake, one ACK from it: once the client has
        // read past that ACK, two ACKs came back, empty, on stream 0.
        CO_ASSERT_TRUE(fake.wait_for([&] {
            std::size_t acks_from_fake = 0;
            for (const auto& e : fake.events()) acks_from_fake += !e.from_client && e.type == 4 && e.flags == 1;
            return acks_from_fake == 1;
        }));
        // The empty frame is a marker. It is injected after the fake's ACK went out, so when it
        // shows up in the queue the client has read past that ACK.
        fake.inject(data_frame(3, {}));
        while (c.receive_queues[3].empty()) EXPECT_TRUE(co_await h2_read_frame(c));
        // An ACK has no settings in it and must leave the window as it was.
        EXPECT_EQ(c.initial_window, 1048576);
        CO_ASSERT_TRUE(fake.wait_for([&] { return count_client(fake, 4, 0, 0) == 2; }));
        // The client's SETTINGS with a payload has no flags and its empty ones have the ACK flag.
        // Answering an ACK with another ACK would give a third empty frame.
        for (const auto& e : of_type(fake.client_frames(), 4)) EXPECT_EQ(e.flags, e.length ? 0 : 1);
    }());
}

TEST(XpcConnection, ReceivedDataIsAnsweredWithTwoWindowUpdates) {
    FakeXpcService fake;
    run([&]() -> Task<void> {
        auto c = co_await connect_to(fake);
        const std::vector<std::uint8_t> hundred(100, 1);
        // The empty frame behind the 100 bytes shows that zero bytes give back no window: it is
        // queued, but no further update is sent for it.
        fake.inject(concat({data_frame(3, hundred), data_frame(3, {})}));
        while (c.receive_queues[3].size() < 2) EXPECT_TRUE(co_await h2_read_frame(c));
        CO_ASSERT_TRUE(fake.wait_for([&] { return count_client(fake, 8, 3, 4) == 1; }));
        std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> updates;
        for (const auto& e : of_type(fake.client_frames(), 8)) updates.emplace_back(e.stream, e.payload);
        const std::vector<std::uint8_t> inc100 = {0, 0, 0, 100};
        CO_ASSERT_TRUE(updates.size() == 3u);  // the handshake's and the two for the 100 bytes
        // The connection, stream 0, is updated before the stream itself. Both windows shrank by
        // the same 100 bytes, so both need the same increment.
        EXPECT_EQ(updates[1], std::make_pair(0u, inc100));
        EXPECT_EQ(updates[2], std::make_pair(3u, inc100));
        EXPECT_EQ(c.receive_queues[3].back().size(), 0u);
    }());
}

TEST(XpcConnection, MessagesAreCutAcrossAndWithinFrames) {
    FakeXpcService fake;
    run([&]() -> Task<void> {
        auto c = co_await connect_to(fake);
        auto two = xpc_message_bytes(0x20101, numbered(1));
        const auto second = xpc_message_bytes(0x20101, numbered(2));
        two.insert(two.end(), second.begin(), second.end());
        // This message is spread over three frames, cut at bytes 10 and 30. The first cut falls
        // inside the 24-byte header, the second inside the 8-byte magic and version at the start
        // of the body, so the reader has to hold partial data at both stages.
        const auto split = xpc_message_bytes(0x20101, numbered(3));
        const std::span<const std::uint8_t> s(split);
        // Of these three, xpc_recv passes over the message with no body and the one with an empty
        // dictionary. The empty array is not skipped and is what the fourth read returns.
        const auto skipped =
            concat({xpc_message_bytes(1, std::nullopt), xpc_message_bytes(1, XPCObject(XpcDictionary())),
                    xpc_message_bytes(1, XPCObject(XpcArray()))});
        fake.inject(concat({data_frame(3, two), data_frame(3, s.subspan(0, 10)), data_frame(3, s.subspan(10, 20)),
                            data_frame(3, s.subspan(30)), data_frame(3, skipped)}));
        for (std::int64_t n = 1; n <= 3; ++n) {
            auto v = co_await xpc_recv(c);
            // gtest evaluates the streamed part only when the check fails, so error() is not
            // called on a good result.
            EXPECT_TRUE(v) << v.error().debug();
            if (v) {
                EXPECT_EQ(*v->as_dictionary()->find("n")->as_integer()->as_signed(), n);
            }
        }
        auto empty_array = co_await xpc_recv(c);
        EXPECT_TRUE(empty_array && empty_array->as_array() && empty_array->as_array()->empty());
        // The root stream is cut on its own, from nghttp2's frames.
        fake.send(1, xpc_message_bytes(0x101, numbered(4)));
        // xpc_recv takes from the reply stream 3 and xpc_recv_root from stream 1; each stream has
        // its own queue and partial bytes.
        auto root = co_await xpc_recv_root(c);
        EXPECT_TRUE(root && *root->as_dictionary()->find("n")->as_integer()->as_signed() == 4);
    }());
}

TEST(XpcConnection, RefusedFramesAndTheirTexts) {
    // The fixed part of GOAWAY: a 4-byte last stream id, here 1, and a 4-byte error code. Whatever
    // follows is text for the reader.
    const std::vector<std::uint8_t> goaway8 = {0, 0, 0, 1, 0, 0, 0, 0};
    auto with_text = goaway8;
    // 0xff cannot occur in UTF-8, so the expected text ends in the replacement character U+FFFD,
    // which is EF BF BD.
    with_text.insert(with_text.end(), {'b', 'y', 'e', 0xff});
    // The GOAWAY rows tell two cases apart: 6 bytes are too few for the fixed part and give
    // <MISSING>, while exactly 8 bytes are complete with an empty text.
    const struct {
        const char* name;
        std::vector<std::uint8_t> raw;  // empty: the fake closes
        const char* display;
    } cases[] = {
        {"goaway6", raw_h2_frame(7, 0, 0, std::vector<std::uint8_t>(6, 0)), "go away packet received: <MISSING>"},
        {"goaway8", raw_h2_frame(7, 0, 0, goaway8), "go away packet received: "},
        {"goaway text", raw_h2_frame(7, 0, 0, with_text), "go away packet received: bye\xef\xbf\xbd"},
        {"ping", raw_h2_frame(6, 0, 0, std::vector<std::uint8_t>(8, 0)), "unknown http frame type: 6"},
        {"priority", raw_h2_frame(2, 0, 1, std::vector<std::uint8_t>(5, 0)), "unknown http frame type: 2"},
        {"continuation", raw_h2_frame(9, 0, 1, {}), "unknown http frame type: 9"},
        {"window update of 5", raw_h2_frame(8, 0, 0, std::vector<std::uint8_t>(5, 0)),
         "unexpected response from device: HTTP/2 window update frame body was not 4 bytes"},
        {"setting 2", raw_h2_frame(4, 0, 0, std::vector<std::uint8_t>{0, 2, 0, 0, 0, 0}),
         "unknown http setting type: 2"},
        {"rst 1", raw_h2_frame(3, 0, 1, std::vector<std::uint8_t>(4, 0)), "stream reset"},
        {"rst 3", raw_h2_frame(3, 0, 3, std::vector<std::uint8_t>(4, 0)), "stream reset"},
        {"eof", {}, "unexpected response from device: HTTP/2 connection closed by peer"},
    };
    // An error ends the use of a connection, so each case gets a fake and a client of its own.
    for (const auto& c : cases) {
        FakeXpcService fake;
        run([&]() -> Task<void> {
            auto x = co_await connect_to(fake);
            if (c.raw.empty()) fake.close_connection();
            else fake.inject(c.raw);
            // The fake's own frames, such as its SETTINGS, may come first; they are read through
            // until the refused one is reached.
            const auto e = co_await read_until_error(x);
            EXPECT_EQ(e.display(), c.display) << c.name;
            // Byte 3 of a frame is its type, after the 3-byte length. The closed connection and
            // RST_STREAM (type 3) are left out of the second read; the empty check comes first
            // because an empty vector has no byte 3.
            if (c.raw.empty() || c.raw[3] == 3) co_return;
            // The frame stays in front: the next read fails alike.
            auto again = co_await h2_read_frame(x);
            EXPECT_TRUE(!again && again.error().display() == c.display) << c.name;
        }());
    }
}

TEST(XpcConnection, FileTransfersUseStreams5And7AndTheirResetIsExpected) {
    FakeXpcService fake;
    run([&]() -> Task<void> {
        auto c = co_await connect_to(fake);
        std::vector<std::uint8_t> file(1000);
        // The values change from byte to byte, wrapping at 256 (index 9 gives 279 - 256 = 23), so
        // the hash notices lost or swapped bytes, which a constant fill would hide.
        for (std::size_t i = 0; i < file.size(); ++i) file[i] = std::uint8_t(i * 31);
        EXPECT_TRUE(co_await xpc_send_file(c, 0x77, file));
        EXPECT_TRUE(co_await xpc_send_file(c, 0x78, file));
        // A transfer ends with an empty DATA frame. Stream 7 is the later transfer, so its end
        // means that stream 5 is complete as well.
        CO_ASSERT_TRUE(fake.wait_for([&] { return fake.file_bytes(7) == 1000 && count_client(fake, 0, 7, 0) == 1; }));
        EXPECT_EQ(fake.file_hash(5), fake.file_hash(7));
        // Each transfer stream opens with a message that has no body: its id is the one given to
        // xpc_send_file, which ties the raw bytes after it to that id.
        std::vector<std::pair<std::uint32_t, std::uint64_t>> heads;
        for (const auto& m : fake.messages())
            if (m.stream >= 5) {
                heads.emplace_back(m.stream, m.msg_id);
                EXPECT_EQ(m.flags, 0x100001u);
                EXPECT_FALSE(m.body);
            }
        EXPECT_EQ(heads, (std::vector<std::pair<std::uint32_t, std::uint64_t>>{{5, 0x77}, {7, 0x78}}));
        // Streams opened by an HTTP/2 client have odd numbers, so the next id goes up by two: 5,
        // 7, 9.
        EXPECT_EQ(c.new_stream_id, 9u);
        // The device resets a finished transfer: no error; a reset of the
        // reply stream still is one.
        fake.inject(concat({raw_h2_frame(3, 0, 5, std::vector<std::uint8_t>(4, 0)),
                            data_frame(3, xpc_message_bytes(0x20101, numbered(5)))}));
        // The reset of stream 5 lies in front of this message, so the read succeeds only if the
        // reset is taken without an error.
        auto v = co_await xpc_recv(c);
        EXPECT_TRUE(v) << v.error().debug();
        // The reset removed stream 5 from the set; stream 7 had none and stays.
        EXPECT_EQ(c.file_transfer_streams, (std::set<std::uint32_t>{7}));
    }());
}

// A peer whose streams start at 8192 gets frames cut to its window; whole
// 16384-byte frames would wait for good.
TEST(XpcConnection, SmallInitialWindowCutsFrames) {
    FakeXpcService fake(pavoret::testbed::FakeXpcOptions{8192, false});
    run([&]() -> Task<void> {
        // The handshake may finish before the fake's SETTINGS is read, so the loop after it reads
        // until the small window is known.
        auto c = co_await connect_to(fake);
        while (c.initial_window != 8192) EXPECT_TRUE(co_await h2_read_frame(c));
        const std::vector<std::uint8_t> bytes(40000, 3);
        EXPECT_TRUE(co_await h2_send_data(c, 1, bytes, false));
        std::uint64_t total = 0;
        CO_ASSERT_TRUE(fake.wait_for([&] {
            // wait_for may call the predicate many times, so the sum starts again at each call.
            total = 0;
            // The length test leaves out the handshake's 24-byte message on stream 1 but lets its
            // 44-byte one through, which is why the target is 40044.
            for (const auto& e : fake.client_frames())
                if (e.type == 0 && e.stream == 1 && e.length > 24) total += e.length;
            return total == 40000 + 44;  // and the handshake's 44-byte message
        }));
        for (const auto& e : fake.client_frames()) {
            if (e.type == 0) {
                EXPECT_LE(e.length, 8192u);
            }
        }
        // nghttp2 answers data beyond a window with RST_STREAM (3) or GOAWAY (7). Neither may
        // appear.
        for (const auto& e : fake.events()) EXPECT_FALSE(!e.from_client && (e.type == 7 || e.type == 3));
    }());
}

TEST(XpcConnection, WhatTheDeviceSendsStaysBounded) {
    pavoret::testing::LogCapture logs;
    FakeXpcService fake;
    run([&]() -> Task<void> {
        auto c = co_await connect_to(fake);
        // Twenty unread 1 MiB messages on the root stream, then a small
        // marker: once the marker is in, the oldest have gone.
        for (int n = 0; n < 20; ++n) {
            // The pad is 1 MiB and the rest of the message takes 72 bytes: 44 for the headers and
            // the dictionary, 28 for the two keys, the integer and the length of the data.
            XpcDictionary d{{"n", XPCObject::int64(n)}, {"pad", XPCObject::data(XpcBytes(1 << 20, std::uint8_t(n)))}};
            fake.send(1, xpc_message_bytes(0x101, XPCObject(std::move(d))));
        }
        const auto marker = xpc_message_bytes(0x101, numbered(20));
        fake.send(1, marker);
        // The size check comes first; without it the subtraction from end() could point before the
        // start of the buffer.
        auto ends_with_marker = [&](std::span<const std::uint8_t> b) {
            return b.size() >= marker.size() && std::equal(marker.begin(), marker.end(), b.end() - marker.size());
        };
        for (;;) {
            const auto& q = c.receive_queues[1];
            // The newest bytes are in the last queue entry or, when the queue is empty, in the
            // parse buffer, so the marker is looked for in whichever holds them.
            if (q.empty() ? ends_with_marker(c.parse_buffers[1].bytes()) : ends_with_marker(q.back())) break;
            // Only frames are read here and no message is taken out, so the queue can shrink only
            // by the client's own dropping.
            auto r = co_await h2_read_frame(c);
            CO_ASSERT_TRUE(r);
        }
        // The limit may be passed by one message: 1 MiB of pad, with 100 bytes allowed for the
        // rest.
        EXPECT_LE(c.queued_bytes[1], xpc_max_queued_bytes + (1u << 20) + 100);
        EXPECT_GE(logs.count("unread XPC message"), 1u);
        // How many messages are dropped is not fixed, so the first one read sets the start. From
        // there the numbers must rise by one without a gap: messages go whole and oldest first. If
        // the first is 5, expect runs from 5 to 21.
        std::int64_t expect = -1;
        for (int i = 0; i < 21; ++i) {
            auto r = co_await xpc_recv_root(c);
            if (!r) break;
            const auto n = *r->as_dictionary()->find("n")->as_integer()->as_signed();
            if (expect < 0) {
                EXPECT_GE(n, 4);  // at least four of the first messages were dropped
                expect = n;
            }
            EXPECT_EQ(n, expect++);
            if (n == 20) break;
        }
        EXPECT_EQ(expect, 21);
        // Streams nobody reads: payloads go, the window still comes back
        // (nghttp2 then objects to the update for stream 9, which it never saw).
        EXPECT_TRUE(co_await xpc_send_file(c, 1, std::vector<std::uint8_t>(10, 1)));
        const std::vector<std::uint8_t> junk(1000, 9);
        fake.inject(concat({data_frame(5, junk), data_frame(9, junk), data_frame(9, junk),
                            data_frame(3, xpc_message_bytes(0x20101, numbered(101)))}));
        // The message on stream 3 was injected last, so its arrival means that the frames for
        // streams 5 and 9 have been dealt with.
        auto after = co_await xpc_recv(c);
        EXPECT_TRUE(after) << after.error().debug();
        EXPECT_TRUE(c.receive_queues[5].empty());
        // The queue must not even be created: otherwise a peer could make the map grow by naming
        // new streams.
        EXPECT_FALSE(c.receive_queues.contains(9));
        // Two frames came for stream 9, but the warning is logged once.
        EXPECT_EQ(logs.count("Received message for stream ID 9 not in cache"), 1u);
    }());
}

TEST(XpcConnection, BodiesPast16MiBFailTheRead) {
    FakeXpcService fake;
    run([&]() -> Task<void> {
        auto c = co_await connect_to(fake);
        // A header with no body. Only the length is changed, so the refusal has to come from the
        // announced size, before any body byte arrives.
        auto huge = xpc_message_bytes(0x20101, std::nullopt);
        const std::uint64_t len = xpc_max_body_len + 1;
        // The body length is a little-endian 64-bit field at offset 8, after the magic and the
        // flags. 16777217 is 0x01000001, stored as 01 00 00 01 and four zeros.
        for (int i = 0; i < 8; ++i) huge[8 + i] = std::uint8_t(len >> (8 * i));
        fake.inject(data_frame(3, huge));
        // A second read must give the same error and not take later bytes for a new message.
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto r = co_await xpc_recv(c);
            EXPECT_FALSE(r);
            if (!r) {
                EXPECT_EQ(
                    r.error().display(),
                    "unexpected response from device: XPC message body of 16777217 bytes is over the 16 MiB limit");
            }
        }
    }());
}
