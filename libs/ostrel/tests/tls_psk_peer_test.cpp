// The TLS-PSK client handshake and stream against OpenSSL's s_server, and
// against a scripted loopback server for what s_server never sends.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <functional>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <ios-testbed/openssl_server.h>
#include <openssl/evp.h>

#include "hex.h"
#include "ostrel/tls_psk.h"
#include "run.h"

using namespace ostrel;
using ostrel::testing::hex;
using ostrel::testing::run;
using ostrel::testing::unhex;

namespace {

// Drives tls_psk_handshake, and the stream it yields, against two kinds of peer. Some tests talk
// to OpenSSL's s_server over loopback TCP; the others use a connected pair of local sockets with a
// scripted Device at the far end. converse runs both ends on one io_context: a Script moves the
// Device, and a Host receives the handshake's result. Device gathers the randoms, transcript, keys
// and sequence numbers as it goes, so a full handshake must call read_hello, flight,
// read_client_finished and send_finished in that order.
const ByteVec psk = unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");

// Falls back to debug() when the error carries no text, so a failed comparison still shows what
// went wrong.
std::string error_text(const OstrelError& e) { return e.text() ? *e.text() : e.debug(); }

// Reads the stream until `want` bytes came (or it ended or failed).
Task<std::string> read_bytes(DeviceStream& s, std::size_t want) {
    std::string got;
    std::uint8_t buf[5000];
    // Whole reads are appended, so the result is shorter than `want` if the stream stops early and
    // can be longer if the last read brings extra bytes.
    while (got.size() < want) {
        auto n = co_await s.read(buf);
        if (!n || *n == 0) break;
        got.append(reinterpret_cast<char*>(buf), *n);
    }
    co_return got;
}

// Reads the server's output until it holds `needle`; false after 10 s of silence.
bool output_contains(int fd, const std::string& needle) {
    std::string out;
    char buf[8192];
    // The search covers everything read so far, so a needle split over several reads is still
    // found. The 10 s limit starts anew with each poll.
    while (out.find(needle) == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1) return false;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        out.append(buf, std::size_t(n));
    }
    return true;
}

// Pairs the one cipher the server is allowed with the suite the client must then report.
struct SuiteCase {
    const char* cipher;
    TlsPskSuite suite;
};

class TlsPskAgainstOpenssl : public ::testing::TestWithParam<SuiteCase> {};

}  // namespace

TEST_P(TlsPskAgainstOpenssl, HandshakesAndCarriesBytesBothWays) {
    // With -nocert the server has only the pre-shared key to authenticate with, and -naccept 1
    // makes it exit after one connection.
    pavoret::testbed::OpensslServer server(
        {"-nocert", "-psk", hex(psk), "-tls1_2", "-cipher", GetParam().cipher, "-naccept", "1"});
    run([&]() -> Task<void> {
        asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
        co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), server.port()}, asio::use_awaitable);
        auto r = co_await tls_psk_handshake(make_tcp_stream(std::move(socket)), psk);
        // EXPECT plus co_return, because the ASSERT macros use a plain return, which a coroutine
        // may not contain.
        EXPECT_TRUE(r) << r.error().debug();
        if (!r) co_return;
        TlsPskStream& tunnel = **r;
        EXPECT_EQ(tunnel.suite(), GetParam().suite);
        // The client's Finished was sealed with number 0, so the next record to write is number 1.
        EXPECT_EQ(tunnel.write_seq(), 1u);
        EXPECT_EQ(tunnel.read_seq(), 1u);  // only the server's Finished was protected

        // Host to device: a 20000-byte write goes out as 16384 + 3616.
        std::string big(20000, '\0');
        // The pattern repeats every 26 bytes and 16384 is not a multiple of 26 (it leaves 4), so a
        // second record that started over from the beginning would not match.
        for (std::size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 26);
        big.back() = '\n';
        const auto first = co_await tunnel.write(as_bytes(big));
        // A write may take less than it is given, and the caller must send the rest. If this one
        // fails, value_or(0) makes the next write start from byte 0, and the expected 3616 then
        // fails too.
        EXPECT_EQ(first.value_or(0), 16384u);
        const auto second = co_await tunnel.write(as_bytes(big).subspan(first.value_or(0)));
        EXPECT_EQ(second.value_or(0), 3616u);
        // 1 after the handshake plus two data records.
        EXPECT_EQ(tunnel.write_seq(), 3u);
        // This blocks the coroutine's thread in poll and read, so it comes only after both writes
        // have returned.
        EXPECT_TRUE(output_contains(server.output_fd(), big));

        // Device to host.
        std::string reply(20000, 'z');
        reply.back() = '\n';
        EXPECT_EQ(::write(server.input_fd(), reply.data(), reply.size()), ssize_t(reply.size()));
        // The reply is larger than one record can hold, so it has to be joined from several reads.
        EXPECT_EQ(co_await read_bytes(tunnel, reply.size()), reply);
    }());
}

