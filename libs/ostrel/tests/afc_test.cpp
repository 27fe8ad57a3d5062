// AFC against the fake service: packet layout, the checks on reply headers
// (opcode, magic, lengths the device cannot mean), status codes, key/value
// replies, file info, and opening, writing and closing a file.
#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <ios-testbed/fake_afc.h>
#include <pavoret-testing/log_capture.h>

#include "ostrel/afc.h"
#include "run.h"

using namespace ostrel;
using ostrel::testing::run;
using pavoret::testbed::afc_reply;
using pavoret::testbed::afc_status;
using pavoret::testbed::AfcReceived;
using pavoret::testbed::FakeAfc;

namespace {

// Must run inside a coroutine, since the socket takes that coroutine's executor. Packet numbers
// start at 0, so the first request on the returned client carries 0; FileRoundTrip relies on that
// when it compares each number with its index.
Task<AfcClient> connect_to(const FakeAfc& fake) {
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect({asio::ip::address_v4::loopback(), fake.port()}, asio::use_awaitable);
    co_return AfcClient{DeviceConnection(make_tcp_stream(std::move(socket)), "afc"), 0};
}

// Eight bytes, lowest first, the form AFC numbers have in these packets: le(3) is 03 followed by
// seven zero bytes.
std::vector<std::uint8_t> le(std::uint64_t v) {
    std::vector<std::uint8_t> out(8);
    for (int i = 0; i < 8; ++i) out[std::size_t(i)] = std::uint8_t(v >> (8 * i));
    return out;
}

std::vector<std::uint8_t> header_bytes(AfcPacketHeader h) {
    const auto a = write_afc_header(h);
    return {a.begin(), a.end()};
}

// Reads what the fake greets with: one packet, then (when `again`) a second.
std::pair<Result<AfcPacket>, std::optional<Result<AfcPacket>>> read_greeting(FakeAfc& fake,
                                                                             std::vector<std::uint8_t> bytes,
                                                                             bool again) {
    // Set before the client connects, because this packet is sent without any request to trigger
    // it.
    fake.greet(std::move(bytes));
    // The lambda captures by reference and is a temporary. It lives until the end of this full
    // expression, so it outlasts the coroutine that run drives to its result.
    return run([&]() -> Task<std::pair<Result<AfcPacket>, std::optional<Result<AfcPacket>>>> {
        auto c = co_await connect_to(fake);
        auto first = co_await afc_read_packet(c.connection);
        std::optional<Result<AfcPacket>> second;
        // Reads on from wherever the first read stopped in the same stream, so its result shows
        // how many bytes the first one consumed.
        if (again) second = co_await afc_read_packet(c.connection);
        co_return std::pair{std::move(first), std::move(second)};
    }());
}

}  // namespace

TEST(Afc, PacketLayout) {
    AfcClient client;
    client.packet_num = 7;
    // Eight bytes of header payload and five of payload, so that the two lengths in the header
    // differ.
    const auto p = build_afc_packet(client, AfcOpcode::Write, std::vector<std::uint8_t>(8, 1), {1, 2, 3, 4, 5});
    // The whole packet: 40 bytes of header, 8 of header payload and 5 of payload.
    EXPECT_EQ(p.header.entire_len, 53u);
    // Counts the fixed header too, 40 + 8, but not the payload.
    EXPECT_EQ(p.header.header_payload_len, 48u);
    EXPECT_EQ(p.header.packet_num, 7u);
    // Building a packet uses up a number: the packet takes 7 and the client moves on to 8, even
    // though nothing has been sent.
    EXPECT_EQ(client.packet_num, 8u);
    const auto bytes = serialize_afc_packet(p);
    ASSERT_EQ(bytes.size(), 53u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "CFA6LPAA");
    // The fields after the magic are 64-bit and little-endian, at offsets 8, 16, 24 and 32. The
    // values here are below 256, so the first byte of each field holds all of it.
    EXPECT_EQ(bytes[8], 53);
    EXPECT_EQ(bytes[16], 48);
    EXPECT_EQ(bytes[24], 7);
    EXPECT_EQ(bytes[32], 16);
    EXPECT_EQ(read_afc_header(std::span<const std::uint8_t, 40>(bytes.data(), 40)), p.header);
    EXPECT_EQ(bytes.back(), 5);
    // The header payload was eight bytes of 1, which the debug text prints as two hex digits a
    // byte.
    EXPECT_NE(p.debug().find("header_payload: 0101010101010101"), std::string::npos) << p.debug();
}

