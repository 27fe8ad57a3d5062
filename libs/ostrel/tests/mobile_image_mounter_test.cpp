// The image mounter through the fake usbmux service and lockdown: a mount
// with the device's own manifest, and one through the signing service (a
// plain-HTTP test server) when the device holds none; chunked uploads, the
// status checks and the identifier checks.
#include <gtest/gtest.h>

#include <https-test-server/https_server.h>
#include <ios-testbed/fake_device.h>
#include <ios-testbed/fake_image_mounter.h>
#include <ios-testbed/pki.h>
#include <pavoret-testing/env.h>
#include <pavoret-testing/log_capture.h>

#include "ostrel/mobile_image_mounter.h"
#include "run.h"

using namespace ostrel;
using ostrel::testing::run;
using pavoret::testbed::FakeImageMounter;
using pavoret::testbed::FakeLockdown;
using pavoret::testbed::FakeUsbmuxd;
using pavoret::testbed::HttpsReply;
using pavoret::testbed::HttpsRequest;
using pavoret::testbed::HttpsTestServer;
using plist::Dictionary;
using plist::Value;
using K = OstrelError::Kind;

namespace {

constexpr const char* udid = "00008101-000A1B2C3D4E5F60";
// Lockdown's service entry names this port and the fake usbmux serves the image mounter on it. If
// the two differed, the host would connect to a port nobody serves.
constexpr std::uint16_t mounter_port = 49170;
// The fake signing server returns these bytes, and the tests look for them again as
// ImageSignature. They must differ from the manifests a test puts on the device, or the two roads
// could not be told apart.
const plist::Data ticket = {0x30, 0x82, 0x01, 0x02, 0xAA, 0xBB};

// The keys are made on the first call and kept in a function-local static, so all mounters in the
// process share one set of certificates and the returned reference stays valid.
const pavoret::testbed::DevicePki& pki() {
    static const auto p = pavoret::testbed::make_device_pki({2048, false});
    return p;
}

// The i / 251 term breaks the 256-byte period that i * 7 alone would have. At offset 131072, where
// a second upload chunk starts, i * 7 gives 0 in the low byte but 131072 / 251 = 522 adds 10, so a
// chunk sent twice or in the wrong order shows up in the comparison.
std::vector<std::uint8_t> image_of(std::size_t n) {
    std::vector<std::uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = std::uint8_t(i * 7 + i / 251);
    return out;
}

// The default board 12 is 0x0C, the ApBoardID of the second identity in build_manifest. Tests pass
// another value to get a wrong type, a negative number or a board that no identity lists.
Dictionary identifiers(Value board = Value(12)) {
    return Dictionary{{"Ap,OSLongVersion", Value("17.4.1")},
                      {"BoardId", board},
                      {"ChipID", Value(0x8101)},
                      {"SecurityDomain", Value(1)},
                      {"Ap,SikaFuse", Value(0)}};
}

// Holds two identities for the same chip, of which the wrong board comes first. Code that took the
// first identity, or compared the chip alone, would end up with an empty Manifest and fail the
// checks on the signing request.
std::string build_manifest() {
    // One rule: if ApRawProductionMode is true, set EPRO to true. It sits in the Info of
    // LoadableTrustCache alone, yet the signing test expects EPRO in PersonalizedDMG as well.
    Dictionary rules_info{{"RestoreRequestRules",
                           plist::Array{Dictionary{{"Conditions", Dictionary{{"ApRawProductionMode", Value(true)}}},
                                                   {"Actions", Dictionary{{"EPRO", Value(true)}}}}}}};
    // Each entry covers one case of the request: a digest that is copied, a trusted entry without
    // a digest, which goes out with an empty one, and an entry without Trusted, which must be left
    // out.
    Dictionary manifest{
        {"LoadableTrustCache",
         Dictionary{{"Digest", plist::Data{1, 2, 3}}, {"Info", rules_info}, {"Trusted", Value(true)}}},
        {"PersonalizedDMG", Dictionary{{"Info", Dictionary{}}, {"Trusted", Value(true)}}},
        {"Untrusted", Dictionary{{"Digest", plist::Data{9}}, {"Info", Dictionary{}}}},
    };
    // 0x0E is board 14, so with the default identifiers this entry must be passed over although
    // its chip matches.
    Dictionary other{{"ApBoardID", Value("0x0E")}, {"ApChipID", Value("0x8101")}, {"Manifest", Dictionary{}}};
    Dictionary match{
        {"ApBoardID", Value("0x0C")}, {"ApChipID", Value("0x8101")}, {"Info", Dictionary{}}, {"Manifest", manifest}};
    return *plist::to_xml(Value(Dictionary{{"BuildIdentities", plist::Array{other, match}}}));
}

// The signing reply is a line of fields with the property list as raw XML after REQUEST_STRING=,
// not percent-encoded.
std::string tss_body(const Value& answer) {
    return "STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=" + *plist::to_xml(answer);
}

// An empty manifest stands for a device that holds none, which sends the mount down the signing
// road.
FakeImageMounter::Config cfg(std::optional<plist::Data> manifest, Dictionary ids) {
    FakeImageMounter::Config c;
    c.manifest = std::move(manifest);
    c.identifiers = std::move(ids);
    return c;
}

// Wires up a whole fake device: usbmux leads to lockdown, lockdown names the mounter's port, and
// an environment variable points the signing client at a local HTTP server. The callbacks capture
// this, so an object must stay where it was built.
class Mounter {
public:
    // service_tls goes both to the mounter's own configuration and to lockdown's service entry.
    // Both ends have to agree, since one would otherwise start a TLS handshake that the other does
    // not expect.
    explicit Mounter(FakeImageMounter::Config config, bool service_tls = false)
        : mounter_(with_tls(std::move(config), service_tls)),
          lockdown_(lockdown_config(service_tls)),
          tss_([this](const HttpsRequest&) {
              // Any request gets the same ticket, whatever it holds. What was sent is checked
              // afterwards through tss().requests().
              HttpsReply r;
              r.body = tss_body(Value(Dictionary{{"ApImg4Ticket", Value(ticket)}}));
              return r;
          }),
          url_("http://127.0.0.1:" + std::to_string(tss_.port()) + "/TSS/controller?action=2"),
          env_("TQ_TSS_URL", url_.c_str()),
          provider_(new_usbmuxd_provider({{}, udid, 6}, mux_.address(), "quillet")) {
        // The device number 6 and the udid are repeated in the pair record, the served ports and
        // provider_, and must agree, since the fake looks up records and ports by them.
        mux_.add_device({6, udid, "USB", std::nullopt});
        mux_.set_pair_record(udid, pavoret::testbed::make_pair_record(pki(), pavoret::testbed::CertForm::Pem));
        mux_.serve_port(6, lockdown_port, [this](int fd) { lockdown_.serve(fd); });
        mux_.serve_port(6, mounter_port, [this](int fd) { mounter_.serve(fd); });
    }
    FakeImageMounter& fake() { return mounter_; }
    FakeLockdown& lockdown() { return lockdown_; }
    const HttpsTestServer& tss() const { return tss_; }
    const UsbmuxdProvider& provider() const { return provider_; }

