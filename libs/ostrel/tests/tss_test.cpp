// Personalisation requests: both request tables read back by Python's
// plistlib (order and types), build-identity matching, manifest entries and
// their rules, the cryptex pieces, and the POST to a plain-HTTP test server
// with the answers the signing service gives.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include <https-test-server/https_server.h>
#include <pavoret-testing/env.h>
#include <pavoret-testing/peak_memory.h>

#include "amplifiers.h"
#include "ostrel/tss.h"
#include "run.h"

using namespace ostrel;
using ostrel::testing::run;
using pavoret::testbed::HttpsReply;
using pavoret::testbed::HttpsRequest;
using pavoret::testbed::HttpsTestServer;
using plist::Dictionary;
using plist::Value;
using K = OstrelError::Kind;

namespace {

// "key:type:value" lines of a serialised request as plistlib reads it.
std::vector<std::string> plistlib_lines(const PersonalizationRequest& request) {
    // Has to stay alive until pclose below, because python3 opens the file from its own process.
    pavoret::testing::TempDir dir;
    const auto file = dir.path() / "request.plist";
    pavoret::testing::write_file(file, *plist::to_xml(Value(request.entries())));
    // Prints a line for each key in file order, which a Python dict keeps. The type name tells a
    // boolean True from an integer 1, bytes are shown as hex, and a dictionary is reduced to its
    // sorted keys. The line breaks belong to the script, since a for statement cannot follow a
    // semicolon.
    const std::string command =
        "python3 -c \"import plistlib,sys\n"
        "d=plistlib.load(open(sys.argv[1],'rb'))\n"
        "for k,v in d.items():\n"
        "  print(k+':'+type(v).__name__+':'+(v.hex() if isinstance(v,bytes) else (repr(sorted(v)) if isinstance(v,dict) else str(v))))\" " +
        file.string();
    std::FILE* p = ::popen(command.c_str(), "r");
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    // pclose waits for the process and returns its status, so a request that plistlib cannot read
    // fails the test here.
    EXPECT_EQ(::pclose(p), 0);
    std::vector<std::string> lines;
    // Splits at line breaks without adding an empty last line: "a\nb\n" gives a and b. If the
    // final break is missing, substr stops at the end of the text and the position jumps there
    // too, which ends the loop.
    for (std::size_t at = 0; at < out.size();) {
        const auto end = out.find('\n', at);
        lines.push_back(out.substr(at, end - at));
        at = end == std::string::npos ? out.size() : end + 1;
    }
    return lines;
}

// A build identity that is good in each field the tests read; they take a copy and spoil one key.
// Of its manifest entries, Cryptex1,AppOS and the bare Cryptex1, are taken into a request.
// Cryptex1,Skip is left out because it has no Personalize, and Other because it lacks the prefix.
Dictionary cryptex_identity() {
    return Dictionary{
        {"Cryptex1,ChipID", Value("0x8120")},
        {"Cryptex1,ProductClass", Value(0xF0)},
        {"Cryptex1,Type", Value(1)},
        {"Cryptex1,SubType", Value(2)},
        {"Cryptex1,UseProductClass", Value(true)},
        {"Cryptex1,NonceDomain", Value(0x10)},
        {"Cryptex1,Version", Value("17.0")},
        {"Cryptex1,PreauthorizationVersion", Value("1.0")},
        {"Info", Dictionary{{"Variant", Value("iOS Developer Disk Image Cryptex")}}},
        {"Manifest",
         Dictionary{
             {"Cryptex1,AppOS",
              Dictionary{{"Digest", plist::Data{4, 5}}, {"Info", Dictionary{{"Personalize", Value(true)}}}}},
             {"Cryptex1,Skip", Dictionary{{"Digest", plist::Data{6}}, {"Info", Dictionary{}}}},
             {"Cryptex1,", Dictionary{{"Digest", plist::Data{8}}, {"Info", Dictionary{{"Personalize", Value(true)}}}}},
             {"Other", Dictionary{{"Digest", plist::Data{7}}, {"Info", Dictionary{{"Personalize", Value(true)}}}}}}},
    };
}

// The first value is a parameter because the tests pass it as a boolean, as 0 or 1, and as a
// string that must be refused.
Dictionary chip_ids(Value cpro = Value(true)) {
    return Dictionary{{"img4_chip_cpro", cpro}, {"img4_chip_chip", Value(0x8120)}, {"img4_chip_ecid", Value(1)}};
}

}  // namespace

