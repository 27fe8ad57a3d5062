// The TLS upgrade of device connections against OpenSSL servers: the fake
// device's TLS service and OpenSSL's own s_server.
#include <gtest/gtest.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <ios-testbed/fake_device.h>
#include <ios-testbed/openssl_server.h>
#include <ios-testbed/pki.h>
#include <openssl/ssl.h>
#include <pavoret-testing/env.h>
#include <pavoret-testing/log_capture.h>

#include "ostrel/provider.h"
#include "ostrel/tls.h"
#include "run.h"

using namespace ostrel;
using ostrel::testing::run;
using pavoret::testbed::CertForm;
using pavoret::testbed::DevicePki;
using pavoret::testbed::FakeUsbmuxd;
using plist::Dictionary;
using plist::Value;
using K = OstrelError::Kind;

namespace {

// The static local is built on the first call and shared for the rest of the process. The pairing
// record, the servers' identities and the spoiled records must all come from this one set, because
// certificates made anew on each call would not chain to the same root.
const DevicePki& pki() {
    static const DevicePki p = pavoret::testbed::make_device_pki({2048, false});
    return p;
}

// Parsed afresh on each call, so a test may spoil its copy without affecting the next one.
PairingFile record() { return *parse_pairing_file(pavoret::testbed::make_pair_record(pki(), CertForm::Pem)); }

// Upgrades, then exchanges one message; the error of the first step that failed.
struct Exchange {
    Result<void> upgrade = {};
    // The NotFound placeholders stand for a step that was not reached, so a test cannot mistake
    // them for an error of the connection.
    Result<Dictionary> reply = fail(K::NotFound);
    // Filled in only when the first reply failed; after a good reply it keeps NotFound.
    Result<Dictionary> after = fail(K::NotFound);  // a second exchange
};

// Takes the connection and the record by value, so both live in the coroutine frame across its
// suspensions. The exchange goes on even when the upgrade failed: what happens to the next message
// tells whether the stream was dropped or is still usable as plain text.
Task<Exchange> upgrade_and_ask(DeviceConnection c, PairingFile f) {
    Exchange e;
    e.upgrade = co_await upgrade_to_tls(c, f, false);
    const Dictionary hello{{"Hello", Value(1)}};
    // A failed send is stored as the reply's error, so the tests look in one place whether writing
    // or reading failed.
    if (auto s = co_await send_plist(c, hello); s) e.reply = co_await read_plist(c);
    else e.reply = fail(std::move(s.error()));
    // After a failed first read, a second one shows whether the connection still holds its stream.
    if (!e.reply) e.after = co_await read_plist(c);
    co_return e;
}

// A device on the fake usbmux service whose port 1000 runs `serve`.
struct Rig {
    // Must be declared before the provider: members are initialised in this order, and the
    // provider's initialiser asks the mux for its address.
    FakeUsbmuxd mux;
    UsbmuxdProvider provider;
    explicit Rig(FakeUsbmuxd::PortHandler serve)
        : provider(new_usbmuxd_provider({{}, "phone", 1}, mux.address(), "quillet")) {
        mux.add_device({1, "phone", "USB", std::nullopt});
        mux.serve_port(1, 1000, std::move(serve));
    }
    // Opens a new connection on each call, so one rig can serve several exchanges. The coroutine
    // reaches its captures through the lambda object, a temporary that lasts until run() has
    // returned, so the task must not outlive this expression.
    Exchange exchange(const PairingFile& f) {
        return run([&]() -> Task<Exchange> {
            auto c = co_await provider.connect(1000);
            EXPECT_TRUE(c);
            co_return co_await upgrade_and_ask(std::move(*c), f);
        }());
    }
};

// The root stays that of the shared PKI whichever device certificate is passed, so the
// foreign-root test changes just the certificate and key that the server presents.
pavoret::testbed::TlsServerIdentity device_identity(const pavoret::testbed::KeyAndCert& device) {
    return {device.cert_pem, device.key_pem, pki().root.cert_pem, 0};
}

}  // namespace