TEST(Afc, ReplyHeaderChecks) {
    // Each bad header announces a payload that is not there: the packet after
    // it is read next, which shows the bad one's payload was never read.
    const auto following = afc_status(0);
    // `afc` is empty where the error carries no AfcError. The wrong magic differs from the right
    // one in its lowest byte alone, 0x44 for 0x43. The length rows cover a total one byte over 16
    // MiB, a header payload length of 39, which is less than the header itself, and a total of 40
    // that is smaller than its own header part of 48.
    const struct {
        AfcPacketHeader header;
        OstrelError::Kind kind;
        std::optional<AfcError> afc;
    } cases[] = {
        {{afc_magic, 80, 40, 0, 0}, OstrelError::Kind::Afc, AfcError::UnknownOpcode},
        {{afc_magic, 80, 40, 0, 31}, OstrelError::Kind::Afc, AfcError::UnknownOpcode},
        {{0x4141504C36414644, 80, 40, 0, 2}, OstrelError::Kind::Afc, AfcError::InvalidMagic},
        {{0, 80, 40, 0, 99}, OstrelError::Kind::Afc, AfcError::UnknownOpcode},  // opcode checked first
        // Lengths no device means: refused before reading or allocating.
        {{afc_magic, std::uint64_t(1) << 63, 40, 0, 2}, OstrelError::Kind::UnexpectedResponse, std::nullopt},
        {{afc_magic, std::uint64_t(1) << 40, 48, 0, 2}, OstrelError::Kind::UnexpectedResponse, std::nullopt},
        {{afc_magic, std::uint64_t(1) << 40, std::uint64_t(1) << 40, 0, 2},
         OstrelError::Kind::UnexpectedResponse,
         std::nullopt},
        {{afc_magic, (16u << 20) + 1, 40, 0, 2}, OstrelError::Kind::UnexpectedResponse, std::nullopt},
        {{afc_magic, 80, 39, 0, 2}, OstrelError::Kind::UnexpectedResponse, std::nullopt},
        {{afc_magic, 40, 48, 0, 2}, OstrelError::Kind::UnexpectedResponse, std::nullopt},
    };
    for (const auto& c : cases) {
        // A new service for each row, so that bytes left unread by one case cannot reach the next.
        FakeAfc fake;
        // Room for both first: GCC 12 takes the insert's growth of the
        // 40-byte header for a write past it (-Warray-bounds).
        const auto header = header_bytes(c.header);
        std::vector<std::uint8_t> bytes;
        bytes.reserve(header.size() + following.size());
        bytes.insert(bytes.end(), header.begin(), header.end());
        // The good status packet follows the bad header directly. With lengths 80 and 40, a reader
        // that took the announced 40 payload bytes would swallow this packet's header, and the
        // second read would fail.
        bytes.insert(bytes.end(), following.begin(), following.end());
        const auto [first, second] = read_greeting(fake, bytes, true);
        ASSERT_FALSE(first) << c.header.debug();
        EXPECT_EQ(first.error().kind(), c.kind) << c.header.debug();
        if (c.afc) {
            // Dereferenced without a check of its own: the kind compared above is Afc for the rows
            // that name an AfcError.
            EXPECT_EQ(*first.error().nested<AfcError>(), *c.afc);
        }
        // Both levels are tested: that a second read was made, and that it succeeded. The next
        // line dereferences both.
        ASSERT_TRUE(second && *second) << c.header.debug();
        // Opcode 1 is Status, the packet placed behind the bad header.
        EXPECT_EQ((*second)->header.operation, 1u);
    }
    // The largest packet allowed is read whole.
    FakeAfc fake;
    // With its 40-byte header this packet is exactly 16 MiB, one byte less than the refused length
    // in the table.
    const auto big = afc_reply(AfcOpcode::Data, {}, std::vector<std::uint8_t>((16u << 20) - 40, 7));
    const auto [ok, none] = read_greeting(fake, big, false);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->payload.size(), (16u << 20) - 40);
}