INSTANTIATE_TEST_SUITE_P(Suites, TlsPskAgainstOpenssl,
                         ::testing::Values(SuiteCase{"PSK-AES256-CBC-SHA384", TlsPskSuite::Aes256CbcSha384},
                                           SuiteCase{"PSK-AES128-CBC-SHA", TlsPskSuite::Aes128CbcSha}),
                         [](const auto& info) { return std::string(tls_psk_suite_name(info.param.suite)); });

TEST(TlsPskHandshake, WrongKeyFailsWithTheServersAlert) {
    pavoret::testbed::OpensslServer server(
        {"-nocert", "-psk", hex(psk), "-tls1_2", "-cipher", "PSK-AES128-CBC-SHA", "-naccept", "1"});
    auto r = run([&]() -> Task<Result<std::unique_ptr<TlsPskStream>>> {
        asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
        co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), server.port()}, asio::use_awaitable);
        // The wrong key has the right length and is not itself sent, so the mismatch shows only
        // when the server tries to open the client's Finished. The server has not switched to
        // encryption by then, so its alert comes in the clear.
        co_return co_await tls_psk_handshake(make_tcp_stream(std::move(socket)), ByteVec(32, 7));
    }());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), OstrelError::Kind::InternalError);
    EXPECT_EQ(error_text(r.error()), "TLS Alert after Finished: level=2 desc=20");  // bad_record_mac
}

// ---- The scripted server ----

namespace {

// The device's side of the handshake, step by step, so a test can put
// records where s_server never would.
struct Device {
    // converse sets this before the script starts and resets it after drain; the steps use it
    // without checking for null.
    std::unique_ptr<DeviceStream> s;
    // Set by server_hello from the suite it writes. It picks the hash and key sizes in
    // read_client_finished and send_finished, so the hello has to be built first.
    bool big = false;
    // The transcript holds handshake messages without record headers, in the order they were sent.
    // Both Finished values are computed over it, so one missing or extra byte makes them differ.
    ByteVec client_random, server_random = ByteVec(32, 0x5A), transcript, master;
    TlsPskKeys keys;  // as the host derives them
    TlsPskKeys mine;  // the same with the halves swapped: encrypt_record seals as the device
    // wseq advances only in protect and rseq only in read_client_finished. Plain records sent
    // through raw use up no number.
    std::uint64_t wseq = 0, rseq = 0;

    // Sends the record as given and touches neither the transcript nor wseq, which lets a test
    // inject records that the Finished values do not cover.
    Task<bool> raw(const ByteVec& record) { co_return bool(co_await write_all(*s, record)); }
    Task<bool> handshake(const ByteVec& fragment) {
        // The bytes enter the transcript without regard to record boundaries, so one record
        // holding three messages and three records holding one each give the same hash input.
        transcript.insert(transcript.end(), fragment.begin(), fragment.end());
        co_return co_await raw(build_plain_record(tls_handshake, fragment));
    }
    Task<bool> protect(std::uint8_t type, const ByteVec& content, std::uint8_t mac_type = 0) {
        // The fragment is sealed first and then framed, so the header shows `type` in the clear. A
        // nonzero mac_type seals under a different type from the one in the header. Each call uses
        // up one sequence number, even if the write then fails.
        co_return co_await raw(
            build_plain_record(type, encrypt_record(mine, wseq++, mac_type ? mac_type : type, content)));
    }