TEST(DeviceTls, InstallingTwiceDoesNothingMore) {
    // The first call comes before the capture, so whatever it logs does not count, whether or not
    // another test installed the provider earlier.
    install_crypto_provider();
    auto logger = pavoret::core::logger("ostrel::sni");
    // At the info level a debug line would be dropped, and an empty capture would prove nothing.
    logger->set_level(spdlog::level::debug);
    pavoret::testing::LogCapture logs;
    install_crypto_provider();
    logger->set_level(spdlog::level::info);
    EXPECT_TRUE(logs.lines().empty());
}

TEST(DeviceTls, SessionWithTheRecordsCertificates) {
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        auto identity = device_identity(pki().device);
        // A cap, not a fixed version: the first pass cannot go above TLS 1.2, while the second
        // leaves room for 1.3.
        identity.max_version = version;
        pavoret::testbed::FakeTlsService service(identity);
        Rig rig([&](int fd) { service.serve(fd); });
        auto e = rig.exchange(record());
        ASSERT_TRUE(e.upgrade) << e.upgrade.error().debug();
        ASSERT_TRUE(e.reply) << e.reply.error().debug();
        EXPECT_EQ(*e.reply->find("Echo")->as_dictionary(), (Dictionary{{"Hello", Value(1)}}));
        // The server's own view is checked too, since under TLS 1.3 a client can finish its
        // handshake before the server has judged the client's certificate.
        EXPECT_TRUE(service.tls_failures().empty());
    }
}

TEST(DeviceTls, AnyNameUnderTheRecordsRootIsAccepted) {
    // Issued by the record's root, but with another name and key than the record's device
    // certificate. Acceptance therefore rests on the chain to the root, not on a comparison of
    // names or certificates.
    const auto other_name = pavoret::testbed::make_certificate("iPhone of someone", &pki().root, {2048, false}, false);
    pavoret::testbed::FakeTlsService service(device_identity(other_name));
    Rig rig([&](int fd) { service.serve(fd); });
    auto e = rig.exchange(record());
    ASSERT_TRUE(e.upgrade) << e.upgrade.error().debug();
    EXPECT_TRUE(e.reply) << e.reply.error().debug();
}

TEST(DeviceTls, AForeignRootFailsTheHandshakeAndDropsTheStream) {
    // A null issuer gives a root of its own, so the chain of the certificate below does not end in
    // the root that the record holds.
    const auto foreign_root = pavoret::testbed::make_certificate("Another root", nullptr, {2048, false}, true);
    const auto foreign = pavoret::testbed::make_certificate("Device", &foreign_root, {2048, false}, false);
    pavoret::testbed::FakeTlsService service(device_identity(foreign));
    Rig rig([&](int fd) { service.serve(fd); });
    auto e = rig.exchange(record());
    ASSERT_FALSE(e.upgrade);
    EXPECT_EQ(e.upgrade.error().kind(), K::Socket);
    EXPECT_NE(e.upgrade.error().debug().find("certificate verify failed"), std::string::npos)
        << e.upgrade.error().debug();
    ASSERT_FALSE(e.reply);
    // After a failed handshake the connection has no stream left, so the plain message is refused
    // instead of following half a handshake onto the wire.
    EXPECT_EQ(e.reply.error().kind(), K::NoEstablishedConnection);
}