TEST(Afc, StatusCodes) {
    // Code 0 is success and has no error. Codes without an error of their own, such as 1, 24, 37
    // and the largest 64-bit value, come out as UnknownError, the same as 27, so an unexpected
    // number is still reported as a failure.
    const std::pair<std::uint64_t, std::optional<AfcError>> cases[] = {
        {0, std::nullopt},
        {8, AfcError::ObjectNotFound},
        {2, AfcError::OpHeaderInvalid},
        {23, AfcError::InternalError},
        {27, AfcError::UnknownError},
        {24, AfcError::UnknownError},
        {1, AfcError::UnknownError},
        {30, AfcError::MuxError},
        {36, AfcError::MissingAttribute},
        {37, AfcError::UnknownError},
        {UINT64_MAX, AfcError::UnknownError},
    };
    for (const auto& [code, error] : cases) {
        FakeAfc fake;
        const auto [r, none] = read_greeting(fake, afc_status(code), false);
        // A status of 0 is handed back as an ordinary packet; the other codes turn the read itself
        // into an error.
        if (!error) {
            ASSERT_TRUE(r) << code;
            continue;
        }
        ASSERT_FALSE(r) << code;
        ASSERT_EQ(r.error().kind(), OstrelError::Kind::Afc);
        EXPECT_EQ(*r.error().nested<AfcError>(), *error) << code;
    }
    // Capturing starts before the read, since the line looked for at the end is logged during it.
    pavoret::testing::LogCapture log;
    FakeAfc fake;
    // A status code takes eight bytes and this reply holds three, so there is no code to
    // translate.
    const auto [short_status, none] = read_greeting(fake, afc_reply(AfcOpcode::Status, {1, 2, 3}), false);
    ASSERT_FALSE(short_status);
    EXPECT_EQ(
        short_status.error().display().find("AFC error status response too short for error code") != std::string::npos,
        true)
        << short_status.error().display();
    EXPECT_TRUE(log.contains("[error] ostrel::afc: AFC returned error opcode, but not a code"));
}