TEST(Tss, DiskImageRequestReadBackByPlistlib) {
    PersonalizationRequest r = new_tss_request();
    // The comma is part of the prefix: "Ap," and "Ap,Target" are copied, while "Ap" and "ApX" are
    // not.
    copy_ap_comma_keys(r,
                       Dictionary{{"Ap,", Value(1)}, {"Ap", Value(2)}, {"ApX", Value(3)}, {"Ap,Target", Value("x")}});
    r.insert("@ApImg4Ticket", true);
    r.insert("@BBTicket", true);
    // The third number is above the signed 64-bit range. It must come back as
    // 18446744073709551600, not as -16.
    add_ap_identity(r, 12, 0x8101, 0xFFFFFFFFFFFFFFF0ull, std::vector<std::uint8_t>{0xAB, 0xCD},
                    std::vector<std::uint8_t>(20, 0));
    // The UUID differs from run to run, so it is read from the request and put into the expected
    // lines.
    const auto uuid = *r.entries().find("@UUID")->as_string();
    const auto lines = plistlib_lines(r);
    // The comparison covers the order as well as the values: keys appear in the order in which the
    // calls above added them.
    EXPECT_EQ(lines,
              (std::vector<std::string>{
                  "@HostPlatformInfo:str:mac", "@VersionInfo:str:libauthinstall-1033.0.2", "@UUID:str:" + uuid,
                  "Ap,:int:1", "Ap,Target:str:x", "@ApImg4Ticket:bool:True", "@BBTicket:bool:True", "ApBoardID:int:12",
                  "ApChipID:int:33025", "ApECID:int:18446744073709551600", "ApProductionMode:bool:True",
                  "ApSecurityDomain:int:1", "ApSecurityMode:bool:True", "UID_MODE:bool:False", "ApNonce:bytes:abcd",
                  "SepNonce:bytes:0000000000000000000000000000000000000000"}));
    // The usual UUID text has 36 characters, with the version digit at index 14 and the variant
    // digit at index 19; a random one has 4 there and one of 8, 9, a or b.
    ASSERT_EQ(uuid.size(), 36u);
    EXPECT_EQ(uuid[14], '4');
    EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos);
    // Each request draws its own UUID.
    EXPECT_NE(*new_tss_request().entries().find("@UUID"), *r.entries().find("@UUID"));
    // A replaced key keeps its place.
    r.insert("@HostPlatformInfo", Value("linux"));
    EXPECT_EQ(r.entries().entries()[0], (Dictionary::Entry{"@HostPlatformInfo", Value("linux")}));
}

TEST(Tss, CryptexRequestReadBackByPlistlib) {
    PersonalizationRequest r = new_tss_request();
    // The integer 1 is given for img4_chip_cpro here, and Cryptex1,ProductionMode must still come
    // out as a boolean.
    ASSERT_TRUE(
        build_cryptex_tss_request(r, cryptex_identity(), chip_ids(Value(1)), std::vector<std::uint8_t>{1, 2, 3}));
    auto lines = plistlib_lines(r);
    // Drops the platform, version and UUID lines, which the disk image test has already checked.
    lines.erase(lines.begin(), lines.begin() + 3);
    // The chip ID arrives as the string 0x8120 and leaves as the integer 33056. The UDID is 16
    // bytes: the chip ID and then the ECID, each as eight bytes with the highest first, so 0x8120
    // and 1 give 0000000000008120 followed by 0000000000000001.
    EXPECT_EQ(lines,
              (std::vector<std::string>{
                  "@Cryptex1,Ticket:bool:True", "Cryptex1,ChipID:int:33056", "Cryptex1,ProductClass:int:240",
                  "Cryptex1,Type:int:1", "Cryptex1,SubType:int:2", "Cryptex1,UseProductClass:bool:True",
                  "Cryptex1,NonceDomain:int:16", "Cryptex1,Version:str:17.0",
                  "Cryptex1,PreauthorizationVersion:str:1.0", "Cryptex1,Nonce:bytes:010203",
                  "Cryptex1,ProductionMode:bool:True", "Cryptex1,UDID:bytes:00000000000081200000000000000001",
                  "Cryptex1,UniqueTagList:bytes:", "Cryptex1,AppOS:dict:['Digest']", "Cryptex1,:dict:['Digest']"}));
    // The printed lines show just a dictionary's keys, so the digest's bytes, and that Info is
    // gone, are checked here.
    EXPECT_EQ(*r.entries().find("Cryptex1,AppOS"), Value(Dictionary{{"Digest", plist::Data{4, 5}}}));
}

