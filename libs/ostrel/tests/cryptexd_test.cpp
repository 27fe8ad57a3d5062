// The cryptex service against the fake RemoteXPC service: reply decoding
// (CFErrors, Darwin errno codes), nonce blobs, the installed cryptex list,
// personalisation identifiers and nonces, the ticket choice, and the install
// with its five file streams (a 20 MiB image through flow control).
#include <gtest/gtest.h>

#include <https-test-server/https_server.h>
#include <ios-testbed/fake_cryptexd.h>
#include <pavoret-testing/env.h>

#include "ostrel/cryptexd.h"
#include "ostrel/tss.h"
#include "run.h"

using namespace ostrel;
using ostrel::testing::run;
using pavoret::testbed::FakeCryptexd;
using pavoret::testbed::xpc_shape;
using plist::Dictionary;
using plist::Value;
using K = OstrelError::Kind;
using CK = CryptexdError::Kind;

namespace {

// The port the directory advertises. The fake listens on a port of its own, and the tunnel net
// maps this one to it.
constexpr std::uint16_t device_port = 51234;

// One fake device per test: the directory names the service and its port, the net turns that port
// into a loopback connection, and the fake answers. Operations take the directory and the net, and
// the tests inspect the fake afterwards.
struct Device {
    FakeCryptexd fake;
    pavoret::testbed::LoopbackTunnelNet net;
    RsdDirectory directory;

    explicit Device(bool listed = true, pavoret::testbed::FakeXpcOptions options = {}) : fake(options) {
        net.map(device_port, fake.port());
        // An unrelated service is listed in both variants, so with listed set to false the
        // directory still parses and has an entry, and the lookup fails on the name alone.
        std::vector<std::pair<std::string, std::uint16_t>> services = {{"com.apple.coredevice.other", 50000}};
        if (listed) services.emplace_back(std::string(cryptexd_service), device_port);
        directory = *parse_rsd_answer(Value(pavoret::testbed::rsd_answer(services)));
    }
};

std::string error_text(const OstrelError& e) { return e.display(); }

// Without the last term the pattern would repeat every 256 bytes. Adding i >> 12 shifts each
// 4096-byte block by one, so with seed 1 byte 0 is 1 and byte 4096 is 2. Blocks swapped or
// repeated within a mebibyte then change the hash.
std::vector<std::uint8_t> bytes_of(std::size_t n, std::uint8_t seed) {
    std::vector<std::uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = std::uint8_t(seed + i * 31 + (i >> 12));
    return out;
}

// The 64-bit FNV-1a hash, which has to agree with what the fake computes over the bytes it
// receives. The xor comes before the multiplication, and the unsigned product wraps modulo 2^64 by
// design of the algorithm.
std::uint64_t fnv1a(std::span<const std::uint8_t> bytes) {
    std::uint64_t h = 14695981039346656037ull;
    for (auto b : bytes) h = (h ^ b) * 1099511628211ull;
    return h;
}

// Without a version the key is left out altogether, which is how the tests make an entry that the
// search has to skip.
Value cryptex(const char* id, std::optional<const char*> version) {
    Dictionary d{{"remote-cryptex-identifier", Value(id)}};
    if (version) d.set("remote-cryptex-version", Value(*version));
    return Value(std::move(d));
}

}  // namespace