TEST(Afc, KeyValues) {
    using M = std::map<std::string, std::string>;
    // Takes a std::string and passes its size on, so zero bytes inside the text reach the parser
    // instead of ending it.
    const auto kv = [](std::string s) {
        return parse_afc_key_values({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
    };
    // The pieces are a, 1, an empty one, b and 2. The empty piece is skipped; if it counted, it
    // would become a key and b its value. The escapes have three octal digits so that the digit
    // after each stays a character of its own.
    EXPECT_EQ(kv(std::string("a\0001\000\000b\0002\000", 9)), (M{{"a", "1"}, {"b", "2"}}));
    // A last key without a value is dropped.
    EXPECT_EQ(kv(std::string("a\0001\000c\000", 6)), (M{{"a", "1"}}));
    // A repeated key keeps its later value, and the last value counts even with no zero byte after
    // it.
    EXPECT_EQ(kv(std::string("a\0001\000a\0002", 7)), (M{{"a", "2"}}));
    // The length of 12 includes the literal's own closing zero. The pairs before the bad value are
    // kept, while the well-formed pair after it is not read.
    EXPECT_EQ(kv(std::string("a\0001\000b\000\xff\000c\0003", 12)), (M{{"a", "1"}}));  // stops at bad UTF-8
    EXPECT_EQ(kv(""), M{});

    // Holds the six required keys, a link target and one key the reader does not know. Sizes may
    // have a plus sign and times may be negative.
    M full{{"st_size", "+12"}, {"st_blocks", "8"},     {"st_birthtime", "-5"},   {"st_mtime", "17"},
           {"st_nlink", "1"},  {"st_ifmt", "S_IFLNK"}, {"st_link_target", "/x"}, {"extra", "y"}};
    pavoret::testing::LogCapture log;
    // The reader takes the entries it knows out of the map it is given, so it works on a copy and
    // `full` stays whole for the loops below.
    auto copy = full;
    const auto info = read_afc_file_info(copy);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->size, 12u);
    EXPECT_EQ(info->blocks, 8u);
    EXPECT_EQ(info->creation, -5);
    EXPECT_EQ(info->modification, 17);
    EXPECT_EQ(info->kind, "S_IFLNK");
    EXPECT_EQ(info->link_target, "/x");
    // What is left after reading is exactly the unknown key, which the warning below then names.
    EXPECT_EQ(copy, (M{{"extra", "y"}}));
    EXPECT_TRUE(log.contains("[warning] ostrel::afc: File info kvs not empty: {\"extra\": \"y\"}"))
        << fmt::format("{}", log.lines());
    // Removes one required key at a time, so each is shown to be needed by itself. The link target
    // is not in this list.
    for (const char* key : {"st_size", "st_blocks", "st_birthtime", "st_mtime", "st_nlink", "st_ifmt"}) {
        auto m = full;
        m.erase(key);
        const auto r = read_afc_file_info(m);
        ASSERT_FALSE(r) << key;
        EXPECT_EQ(*r.error().nested<AfcError>(), AfcError::MissingAttribute);
    }
    // A negative size, text that is no number and a fraction are refused, although a negative time
    // was accepted above.
    for (const auto& [key, bad] : {std::pair{"st_size", "-1"}, {"st_blocks", "x"}, {"st_mtime", "1.5"}}) {
        auto m = full;
        m[key] = bad;
        EXPECT_FALSE(read_afc_file_info(m)) << key;
    }
}

TEST(Afc, FileRoundTrip) {
    FakeAfc fake;
    fake.add_file("/Documents/a.txt", {1, 2, 3});
    // 2.5 MiB, which is written as two full pieces of 1 MiB and one of 512 KiB.
    std::vector<std::uint8_t> data((5u << 20) / 2);
    // The first term repeats every 256 bytes, so it alone would make the 1 MiB pieces equal. The
    // second term tells them apart: byte 0 is 0 and the byte at 1 MiB is 16, so pieces stored in
    // the wrong order would show.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::uint8_t(i * 31 + (i >> 16));
    run([&]() -> Task<void> {
        auto c = co_await connect_to(fake);
        const auto info = co_await afc_get_file_info(c, "/Documents/a.txt");
        EXPECT_TRUE(info && info->size == 3u);
        // The file does not exist yet, but the request still counts as the second of the seven
        // received.
        const auto none = co_await afc_get_file_info(c, "/Documents/b.txt");
        EXPECT_TRUE(!none && *none.error().nested<AfcError>() == AfcError::ObjectNotFound);
        auto file = co_await afc_file_open(c, "/Documents/b.txt");
        EXPECT_TRUE(file);
        // Leaves by hand because the ASSERT macros contain a plain return, which a coroutine does
        // not allow.
        if (!file) co_return;
        EXPECT_TRUE(co_await file->write(data));
        // Closing is the caller's duty: a handle that goes out of scope open prints an error and
        // sends nothing.
        EXPECT_TRUE(co_await file->close());
    }());
    EXPECT_EQ(fake.files().at("/Documents/b.txt"), data);
    const auto r = fake.received();
    // Stops the test on a different count, as the loop below indexes `expected` by position in
    // `r`.
    ASSERT_EQ(r.size(), 7u);
    const std::pair<AfcOpcode, std::size_t> expected[] = {
        {AfcOpcode::GetFileInfo, 0},  {AfcOpcode::GetFileInfo, 0},  {AfcOpcode::FileOpen, 0},
        {AfcOpcode::Write, 1u << 20}, {AfcOpcode::Write, 1u << 20}, {AfcOpcode::Write, 1u << 19},
        {AfcOpcode::FileClose, 0},
    };
    for (std::size_t i = 0; i < r.size(); ++i) {
        EXPECT_EQ(r[i].header.operation, std::uint64_t(expected[i].first)) << i;
        EXPECT_EQ(r[i].payload.size(), expected[i].second) << i;
        // One counter runs through all operations of a client, starting at 0.
        EXPECT_EQ(r[i].header.packet_num, i);
    }
    // A lone path is sent as it is, with no zero byte after it.
    EXPECT_EQ(std::string(r[0].header_payload.begin(), r[0].header_payload.end()), "/Documents/a.txt");
    // The open request is an eight-byte 3 followed directly by the path, again without a closing
    // zero.
    auto open_head = le(3);
    const std::string path = "/Documents/b.txt";
    open_head.insert(open_head.end(), path.begin(), path.end());
    EXPECT_EQ(r[2].header_payload, open_head);
    // Each write names its file by the descriptor from the open reply, eight bytes long; the
    // file's bytes travel in the payload. The close below carries the same descriptor and no
    // payload.
    EXPECT_EQ(r[3].header_payload, le(4));
    EXPECT_EQ(r[6].header_payload, le(4));
}

TEST(Afc, WritesAwaitEachStatus) {
    // The fake fails the second Write: the third is never sent.
    FakeAfc fake;
    int writes = 0;
    fake.set_script([&](const AfcReceived& p) {
        if (p.header.operation == std::uint64_t(AfcOpcode::FileOpen)) return afc_reply(AfcOpcode::FileOpenRes, le(9));
        // The first Write gets status 0, the second gets 18, which the client reports as
        // NoSpaceLeft.
        if (p.header.operation == std::uint64_t(AfcOpcode::Write)) return afc_status(++writes == 2 ? 18 : 0);
        return afc_status(0);
    });
    run([&]() -> Task<void> {
        auto c = co_await connect_to(fake);
        auto file = co_await afc_file_open(c, "/f");
        EXPECT_TRUE(file);
        if (!file) co_return;
        // 3 MiB would take three Writes of 1 MiB if none failed.
        const auto w = co_await file->write(std::vector<std::uint8_t>(3u << 20));
        EXPECT_TRUE(!w && *w.error().nested<AfcError>() == AfcError::NoSpaceLeft);
        // A failed write leaves the handle open, so it still has to be closed and can be.
        EXPECT_TRUE(co_await file->close());
    }());
    const auto r = fake.received();
    // Open, two Writes and close. Five requests would mean that the third piece was sent despite
    // the error.
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[3].header.operation, std::uint64_t(AfcOpcode::FileClose));
}

