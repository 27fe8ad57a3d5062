// Lockdown sessions and service starts on the fake device: the fake usbmux
// service joins connections to its lockdown port (an OpenSSL server that
// requires the host's certificate) and to its services.
#include <gtest/gtest.h>

#include <ios-testbed/fake_device.h>
#include <ios-testbed/pki.h>

#include "ostrel/lockdown.h"
#include "run.h"

using namespace ostrel;
using ostrel::testing::run;
using pavoret::testbed::CertForm;
using pavoret::testbed::DevicePki;
using pavoret::testbed::FakeLockdown;
using pavoret::testbed::FakeUsbmuxd;
using plist::Dictionary;
using plist::Value;
using K = OstrelError::Kind;

namespace {

// Runs lockdown sessions, service starts and service connections against a phone made of fakes.
// FakeIphone puts a lockdown server and two echo services behind a fake usbmux service, and the
// client reaches all of them through the provider. Each test runs a coroutine to its end with
// run(), then compares what the lockdown server recorded, request by request. A script set on that
// server may answer a request itself; where it returns nullopt, the usual answer follows. Records
// pile up over a phone's life, and a new script does not clear them.
constexpr const char* udid = "00008030-001A2D3E0C38802E";
constexpr const char* tls_service = "com.apple.mobile.installation_proxy";
constexpr const char* plain_service = "com.apple.amfi.lockdown";

// Built on first use and then shared, because making RSA keys of 2048 bits takes time. Tests that
// need other keys make their own or change a copy.
const DevicePki& pki() {
    static const DevicePki p = pavoret::testbed::make_device_pki({2048, false});
    return p;
}

// What connect_service needs of a service type: the name to start, and a way to wrap the finished
// connection. The echo answers a property list with the same one under `Echo`, which proves that
// bytes travel both ways.
struct EchoService {
    DeviceConnection connection;
    static std::string_view service_name() { return tls_service; }
    static EchoService from_connection(DeviceConnection c) { return {std::move(c)}; }
};
// The same, but started under the name whose entry in the phone's service table says no TLS.
struct PlainEchoService {
    DeviceConnection connection;
    static std::string_view service_name() { return plain_service; }
    static PlainEchoService from_connection(DeviceConnection c) { return {std::move(c)}; }
};
static_assert(OstrelService<EchoService>);

// One phone as the client sees it: device 4 on the fake usbmux service, with three open ports. The
// port handlers capture `this`, so the object has to stay where it was built.
class FakeIphone {
public:
    // With device_keys the phone shows a device certificate from that other set, while the pairing
    // record and the expected root still come from keys. Null means one set for both sides, the
    // normal case.
    explicit FakeIphone(const DevicePki& keys = pki(), const DevicePki* device_keys = nullptr)
        : keys_(keys),
          lockdown_(config(keys, device_keys ? *device_keys : keys)),
          tls_service_({(device_keys ? *device_keys : keys).device.cert_pem,
                        (device_keys ? *device_keys : keys).device.key_pem, keys.root.cert_pem, 0}),
          provider_(new_usbmuxd_provider({{}, udid, 4}, mux_.address(), "quillet")) {
        // The number 4 ties things together: the provider was built with it, and the ports below
        // are served under it. A different number in one place would leave the client without a
        // device.
        mux_.add_device({4, udid, "USB", std::nullopt});
        // The usbmux service hands out this record for the UDID; the client needs its certificate
        // and key to open a session.
        mux_.set_pair_record(udid, pavoret::testbed::make_pair_record(keys, CertForm::Pem));
        mux_.serve_port(4, lockdown_port, [this](int fd) { lockdown_.serve(fd); });
        // These port numbers have to match the ones the lockdown server names in its StartService
        // replies, set in config().
        mux_.serve_port(4, 49152, [this](int fd) { tls_service_.serve(fd); });
        mux_.serve_port(4, 49153, pavoret::testbed::serve_plain_echo);
    }
    const UsbmuxdProvider& provider() const { return provider_; }
    FakeLockdown& lockdown() { return lockdown_; }
    // Made from the same keys and default fields as the record given to the usbmux service, so a
    // session started with either one names the same host.
    PairingFile record() const { return *parse_pairing_file(pavoret::testbed::make_pair_record(keys_, CertForm::Pem)); }