    Task<bool> read_hello() {
        auto r = co_await read_tls_record(*s);
        // 47 bytes is the fixed size of the client's hello: a 4-byte handshake header and a
        // 43-byte body.
        if (!r || r->fragment.size() != 47) co_return false;
        // The random follows the 4-byte handshake header and the 2-byte version, so it covers
        // bytes 6 to 37.
        client_random.assign(r->fragment.begin() + 6, r->fragment.begin() + 38);
        // Assigned rather than appended: the ClientHello starts the transcript.
        transcript = r->fragment;
        co_return true;
    }
    // Builds a 42-byte message: a 4-byte header, version (2), random (32), an empty session id
    // (1), the suite (2) and null compression (1). It also sets `big`, so building a hello changes
    // the keys derived later.
    ByteVec server_hello(std::uint8_t b0 = 0x00, std::uint8_t b1 = 0x8C) {
        ByteVec body{3, 3};
        body.insert(body.end(), server_random.begin(), server_random.end());
        for (std::uint8_t b : {std::uint8_t(0), b0, b1, std::uint8_t(0)}) body.push_back(b);
        big = b1 == 0xAF;
        return build_handshake_message(2, body);
    }
    // The body is a two-byte length, 0004, followed by that many bytes of hint.
    static ByteVec key_exchange_hint() { return build_handshake_message(12, unhex("000468696e74")); }
    static ByteVec hello_done() { return build_handshake_message(14, ByteVec()); }