TEST(Afc, RenameAndRemove) {
    FakeAfc fake;
    fake.add_file("/Documents/.a.txt.part", {1, 2});
    run([&]() -> Task<void> {
        auto c = co_await connect_to(fake);
        EXPECT_TRUE(co_await afc_rename_path(c, "/Documents/.a.txt.part", "/Documents/a.txt"));
        EXPECT_TRUE(co_await afc_remove_path(c, "/Documents/a.txt"));
        // Removing the same path again shows that the first removal took effect and that a missing
        // file is reported.
        const auto gone = co_await afc_remove_path(c, "/Documents/a.txt");
        EXPECT_TRUE(!gone && *gone.error().nested<AfcError>() == AfcError::ObjectNotFound);
    }());
    EXPECT_TRUE(fake.files().empty());
    const auto r = fake.received();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].header.operation, std::uint64_t(AfcOpcode::RenamePath));
    // Both paths end in a zero byte: 22 + 1 + 16 + 1 = 40. The length is given because the string
    // would otherwise end at the first zero.
    const std::string both("/Documents/.a.txt.part\0/Documents/a.txt\0", 40);
    EXPECT_EQ(std::string(r[0].header_payload.begin(), r[0].header_payload.end()), both);
    EXPECT_EQ(r[1].header.operation, std::uint64_t(AfcOpcode::RemovePath));
    EXPECT_EQ(std::string(r[1].header_payload.begin(), r[1].header_payload.end()), "/Documents/a.txt");
}

// A hard link: its kind, then both paths zero-terminated; made only where no
// file is, so an existing name is kept and the request fails as ObjectExists.
TEST(Afc, HardLinkOnlyWhereNoFileIs) {
    FakeAfc fake;
    fake.add_file("/Documents/.a.txt.part", {1, 2});
    fake.add_file("/Documents/b.txt", {9});
    run([&]() -> Task<void> {
        auto c = co_await connect_to(fake);
        EXPECT_TRUE(co_await afc_make_link(c, AfcLinkType::Hard, "/Documents/.a.txt.part", "/Documents/a.txt"));
        // The target name is taken, and the contents checked below show that the failed request
        // changed neither file.
        const auto taken = co_await afc_make_link(c, AfcLinkType::Hard, "/Documents/.a.txt.part", "/Documents/b.txt");
        EXPECT_TRUE(!taken && *taken.error().nested<AfcError>() == AfcError::ObjectExists);
    }());
    const auto files = fake.files();
    EXPECT_EQ(files.at("/Documents/a.txt"), (std::vector<std::uint8_t>{1, 2}));
    EXPECT_EQ(files.at("/Documents/b.txt"), std::vector<std::uint8_t>{9});
    // Linking adds a name and keeps the old one, unlike a rename.
    EXPECT_EQ(files.at("/Documents/.a.txt.part"), (std::vector<std::uint8_t>{1, 2}));
    const auto r = fake.received();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].header.operation, std::uint64_t(AfcOpcode::MakeLink));
    // The kind is an eight-byte 1, then come the 40 bytes of paths, 48 in all.
    const std::string head =
        std::string("\x01\0\0\0\0\0\0\0", 8) + std::string("/Documents/.a.txt.part\0/Documents/a.txt\0", 40);
    EXPECT_EQ(std::string(r[0].header_payload.begin(), r[0].header_payload.end()), head);
}