    // Connects anew and mounts in one go; a failed connection is returned as the result of the
    // mount. The last argument ends up as ApECID. It lies above 2^63, so a signed conversion on
    // the way would turn it negative and be noticed.
    Result<void> mount(std::span<const std::uint8_t> image, std::string manifest = build_manifest(),
                       std::optional<std::span<const std::uint8_t>> trust_cache = std::nullopt) {
        // The lambda is called within the same full expression as run, so the closure and its
        // captures, which the coroutine still reads after a suspension, live until run has
        // returned.
        return run([&]() -> Task<Result<void>> {
            auto m = co_await connect_image_mounter(provider_);
            if (!m) co_return fail(std::move(m.error()));
            co_return co_await m->mount_personalized_image(provider_, image, trust_cache, as_bytes(manifest),
                                                           std::nullopt, 0xFEDCBA9876543210ull);
        }());
    }

    // The commands of one mounter connection, by name.
    std::vector<std::string> names_on(std::size_t connection) const {
        std::vector<std::string> out;
        for (const auto& c : mounter_.commands())
            if (c.connection == connection) out.push_back(*c.request.find("Command")->as_string());
        return out;
    }
    // Searches across all connections and returns the first request of that name. If there is
    // none, the test is marked as failed and an empty dictionary comes back.
    Dictionary command(const std::string& name) const {
        for (const auto& c : mounter_.commands())
            if (*c.request.find("Command")->as_string() == name) return c.request;
        ADD_FAILURE() << "no " << name;
        return {};
    }

private:
    static FakeImageMounter::Config with_tls(FakeImageMounter::Config c, bool tls) {
        if (tls)
            c.tls = pavoret::testbed::TlsServerIdentity{pki().device.cert_pem, pki().device.key_pem,
                                                        pki().root.cert_pem, 0};
        return c;
    }
    // Lockdown itself has a TLS identity in both modes; the tls flag affects just the service
    // entry, which tells the host whether to use TLS on the mounter's port.
    static FakeLockdown::Config lockdown_config(bool tls) {
        FakeLockdown::Config c;
        c.tls = {pki().device.cert_pem, pki().device.key_pem, pki().root.cert_pem, 0};
        pavoret::testbed::PairRecordFields fields;
        c.host_id = fields.host_id;
        c.system_buid = fields.system_buid;
        c.values.set("ProductVersion", "17.4");
        c.values.set("UniqueDeviceID", udid);
        c.services[std::string(image_mounter_service)] = {mounter_port, tls};
        return c;
    }