    // The lockdown requests by their "Request" names.
    std::vector<std::string> request_names() const {
        std::vector<std::string> out;
        // Relies on each request having text under `Request`; neither dereference checks.
        for (const auto& r : lockdown_.requests()) out.push_back(*r.find("Request")->as_string());
        return out;
    }

private:
    // Static because it runs while the members are still being initialised, and so must not touch
    // the object.
    static FakeLockdown::Config config(const DevicePki& keys, const DevicePki& device_keys) {
        FakeLockdown::Config c;
        c.tls = {device_keys.device.cert_pem, device_keys.device.key_pem, keys.root.cert_pem, 0};
        // The default fields are also the ones in the pairing record. The server compares the
        // HostID, and a stranger's is refused with InvalidHostID.
        pavoret::testbed::PairRecordFields fields;
        c.host_id = fields.host_id;
        c.system_buid = fields.system_buid;
        c.values.set("ProductVersion", "17.4");
        c.values.set("UniqueDeviceID", udid);
        c.values.set("DeviceName", "Test iPhone");
        // A service entry holds the port and whether the service wants TLS.
        c.services[tls_service] = {49152, true};
        c.services[plain_service] = {49153, false};
        // Shares the port of the TLS echo service, so a remote pairing connection can be tried
        // with the same echo.
        c.services[std::string(rp_lockdown_service)] = {49152, true};
        return c;
    }

    // The usbmux service goes first: its threads run the services below.
    DevicePki keys_;
    FakeLockdown lockdown_;
    pavoret::testbed::FakeTlsService tls_service_;
    FakeUsbmuxd mux_;
    // Members are built in the order they are declared, and this one takes the address of mux_, so
    // it has to stand after it.
    UsbmuxdProvider provider_;
};

// Unwraps a result inside a coroutine. The ASSERT macros leave a function with a plain `return`,
// which a coroutine does not allow, so a failure is recorded and then thrown, which ends the
// coroutine before a missing value is used.
template <class T>
T check(Result<T> r) {
    // The text behind the macro is evaluated only if the check fails, so error() is not asked of a
    // good result.
    EXPECT_TRUE(r) << r.error().debug();
    if (!r) throw std::runtime_error(r.error().debug());
    return std::move(*r);
}

// The overload for steps that yield no value, such as sending or stopping a session.
void check(Result<void> r) {
    EXPECT_TRUE(r) << r.error().debug();
    if (!r) throw std::runtime_error(r.error().debug());
}

}  // namespace

TEST(Lockdown, SessionValuesServicesAndStop) {
    FakeIphone phone;
    const PairingFile record = phone.record();
    run([&]() -> Task<void> {
        LockdownClient client = check(co_await lockdown_connect(phone.provider()));
        // Values can be read before a session exists, over the plain connection.
        auto name = check(co_await lockdown_get_value(client, std::string("DeviceName"), std::nullopt));
        EXPECT_EQ(*name.as_string(), "Test iPhone");
        // Without key and domain the device answers with all its values as one dictionary, and the
        // request carries neither field.
        auto all = check(co_await lockdown_get_value(client, std::nullopt, std::nullopt));
        EXPECT_TRUE(all.as_dictionary());
        // The value inside the result tells whether the device is a legacy one. To find out, the
        // call first asks for the version, which adds a GetValue ahead of StartSession.
        EXPECT_FALSE(check(co_await lockdown_start_session(client, record))) << "17.4 is no legacy device";
        EXPECT_EQ(client.session_id, "7F2C0A55-2B0B-4C69-A6D1-1E0D3B6A9C10");
        // Starting the session swaps the client's stream for one with TLS, so later requests on
        // the same client are encrypted.
        EXPECT_NE(client.connection.stream->debug().find("TlsStream"), std::string::npos);
        check(co_await lockdown_set_value(client, "Nickname", Value("Work"), std::string("com.example")));
        auto port = check(co_await lockdown_start_service(client, tls_service, std::nullopt));
        EXPECT_EQ(port, (std::pair<std::uint16_t, bool>{49152, true}));
        // An error name the client has no kind for is kept as text, so the caller can still see
        // what the device said.
        auto denied = co_await lockdown_start_service(client, "com.example.none", std::nullopt);
        EXPECT_EQ(denied.error().debug(), "UnknownErrorType(\"InvalidService\")");
        check(co_await lockdown_stop_session(client));
        EXPECT_FALSE(client.session_id);
        // Stopping twice is allowed: the second request goes out without an identifier and still
        // succeeds.
        check(co_await lockdown_stop_session(client));
    }());
    EXPECT_EQ(phone.lockdown().value("Nickname"), Value("Work"));
    const auto requests = phone.lockdown().requests();
    // Nine in order: two GetValue calls from the test, one for the version, StartSession,
    // SetValue, two StartService calls of which the second was refused, and two StopSession calls.
    // The indexes below depend on this order.
    ASSERT_EQ(requests.size(), 9u);
    EXPECT_EQ(requests[1], (Dictionary{{"Label", Value("quillet")}, {"Request", Value("GetValue")}}));
    EXPECT_EQ(requests[3], (Dictionary{{"Label", Value("quillet")},
                                       {"Request", Value("StartSession")},
                                       {"HostID", Value(pavoret::testbed::PairRecordFields().host_id)},
                                       {"SystemBUID", Value(pavoret::testbed::PairRecordFields().system_buid)}}));
    EXPECT_EQ(requests[4], (Dictionary{{"Label", Value("quillet")},
                                       {"Request", Value("SetValue")},
                                       {"Key", Value("Nickname")},
                                       {"Value", Value("Work")},
                                       {"Domain", Value("com.example")}}));
    // The comparison is exact, so it also pins that StartService carries no `Label`, unlike the
    // requests above.
    EXPECT_EQ(requests[5], (Dictionary{{"Request", Value("StartService")}, {"Service", Value(tls_service)}}));
    EXPECT_TRUE(requests[7].contains("SessionID"));
    EXPECT_FALSE(requests[8].contains("SessionID")) << "no session identifier, no key";
    EXPECT_TRUE(phone.lockdown().tls_failures().empty());
}