// The file operations' replies are small: a device that answers one with a
// packet of 64 KiB is refused before the packet is read, for each operation.
TEST(Afc, FileOperationRepliesHaveASmallBudget) {
    using Op = std::function<Task<Result<void>>(AfcClient&)>;
    // Drops the value and keeps the error, so that operations with different results fit one
    // table.
    const auto as_void = [](auto r) { return r ? Result<void>() : Result<void>(std::unexpected(r.error())); };
    const std::pair<const char*, Op> ops[] = {
        {"file info",
         [as_void](AfcClient& c) -> Task<Result<void>> { co_return as_void(co_await afc_get_file_info(c, "/f")); }},
        {"open", [as_void](AfcClient& c) -> Task<Result<void>> { co_return as_void(co_await afc_file_open(c, "/f")); }},
        {"write",
         [](AfcClient& c) -> Task<Result<void>> {
             // The descriptor is made up, so the write can be tried without an open, whose own
             // reply would be refused first.
             AfcFileHandle file(c, 9);  // dropped unclosed: it only warns
             co_return co_await file.write(std::vector<std::uint8_t>(10, 1));
         }},
        {"rename", [](AfcClient& c) -> Task<Result<void>> { co_return co_await afc_rename_path(c, "/a", "/b"); }},
        {"remove", [](AfcClient& c) -> Task<Result<void>> { co_return co_await afc_remove_path(c, "/a"); }},
        {"link",
         [](AfcClient& c) -> Task<Result<void>> {
             co_return co_await afc_make_link(c, AfcLinkType::Hard, "/a", "/b");
         }},
    };
    for (const auto& [name, op] : ops) {
        FakeAfc fake;
        // The status is 0, so the size of the reply is what makes the operation fail. The payload
        // alone has afc_max_small_reply bytes; the header and the code add 48 more.
        fake.set_script([](const AfcReceived&) {
            return afc_reply(AfcOpcode::Status, le(0), std::vector<std::uint8_t>(afc_max_small_reply, 0));
        });
        const auto r = run([&]() -> Task<Result<void>> {
            auto c = co_await connect_to(fake);
            co_return co_await op(c);
        }());
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().kind(), OstrelError::Kind::UnexpectedResponse) << name;
    }
}

TEST(Afc, ShortOpenReplyAndDroppedHandle) {
    FakeAfc fake;
    fake.set_script([](const AfcReceived& p) {
        // An open request has its path from byte 8 on, so the first letter picks the reply:
        // "short" gets a descriptor of three bytes, "long" a whole one, 5. The size is checked
        // first so that byte 8 is there to read.
        const auto fd =
            p.header_payload.size() > 8 && p.header_payload[8] == 's' ? std::vector<std::uint8_t>{1, 2, 3} : le(5);
        return afc_reply(AfcOpcode::FileOpenRes, fd);
    });
    pavoret::testing::LogCapture log;
    std::string printed;
    run([&]() -> Task<void> {
        auto c = co_await connect_to(fake);
        const auto bad = co_await afc_file_open(c, "short");
        EXPECT_TRUE(!bad && bad.error().kind() == OstrelError::Kind::UnexpectedResponse);
        if (!bad) {
            EXPECT_NE(bad.error().display().find("AFC FileOpen response header payload too short for fd"),
                      std::string::npos);
        }
        ::testing::internal::CaptureStdout();
        {
            // The inner block ends the handle's life before the captured output is fetched, since
            // the message is printed on destruction.
            auto file = co_await afc_file_open(c, "long");
            EXPECT_TRUE(file && file->fd() == 5u);
            if (file) {
                // `moved` is destroyed first and prints the message, then `file`, which must stay
                // silent. The exact comparison below would fail if the message came twice.
                auto moved = std::move(*file);  // the moved-from handle owns nothing
            }
        }
        printed = ::testing::internal::GetCapturedStdout();
    }());
    EXPECT_TRUE(log.contains("[warning] ostrel::afc: Header payload fd is less than 8 bytes"));
    EXPECT_EQ(printed, "error: AFC file descriptor dropped without calling .close().await\n");
    EXPECT_EQ(fake.received().size(), 2u);  // the two opens; nothing on drop
}

TEST(Afc, NoStream) {
    AfcClient client;
    // A default-made client has no stream, so the request fails with an error of its own kind
    // instead of touching a socket.
    const auto r = run(afc_request(client, AfcOpcode::GetFileInfo, {}, {}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), OstrelError::Kind::NoEstablishedConnection);
}