    // Members are built in this order whatever the initializer list says: url_ needs the port of
    // tss_, env_ needs url_, and provider_ needs the address of mux_. They go away in reverse, so
    // mux_ is gone before the lockdown_ and mounter_ that its callbacks use.
    FakeImageMounter mounter_;
    FakeLockdown lockdown_;
    HttpsTestServer tss_;
    std::string url_;
    pavoret::testing::ScopedEnv env_;
    FakeUsbmuxd mux_;
    UsbmuxdProvider provider_;
};

}  // namespace

// With a manifest on the device a single connection carries the query, the upload and the mount,
// and the signing server hears nothing. Whole dictionaries are compared, so an extra key in a
// command fails the test too.
TEST(ImageMounter, ManifestOnTheDeviceSkipsTheSigningService) {
    for (bool tls : {false, true}) {
        const plist::Data manifest{0xDE, 0xAD, 0xBE, 0xEF};
        Mounter m(cfg(manifest, identifiers()), tls);
        const auto image = image_of(70000);
        const auto digest = sha384_digest(image);
        const std::vector<std::uint8_t> trust{7, 7, 7};
        // Never parsed on this road.
        auto r = m.mount(image, "not a property list", std::span<const std::uint8_t>(trust));
        ASSERT_TRUE(r) << r.error().debug();
        EXPECT_EQ(m.fake().connections(), 1u);
        EXPECT_EQ(m.names_on(1),
                  (std::vector<std::string>{"QueryPersonalizationManifest", "ReceiveBytes", "MountImage"}));
        EXPECT_TRUE(m.tss().requests().empty());
        EXPECT_EQ(m.fake().uploaded(), image);
        EXPECT_TRUE(m.fake().upload_matches_digest());
        // ImageSignature has two meanings: in this query it is the SHA-384 digest of the image, by
        // which the device looks up a manifest, while the upload and the mount carry the manifest
        // itself.
        EXPECT_EQ(m.command("QueryPersonalizationManifest"),
                  (Dictionary{{"Command", Value("QueryPersonalizationManifest")},
                              {"PersonalizedImageType", Value("DeveloperDiskImage")},
                              {"ImageType", Value("DeveloperDiskImage")},
                              {"ImageSignature", Value(plist::Data(digest.begin(), digest.end()))}}));
        EXPECT_EQ(m.command("ReceiveBytes"), (Dictionary{{"Command", Value("ReceiveBytes")},
                                                         {"ImageType", Value("Personalized")},
                                                         {"ImageSize", Value(70000)},
                                                         {"ImageSignature", Value(manifest)}}));
        EXPECT_EQ(m.command("MountImage"), (Dictionary{{"Command", Value("MountImage")},
                                                       {"ImageType", Value("Personalized")},
                                                       {"ImageSignature", Value(manifest)},
                                                       {"ImageTrustCache", Value(trust)}}));
    }
}

