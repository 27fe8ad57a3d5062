// RPPairing frames over a real socket pair: exact bytes written, envelopes
// read back, the payload conversions and strict base64.
#include <gtest/gtest.h>

#include <asio/local/connect_pair.hpp>
#include <asio/read.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>

#include "ostrel/rp_socket.h"
#include "run.h"

using namespace ostrel;
using ostrel::testing::run;
using plist::Array;
using plist::Data;
using plist::Dictionary;
using plist::Value;

namespace {

using Local = asio::local::stream_protocol::socket;

// Builds a frame by hand, independent of the code under test: nine bytes of magic, the body length
// as two bytes with the high one first, then the body. A 72-byte body gives 00 48. Lengths above
// 65535 do not fit and would lose their upper bits.
std::string frame(std::string_view body, std::string_view magic = "RPPairing") {
    std::string out(magic);
    out += char(body.size() >> 8);
    out += char(body.size() & 0xFF);
    return out + std::string(body);
}

// What a send wrote, as raw bytes (header read first, then the body it names).
std::string sent_by(const std::function<Task<Result<void>>(RpPairingSocket&)>& send) {
    // The coroutine uses its captures through the lambda object, a temporary that lives until the
    // end of this statement. That is enough because run() hands back the finished result.
    return run([&]() -> Task<std::string> {
        auto ex = co_await asio::this_coro::executor;
        Local ours(ex), theirs(ex);
        asio::local::connect_pair(ours, theirs);
        RpPairingSocket socket(make_unix_stream(std::move(ours)));
        auto r = co_await send(socket);
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
        std::string head(11, '\0');
        // These blocking reads run on the sending thread. That works because the send has finished
        // and its small frame already waits in the socket buffer.
        asio::read(theirs, asio::buffer(head));
        // The casts to an unsigned byte matter where char is signed: a length byte of 0x80 would
        // otherwise turn into -128 and spoil the sum.
        std::string body((std::uint8_t(head[9]) << 8) | std::uint8_t(head[10]), '\0');
        asio::read(theirs, asio::buffer(body));
        co_return head + body;
    }());
}

// Reads one message from a peer that sent these bytes and closed.
Result<Value> read_from(std::string raw) {
    return run([&]() -> Task<Result<Value>> {
        auto ex = co_await asio::this_coro::executor;
        Local ours(ex), theirs(ex);
        asio::local::connect_pair(ours, theirs);
        // Nobody reads until this write returns, so the raw bytes must fit into the socket buffer.
        asio::write(theirs, asio::buffer(raw));
        // Ends the stream after the last byte, so a frame cut short gives the reader an end of
        // file instead of an endless wait.
        theirs.shutdown(Local::shutdown_send);
        RpPairingSocket socket(make_unix_stream(std::move(ours)));
        co_return co_await read_rp_message(socket);
    }());
}

}  // namespace

TEST(RpPairingSocket, PlainFrameOfAnEmptyDictionary) {
    const std::string wire = sent_by([](RpPairingSocket& s) { return send_plain_message(s, Value(Dictionary{}), 0); });
    const std::string body = R"({"message":{"plain":{"_0":{}}},"originatedBy":"host","sequenceNumber":0})";
    // Ties the literal below to the body: 72 is 0x48.
    ASSERT_EQ(body.size(), 72u);
    // The length 11 is given explicitly because the literal holds a zero byte, at which a plain C
    // string would end.
    EXPECT_EQ(wire, std::string("RPPairing\x00\x48", 11) + body);
}

TEST(RpPairingSocket, PlainPayloadMembersAreSorted) {
    // Covers the conversions JSON forces. Data becomes an array of numbers, NaN becomes null since
    // JSON has no such number, and the largest unsigned 64-bit integer keeps all its digits.
    // Sorting goes by byte value, so "Big" (B is 0x42) comes before "alpha" (a is 0x61).
    const Value payload(Dictionary{{"zeta", Value(Array{1, -2, 2.5})},
                                   {"alpha", true},
                                   {"data", Value(Data{0, 255})},
                                   {"nan", std::nan("")},
                                   {"Big", Value(plist::Integer::from_unsigned(~0ull))}});
    const std::string wire = sent_by([&](RpPairingSocket& s) { return send_plain_message(s, payload, 7); });
    EXPECT_EQ(wire.substr(11),
              R"({"message":{"plain":{"_0":{"Big":18446744073709551615,"alpha":true,"data":[0,255],"nan":null,)"
              R"("zeta":[1,-2,2.5]}}},"originatedBy":"host","sequenceNumber":7})");
}