TEST(Tss, CryptexReadsAndFailures) {
    // An empty chip means that the read must fail with the given text. Strings are decimal unless
    // they start with 0x, so "8120" is 8120 and "0x8120" is 33056; a repeated 0x and a leading
    // plus are accepted. A prefix without digits is refused, and so is 99999999999999999999, which
    // does not fit 64 bits. A negative integer and a value of the wrong type have texts of their
    // own, and a boolean does not count as an integer.
    const struct {
        const char* key;
        Value value;
        std::optional<std::uint64_t> chip;
        const char* text;
    } reads[] = {
        {"Cryptex1,ChipID", Value("0x8120"), 0x8120, ""},
        {"Cryptex1,ChipID", Value("8120"), 8120, ""},
        {"Cryptex1,ChipID", Value("0x0x1F"), 0x1F, ""},
        {"Cryptex1,ChipID", Value("+12"), 12, ""},
        {"Cryptex1,ChipID", Value("0xZZ"), std::nullopt, "Cryptex1,ChipID is not a number: 0xZZ"},
        {"Cryptex1,ChipID", Value("0x"), std::nullopt, "Cryptex1,ChipID is not a number: 0x"},
        {"Cryptex1,ChipID", Value("99999999999999999999"), std::nullopt,
         "Cryptex1,ChipID is not a number: 99999999999999999999"},
        {"Cryptex1,ChipID", Value(-1), std::nullopt, "Cryptex1,ChipID is not an unsigned integer"},
        {"Cryptex1,ChipID", Value(1.5), std::nullopt, "Cryptex1,ChipID is neither an integer nor a string"},
        {"Cryptex1,ProductClass", Value(true), std::nullopt,
         "Cryptex1,ProductClass is neither an integer nor a string"},
    };
    for (const auto& c : reads) {
        auto identity = cryptex_identity();
        // Replaces one key of a good identity, so a failure can come only from that value.
        identity.set(c.key, c.value);
        PersonalizationRequest r = new_tss_request();
        auto done = build_cryptex_tss_request(r, identity, chip_ids(), {});
        if (c.chip) {
            ASSERT_TRUE(done) << done.error().debug();
            // Whatever form the value came in, the request holds an unsigned integer.
            EXPECT_EQ(*r.entries().find(c.key), Value(plist::Integer::from_unsigned(*c.chip)));
        } else {
            ASSERT_FALSE(done);
            EXPECT_EQ(*done.error().text(), c.text);
        }
    }
    // Each row spoils one thing, some through a lambda that is called on the spot to build the
    // changed copy. The string "1" is no boolean although the integer 1 is accepted, and a
    // negative chip ID is reported with the same text as a missing one.
    const struct {
        Dictionary identity, ids;
        const char* text;
    } failures[] = {
        {[] {
             auto d = cryptex_identity();
             d.remove("Cryptex1,Version");
             return d;
         }(),
         chip_ids(), "cryptex identity is missing Cryptex1,Version"},
        {[] {
             auto d = cryptex_identity();
             d.remove("Cryptex1,ProductClass");
             return d;
         }(),
         chip_ids(), "cryptex identity is missing Cryptex1,ProductClass"},
        {cryptex_identity(), chip_ids(Value("1")), "img4_chip_cpro is not a boolean"},
        {cryptex_identity(), Dictionary{{"img4_chip_chip", Value(1)}}, "cryptex identity is missing img4_chip_cpro"},
        {cryptex_identity(), Dictionary{{"img4_chip_cpro", Value(false)}, {"img4_chip_chip", Value(1)}},
         "chip instance is missing an unsigned img4_chip_ecid"},
        {cryptex_identity(),
         Dictionary{{"img4_chip_cpro", Value(0)}, {"img4_chip_chip", Value(-1)}, {"img4_chip_ecid", Value(1)}},
         "chip instance is missing an unsigned img4_chip_chip"},
        {[] {
             auto d = cryptex_identity();
             d.remove("Manifest");
             return d;
         }(),
         chip_ids(), "cryptex identity is missing Manifest"},
        {[] {
             auto d = cryptex_identity();
             // An entry that asks to be personalised must have a digest. Without Personalize it
             // would be skipped, as Cryptex1,Skip is.
             d.set("Manifest",
                   Dictionary{{"Cryptex1,X", Dictionary{{"Info", Dictionary{{"Personalize", Value(true)}}}}}});
             return d;
         }(),
         chip_ids(), "Cryptex1,X has no Digest"},
    };
    for (const auto& c : failures) {
        PersonalizationRequest r = new_tss_request();
        auto done = build_cryptex_tss_request(r, c.identity, c.ids, {});
        ASSERT_FALSE(done) << c.text;
        EXPECT_EQ(done.error().kind(), K::UnexpectedResponse);
        EXPECT_EQ(*done.error().text(), c.text);
    }
    PersonalizationRequest zero = new_tss_request();
    // With 0 the flag becomes a boolean false; the request still succeeds.
    ASSERT_TRUE(build_cryptex_tss_request(zero, cryptex_identity(), chip_ids(Value(0)), {}));
    EXPECT_EQ(*zero.entries().find("Cryptex1,ProductionMode"), Value(false));
}