TEST(Lockdown, ConnectServiceOverTlsAndPlain) {
    FakeIphone phone;
    const Dictionary hello{{"Hello", Value(1)}};
    auto [tls_reply, tls_udid] = run([&]() -> Task<std::pair<Dictionary, std::optional<std::string>>> {
        // One call does the whole chain: connect to lockdown, start a session, ask for the UDID,
        // start the service and connect to the port it names, with TLS if the reply asks for it.
        EchoService s = check(co_await connect_service<EchoService>(phone.provider()));
        check(co_await send_plist(s.connection, hello));
        // Copies plain data out and leaves the connection behind, since the service object ends
        // with the coroutine.
        co_return std::pair{check(co_await read_plist(s.connection)), s.connection.udid};
    }());
    EXPECT_EQ(*tls_reply.find("Echo")->as_dictionary(), hello);
    EXPECT_EQ(tls_udid, udid);
    // The first GetValue asks for the version, the second for the UDID that ends up in the
    // connection.
    EXPECT_EQ(phone.request_names(),
              (std::vector<std::string>{"GetValue", "StartSession", "GetValue", "StartService"}));

    // The device does not tell its UDID: the service still works.
    phone.lockdown().set_script([](const Dictionary& r) -> std::optional<Dictionary> {
        // Refuses the UDID question alone. The version question is a GetValue with a key too and
        // has to get its usual answer.
        const Value* key = r.find("Key");
        if (key && *key == Value("UniqueDeviceID")) return Dictionary{{"Error", Value("MissingValue")}};
        return std::nullopt;
    });
    auto [plain_reply, plain_udid] = run([&]() -> Task<std::pair<Dictionary, std::optional<std::string>>> {
        PlainEchoService s = check(co_await connect_service<PlainEchoService>(phone.provider()));
        // The session ran over TLS, yet the service connection has none: the two are decided
        // separately.
        EXPECT_EQ(s.connection.stream->debug().find("TlsStream"), std::string::npos);
        check(co_await send_plist(s.connection, hello));
        co_return std::pair{check(co_await read_plist(s.connection)), s.connection.udid};
    }());
    EXPECT_TRUE(plain_reply.contains("Echo"));
    EXPECT_FALSE(plain_udid);
}