TEST(RpPairingSocket, EncryptedFrameCarriesBase64) {
    // The bytes 1, 2, 3 are the six-bit groups 0, 16, 8, 3, which base64 writes as AQID. Plain
    // payloads turn data into number arrays instead.
    const std::array<std::uint8_t, 3> ciphertext{1, 2, 3};
    const std::string wire =
        sent_by([&](RpPairingSocket& s) { return send_encrypted_message(s, ciphertext, 0xFFFFFFFFFFFFFFFFull); });
    EXPECT_EQ(wire.substr(11), R"({"message":{"streamEncrypted":{"_0":"AQID"}},"originatedBy":"host",)"
                               R"("sequenceNumber":18446744073709551615})");
    // Only the low length byte is computed, and the high one is a fixed zero. That holds while the
    // body stays below 256 bytes; here it has 105.
    EXPECT_EQ(wire.substr(0, 11), std::string("RPPairing\x00", 10) + char(wire.size() - 11));
}

TEST(RpPairingSocket, RefusesABodyTooLongForTheLengthField) {
    run([]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        Local ours(ex), theirs(ex);
        asio::local::connect_pair(ours, theirs);
        RpPairingSocket socket(make_unix_stream(std::move(ours)));
        // The text alone has 70000 bytes, above the 65535 that two length bytes can express.
        auto r = co_await send_plain_message(socket, Value(std::string(70000, 'a')), 1);
        // The ASSERT macros contain a plain return, which a coroutine may not have. Hence EXPECT,
        // with an if guarding the access to the error.
        EXPECT_FALSE(r.has_value());
        if (!r) {
            EXPECT_EQ(r.error().kind(), OstrelError::Kind::Json);
        }
        // Without this, reading from a peer that wrote nothing would block for good. The sending
        // socket is still open here, so an empty stream reports would_block and not an end of
        // file.
        theirs.non_blocking(true);
        std::array<char, 1> b{};
        std::error_code ec;
        theirs.read_some(asio::buffer(b), ec);
        EXPECT_EQ(ec, asio::error::would_block) << "nothing was written";
    }());
}

TEST(RpPairingSocket, ReadsPayloadsAndWholeDocuments) {
    struct Case {
        const char* name;
        std::string raw;
        Value want;
    };
    // A document with message.plain._0 yields just that payload; one without it comes back whole.
    // Null turns into an empty string and 5.0 stays a real number. 18446744073709551616 is 2^64,
    // one too many for an unsigned 64-bit integer, so it is read as a floating-point value. The
    // magic's content is not compared, though its nine bytes must be there.
    const std::vector<Case> cases = {
        {"plain payload", frame(R"({"message":{"plain":{"_0":{"a":5,"b":5.0,"c":null,"d":-3}}},"sequenceNumber":1})"),
         Value(Dictionary{{"a", 5}, {"b", 5.0}, {"c", ""}, {"d", -3}})},
        {"other magic still read", frame(R"({"message":{"plain":{"_0":[true,"x"]}}})", "XXXXXXXXX"),
         Value(Array{true, "x"})},
        {"encrypted: the whole document",
         frame(R"({"message":{"streamEncrypted":{"_0":"AQID"}},"originatedBy":"device","sequenceNumber":2})"),
         Value(Dictionary{{"message", Value(Dictionary{{"streamEncrypted", Value(Dictionary{{"_0", "AQID"}})}})},
                          {"originatedBy", "device"},
                          {"sequenceNumber", 2}})},
        {"plain without _0", frame(R"({"message":{"plain":{}}})"),
         Value(Dictionary{{"message", Value(Dictionary{{"plain", Value(Dictionary{})}})}})},
        {"large and fractional numbers", frame(R"([18446744073709551615,18446744073709551616,1e2])"),
         Value(Array{Value(plist::Integer::from_unsigned(~0ull)), 18446744073709551616.0, 100.0})},
    };
    for (const auto& c : cases) {
        auto got = read_from(c.raw);
        ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().display();
        EXPECT_EQ(*got, c.want) << c.name << ": " << plist::debug_text(*got);
    }
}