// A cferr dictionary or a nonzero integer error turns the reply into a failure; otherwise argv is
// handed back. The routine name passed in appears in the failure text, except when the reply
// itself is no dictionary.
TEST(Cryptexd, ReplyDecoding) {
    const Dictionary cferr{
        {"cferr_domain", Value("com.apple.security.cryptex")},
        {"cferr_code", Value(5)},
        {"cferr_userinfo", Dictionary{{"NSLocalizedDescription", Value("Signature check failed.")}}}};
    const struct {
        Value reply;
        std::string text;  // empty: success
    } failures[] = {
        {Value(Dictionary{{"cferr", cferr}}),
         "cryptexd routine `install` failed: Signature check failed. (com.apple.security.cryptex: 5)"},
        {Value(
             Dictionary{{"cferr", Dictionary{{"cferr_userinfo", Dictionary{{"NSLocalizedDescription", Value("T")}}}}}}),
         "cryptexd routine `install` failed: T (?: 0)"},
        {Value(
             Dictionary{{"cferr", Dictionary{{"cferr_code", Value(plist::Integer::from_unsigned(1ull << 63))},
                                             {"cferr_userinfo", Dictionary{{"NSLocalizedDescription", Value("T")}}}}}}),
         "cryptexd routine `install` failed: T (?: 0)"},
        {Value(Dictionary{{"cferr", Dictionary{{"cferr_domain", Value("D")}, {"cferr_code", Value(-3)}}}}),
         "cryptexd routine `install` failed: Dictionary({\"cferr_domain\": String(\"D\"), \"cferr_code\": Integer(-3)}) (D: -3)"},
        {Value(Dictionary{{"error", Value(2)}}), "cryptexd routine `install` failed: ENOENT (2)"},
        {Value(Dictionary{{"error", Value(11)}}), "cryptexd routine `install` failed: EDEADLK (11)"},
        {Value(Dictionary{{"error", Value(35)}}), "cryptexd routine `install` failed: EAGAIN (35)"},
        {Value(Dictionary{{"error", Value(107)}}), "cryptexd routine `install` failed: ENOTCAPABLE (107)"},
        {Value(Dictionary{{"error", Value(500)}}), "cryptexd routine `install` failed: errno 500"},
        {Value(Dictionary{{"error", Value(-1)}, {"argv", Value(1)}}), "cryptexd routine `install` failed: errno -1"},
        {Value(plist::Array{Value(1)}), "cryptexd reply missing required field `(root)`"},
    };
    // A missing domain prints as ?, and a missing code prints as 0, as does 2^63, which does not
    // fit a signed 64-bit integer. Without a localized description the whole cferr dictionary is
    // rendered instead. Errno names follow Darwin numbering, where 11 is EDEADLK and 35 is EAGAIN,
    // the reverse of Linux.
    for (const auto& c : failures) {
        auto r = parse_cryptexd_error("install", c.reply);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().kind(), K::Cryptexd);
        EXPECT_EQ(error_text(r.error()), c.text);
    }
    EXPECT_EQ(*parse_cryptexd_error("get-nonce", Value(Dictionary{{"error", Value(0)}, {"argv", Value(7)}})), Value(7));
    // An error of the wrong type does not count as a failure: the string "2" is passed over and
    // argv is returned. The next check shows the same for a cferr that is no dictionary.
    EXPECT_EQ(*parse_cryptexd_error("get-nonce", Value(Dictionary{{"error", Value("2")}, {"argv", Value(8)}})),
              Value(8));
    EXPECT_EQ(*parse_cryptexd_error("get-nonce", Value(Dictionary{{"cferr", Value(3)}, {"argv", Value(9)}})), Value(9));
    // A missing argv is still a success here and gives an empty optional, so routines that need a
    // result have to check for it themselves.
    EXPECT_EQ(*parse_cryptexd_error("get-nonce", Value(Dictionary{})), std::nullopt);
    EXPECT_EQ(darwin_errno_detail(1), "EPERM (1)");
    EXPECT_EQ(darwin_errno_detail(45), "ENOTSUP (45)");
    // 107 is named in the cases above, while 108 and 0 have no name and fall back to the bare
    // number.
    EXPECT_EQ(darwin_errno_detail(108), "errno 108");
    EXPECT_EQ(darwin_errno_detail(0), "errno 0");
}