    // Reads ClientKeyExchange, ChangeCipherSpec and the client's Finished;
    // true when the Finished is right.
    Task<bool> read_client_finished() {
        // Needs client_random from read_hello and `big` from server_hello; run earlier, it would
        // derive keys that the host does not share.
        master = derive_master_secret(psk, client_random, server_random, big);
        keys = derive_key_block(master, client_random, server_random, big);
        mine = keys;
        // encrypt_record seals with the client half, so the server's keys are moved there. `keys`
        // stays unswapped for opening what the host sends.
        std::swap(mine.client_mac_key, mine.server_mac_key);
        std::swap(mine.client_key, mine.server_key);
        auto cke = co_await read_tls_record(*s);
        // Type 16, length 2, then a zero-length identity: the host sends an empty PSK identity.
        if (!cke || hex(cke->fragment) != "100000020000") co_return false;
        // The client's Finished covers its ClientKeyExchange, so this must be added before the
        // expected value is computed. ChangeCipherSpec is not a handshake message and stays out.
        transcript.insert(transcript.end(), cke->fragment.begin(), cke->fragment.end());
        auto ccs = co_await read_tls_record(*s);
        if (!ccs || ccs->content_type != tls_change_cipher_spec) co_return false;
        auto fin = co_await read_tls_record(*s);
        if (!fin) co_return false;
        auto plain = decrypt_record(keys, TlsSide::Client, rseq++, tls_handshake, fin->fragment);
        if (!plain) co_return false;
        // Computed before the Finished joins the transcript, since a Finished does not cover
        // itself. It is appended afterwards because the server's Finished does cover the client's.
        const ByteVec want =
            build_handshake_message(20, compute_verify_data(master, "client finished", transcript, big));
        transcript.insert(transcript.end(), plain->begin(), plain->end());
        co_return *plain == want;
    }
    Task<bool> send_finished(bool corrupt = false) {
        ByteVec verify = compute_verify_data(master, "server finished", transcript, big);
        // The bit is flipped before sealing, so the record's MAC is still right and only the
        // comparison of the verify data can fail.
        if (corrupt) verify[0] ^= 1;
        // ChangeCipherSpec goes out in the clear and uses no sequence number, so in a usual
        // handshake the Finished that follows is number 0.
        co_await raw(build_plain_record(tls_change_cipher_spec, unhex("01")));
        co_return co_await protect(tls_handshake, build_handshake_message(20, verify));
    }
    // The usual flight, in one record or one record per message.
    Task<bool> flight(bool split, std::uint8_t suite = 0x8C) {
        // The order matters: ServerHello, then the key exchange hint, then ServerHelloDone.
        // `suite` is only the second suite byte; the first stays 0.
        std::vector<ByteVec> parts;
        parts.push_back(server_hello(0, suite));
        parts.push_back(key_exchange_hint());
        parts.push_back(hello_done());
        if (split) {
            for (const auto& p : parts)
                if (!co_await handshake(p)) co_return false;
            co_return true;
        }
        ByteVec all;
        for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
        co_return co_await handshake(all);
    }
    // A record of one content byte sealed by hand (20-byte MAC, 11 padding
    // bytes) with either its first padding byte or a MAC byte wrong.
    ByteVec seal_bent(const ByteVec& content, bool bad_padding) {
        // Works only for the AES-128 suite, since the cipher and the 20-byte MAC are fixed here.
        // wseq is read but not advanced, so the next record from protect uses the same number.
        ByteVec plain = content;
        ByteVec mac = compute_record_mac(mine.client_mac_key, wseq, tls_application_data, content, false);
        if (!bad_padding) mac[3] ^= 1;
        plain.insert(plain.end(), mac.begin(), mac.end());
        // Ranges from 1 to 16, never 0. For one content byte: 1 + 20 = 21, 21 % 16 = 5, so 11
        // padding bytes, each holding 10, bring the total to 32.
        const std::size_t pad = 16 - plain.size() % 16;
        plain.insert(plain.end(), pad, std::uint8_t(pad - 1));
        // Index 32 - 11 = 21 is the first padding byte, which turns from 10 into 11. The last byte
        // still says 10, so the right number of bytes is stripped and only a check of every
        // padding byte notices.
        if (bad_padding) plain[plain.size() - pad] ^= 1;
        // A constant IV is written in front, where the receiver reads it, and the ciphertext
        // follows from byte 16.
        ByteVec out(16, 0x33);
        out.resize(16 + plain.size());
        EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
        int n = 0;
        EVP_EncryptInit_ex(c, EVP_aes_128_cbc(), nullptr, mine.client_key.data(), out.data());
        // The padding is already in `plain`; with OpenSSL's own padding left on, finalising would
        // call for another block.
        EVP_CIPHER_CTX_set_padding(c, 0);
        EVP_EncryptUpdate(c, out.data() + 16, &n, plain.data(), int(plain.size()));
        EVP_CIPHER_CTX_free(c);
        return out;
    }
    // Holds the connection until the host drops it.
    Task<void> drain() {
        // Reading until the end keeps the device's socket open while the host works, so a host
        // failure comes from what the script sent and not from an early close.
        std::uint8_t buf[4096];
        for (;;) {
            auto n = co_await s->read(buf);
            if (!n || *n == 0) co_return;
        }
    }
};

using Script = std::function<Task<void>(Device&)>;
using Host = std::function<Task<void>(Result<std::unique_ptr<TlsPskStream>>)>;

// Connects the two ends and runs them to completion. The device's coroutine ends only when the
// host's end closes, so a Host must let go of the stream when it returns; one that stored it
// elsewhere would leave ctx.run() waiting in drain.
void converse(const Script& script, const Host& host) {
    asio::io_context ctx;
    asio::local::stream_protocol::socket a(ctx), b(ctx);
    asio::local::connect_pair(a, b);
    Device device;
    device.s = make_unix_stream(std::move(b));
    // The lambdas capture locals of converse by reference, which holds because ctx.run() below
    // finishes both coroutines before converse returns.
    auto done = asio::co_spawn(
        ctx,
        [&]() -> Task<void> {
            co_await script(device);
            co_await device.drain();
            device.s.reset();
        },
        asio::use_future);
    auto client = asio::co_spawn(
        ctx,
        [&, s = make_unix_stream(std::move(a))]() mutable -> Task<void> {
            co_await host(co_await tls_psk_handshake(std::move(s), psk));
        },
        asio::use_future);
    // Must come before the get() calls: nothing else runs the coroutines, so waiting on a future
    // first would block forever. The get() calls rethrow what a coroutine threw.
    ctx.run();
    client.get();
    done.get();
}

// The handshake's failure text for a script.
std::string handshake_failure(const Script& script) {
    // Stays as it is if the handshake goes through, so an unexpected success shows up in the
    // comparison.
    std::string text = "succeeded";
    converse(script, [&](auto r) -> Task<void> {
        if (!r) text = error_text(r.error());
        co_return;
    });
    return text;
}

// Each step runs only if the one before it succeeded. The flight uses the default suite 00 8C,
// which is the one seal_bent can imitate.
Task<bool> full_handshake(Device& d) {
    const bool hello = co_await d.read_hello();
    const bool flight = hello && co_await d.flight(false);
    const bool finished = flight && co_await d.read_client_finished();
    co_return finished&& co_await d.send_finished();
}

}  // namespace

TEST(TlsPskHandshake, ServerFlightInOneRecordOrThree) {
    for (bool split : {false, true}) {
        bool finished_ok = false;
        std::string got;
        converse(
            [&](Device& d) -> Task<void> {
                if (!co_await d.read_hello() || !co_await d.flight(split)) co_return;
                // The result is stored instead of ending the script, so a wrong Finished from the
                // host is reported by its own expectation below.
                finished_ok = co_await d.read_client_finished();
                co_await d.send_finished();
                co_await d.protect(tls_application_data, unhex("6f6b"));
            },
            [&](auto r) -> Task<void> {
                EXPECT_TRUE(r) << (r ? "" : r.error().debug());
                if (r) got = co_await read_bytes(**r, 2);
            });
        EXPECT_TRUE(finished_ok) << "the host's Finished, split=" << split;
        EXPECT_EQ(got, "ok") << split;
    }
}