TEST(Tss, BuildIdentitiesMatchAndCryptexIdentity) {
    auto manifest = [](std::vector<Value> identities) {
        return Dictionary{{"BuildIdentities", plist::Array(identities.begin(), identities.end())}};
    };
    // The chip ID defaults to the one searched for below, so the board ID alone decides the match.
    auto identity = [](Value board, Value chip = Value("0x8101")) {
        return Value(Dictionary{{"ApBoardID", board}, {"ApChipID", chip}});
    };
    // Strings are read as hexadecimal with or without 0x, so "12" matches 18 and not 12, unlike
    // the decimal reading of Cryptex1,ChipID. The rows that want 0 show that an unreadable string
    // does not count as zero: "0x" and "+" have no digits, and 0x10000000000000000 is 2 to the
    // power 64, which would wrap to 0. A boolean does not stand for 1.
    const struct {
        Value board;
        std::uint64_t wanted;
        bool found;
    } cases[] = {
        {Value("0x0C"), 12, true},
        {Value(12), 12, true},
        {Value("12"), 18, true},
        {Value("12"), 12, false},
        {Value("0x0x0c"), 12, true},
        {Value("+c"), 12, true},
        {Value("0x"), 0, false},
        {Value("+"), 0, false},
        {Value("0xG"), 0, false},
        {Value(-12), 12, false},
        {Value("0x10000000000000000"), 0, false},
        {Value(true), 1, false},
    };
    for (const auto& c : cases) {
        // The string in front is not an identity; it must be passed over without ending the
        // search.
        auto r = find_build_identity(manifest({Value("skipped"), identity(c.board)}), c.wanted, 0x8101);
        EXPECT_EQ(bool(r), c.found) << plist::debug_text(c.board);
        if (!r) {
            EXPECT_EQ(r.error().kind(), K::BadBuildManifest);
        }
    }
    // The first match wins.
    auto two = manifest({identity(Value(1)),
                         Value(Dictionary{{"ApBoardID", Value(1)}, {"ApChipID", Value("0x8101")}, {"N", Value(2)}})});
    EXPECT_FALSE((*find_build_identity(two, 1, 0x8101))->contains("N"));
    // A manifest without BuildIdentities gives the same error kind as one without a match.
    EXPECT_EQ(find_build_identity(Dictionary{}, 1, 1).error().kind(), K::BadBuildManifest);

    auto variant = [](const char* v) { return Value(Dictionary{{"Info", Dictionary{{"Variant", Value(v)}}}}); };
    // The number in front is passed over like the string above. One trailing space after the
    // variant is enough to lose the match, so containing the text does not suffice.
    EXPECT_TRUE(find_cryptex_build_identity(manifest({Value(3), variant("Developer Disk Image Cryptex")})));
    EXPECT_FALSE(find_cryptex_build_identity(manifest({variant("Developer Disk Image Cryptex ")})));
    EXPECT_EQ(find_cryptex_build_identity(Dictionary{{"BuildIdentities", Value(1)}}).error().kind(),
              K::BadBuildManifest);
}