TEST(DeviceTls, ABadRecordLeavesThePlainStreamUsable) {
    Rig rig(pavoret::testbed::serve_plain_echo);
    struct Case {
        std::function<void(PairingFile&)> spoil;
        K kind;
    } cases[] = {
        {[](PairingFile& f) {
             // Valid PEM, but it holds a certificate where a private key is wanted.
             f.host_private_key = plist::Data(pki().host.cert_pem.begin(), pki().host.cert_pem.end());
         },
         K::PemParseFailed},
        {[](PairingFile& f) {
             f.root_certificate = {1, 2, 3};
         },
         K::Tls},
        {[](PairingFile& f) {
             // A well-formed certificate, but the device's, so it does not belong to the host's
             // private key.
             f.host_certificate = plist::Data(pki().device.cert_der.begin(), pki().device.cert_der.end());
         },
         K::Tls},
    };
    for (const auto& c : cases) {
        PairingFile f = record();
        c.spoil(f);
        auto e = rig.exchange(f);
        ASSERT_FALSE(e.upgrade);
        EXPECT_EQ(e.upgrade.error().kind(), c.kind) << e.upgrade.error().debug();
        // The plain echo server can answer only if no handshake bytes went out ahead of the
        // message, so these errors must arise before the upgrade touches the stream.
        ASSERT_TRUE(e.reply) << "the plain stream still carries messages: " << e.reply.error().debug();
        EXPECT_TRUE(e.reply->contains("Echo"));
    }
    // The record is good here, so the error can come only from the connection without a stream.
    DeviceConnection none;
    auto r = run(upgrade_to_tls(none, record(), false));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), K::NoEstablishedConnection);
}

// A device that refuses the host's certificate: under TLS 1.2 the handshake
// fails; under TLS 1.3 its alert arrives after the handshake, so the first
// read fails, and the stream is gone afterwards.
TEST(DeviceTls, ADeviceThatRefusesTheHostCertificate) {
    pavoret::testing::TempDir dir;
    const auto stranger = pavoret::testbed::make_certificate("Another root", nullptr, {2048, false}, true);
    pavoret::testbed::write_text(dir.path() / "device.pem", pki().device.cert_pem);
    pavoret::testbed::write_text(dir.path() / "device.key", pki().device.key_pem);
    pavoret::testbed::write_text(dir.path() / "other-ca.pem", stranger.cert_pem);
    for (const char* version : {"-tls1_2", "-tls1_3"}) {
        // The server trusts only the stranger's root, so the host's certificate cannot be
        // verified. -Verify demands a client certificate, and without -verify_return_error
        // s_server would carry on after the failed check.
        pavoret::testbed::OpensslServer server(
            {"-cert", (dir.path() / "device.pem").string(), "-key", (dir.path() / "device.key").string(), "-CAfile",
             (dir.path() / "other-ca.pem").string(), "-Verify", "1", "-verify_return_error", version});
        auto e = run([&]() -> Task<Exchange> {
            auto ex = co_await asio::this_coro::executor;
            asio::ip::tcp::socket socket(ex);
            const asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"), server.port());
            // as_tuple delivers the error code as a value instead of throwing it out of the
            // coroutine.
            auto [ec] = co_await socket.async_connect(at, asio::experimental::as_tuple(asio::use_awaitable));
            EXPECT_FALSE(ec);
            co_return co_await upgrade_and_ask(DeviceConnection(make_tcp_stream(std::move(socket)), "quillet"),
                                               record());
        }());
        if (std::string_view(version) == "-tls1_2") {
            ASSERT_FALSE(e.upgrade) << version;
            EXPECT_EQ(e.upgrade.error().kind(), K::Socket);
            EXPECT_NE(e.upgrade.error().debug().find("alert"), std::string::npos) << e.upgrade.error().debug();
            EXPECT_EQ(e.reply.error().kind(), K::NoEstablishedConnection);
        } else {
            // A TLS 1.3 client is done once it has sent its own Finished, before the server has
            // answered its certificate, so the upgrade itself succeeds.
            ASSERT_TRUE(e.upgrade) << e.upgrade.error().debug();
            ASSERT_FALSE(e.reply);
            EXPECT_EQ(e.reply.error().kind(), K::Socket);
            EXPECT_NE(e.reply.error().debug().find("alert"), std::string::npos) << e.reply.error().debug();
        }
        // The second read reports a missing connection, not another socket error, in both
        // versions: the first failure has already dropped the stream.
        ASSERT_FALSE(e.after);
        EXPECT_EQ(e.after.error().kind(), K::NoEstablishedConnection) << version;
    }
}