// The last four bytes hold a little-endian length, and the nonce starts after two leading bytes,
// not directly before the suffix: with a body of 9 9 1 2 3 4 5 6 and length 2 the result is 1 2.
// The shortest valid blob is therefore six bytes with length 0.
TEST(Cryptexd, NonceBlobs) {
    // Takes the body by value and appends the length low byte first, so 4 becomes 4, 0, 0, 0.
    auto blob = [](std::vector<std::uint8_t> body, std::uint32_t n) {
        for (int i = 0; i < 4; ++i) body.push_back(std::uint8_t(n >> (8 * i)));
        return body;
    };
    const struct {
        std::vector<std::uint8_t> blob;
        std::optional<plist::Data> nonce;
    } cases[] = {
        {{1, 2, 3, 4, 5}, std::nullopt},
        {{}, std::nullopt},
        {blob({9, 9}, 0), plist::Data{}},
        {blob({9, 9, 1, 2, 3, 4}, 4), plist::Data{1, 2, 3, 4}},
        {blob({9, 9, 1, 2, 3, 4}, 5), std::nullopt},
        {blob({9, 9, 1, 2, 3, 4}, 0xFFFFFFFF), std::nullopt},  // no wrap-around in 32 bits
        {blob({9, 9, 1, 2, 3, 4, 5, 6}, 2), plist::Data{1, 2}},
    };
    // In the failing length-5 case, two leading bytes plus 5 need 7, but the body has 6. With
    // 0xFFFFFFFF the same sum would wrap to 1 in 32 bits and look valid.
    for (const auto& c : cases) {
        auto r = read_length_suffixed_blob(c.blob);
        // An empty nonce is a success and must stay distinct from an error, so the optional is
        // tested rather than the size of its contents.
        if (c.nonce) {
            ASSERT_TRUE(r) << c.blob.size();
            EXPECT_EQ(*r, *c.nonce);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(error_text(r.error()),
                      "cryptexd returned a malformed " + std::to_string(c.blob.size()) + "-byte nonce structure");
        }
    }
}

TEST(Cryptexd, NoServiceFailsBeforeAnyConnect) {
    Device d(false);
    // The default, empty install is enough, because the missing service ends the call before any
    // file would be sent.
    const CryptexInstall install;
    EXPECT_EQ(run(find_installed_ddi_cryptex(d.directory, d.net)).error().kind(), K::ServiceNotFound);
    EXPECT_EQ(run(read_personalization_id(d.directory, d.net)).error().kind(), K::ServiceNotFound);
    EXPECT_EQ(run(query_cryptex_nonce(d.directory, d.net, 1)).error().kind(), K::ServiceNotFound);
    EXPECT_EQ(run(install_cryptex(d.directory, d.net, install)).error().kind(), K::ServiceNotFound);
    // Checked at both ends: the net was asked for no port, and the fake accepted no connection.
    EXPECT_TRUE(d.net.connected_ports().empty());
    EXPECT_EQ(d.fake.service().connections(), 0u);
}

// The search returns the first entry with the exact DDI identifier and a version. In the first
// case it passes an entry without a version, a string and another identifier, then takes version 2
// and not the later 3. The lower-case identifier does not match, and an array or argv of the wrong
// type means not found, not an error.
TEST(Cryptexd, CopyInstalled) {
    const struct {
        std::optional<Value> argv;
        std::optional<RemoteCryptex> found;
    } cases[] = {
        {Value(Dictionary{{"remote-cryptex-array",
                           plist::Array{cryptex("com.apple.MobileAsset.DDI", std::nullopt), Value("junk"),
                                        cryptex("com.apple.other", "1"), cryptex("com.apple.MobileAsset.DDI", "2"),
                                        cryptex("com.apple.MobileAsset.DDI", "3")}}}),
         RemoteCryptex{"com.apple.MobileAsset.DDI", "2"}},
        {Value(Dictionary{{"remote-cryptex-array", plist::Array{cryptex("com.apple.mobileasset.ddi", "1")}}}),
         std::nullopt},
        {Value(Dictionary{{"remote-cryptex-array", Value(5)}}), std::nullopt},
        {Value(plist::Array{}), std::nullopt},
        {std::nullopt, std::nullopt},
    };
    Device d;
    std::size_t n = 0;
    for (const auto& c : cases) {
        // Registered anew for each case, so the reply follows the current c, which the handler
        // captures by reference.
        d.fake.on("copy-installed", [&](const Value& argv) {
            // A routine without arguments still sends argv, as an empty dictionary.
            EXPECT_EQ(argv, Value(Dictionary{}));
            // An empty reply never counts as one on the wire.
            Dictionary reply{{"error", Value(0)}};
            if (c.argv) reply.set("argv", *c.argv);
            return Value(std::move(reply));
        });
        auto r = run(find_installed_ddi_cryptex(d.directory, d.net));
        ASSERT_TRUE(r) << r.error().debug();
        EXPECT_EQ(*r, c.found);
        EXPECT_EQ(d.fake.service().connections(), ++n) << "one connection per operation";
    }
    // A failed routine must surface as an error and not be taken for a device with nothing
    // installed.
    d.fake.on("copy-installed", [](const Value&) { return Value(Dictionary{{"error", Value(1)}}); });
    EXPECT_EQ(error_text(run(find_installed_ddi_cryptex(d.directory, d.net)).error()),
              "cryptexd routine `copy-installed` failed: EPERM (1)");
    // The request: routine then argv, exact types, wanting a reply.
    const auto messages = d.fake.service().messages();
    // Other messages can share stream 1, and some may have no body, so the body and its type are
    // tested before the routine key is looked up.
    const auto request = std::find_if(messages.begin(), messages.end(), [](const auto& m) {
        return m.stream == 1 && m.body && m.body->as_dictionary() && m.body->as_dictionary()->find("routine");
    });
    ASSERT_NE(request, messages.end());
    EXPECT_EQ(xpc_shape(*request->body), "routine:String,argv:Dictionary");
    EXPECT_EQ(request->flags, 0x10101u);
}