TEST(TlsPskHandshake, FailuresBeforeTheHostsFinished) {
    struct Case {
        const char* name;
        Script script;
        const char* text;
    } cases[] = {
        {"one-byte alert",
         [](Device& d) -> Task<void> {
             co_await d.read_hello();
             // The alert has a level but no description byte; the missing byte is reported as 0,
             // which is close_notify.
             co_await d.raw(build_plain_record(tls_alert, unhex("02")));
         },
         "TLS Alert: level=2 desc=0 (close_notify)"},
        {"two-byte alert",
         [](Device& d) -> Task<void> {
             co_await d.read_hello();
             co_await d.raw(build_plain_record(tls_alert, unhex("0228")));
         },
         "TLS Alert: level=2 desc=40 (handshake_failure)"},
        {"application data first",
         [](Device& d) -> Task<void> {
             co_await d.read_hello();
             co_await d.raw(build_plain_record(tls_application_data, unhex("0102")));
         },
         "Expected handshake, got ct=23"},
        {"suite 00 2F",
         [](Device& d) -> Task<void> {
             co_await d.read_hello();
             // The second suite byte becomes 0x2F, a suite the client did not offer, and the
             // message must name both bytes in hex.
             co_await d.flight(false, 0x2F);
         },
         "Server selected unsupported cipher: [00, 2f]"},
        {"38-byte ServerHello",
         [](Device& d) -> Task<void> {
             co_await d.read_hello();
             ByteVec hello = d.server_hello();
             // Cuts the 42-byte message to its 4-byte header, 2-byte version and 32-byte random,
             // which drops the session id length, suite and compression.
             hello.resize(38);  // version and random only
             // Low byte of the message length: the body is now 2 + 32 = 34 bytes. With the old 38
             // the message would count as cut short instead of complete but too small.
             hello[3] = 34;
             co_await d.handshake(hello);
             co_await d.handshake(Device::hello_done());
         },
         "Server selected unsupported cipher: [00, 00]"},
    };
    for (const auto& c : cases) EXPECT_EQ(handshake_failure(c.script), c.text) << c.name;
}

// A server that streams handshake records (1.3 MB here) and never sends
// ServerHelloDone: the host gives up past 64 KiB of flight and drops the
// connection, instead of growing the transcript until the link's time limit.
TEST(TlsPskHandshake, AServerFlightWithoutEndIsCut) {
    std::size_t sent = 0;
    const std::string text = handshake_failure([&](Device& d) -> Task<void> {
        if (!co_await d.read_hello() || !co_await d.handshake(d.server_hello())) co_return;
        // 16004 bytes with its header. After the 42-byte ServerHello, four of these make 64058
        // bytes, still under 65536, and the fifth goes past the limit.
        const ByteVec filler = build_handshake_message(12, ByteVec(16000, 0x41));
        // The loop stops at the first failed write, and `sent` counts only writes that succeeded.
        // raw is enough here because no Finished follows that would need the transcript.
        for (int i = 0; i < 80 && co_await d.raw(build_plain_record(tls_handshake, filler)); ++i) sent += filler.size();
        co_await d.s->shutdown();  // so that a host without the cap ends instead of waiting
    });
    EXPECT_EQ(text, "The server's handshake went past 64 KiB without ServerHelloDone");
    // A write can succeed once the socket has buffered it, so `sent` may be well over 64 KiB. The
    // check asks only that not all 80 records were accepted.
    EXPECT_LT(sent, 80u * 16004) << "the host dropped the connection while the server still sent";
}