// The manifest query stays alone on the first connection; identifiers, nonce, upload and mount all
// follow on the second, even when the first got a well-formed reply.
TEST(ImageMounter, NoManifestFetchesTheTicketOnOneNewConnection) {
    // The device says so with an error reply, or with a reply lacking it.
    for (bool error_reply : {true, false}) {
        Mounter m(cfg(std::nullopt, identifiers()));
        // Returning nullopt from the script leaves the answer to the fake's normal behaviour, so
        // just the manifest query is changed here.
        if (!error_reply)
            m.fake().set_script([](const Dictionary& r) -> std::optional<Dictionary> {
                if (*r.find("Command")->as_string() == "QueryPersonalizationManifest")
                    return Dictionary{{"Status", Value("Complete")}};
                return std::nullopt;
            });
        const auto image = image_of(1000);
        // An empty trust cache is not the same as none: the mount command must then carry
        // ImageTrustCache with no bytes, whereas without one the key is left out.
        const std::vector<std::uint8_t> empty_trust;
        auto r = m.mount(image, build_manifest(), std::span<const std::uint8_t>(empty_trust));
        ASSERT_TRUE(r) << r.error().debug();
        EXPECT_EQ(m.fake().connections(), 2u);
        EXPECT_EQ(m.names_on(1), (std::vector<std::string>{"QueryPersonalizationManifest"}));
        EXPECT_EQ(m.names_on(2), (std::vector<std::string>{"QueryPersonalizationIdentifiers", "QueryNonce",
                                                           "ReceiveBytes", "MountImage"}));
        EXPECT_EQ(m.command("QueryPersonalizationIdentifiers"),
                  (Dictionary{{"Command", Value("QueryPersonalizationIdentifiers")}}));
        EXPECT_EQ(m.command("QueryNonce"), (Dictionary{{"Command", Value("QueryNonce")},
                                                       {"PersonalizedImageType", Value("DeveloperDiskImage")}}));
        EXPECT_EQ(*m.command("ReceiveBytes").find("ImageSignature"), Value(ticket));
        EXPECT_EQ(*m.command("MountImage").find("ImageSignature"), Value(ticket));
        EXPECT_EQ(*m.command("MountImage").find("ImageTrustCache"), Value(plist::Data()));
        EXPECT_TRUE(m.fake().upload_matches_digest());

        ASSERT_EQ(m.tss().requests().size(), 1u);
        auto sent = plist::from_xml(m.tss().requests()[0].body);
        ASSERT_TRUE(sent);
        std::vector<std::string> keys;
        // Collecting the keys in a vector pins their order as well as their presence. The "Ap,"
        // identifiers pass under their own names, BoardId and ChipID do not, and the Untrusted
        // entry of the build manifest is absent.
        for (const auto& [k, v] : *sent->as_dictionary()) keys.push_back(k);
        EXPECT_EQ(keys,
                  (std::vector<std::string>{
                      "@HostPlatformInfo", "@VersionInfo", "@UUID", "Ap,OSLongVersion", "Ap,SikaFuse", "@ApImg4Ticket",
                      "@BBTicket", "ApBoardID", "ApChipID", "ApECID", "ApProductionMode", "ApSecurityDomain",
                      "ApSecurityMode", "UID_MODE", "ApNonce", "SepNonce", "LoadableTrustCache", "PersonalizedDMG"}));
        const auto& d = *sent->as_dictionary();
        EXPECT_EQ(*d.find("ApECID"), Value(plist::Integer::from_unsigned(0xFEDCBA9876543210ull)));
        EXPECT_EQ(*d.find("ApNonce"), Value(plist::Data(32, 0x5A)));
        // Nothing in the set-up supplies this nonce; the request carries twenty zero bytes for it.
        EXPECT_EQ(*d.find("SepNonce"), Value(plist::Data(20, 0)));
        // The trust cache's rules hold for every entry.
        EXPECT_EQ(*d.find("LoadableTrustCache"),
                  Value(Dictionary{{"Digest", plist::Data{1, 2, 3}}, {"Trusted", Value(true)}, {"EPRO", Value(true)}}));
        // The manifest entry has no Digest, so an empty one is added after the rule has been
        // applied, and its Info is dropped.
        EXPECT_EQ(*d.find("PersonalizedDMG"),
                  Value(Dictionary{{"Trusted", Value(true)}, {"EPRO", Value(true)}, {"Digest", plist::Data()}}));
    }
}