// Covers two routines that need a result: the identifiers are returned as the device sent them,
// while the nonce is cut out of its length-suffixed structure.
TEST(Cryptexd, IdentifiersAndNonce) {
    Device d;
    const Dictionary ids{{"img4_chip_cpro", Value(true)}, {"img4_chip_chip", Value(0x8120)}};
    // The reply has no error field at all, which counts as success just like an error of 0.
    d.fake.on("read-personalization-id", [&](const Value&) { return Value(Dictionary{{"argv", ids}}); });
    // Two leading bytes, the three nonce bytes, then the length 3 in little-endian order; the
    // caller gets A1 A2 A3.
    std::vector<std::uint8_t> blob = {0, 0, 0xA1, 0xA2, 0xA3, 3, 0, 0, 0};
    d.fake.on("get-nonce", [&](const Value& argv) {
        EXPECT_EQ(argv, Value(Dictionary{{"nonce-domain-handle", Value(plist::Integer::from_unsigned(0x10))}}));
        return Value(Dictionary{{"argv", Dictionary{{"nonce", Value(plist::Data(blob))}}}});
    });
    EXPECT_EQ(*run(read_personalization_id(d.directory, d.net)), ids);
    EXPECT_EQ(*run(query_cryptex_nonce(d.directory, d.net, 0x10)), (plist::Data{0xA1, 0xA2, 0xA3}));
    const auto messages = d.fake.service().messages();
    // Looks at the recorded XPC message because the handle has to travel as UInt64, a type the
    // shape text names explicitly.
    for (const auto& m : messages)
        if (m.body && m.body->as_dictionary() && m.body->as_dictionary()->find("routine") &&
            *m.body->as_dictionary()->find("routine")->as_string() == "get-nonce") {
            EXPECT_EQ(xpc_shape(*m.body->as_dictionary()->find("argv")), "nonce-domain-handle:UInt64");
        }
    // With false the value goes under nonce-domain, whereas the query above sends
    // nonce-domain-handle.
    EXPECT_EQ(xpc_shape(XPCObject(build_nonce_domain_args(false, 3))), "nonce-domain:UInt64");

    const struct {
        const char* routine;
        Value reply;
        std::string text;
    } failures[] = {
        {"read-personalization-id", Value(Dictionary{{"error", Value(0)}}),
         "cryptexd reply missing required field `argv`"},
        {"read-personalization-id", Value(Dictionary{{"argv", Value(1)}}),
         "cryptexd reply missing required field `argv`"},
        {"get-nonce", Value(Dictionary{{"error", Value(0)}}), "cryptexd reply missing required field `nonce`"},
        {"get-nonce", Value(Dictionary{{"argv", Dictionary{{"nonce", Value("x")}}}}),
         "cryptexd reply missing required field `nonce`"},
        {"get-nonce", Value(Dictionary{{"argv", Dictionary{{"nonce", plist::Data{1, 2, 3}}}}}),
         "cryptexd returned a malformed 3-byte nonce structure"},
        {"get-nonce", Value(Dictionary{{"error", Value(2)}}), "cryptexd routine `get-nonce` failed: ENOENT (2)"},
    };
    // The two routines name different fields when a result is absent: the identifiers report argv,
    // and the nonce query reports nonce even if argv itself is missing. Values of the wrong type
    // read as missing, but a nonce too short to decode gets the malformed-structure error.
    for (const auto& c : failures) {
        d.fake.on(c.routine, [&](const Value&) { return c.reply; });
        // The routine name picks the one operation to run, so the handler just registered is the
        // one that answers.
        const auto r = std::string(c.routine) == "get-nonce" ? run(query_cryptex_nonce(d.directory, d.net, 1)).error()
                                                             : run(read_personalization_id(d.directory, d.net)).error();
        EXPECT_EQ(error_text(r), c.text);
    }
}