TEST(Tss, ManifestEntriesAndRules) {
    // The rules use other names than these parameters: the first rule's ApRawProductionMode and
    // ApRequiresImage4 must hold although neither key is present here.
    const Dictionary params{
        {"ApProductionMode", Value(true)}, {"ApSecurityMode", Value(true)}, {"ApSupportsImg4", Value(true)}};
    auto rule = [](Dictionary conditions, Dictionary actions) {
        return Value(Dictionary{{"Conditions", std::move(conditions)}, {"Actions", std::move(actions)}});
    };
    // Only the first complete rule and the one for ApRawSecurityMode take effect. A parameter that
    // is absent does not equal false, so the DFU rule fails, and the integer 1 does not equal the
    // boolean true. A condition with an unknown name blocks its rule. Elements that are not rules,
    // or whose conditions or actions are missing or no dictionary, change nothing.
    const plist::Array rules{
        Value("not a rule"),
        Value(Dictionary{{"Actions", Dictionary{}}}),
        rule({{"ApRawProductionMode", Value(true)}, {"ApRequiresImage4", Value(true)}},
             {{"EPRO", Value(true)}, {"ESEC", Value(255)}, {"Keep", Value(255)}}),
        rule({{"ApInRomDFU", Value(false)}}, {{"DFU", Value(true)}}),
        rule({{"ApDemotionPolicyOverride", Value("Demote")}}, {{"DPO", Value(true)}}),
        rule({{"ApCurrentProductionMode", Value(1)}}, {{"TypeMismatch", Value(true)}}),
        rule({{"SomethingElse", Value(true)}}, {{"Unhandled", Value(true)}}),
        rule({{"ApRawSecurityMode", Value(true)}}, {{"ESEC", Value(false)}}),
        Value(Dictionary{{"Conditions", Dictionary{}}, {"Actions", Value(5)}}),
    };
    // The order matters for the result: EPRO starts second and Keep last, so replacing EPRO is
    // visible in the positions.
    Dictionary entry{
        {"Digest", plist::Data{1}}, {"EPRO", Value(false)}, {"Trusted", Value(true)}, {"Keep", Value("k")}};
    apply_restore_request_rules(entry, params, rules);
    // EPRO moved last (Keep took its place), 255 left Keep and ESEC alone,
    // then the later rule set ESEC.
    EXPECT_EQ(entry, (Dictionary{{"Digest", plist::Data{1}},
                                 {"Keep", Value("k")},
                                 {"Trusted", Value(true)},
                                 {"EPRO", Value(true)},
                                 {"ESEC", Value(false)}}));

    // A and B are taken because they have both Info and a true Trusted. The others each break one
    // condition: Trusted missing, Trusted false, Info missing, or not a dictionary at all.
    const Dictionary identity{
        {"Manifest",
         Dictionary{
             {"A", Dictionary{{"Info", Dictionary{}}, {"Trusted", Value(true)}, {"Name", Value("a")}}},
             {"NoTrust", Dictionary{{"Info", Dictionary{}}, {"Digest", plist::Data{1}}}},
             {"FalseTrust", Dictionary{{"Info", Dictionary{}}, {"Trusted", Value(false)}}},
             {"NoInfo", Dictionary{{"Trusted", Value(true)}}},
             {"Text", Value("x")},
             {"B", Dictionary{{"Digest", plist::Data{2}}, {"Info", Dictionary{}}, {"Trusted", Value(true)}}},
         }}};
    // Default-constructed, without the keys that new_tss_request() puts in, so the comparison
    // covers the whole request.
    PersonalizationRequest r;
    ASSERT_TRUE(add_manifest_entries(r, identity, params, {}));
    // Info is removed and the last key takes its place, which puts Name before Trusted in A. A had
    // no digest and gets an empty one at the end, while B keeps its own.
    EXPECT_EQ(r.entries(),
              (Dictionary{{"A", Dictionary{{"Name", Value("a")}, {"Trusted", Value(true)}, {"Digest", plist::Data()}}},
                          {"B", Dictionary{{"Digest", plist::Data{2}}, {"Trusted", Value(true)}}}}));
    EXPECT_EQ(add_manifest_entries(r, Dictionary{}, params, {}).error().kind(), K::BadBuildManifest);
}