TEST(TlsPskHandshake, BadServerFinishedGivesNoStream) {
    const std::string text = handshake_failure([](Device& d) -> Task<void> {
        if (!co_await d.read_hello() || !co_await d.flight(false) || !co_await d.read_client_finished()) co_return;
        co_await d.send_finished(true);
    });
    EXPECT_EQ(text, "Server Finished verify data mismatch");
    // Sealed with the wrong sequence number: the record does not open.
    EXPECT_EQ(handshake_failure([](Device& d) -> Task<void> {
                  if (!co_await d.read_hello() || !co_await d.flight(false) || !co_await d.read_client_finished())
                      co_return;
                  // The MAC covers the sequence number. The host expects 0 for the first protected
                  // record, so a Finished sealed as number 1 does not verify.
                  d.wseq = 1;
                  co_await d.send_finished();
              }),
              "TLS MAC verification failed");
    EXPECT_EQ(handshake_failure([](Device& d) -> Task<void> {
                  if (!co_await d.read_hello() || !co_await d.flight(false) || !co_await d.read_client_finished())
                      co_return;
                  // A plain alert in place of the server's Finished; 0x14 is 20. "After Finished"
                  // in the expected text refers to the host's own.
                  co_await d.raw(build_plain_record(tls_alert, unhex("0214")));
              }),
              "TLS Alert after Finished: level=2 desc=20");
}

TEST(TlsPskHandshake, ARecordBeforeFinishedMovesTheReadSequence) {
    std::uint64_t read_seq = 0;
    std::string got;
    converse(
        [](Device& d) -> Task<void> {
            if (!co_await d.read_hello() || !co_await d.flight(true) || !co_await d.read_client_finished()) co_return;
            co_await d.raw(build_plain_record(99, unhex("01")));                       // unknown type: read on
            // Takes number 0, so the Finished below is sealed as number 1 and opens only if the
            // host counted this record. protect leaves the transcript alone, so the host must also
            // keep the HelloRequest out of its own hash.
            co_await d.protect(tls_handshake, build_handshake_message(0, ByteVec()));  // a HelloRequest, dropped
            co_await d.send_finished();
            co_await d.protect(tls_application_data, unhex("736571"));
        },
        [&](auto r) -> Task<void> {
            EXPECT_TRUE(r) << (r ? "" : r.error().debug());
            if (!r) co_return;
            // Read before any application data is consumed, so it counts only the HelloRequest and
            // the Finished.
            read_seq = (*r)->read_seq();
            got = co_await read_bytes(**r, 3);
        });
    EXPECT_EQ(read_seq, 2u);
    EXPECT_EQ(got, "seq");
}

TEST(TlsPskStream, OnlyApplicationDataReachesTheReader) {
    std::vector<std::string> reads;
    std::uint64_t seq_after_bad = 0;
    converse(
        [](Device& d) -> Task<void> {
            if (!co_await full_handshake(d)) co_return;
            co_await d.protect(tls_application_data, ByteVec());  // empty: skipped, not the end
            co_await d.protect(tls_application_data, unhex("61626364656667"));
            // A wrong first padding byte, then a wrong MAC byte: consumed,
            // the sequence stays.
            for (int which : {0, 1}) {
                // Sent through raw, so wseq stays at 3 after both bent records.
                co_await d.raw(build_plain_record(tls_application_data, d.seal_bent(unhex("78"), which == 0)));
            }
            // Sealed as number 3, the number both bent records used. It opens only if the host did
            // not advance its count for them.
            co_await d.protect(tls_application_data, unhex("6869"));
            co_await d.protect(tls_alert, unhex("0214"));
            // Sealed as number 5, after the alert took 4. Reading it shows that the alert was
            // counted and that the stream can still be read after reporting it.
            co_await d.protect(tls_application_data, unhex("21"));
        },
        [&](auto r) -> Task<void> {
            EXPECT_TRUE(r);
            if (!r) co_return;
            TlsPskStream& s = **r;
            std::uint8_t buf[3];
            // Eight reads for eight expected entries; a ninth would find no more data and wait,
            // since the device is still holding the connection.
            for (int i = 0; i < 8; ++i) {
                auto n = co_await s.read(buf);
                if (!n) reads.push_back("error: " + n.error().text());
                else reads.emplace_back(reinterpret_cast<char*>(buf), *n);
                // The fourth entry is the first bad record's error, so this catches the count
                // right after that failure: numbers 0, 1 and 2 are used and 3 is still due.
                if (reads.size() == 4) seq_after_bad = s.read_seq();
            }
        });
    const std::vector<std::string> want = {"abc",
                                           "def",
                                           "g",  // larger than the buffer: over several reads
                                           "error: TLS decrypt: TLS MAC verification failed",
                                           "error: TLS decrypt: TLS MAC verification failed",
                                           "hi",
                                           "error: TLS Alert: level=2 desc=20 (bad_record_mac)",
                                           "!"};
    EXPECT_EQ(reads, want);
    EXPECT_EQ(seq_after_bad, 3u);  // Finished, empty record, "abcdefg"
}