TEST(Cryptexd, TicketChoice) {
    // The two tickets hold different bytes, so the result shows which key was chosen:
    // Cryptex1,Ticket comes first, and ApImg4Ticket serves when that key is absent.
    const Dictionary both{{"ApImg4Ticket", plist::Data{2}}, {"Cryptex1,Ticket", plist::Data{1}}};
    EXPECT_EQ(*cryptex_ticket_of(Value(both)), plist::Data{1});
    EXPECT_EQ(*cryptex_ticket_of(Value(Dictionary{{"ApImg4Ticket", plist::Data{2}}})), plist::Data{2});
    // A Cryptex1,Ticket of the wrong type is an error and does not fall back to ApImg4Ticket,
    // although a usable one is present.
    EXPECT_EQ(error_text(cryptex_ticket_of(
                             Value(Dictionary{{"Cryptex1,Ticket", Value("t")}, {"ApImg4Ticket", plist::Data{2}}}))
                             .error()),
              "cryptexd reply missing required field `Cryptex1,Ticket`");
    EXPECT_EQ(error_text(cryptex_ticket_of(Value(Dictionary{})).error()),
              "cryptexd reply missing required field `Cryptex1,Ticket`");
    EXPECT_EQ(error_text(cryptex_ticket_of(Value(plist::Array{})).error()),
              "cryptexd reply missing required field `(TSS response)`");

    // Through the signing service (plain HTTP on loopback).
    pavoret::testbed::HttpsTestServer tss([&](const pavoret::testbed::HttpsRequest&) {
        pavoret::testbed::HttpsReply r;
        // The answer is a line of key=value pairs with the XML plist last, put in as it is without
        // percent-encoding.
        r.body = "STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=" + *plist::to_xml(Value(both));
        return r;
    });
    const std::string url = "http://127.0.0.1:" + std::to_string(tss.port()) + "/TSS/controller?action=2";
    // Has to be in place before personalize_cryptex runs, as this setting leads the request to the
    // local server, whose port is known only once it exists.
    pavoret::testing::ScopedEnv env("TQ_TSS_URL", url.c_str());
    const Dictionary identity{{"Cryptex1,ChipID", Value(0x8120)},
                              {"Cryptex1,ProductClass", Value(1)},
                              {"Cryptex1,Type", Value(1)},
                              {"Cryptex1,SubType", Value(2)},
                              {"Cryptex1,UseProductClass", Value(true)},
                              {"Cryptex1,NonceDomain", Value(16)},
                              {"Cryptex1,Version", Value("1")},
                              {"Cryptex1,PreauthorizationVersion", Value("1")},
                              {"Manifest", Dictionary{}}};
    const Dictionary ids{{"img4_chip_cpro", Value(true)}, {"img4_chip_chip", Value(1)}, {"img4_chip_ecid", Value(2)}};
    auto ticket = run(personalize_cryptex(identity, ids, std::vector<std::uint8_t>{7, 7}));
    ASSERT_TRUE(ticket) << ticket.error().debug();
    EXPECT_EQ(*ticket, plist::Data{1});
    ASSERT_EQ(tss.requests().size(), 1u);
    auto sent = plist::from_xml(tss.requests()[0].body);
    ASSERT_TRUE(sent);
    // The nonce argument has to reach the signing request as data with the same two bytes.
    EXPECT_EQ(*sent->as_dictionary()->find("Cryptex1,Nonce"), Value(plist::Data{7, 7}));
    // A request that cannot be built is never sent.
    auto bad = run(personalize_cryptex(Dictionary{}, ids, {}));
    EXPECT_EQ(*bad.error().text(), "cryptex identity is missing Cryptex1,ChipID");
    // The count is still the 1 from the successful request, so the missing identity field was
    // caught before sending.
    EXPECT_EQ(tss.requests().size(), 1u);
}