TEST(ImageMounter, ImagesGoOutInChunksOfTheirExactSize) {
    // Progress is logged at trace level, so the logger must be opened up before the mounts or no
    // lines would be captured.
    const auto raw = pavoret::core::logger("ostrel");
    raw->set_level(spdlog::level::trace);
    // A chunk is 131072 bytes. One line is logged before the first chunk and one after each, so n
    // chunks give n + 1 lines: 131073 bytes make two chunks, the second of one byte, and three
    // lines. An empty image logs nothing.
    const struct {
        std::size_t size;
        std::vector<std::string> writes;
    } cases[] = {
        {0, {}},
        {131072, {"Writing 0/1", "Writing 1/1"}},
        {131073, {"Writing 0/2", "Writing 1/2", "Writing 2/2"}},
    };
    for (const auto& [size, writes] : cases) {
        Mounter m(cfg(plist::Data{1}, identifiers()));
        const auto image = image_of(size);
        pavoret::testing::LogCapture log;
        auto r = m.mount(image);
        std::vector<std::string> seen;
        for (const auto& line : log.lines())
            if (line.starts_with("[trace] ostrel: Writing "))
                seen.push_back(line.substr(std::string("[trace] ostrel: ").size()));
        // Checked before the result of the mount, so that a failing upload still shows how far the
        // chunks got.
        EXPECT_EQ(seen, writes) << size;
        ASSERT_TRUE(r) << size << ": " << r.error().debug();
        EXPECT_EQ(m.fake().uploaded(), image) << size;
        // An empty image is still announced, with size 0, and still mounted.
        EXPECT_EQ(*m.command("ReceiveBytes").find("ImageSize"), Value(std::int64_t(size)));
        EXPECT_FALSE(m.command("MountImage").contains("ImageTrustCache"));
    }
    // The logger is shared by name across the process, so its level is set back for the tests that
    // follow.
    raw->set_level(spdlog::level::info);
}

// Replaces one reply at a time with a wrong status or with none, and checks the error text and
// whether image bytes had gone out by then.
TEST(ImageMounter, StatusFailures) {
    const struct {
        const char* command;
        std::optional<const char*> status;
        const char* text;
        bool sends_bytes;
    } cases[] = {
        {"ReceiveBytes", "Complete", "expected ReceiveBytesAck Status in upload response", false},
        {"ReceiveBytes", std::nullopt, "missing Status in ReceiveBytes response", false},
        {"(upload finished)", "Failed", "expected Complete Status after image upload", true},
        {"(upload finished)", std::nullopt, "missing Status after image upload", true},
        {"MountImage", "ImageMountFailed", "expected Complete Status in MountImage response", true},
        {"MountImage", std::nullopt, "missing Status in MountImage response", true},
    };
    for (const auto& c : cases) {
        Mounter m(cfg(plist::Data{1}, identifiers()));
        m.fake().set_script([&](const Dictionary& r) -> std::optional<Dictionary> {
            if (*r.find("Command")->as_string() != c.command) return std::nullopt;
            if (c.status) return Dictionary{{"Status", Value(*c.status)}};
            return Dictionary{{"Note", Value("no status")}};
        });
        const auto image = image_of(5000);
        auto r = m.mount(image);
        ASSERT_FALSE(r) << c.command;
        EXPECT_EQ(r.error().kind(), K::UnexpectedResponse);
        EXPECT_EQ(*r.error().text(), c.text);
        EXPECT_EQ(m.fake().uploaded().size(), c.sends_bytes ? image.size() : 0u) << c.command;
    }
}

// These inputs are checked before the signing request is built, so each case must leave both the
// signing server and the upload untouched.
TEST(ImageMounter, IdentifierAndBuildManifestFailuresOnTheSigningRoad) {
    const struct {
        Dictionary ids;
        std::string manifest;
        K kind;
        const char* text;
    } cases[] = {
        {identifiers(Value(-12)), build_manifest(), K::UnexpectedResponse, "BoardId is not an unsigned integer"},
        {identifiers(Value("12")), build_manifest(), K::UnexpectedResponse,
         "missing BoardId in personalization identifiers"},
        {Dictionary{{"BoardId", Value(12)}}, build_manifest(), K::UnexpectedResponse,
         "missing ChipID in personalization identifiers"},
        {identifiers(), "not a property list", K::Plist, ""},
        {identifiers(Value(99)), build_manifest(), K::BadBuildManifest, ""},
    };
    for (const auto& c : cases) {
        Mounter m(cfg(std::nullopt, c.ids));
        auto r = m.mount(image_of(10), c.manifest);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().kind(), c.kind) << r.error().debug();
        // An empty text in the table means that just the kind of error is compared.
        if (*c.text != 0) {
            EXPECT_EQ(*r.error().text(), c.text);
        }
        EXPECT_TRUE(m.tss().requests().empty());
        EXPECT_TRUE(m.fake().uploaded().empty());
    }
}