TEST(Tss, NonceDomainAndCryptexProperties) {
    EXPECT_EQ(*get_cryptex_nonce_domain(cryptex_identity()), 0x10u);
    auto no_domain = cryptex_identity();
    // A string is not accepted for the nonce domain, although the chip ID may be one; the error
    // reads as if the key were absent.
    no_domain.set("Cryptex1,NonceDomain", Value("16"));
    EXPECT_EQ(get_cryptex_nonce_domain(no_domain).error().display(),
              "developer disk image bundle is unusable: build identity has no Cryptex1,NonceDomain");

    auto props = build_cryptex_properties(cryptex_identity());
    ASSERT_TRUE(props) << props.error().debug();
    // The properties are not a plain copy. Cryptex1,PreauthorizationVersion becomes
    // Cryptex1,PreauthVersion, MountedCryptex is added as false, and the integers turn into
    // unsigned XPC values.
    EXPECT_EQ(*props, (XpcDictionary{{"Cryptex1,UseProductClass", XPCObject::boolean(true)},
                                     {"MountedCryptex", XPCObject::boolean(false)},
                                     {"Cryptex1,SubType", XPCObject::uint64(2)},
                                     {"Cryptex1,NonceDomain", XPCObject::uint64(16)},
                                     {"Cryptex1,Version", XPCObject::string("17.0")},
                                     {"Cryptex1,PreauthVersion", XPCObject::string("1.0")}}));
    // An empty value means that the key is removed instead of replaced. The last row's number, 2
    // to the power 63, is one above the largest signed 64-bit integer.
    const struct {
        const char* key;
        std::optional<Value> value;
        const char* text;
    } cases[] = {
        {"Cryptex1,UseProductClass", std::nullopt, "build identity has no Cryptex1,UseProductClass"},
        {"Cryptex1,SubType", Value("2"), "build identity has no unsigned Cryptex1,SubType"},
        {"Cryptex1,PreauthorizationVersion", std::nullopt, "build identity has no Cryptex1,PreauthorizationVersion"},
        // No XPC form: refused, never a crash.
        {"Cryptex1,Version", Value(plist::Date{5}), "build identity has no usable Cryptex1,Version"},
        {"Cryptex1,Version", Value(plist::Integer::from_unsigned(1ull << 63)),
         "build identity has no usable Cryptex1,Version"},
    };
    for (const auto& c : cases) {
        auto identity = cryptex_identity();
        if (c.value) identity.set(c.key, *c.value);
        else identity.remove(c.key);
        auto r = build_cryptex_properties(identity);
        ASSERT_FALSE(r) << c.key;
        // The failure is carried in two layers: the outer kind names the area, the nested error
        // the unusable bundle, and the shown text joins that error's prefix with the detail.
        EXPECT_EQ(r.error().kind(), K::Cryptexd);
        EXPECT_EQ(r.error().nested<CryptexdError>()->kind, CryptexdError::Kind::BadDdiBundle);
        EXPECT_EQ(r.error().display(), std::string("developer disk image bundle is unusable: ") + c.text);
    }
}