TEST(Cryptexd, InstallSendsTheFiveFilesOnTheirOwnStreams) {
    // Runs the same install twice, first with finished file streams left alone and then with the
    // device resetting them; both have to succeed.
    for (bool reset : {false, true}) {
        Device d;
        d.fake.reset_finished_files(reset);
        // 20 MiB is far beyond the default HTTP/2 window of 65535 bytes, so the sender has to wait
        // for window updates and resume where it stopped.
        const auto image = bytes_of(20u << 20, 1);
        // The seeds differ so that exchanged contents would show in the hash. The info file is
        // empty on purpose, to cover a stream that carries no file bytes.
        const auto trust = bytes_of(1000, 2), ticket = bytes_of(3000, 3), info = bytes_of(0, 4), hash = bytes_of(48, 5);
        CryptexInstall install{image, trust, ticket,
                               info,  hash,  XpcDictionary{{"MountedCryptex", XPCObject::boolean(false)}}};
        auto r = run(install_cryptex(d.directory, d.net, install));
        ASSERT_TRUE(r) << r.error().debug();
        // The request and the five file streams share a single connection.
        EXPECT_EQ(d.fake.service().connections(), 1u);

        const auto messages = d.fake.service().messages();
        const auto request = std::find_if(messages.begin(), messages.end(), [](const auto& m) {
            return m.stream == 1 && m.body && m.body->as_dictionary() && m.body->as_dictionary()->find("routine");
        });
        ASSERT_NE(request, messages.end());
        EXPECT_EQ(request->flags, 0x10101u);
        const auto& argv = *request->body->as_dictionary()->find("argv");
        EXPECT_EQ(xpc_shape(argv),
                  "auth:UInt64,client-version:UInt64,cryptex1-properties:Dictionary,image-type-index:Int64,"
                  "nonce-persistence:UInt64,persistence:UInt64,image:FileTransfer,trustcache:FileTransfer,"
                  "im4m:FileTransfer,info:FileTransfer,volumehash:FileTransfer");
        EXPECT_EQ(argv, XPCObject(cryptex_install_argv(install)));
        const auto& a = *argv.as_dictionary();
        EXPECT_EQ(*a.find("auth")->as_uint64(), 0u);
        EXPECT_EQ(*a.find("client-version")->as_uint64(), 3u);
        EXPECT_EQ(*a.find("image-type-index")->as_int64(), 10);
        EXPECT_EQ(*a.find("cryptex1-properties"), XPCObject(install.properties));
        // The order here, in keys, in the transfer ids and in the stream numbers has to agree,
        // since the checks below tie them together through the index i.
        const std::span<const std::uint8_t> files[] = {image, trust, ticket, info, hash};
        const char* keys[] = {"image", "trustcache", "im4m", "info", "volumehash"};
        for (std::uint64_t i = 0; i < 5; ++i) {
            const auto& t = *a.find(keys[i])->as_file_transfer();
            // Ids count from 1: the image is transfer 1 and the volume hash is transfer 5. Each
            // reference also announces the file's size under s, which is 0 for the info file.
            EXPECT_EQ(t.msg_id, i + 1);
            EXPECT_EQ(xpc_shape(*t.data), "s:UInt64");
            EXPECT_EQ(*t.data->as_dictionary()->find("s")->as_uint64(), files[i].size());
        }

        // Streams 5 to 13: one 24-byte file-transfer message with the
        // transfer id, exactly the file's bytes, an empty END_STREAM frame.
        const auto frames = d.fake.service().client_frames();
        for (std::uint32_t i = 0; i < 5; ++i) {
            // Streams opened by an HTTP/2 client have odd numbers, so the step is 2: the image
            // uses 5, the trust cache 7, the ticket 9, the info 11 and the volume hash 13.
            const std::uint32_t stream = 5 + 2 * i;
            std::vector<pavoret::testbed::H2Event> data;
            for (const auto& f : frames)
                if (f.stream == stream && f.type == 0) data.push_back(f);
            // At least two DATA frames are needed, the opening message and the closing empty
            // frame. This also makes front and back valid to read.
            ASSERT_GE(data.size(), 2u) << stream;
            EXPECT_EQ(data.front().length, 24u);
            EXPECT_EQ(data.back().length, 0u);
            EXPECT_EQ(data.back().flags & 1, 1);
            // The end flag must not appear before the last frame, or the device would take the
            // file as finished too early.
            for (std::size_t k = 0; k + 1 < data.size(); ++k) EXPECT_EQ(data[k].flags & 1, 0);
            std::uint64_t carried = 0;
            // Starts at 1 to leave out the 24-byte opening message, which is not part of the file;
            // the empty last frame adds 0.
            for (std::size_t k = 1; k < data.size(); ++k) carried += data[k].length;
            EXPECT_EQ(carried, files[i].size()) << keys[i];
            EXPECT_EQ(d.fake.service().file_bytes(stream), files[i].size());
            if (!files[i].empty()) {
                EXPECT_EQ(d.fake.service().file_hash(stream), fnv1a(files[i])) << keys[i];
            }
            const auto head =
                std::find_if(messages.begin(), messages.end(), [&](const auto& m) { return m.stream == stream; });
            ASSERT_NE(head, messages.end());
            EXPECT_EQ(head->flags, 0x100001u);
            // The id matches the transfer id in argv, which is what ties this stream to its key in
            // the request.
            EXPECT_EQ(head->msg_id, i + 1);
            EXPECT_FALSE(head->body);
        }
        std::size_t resets = 0;
        // Counts RST_STREAM frames, type 3, that came from the device; each match adds 1. The
        // second pass expects one for each file.
        for (const auto& e : d.fake.service().events()) resets += !e.from_client && e.type == 3;
        EXPECT_EQ(resets, reset ? 5u : 0u) << "finished file streams reset by the device are no fault";
        const auto seen = d.fake.files();
        ASSERT_EQ(seen.size(), 5u);
        for (std::size_t i = 0; i < 5; ++i) {
            EXPECT_EQ(seen[i].key, keys[i]);
            // What arrived has to equal the size announced in the request, including 0 for the
            // info file.
            EXPECT_EQ(seen[i].received, seen[i].announced);
        }
    }
}