TEST(ImageMounter, CopyDevicesAndMissingDictionaries) {
    Mounter m(cfg(plist::Data{1}, identifiers()));
    // The replies for identifiers and nonce hold the right key with a value of the wrong type,
    // which must be reported like an absent key.
    m.fake().set_script([](const Dictionary& r) -> std::optional<Dictionary> {
        const auto& name = *r.find("Command")->as_string();
        if (name == "CopyDevices")
            return Dictionary{{"EntryList", plist::Array{Dictionary{{"ImageType", Value("Personalized")}}}}};
        if (name == "QueryPersonalizationIdentifiers") return Dictionary{{"PersonalizationIdentifiers", Value(3)}};
        if (name == "QueryNonce") return Dictionary{{"PersonalizationNonce", Value("text")}};
        return std::nullopt;
    });
    run([&]() -> Task<void> {
        auto c = co_await connect_image_mounter(m.provider());
        // EXPECT and not ASSERT, because ASSERT expands to a plain return, which a coroutine may
        // not contain.
        EXPECT_TRUE(c);
        auto list = co_await c->copy_devices();
        EXPECT_TRUE(list);
        EXPECT_EQ(*list, (plist::Array{Dictionary{{"ImageType", Value("Personalized")}}}));
        auto ids = co_await c->query_personalization_identifiers(std::string("DeveloperDiskImage"));
        EXPECT_EQ(*ids.error().text(), "missing PersonalizationIdentifiers dictionary in response");
        auto nonce = co_await c->query_nonce(std::nullopt);
        EXPECT_EQ(*nonce.error().text(), "missing PersonalizationNonce data in response");
    }());
    // The type given to the identifiers query is sent along; the nonce query was given none and
    // must leave the key out instead of sending an empty value.
    EXPECT_EQ(*m.command("QueryPersonalizationIdentifiers").find("PersonalizedImageType"), Value("DeveloperDiskImage"));
    EXPECT_FALSE(m.command("QueryNonce").contains("PersonalizedImageType"));

    Mounter bare(cfg(plist::Data{1}, identifiers()));
    bare.fake().set_script([](const Dictionary&) -> std::optional<Dictionary> {
        return Dictionary{{"Status", Value("Complete")}};
    });
    auto r = run([&]() -> Task<Result<plist::Array>> {
        auto c = co_await connect_image_mounter(bare.provider());
        co_return co_await c->copy_devices();
    }());
    EXPECT_EQ(*r.error().text(), "missing EntryList array in CopyDevices response");
}

// A mount that cannot open its second connection must fail without giving up the connection the
// caller already has.
TEST(ImageMounter, AFailedSecondConnectionKeepsTheFirst) {
    Mounter m(cfg(std::nullopt, identifiers()));
    int starts = 0;
    m.lockdown().set_script([&](const Dictionary& r) -> std::optional<Dictionary> {
        // The counter rises just for StartService requests. The first comes from
        // connect_image_mounter and succeeds; the second comes from inside the mount and is
        // refused.
        if (*r.find("Request")->as_string() == "StartService" && ++starts == 2)
            return Dictionary{{"Request", Value("StartService")}, {"Error", Value("ServiceProhibited")}};
        return std::nullopt;
    });
    const auto image = image_of(10);
    run([&]() -> Task<void> {
        auto c = co_await connect_image_mounter(m.provider());
        EXPECT_TRUE(c);
        auto r = co_await c->mount_personalized_image(m.provider(), image, std::nullopt, as_bytes(build_manifest()),
                                                      std::nullopt, 1);
        EXPECT_FALSE(r);
        // This command has to work after the failed mount, and names_on(1) below proves that it
        // went over the original connection.
        EXPECT_TRUE(co_await c->copy_devices());
    }());
    EXPECT_EQ(m.names_on(1), (std::vector<std::string>{"QueryPersonalizationManifest", "CopyDevices"}));
    EXPECT_TRUE(m.tss().requests().empty());
}