TEST(RpPairingSocket, ReadFailures) {
    struct Case {
        const char* name;
        std::string raw;
        OstrelError::Kind want;
    };
    // A complete frame with a bad body is a Json error, and a stream that ends early is a Socket
    // error. In the last case the frame has 11 + 7 bytes and is cut to 14, leaving three of the
    // seven body bytes. In the UTF-8 case, C3 calls for a continuation byte and 28 is none.
    const std::vector<Case> cases = {
        {"empty body", frame(""), OstrelError::Kind::Json},
        {"not JSON", frame("{oops"), OstrelError::Kind::Json},
        {"not UTF-8", frame("\"\xC3\x28\""), OstrelError::Kind::Json},
        {"closed inside the header", "RPPair", OstrelError::Kind::Socket},
        {"closed inside the body", frame("{\"a\":1}").substr(0, 14), OstrelError::Kind::Socket},
    };
    for (const auto& c : cases) {
        auto got = read_from(c.raw);
        ASSERT_FALSE(got.has_value()) << c.name;
        EXPECT_EQ(got.error().kind(), c.want) << c.name << ": " << got.error().debug();
    }
}

TEST(RpPairingSocket, RefusesNestingDeeperThanTheLimit) {
    // A depth of n takes 2n bytes, which is why half of max_rp_body_bytes fills a body completely.
    auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    auto ok = read_from(frame(nested(max_rp_json_depth)));
    // Exactly the limit is still accepted; the loop below starts one above it.
    ASSERT_TRUE(ok.has_value()) << ok.error().display();
    EXPECT_EQ(ok->type(), Value::Type::Array);
    // Brackets inside strings (escaped quotes too) do not count.
    auto in_string = read_from(frame(R"(["\"[[[[", {"a": "]]]{{{"}])"));
    ASSERT_TRUE(in_string.has_value()) << in_string.error().display();

    // The deepest a frame can hold once crashed the reader.
    for (std::size_t depth : {max_rp_json_depth + 1, max_rp_body_bytes / 2}) {
        auto got = read_from(frame(nested(depth)));
        ASSERT_FALSE(got.has_value()) << depth;
        EXPECT_EQ(got.error().kind(), OstrelError::Kind::Json);
        // The text is compared as well, because other malformed JSON gives the same error kind.
        EXPECT_EQ(got.error().lower()->text, "JSON nested deeper than 64 levels");
    }
    // Objects count like arrays. The loop runs to i <= max_rp_json_depth, so it opens one more
    // than the limit, and the same number of braces closes them.
    std::string objects;
    for (std::size_t i = 0; i <= max_rp_json_depth; ++i) objects += R"({"a":)";
    objects += "1" + std::string(max_rp_json_depth + 1, '}');
    EXPECT_FALSE(read_from(frame(objects)).has_value());
}

TEST(RpPairingSocket, RoundTripOverOneSocketPair) {
    const Value payload(Dictionary{{"kind", "setupManualPairing"}, {"sendingHost", "Quillet"}, {"n", 3}});
    auto got = run([&]() -> Task<Result<Value>> {
        auto ex = co_await asio::this_coro::executor;
        Local a(ex), b(ex);
        asio::local::connect_pair(a, b);
        // Each end is wrapped under its own originator: "device" is passed here, and the host side
        // keeps the default.
        RpPairingSocket host(make_unix_stream(std::move(a))), device(make_unix_stream(std::move(b)), "device");
        // One coroutine can send and then read, because the small frame waits in the socket buffer
        // until the device side asks for it.
        if (auto r = co_await send_plain_message(host, payload, 0); !r) co_return fail(r.error());
        co_return co_await read_rp_message(device);
    }());
    ASSERT_TRUE(got.has_value()) << got.error().display();
    // Members come back sorted by key.
    EXPECT_EQ(*got, Value(Dictionary{{"kind", "setupManualPairing"}, {"n", 3}, {"sendingHost", "Quillet"}}));
}

TEST(RpPairingSocket, DecodesBase64StringsStrictly) {
    using Bytes = std::vector<std::uint8_t>;
    // Decoding yields bytes only for canonical text: groups of four characters with padding, as in
    // "AQI=" for two bytes. Missing padding, spaces, line breaks and the URL alphabet's "-" are
    // refused, and so is a value that is not a string, even one that already holds the bytes.
    EXPECT_EQ(decode_base64_json_string(Value("AQID")), (Bytes{1, 2, 3}));
    EXPECT_EQ(decode_base64_json_string(Value("")), Bytes{});
    EXPECT_EQ(decode_base64_json_string(Value("AQI=")), (Bytes{1, 2}));
    for (const Value& bad : {Value(5), Value("AQI"), Value("AQ ID"), Value("AQ\nID"), Value("AQ-D"),
                             Value(Data{1, 2, 3}), Value(Array{})}) {
        EXPECT_FALSE(decode_base64_json_string(bad).has_value()) << plist::debug_text(bad);
    }
}