TEST(Cryptexd, InstallErrorReplies) {
    const auto image = bytes_of(100, 1);
    // One buffer serves as all five files, since the test is about the reply and not about the
    // contents.
    CryptexInstall install{image, image, image, image, image, {}};
    Device d;
    d.fake.on("install", [](const Value&) {
        return Value(Dictionary{
            {"cferr", Dictionary{{"cferr_domain", Value("com.apple.security.cryptex")},
                                 {"cferr_code", Value(5)},
                                 {"cferr_userinfo", Dictionary{{"NSLocalizedDescription", Value("Bad ticket")}}}}}});
    });
    auto r = run(install_cryptex(d.directory, d.net, install));
    ASSERT_FALSE(r);
    EXPECT_EQ(error_text(r.error()), "cryptexd routine `install` failed: Bad ticket (com.apple.security.cryptex: 5)");
    // The handler returns an error, yet the fake has seen all five files, so the failure is
    // reported after the uploads and not in place of them.
    EXPECT_EQ(d.fake.files().size(), 5u) << "the reply comes after every file";

    // A second device keeps the success case apart from the failing handler. Its argv is a plain
    // number, which shows that install does not depend on the type of the result.
    Device ok;
    ok.fake.on("install", [](const Value&) { return Value(Dictionary{{"error", Value(0)}, {"argv", Value(1)}}); });
    EXPECT_TRUE(run(install_cryptex(ok.directory, ok.net, install)));
}