TEST(Lockdown, RemotePairingServiceOverTls) {
    FakeIphone phone;
    const Dictionary hello{{"Hello", Value(2)}};
    auto reply = run([&]() -> Task<Dictionary> {
        // Comes back already under TLS, because the service entry asks for it.
        DeviceConnection c = check(co_await open_rp_lockdown_service(phone.provider()));
        EXPECT_NE(c.stream->debug().find("TlsStream"), std::string::npos);
        check(co_await send_plist(c, hello));
        co_return check(co_await read_plist(c));
    }());
    EXPECT_EQ(*reply.find("Echo")->as_dictionary(), hello);
    const auto requests = phone.lockdown().requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back(),
              (Dictionary{{"Request", Value("StartService")}, {"Service", Value(std::string(rp_lockdown_service))}}));
    // One request fewer than with connect_service: this path does not ask for the UDID.
    EXPECT_EQ(phone.request_names(), (std::vector<std::string>{"GetValue", "StartSession", "StartService"}));

    // The device refuses the service: its error, no connection.
    phone.lockdown().set_script([](const Dictionary& r) -> std::optional<Dictionary> {
        if (*r.find("Request") == Value("StartService")) return Dictionary{{"Error", Value("InvalidService")}};
        return std::nullopt;
    });
    // The result may leave the coroutine because an error is expected, and an error holds no
    // socket.
    auto refused = run(
        [&]() -> Task<Result<DeviceConnection>> { co_return co_await open_rp_lockdown_service(phone.provider()); }());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().debug(), "UnknownErrorType(\"InvalidService\")");
}

TEST(Lockdown, OldSha1RecordWith1024BitKeysCompletesASession) {
    // Old pairing records hold keys like these. OpenSSL's stricter security levels refuse RSA keys
    // this short, so raising the client's level would break this case.
    const DevicePki old = pavoret::testbed::make_device_pki({1024, true});
    FakeIphone phone(old);
    // Nothing that holds a socket may outlive the io_context of run().
    auto r = run([&]() -> Task<Result<bool>> {
        auto c = co_await start_service_connection(phone.provider(), tls_service);
        if (!c) co_return fail(std::move(c.error()));
        co_return c->stream != nullptr;
    }());
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_TRUE(*r);
    EXPECT_TRUE(phone.lockdown().tls_failures().empty());
}

TEST(Lockdown, ADeviceCertificateUnderAForeignRootFailsTheSession) {
    // A copy in which just the device certificate is replaced. The root in it stays the shared
    // one, so the new certificate does not lead up to the root in the pairing record.
    DevicePki foreign = pki();
    const auto foreign_root = pavoret::testbed::make_certificate("Another root", nullptr, {2048, false}, true);
    foreign.device = pavoret::testbed::make_certificate("Device", &foreign_root, {2048, false}, false);
    // The record and the expected host root come from the shared keys, and the device certificate
    // from the foreign set, so the client is the side that has to object.
    FakeIphone phone(pki(), &foreign);
    const PairingFile record = phone.record();
    auto [session, after] = run([&]() -> Task<std::pair<Result<bool>, Result<plist::Value>>> {
        LockdownClient client = check(co_await lockdown_connect(phone.provider()));
        auto s = co_await lockdown_start_session(client, record);
        // The failed handshake has used up the plain stream, so the client is left with no
        // connection. A later call has to report that instead of going on unencrypted.
        auto a = co_await lockdown_get_value(client, std::string("DeviceName"), std::nullopt);
        co_return std::pair{std::move(s), std::move(a)};
    }());
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().kind(), K::Socket);
    EXPECT_EQ(after.error().kind(), K::NoEstablishedConnection);
}

TEST(Lockdown, LegacyRule) {
    // The number before the first dot decides: 4 is legacy, 5 is not, so `4.3.5` is and `5.0` is
    // not. A leading plus is accepted. A minus, text that is no number, and a value that is not
    // text count as not legacy.
    struct Case {
        Value version;
        bool legacy;
    } cases[] = {{Value("17.4"), false}, {Value("4.3.5"), true}, {Value("+4.1"), true},   {Value("4"), true},
                 {Value("abc"), false},  {Value(""), false},     {Value("300.1"), false}, {Value("5.0"), false},
                 {Value(4), false},      {Value("-4.1"), false}};
    for (const auto& c : cases)
        EXPECT_EQ(is_legacy_product_version(c.version), c.legacy) << plist::debug_text(c.version);
}