TEST(Tss, PostHeadAndAnswers) {
    // The handler holds a reference to this string, so it is declared before the server and
    // outlives it. The loop below changes it before each request.
    std::string body;
    HttpsTestServer server([&](const HttpsRequest&) {
        HttpsReply r;
        r.body = body;
        return r;
    });
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/TSS/controller?action=2";
    // Set before the first request, because this variable is what leads send_tss_request to the
    // test server; it stays in force until the end of the test.
    pavoret::testing::ScopedEnv env("TQ_TSS_URL", url.c_str());
    EXPECT_EQ(tss_service_url(), url);

    const Dictionary answer{{"ApImg4Ticket", plist::Data{1, 2, 3}}};
    const std::string xml = *plist::to_xml(Value(answer));
    const std::string binary = *plist::to_binary(Value(answer));
    // Without a result the request must fail with the given kind; with one, the kind is ignored. A
    // repeated STATUS=0 is accepted, and the property list may be XML or binary. STATUS=94 fails
    // although a good list follows, so the status decides first, and the error text leaves the
    // list out. White space around an answer is trimmed from the text. The cut-off "<plist"
    // reaches the parser and gives its error kind.
    const struct {
        std::string body;
        std::optional<Dictionary> result;
        K kind;
        std::string text;
    } cases[] = {
        {"STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=" + xml, answer, K::UnexpectedResponse, ""},
        {"STATUS=0&STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=" + binary, answer, K::UnexpectedResponse, ""},
        {"STATUS=94&MESSAGE=This device isn't eligible for the requested build.&REQUEST_STRING=" + xml, std::nullopt,
         K::UnexpectedResponse,
         "TSS server responded with non-success status (STATUS=94&MESSAGE=This device isn't eligible for the requested build.)"},
        {"  \r\nSTATUS=100&MESSAGE=An internal error occurred.\n", std::nullopt, K::UnexpectedResponse,
         "TSS server responded with non-success status (STATUS=100&MESSAGE=An internal error occurred.)"},
        {"STATUS=0&MESSAGE=SUCCESS", std::nullopt, K::UnexpectedResponse, "TSS response missing REQUEST_STRING"},
        {"STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=<plist", std::nullopt, K::Plist, ""},
    };
    for (const auto& c : cases) {
        body = c.body;
        auto r = run(send_tss_request(new_tss_request()));
        if (c.result) {
            ASSERT_TRUE(r) << r.error().debug();
            EXPECT_EQ(*r, Value(*c.result));
            EXPECT_EQ(*read_ap_img4_ticket(*r->as_dictionary()), (plist::Data{1, 2, 3}));
        } else {
            ASSERT_FALSE(r) << c.body;
            EXPECT_EQ(r.error().kind(), c.kind) << r.error().debug();
            // An empty text means that the message comes from the property-list parser and is not
            // compared.
            if (!c.text.empty()) {
                EXPECT_EQ(*r.error().text(), c.text);
            }
        }
    }
    // One request for each case: an answer with a failure status is not tried again.
    ASSERT_EQ(server.requests().size(), std::size(cases));
    const auto sent = server.requests()[0];
    // Compared byte for byte, so the order and the letter case of the headers count. The length is
    // taken from the body that the server received.
    const std::string expected_head =
        "POST /TSS/controller?action=2 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
        "\r\nConnection: close\r\nContent-Length: " + std::to_string(sent.body.size()) +
        "\r\nCache-Control: no-cache\r\nContent-type: text/xml; charset=\"utf-8\"\r\n"
        "User-Agent: InetURL/1.0";
    EXPECT_EQ(sent.head, expected_head);
    EXPECT_TRUE(plist::from_xml(sent.body));
    // A ticket of the wrong type is reported as missing.
    EXPECT_EQ(*read_ap_img4_ticket(Dictionary{{"ApImg4Ticket", Value("x")}}).error().text(),
              "missing ApImg4Ticket data in TSS response");
}

// A signing answer whose property list shares one 1 MiB object 4000 times
// fails as a property-list error, in bounded memory.
TEST(Tss, AnAnswerThatExpandsIsRefused) {
    // The answer carries the megabyte once, but copying it for each of the 4000 references would
    // take about 3.9 GiB.
    const std::string body =
        "STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=" + ostrel::testing::shared_data_plist(1u << 20, 4000);
    HttpsTestServer server([&](const HttpsRequest&) {
        HttpsReply r;
        r.body = body;
        return r;
    });
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/TSS/controller?action=2";
    pavoret::testing::ScopedEnv env("TQ_TSS_URL", url.c_str());
    // The outcome is reduced to one boolean inside the measured function: true if the request
    // failed as a property-list error.
    const auto measured = pavoret::testing::run_measured([] {
        auto r = run(send_tss_request(new_tss_request()));
        return !r && r.error().kind() == K::Plist;
    });
    // The result and the growth mean something only if the measured run came to its end, so this
    // is checked first.
    ASSERT_TRUE(measured.completed) << measured.failure;
    EXPECT_TRUE(measured.result);
    // 64 MiB leaves room for the answer and some working copies of it, but for no more than 64 of
    // the 4000 references expanded.
    EXPECT_LT(measured.growth, 64u << 20);
}

TEST(Tss, LossyTextOfTheAnswer) {
    EXPECT_EQ(utf8_lossy("ok"), "ok");
    // The literal is split because b is a hex digit: written together, it would be read as part of
    // the escape. The invalid byte becomes U+FFFD, which is EF BF BD in UTF-8.
    EXPECT_EQ(utf8_lossy("a\xFF"
                         "b"),
              "a\xEF\xBF\xBD"
              "b");
    // E2 82 is the start of a three-byte character that breaks off, and the two bytes together
    // give one replacement.
    EXPECT_EQ(utf8_lossy("a\xE2\x82"), "a\xEF\xBF\xBD");
    // C0 cannot begin a character and AF cannot stand alone, so each byte gets a replacement of
    // its own.
    EXPECT_EQ(utf8_lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}