TEST(Lockdown, StartSessionReplies) {
    FakeIphone phone;
    const PairingFile record = phone.record();
    // Opens a new connection for each call and returns the outcome with the client's session
    // identifier, so nothing that holds a socket leaves the coroutine.
    auto session = [&]() {
        return run([&]() -> Task<std::pair<Result<bool>, std::optional<std::string>>> {
            LockdownClient client = check(co_await lockdown_connect(phone.provider()));
            client.session_id = "stale";
            auto s = co_await lockdown_start_session(client, record);
            co_return std::pair{std::move(s), client.session_id};
        }());
    };
    // A device whose version cannot be read still gets its StartSession, and
    // a reply without SessionID leaves none.
    phone.lockdown().set_script([](const Dictionary& r) -> std::optional<Dictionary> {
        // In this exchange the one request with a key is the version question, so this refuses it
        // and leaves StartSession to the next line.
        if (r.contains("Key")) return Dictionary{{"Error", Value("GetProhibited")}};
        if (*r.find("Request") == Value("StartSession"))
            return Dictionary{{"Request", Value("StartSession")}, {"EnableSessionSSL", Value(false)}};
        return std::nullopt;
    });
    auto [refused, id] = session();
    ASSERT_FALSE(refused);
    // A reply that turns encryption off is an error; the client does not carry on with a plain
    // session.
    EXPECT_EQ(refused.error().display(),
              "unexpected response from device: EnableSessionSSL is false in StartSession response");
    EXPECT_EQ(phone.request_names(), (std::vector<std::string>{"GetValue", "StartSession"})) << "nothing more is sent";

    phone.lockdown().set_script([](const Dictionary& r) -> std::optional<Dictionary> {
        // Leaves the flag out altogether, which has its own error text, so a missing flag is not
        // taken for false.
        if (*r.find("Request") == Value("StartSession")) return Dictionary{{"Request", Value("StartSession")}};
        return std::nullopt;
    });
    EXPECT_EQ(session().first.error().display(),
              "unexpected response from device: missing EnableSessionSSL in StartSession response");

    // An empty script brings back the usual answers, among them the check of the HostID.
    phone.lockdown().set_script({});
    auto wrong = run([&]() -> Task<Result<bool>> {
        LockdownClient client = check(co_await lockdown_connect(phone.provider()));
        PairingFile stranger = record;
        stranger.host_id = "SOMEONE-ELSE";
        co_return co_await lockdown_start_session(client, stranger);
    }());
    EXPECT_EQ(wrong.error().kind(), K::InvalidHostID);
    // A client around an empty connection: the call fails at once, with no device involved.
    LockdownClient none = new_lockdown_client(DeviceConnection());
    EXPECT_EQ(run(lockdown_start_session(none, record)).error().kind(), K::NoEstablishedConnection);
}

TEST(Lockdown, StartServicePorts) {
    FakeIphone phone;
    // Exactly one of result and error is meaningful per row. The port keeps its low 16 bits, so
    // 70000 comes out as 70000 - 65536 = 4464. A negative number is refused, and a port given as
    // text counts as missing.
    struct Case {
        Value port;
        std::optional<std::pair<std::uint16_t, bool>> result;
        std::string error;
    } cases[] = {
        {Value(49152), std::pair<std::uint16_t, bool>{49152, false}, ""},
        {Value(70000), std::pair<std::uint16_t, bool>{4464, false}, ""},
        {Value(std::int64_t(-1)), std::nullopt, "Port is not an unsigned integer in StartService response"},
        {Value("49152"), std::nullopt, "missing Port in StartService response"},
    };
    // The bag is optional and is sent as data under `EscrowBag`; the last check of this test reads
    // it back from the record.
    const plist::Data escrow{1, 2};
    for (const auto& c : cases) {
        // The reply holds a port and no word on TLS, which the client takes as no; hence `false`
        // in the expected pairs. The script refers to the row of this round, so it is replaced
        // before the next one is used.
        phone.lockdown().set_script([&](const Dictionary& r) -> std::optional<Dictionary> {
            if (*r.find("Request") != Value("StartService")) return std::nullopt;
            return Dictionary{{"Port", c.port}};
        });
        auto r = run([&]() -> Task<Result<std::pair<std::uint16_t, bool>>> {
            // Connects straight to the lockdown port and starts no session, so StartService is the
            // only request of each round.
            LockdownClient client = new_lockdown_client(check(co_await phone.provider().connect(lockdown_port)));
            co_return co_await lockdown_start_service(client, "x", escrow);
        }());
        if (c.result) {
            ASSERT_TRUE(r) << r.error().debug();
            EXPECT_EQ(*r, *c.result);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(*r.error().text(), c.error);
        }
    }
    EXPECT_EQ(phone.lockdown().requests().back(), (Dictionary{{"Request", Value("StartService")},
                                                              {"Service", Value("x")},
                                                              {"EscrowBag", Value(plist::Data{1, 2})}}));
}
