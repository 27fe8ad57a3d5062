// Versions, the release feed's records, the choice of the offer and the
// release notes as plain text.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <pavoret-core/update.h>

namespace pavoret::core {
namespace {

using json = nlohmann::json;

// Shared by the helpers and the tests, so that the addresses they build start with the very
// prefixes the parser compares with.
const FeedRules rules{"https://code.example/vesk/quillet"};
const std::string digest(64, 'a');

// Parses a version the test takes for granted. EXPECT rather than ASSERT, since ASSERT cannot be
// used in a function that returns a value; after a failure the default version lets the test go
// on.
Version v(std::string_view text) {
    auto parsed = parse_version(text);
    EXPECT_TRUE(parsed) << text;
    return parsed.value_or(Version{});
}

// A valid asset: the address ends with the name and the digest has its prefix and 64 hex digits.
// Tests start from it and spoil one field. The "v1" folder need not match the tag of the release
// it is put in.
json asset(std::string name, std::uint64_t size = 10) {
    return {{"name", name},
            {"browser_download_url", rules.download_prefix() + "v1/" + name},
            {"size", size},
            {"digest", "sha256:" + digest}};
}

json with_size(json a, std::int64_t size) {
    a["size"] = size;
    return a;
}

// A release whose page lies under the project's prefix. The pre-release flag stays false even for
// a tag such as "v2.6.0-beta.1" unless the caller sets it, so such tests rest on the tag's suffix
// alone.
json release(std::string tag, json assets = json::array(), bool prerelease = false) {
    return {{"tag_name", tag},
            {"prerelease", prerelease},
            {"assets", std::move(assets)},
            {"body", "notes of " + tag},
            {"html_url", rules.page_prefix() + "releases/tag/" + tag}};
}

// The valid rows show what is normalised: leading v's and outer blanks go, Unicode ones too, build
// data after "+" is dropped, absent parts become 0 and the suffix turns to lower case. The invalid
// ones hold empty or surplus parts, signs, words, and 2^64, one more than 64 bits can hold.
TEST(Versions, Parse) {
    struct Case {
        const char* text;
        std::optional<const char*> shown;  // fmt_version of the result; nothing: invalid
    } cases[] = {
        {"v2.5.17", "2.5.17"},
        {"V2.5.17", "2.5.17"},
        {"vv2.5.17", "2.5.17"},
        {"  2.5.17 \t", "2.5.17"},
        {"\u30002.5.17\u00a0", "2.5.17"},
        {"2.5.17+build.7", "2.5.17"},
        {"2.5.17-rc.1+x", "2.5.17-rc.1"},
        {"2", "2.0.0"},
        {"2.5", "2.5.0"},
        {"2.5.17-Beta.RC1", "2.5.17-beta.rc1"},
        {"1.0.0-x-y.2", "1.0.0-x-y.2"},
        {"2.", std::nullopt},
        {"2.5.17.1", std::nullopt},
        {"2.5.17-", std::nullopt},
        {"2.5.17-beta..1", std::nullopt},
        {"-1.0.0", std::nullopt},
        {"+2.5.17", std::nullopt},
        {"latest", std::nullopt},
        {"", std::nullopt},
        {"2.5.x", std::nullopt},
        {"18446744073709551616.0.0", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_version(c.text);
        // ASSERT, because the comparison below reads both optionals and needs them to agree.
        ASSERT_EQ(parsed.has_value(), c.shown.has_value());
        if (parsed) {
            EXPECT_EQ(fmt_version(*parsed), *c.shown);
        }
    }
    // Twenty nines exceed 18446744073709551615, the largest 64-bit value, so the identifier is
    // kept as text instead of failing the parse.
    const auto big = v("1.0.0-99999999999999999999");
    ASSERT_EQ(big.pre.size(), 1u);
    EXPECT_FALSE(big.pre[0].numeric()) << "beyond 64 bits: text";
    // Text ranks above numbers in a suffix, so the oversized identifier comes after the largest
    // number that still fits.
    EXPECT_TRUE(compare_versions(big, v("1.0.0-18446744073709551615")) > 0);
    // Tied to the build's own version: raising that version means changing this line as well.
    EXPECT_EQ(current_version(), v("2.5.17"));
}

// Lowest first. The neighbours each show a rule: a longer suffix follows its own beginning,
// numbers come before words, 2 comes before 11 by value and not by text, and a release follows its
// pre-releases.
TEST(Versions, Precedence) {
    const char* order[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                           "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                           "1.0.0-rc.1",  "1.0.0",         "1.0.1",
                           "1.1.0",       "2.0.0"};
    for (std::size_t i = 0; i < std::size(order); ++i)
        for (std::size_t j = 0; j < std::size(order); ++j) {
            SCOPED_TRACE(std::string(order[i]) + " vs " + order[j]);
            // The positions give the expected answer: "1.0.0-beta.2" at 4 against "1.0.0-beta.11"
            // at 5 must be less, the reverse pair greater, and a version against itself equal.
            EXPECT_EQ(compare_versions(v(order[i]), v(order[j])), i <=> j);
        }
    EXPECT_EQ(compare_versions(v("1.0.0-RC1"), v("1.0.0-rc1")), std::strong_ordering::equal);
    EXPECT_EQ(compare_versions(v("2.5.17+a"), v("2.5.17+b")), std::strong_ordering::equal);
}

TEST(Versions, Channel) {
    EXPECT_EQ(parse_update_channel("stable"), UpdateChannel::Stable);
    EXPECT_EQ(parse_update_channel("beta"), UpdateChannel::Beta);
    // Channel names must match exactly; unlike versions, they are neither trimmed nor folded to
    // lower case.
    for (const char* other : {"Beta", "STABLE", "", " beta", "nightly"})
        EXPECT_FALSE(parse_update_channel(other)) << other;
}

TEST(Feed, Assets) {
    struct Case {
        const char* what;
        json value;
        bool kept;
    };
    // Both helpers take the asset by value, so `good` stays intact for the next row.
    const auto with = [](json a, const char* key, json value) {
        a[key] = std::move(value);
        return a;
    };
    const auto without = [](json a, const char* key) {
        a.erase(key);
        return a;
    };
    const json good = asset("Quillet-2.6.0-Setup.exe");
    // Apart from the array, a refused row differs from `good` in one field, which pins the refusal
    // on that field. The row with dots still has the right prefix and ending, so matching those
    // two alone would let it through.
    const Case cases[] = {
        {"valid", good, true},
        {"upper-case hex digest", with(good, "digest", "sha256:" + std::string(64, 'A')), true},
        {"not an object", json::array(), false},
        {"no name", without(good, "name"), false},
        {"no digest", without(good, "digest"), false},
        {"address of another file", with(good, "browser_download_url", rules.download_prefix() + "v1/other.exe"),
         false},
        {"address outside the project",
         with(good, "browser_download_url", "https://evil.example/releases/download/v1/Quillet-2.6.0-Setup.exe"),
         false},
        {"dots after the prefix",
         with(good, "browser_download_url", rules.download_prefix() + "../x/Quillet-2.6.0-Setup.exe"), false},
        {"size 0", with(good, "size", 0), false},
        {"negative size", with(good, "size", -5), false},
        {"fractional size", with(good, "size", 10.5), false},
        {"size as text", with(good, "size", "10"), false},
        {"upper-case prefix", with(good, "digest", "SHA256:" + digest), false},
        {"63 hex characters", with(good, "digest", "sha256:" + std::string(63, 'a')), false},
        {"a letter beyond f", with(good, "digest", "sha256:" + std::string(63, 'a') + "g"), false},
        {"digest without prefix", with(good, "digest", digest), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto parsed = parse_release_asset(c.value, rules);
        EXPECT_EQ(parsed.has_value(), c.kept);
        if (parsed) {
            // The row with 64 capital A's must come out as 64 small a's, so later comparisons need
            // not care about case.
            EXPECT_EQ(parsed->digest, digest) << "kept in lower case";
            EXPECT_EQ(parsed->size, 10u);
        }
    }
}

// A name joined to a folder could leave it: only plain names pass, even
// when the address ends with that name.
TEST(Feed, AssetNamesArePlainFileNames) {
    for (const char* bad :
         {"/x/y", "a/b", "a\\b", "..", "../Quillet-linux-x86_64", ".hidden-Setup.exe", "a..b-Setup.exe"}) {
        SCOPED_TRACE(bad);
        // Size and digest come from a valid asset and the address is rebuilt to agree with the bad
        // name, which leaves the name as the reason for refusal.
        json a = asset("x");
        a["name"] = bad;
        a["browser_download_url"] = rules.download_prefix() + "v1/" + bad;
        EXPECT_FALSE(parse_release_asset(a, rules));
        EXPECT_FALSE(is_plain_file_name(bad));
    }
    json nul = asset("x");
    // The explicit length keeps the NUL and the "b"; without it the string would end at "a" and
    // pass as a plain name.
    nul["name"] = std::string("a\0b", 3);
    nul["browser_download_url"] = rules.download_prefix() + "v1/" + std::string("a\0b", 3);
    EXPECT_FALSE(parse_release_asset(nul, rules));
    EXPECT_TRUE(is_plain_file_name("Quillet-2.6.0-linux-x86_64"));
    EXPECT_FALSE(is_plain_file_name(""));
}

// Four unusable entries come first: a draft, one without a tag, one whose tag is no version and
// one that is no object. They must be skipped without spoiling the feed, leaving v2.5.18 as the
// result.
TEST(Feed, Releases) {
    json feed = json::array({
        {{"draft", true}, {"tag_name", "v9.0.0"}},
        {{"prerelease", false}},
        release("latest"),
        "not an object",
        release("v2.5.18", {asset("Quillet-2.5.18-Setup.exe"), asset("Quillet-2.5.18-Setup-Direct.exe"),
                            asset("Quillet-2.5.18-Portable.exe"), asset("Quillet-2.5.18-Setup.exe.sig"),
                            with_size(asset("Quillet-2.5.18-Setup.exe"), 0)}),
    });
    auto r = releases_in_order(feed, false, rules);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->tag, "v2.5.18");
    // Files find their slot by the end of their name. The ".sig" companion contains "-Setup.exe"
    // but does not end with it, and the second Setup.exe has size 0, so neither may count as the
    // installer.
    ASSERT_TRUE(r->installer && r->direct_installer && r->portable);
    EXPECT_EQ(r->installer->name, "Quillet-2.5.18-Setup.exe");
    EXPECT_EQ(r->direct_installer->name, "Quillet-2.5.18-Setup-Direct.exe");
    EXPECT_EQ(r->portable->name, "Quillet-2.5.18-Portable.exe");
    EXPECT_EQ(r->notes, "notes of v2.5.18");
    EXPECT_EQ(r->page_url, rules.page_prefix() + "releases/tag/v2.5.18");

    // A foreign page address and a body that is no text do not cost the release: the page falls
    // back to the project's release list and the notes become empty.
    json other_page = release("v1.0.0");
    other_page["html_url"] = "https://elsewhere.example/x";
    other_page["body"] = 5;
    auto o = parse_release(other_page, rules);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->page_url, rules.releases_page());
    EXPECT_EQ(o->notes, "");
    EXPECT_FALSE(o->installer);

    // Equal versions: the later one in the feed wins; pre-releases only with the flag.
    json twins = json::array({release("v3.0.0", {asset("first-Setup.exe")}),
                              release("3.0.0", {asset("second-Setup.exe")}), release("v3.1.0-beta.1")});
    EXPECT_EQ(releases_in_order(twins, false, rules)->installer->name, "second-Setup.exe");
    // With pre-releases let in, 3.1.0-beta.1 outranks both 3.0.0 entries.
    EXPECT_EQ(releases_in_order(twins, true, rules)->tag, "v3.1.0-beta.1");
    // The tag has no suffix here, so the flag by itself must mark the release and keep it out when
    // pre-releases are not wanted.
    json marked = json::array({release("v4.0.0", {}, true)});
    EXPECT_TRUE(parse_release(marked[0], rules)->prerelease);
    EXPECT_FALSE(releases_in_order(marked, false, rules));
    EXPECT_FALSE(releases_in_order(json::object(), true, rules)) << "not an array";
}

// The file name is built from linux_asset_suffix(), so the test holds on whichever architecture it
// runs. One Linux file fills both the installer and the portable slot, and the Windows setup
// beside it is ignored.
TEST(Feed, LinuxAssetSuffix) {
    const FeedRules linux = linux_feed_rules(rules.project_page);
    const std::string name = "Quillet-2.6.0" + linux_asset_suffix();
    EXPECT_TRUE(name.find("-linux-") != std::string::npos);
    auto r = parse_release(release("v2.6.0", {asset("Quillet-2.6.0-Setup.exe"), asset(name)}), linux);
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->installer && r->portable);
    EXPECT_EQ(r->installer->name, name);
    EXPECT_EQ(r->portable->name, name);
    EXPECT_FALSE(r->direct_installer);
    // A file for another architecture leaves both slots empty, yet the release itself still
    // parses.
    auto other_arch = parse_release(release("v2.6.0", {asset("Quillet-2.6.0-linux-sparc")}), linux);
    EXPECT_FALSE(other_arch->installer || other_arch->portable);
}

// One row for pick_update: the running version, the channel and the feed's tags, then the expected
// kind and tag. An empty tag stands for no release.
struct PickCase {
    const char* running;
    bool beta_channel;
    std::vector<const char*> feed;
    UpdatePick::Kind kind;
    const char* tag;
};

// The highest release the channel admits is weighed against the running build. From 2.5.17 with
// the mixed feed, stable drops the beta and offers 2.5.18 as newer; beta finds 2.6.0-beta.1, a
// different kind of build, hence the other edition. Changing edition may lower the version:
// 2.6.0-beta.1 on stable is offered 2.5.17. Within one kind, an equal or lower version gives None.
TEST(Feed, PickUpdate) {
    const std::vector<const char*> mixed = {"v2.5.17", "v2.6.0-beta.1", "v2.5.18"};
    const PickCase cases[] = {
        {"2.5.17", false, mixed, UpdatePick::Newer, "v2.5.18"},
        {"2.5.17", true, mixed, UpdatePick::OtherEdition, "v2.6.0-beta.1"},
        {"2.5.17", true, {"v2.5.17"}, UpdatePick::None, ""},
        {"2.6.0-beta.1", false, {"v2.5.17"}, UpdatePick::OtherEdition, "v2.5.17"},
        {"2.6.0-beta.1", true, {"v2.6.0-beta.1", "v2.6.0-beta.2"}, UpdatePick::Newer, "v2.6.0-beta.2"},
        {"2.6.0-beta.2", true, {"v2.6.0-beta.1"}, UpdatePick::None, ""},
        {"2.5.17", false, {"v2.5.17"}, UpdatePick::None, ""},
        {"2.5.17", false, {"v2.5.16"}, UpdatePick::None, ""},
        {"2.5.17", false, {}, UpdatePick::None, ""},
        // A stable release on the beta channel of a stable build is of the
        // build's own kind: offered as newer, never as the other edition.
        {"2.5.17", true, {"v2.5.17", "v2.5.18"}, UpdatePick::Newer, "v2.5.18"},
        {"2.5.17", true, {"v2.5.16"}, UpdatePick::None, ""},
        {"2.5.17", true, {"v2.5.16", "v2.6.0-beta.1"}, UpdatePick::OtherEdition, "v2.6.0-beta.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.running) + (c.beta_channel ? " beta" : " stable") + " → " + c.tag);
        json feed = json::array();
        for (const char* tag : c.feed) feed.push_back(release(tag));
        const auto pick = pick_update(feed, v(c.running), c.beta_channel, rules);
        EXPECT_EQ(pick.kind, c.kind);
        // A pick without a release compares as an empty tag, so None rows also prove that no
        // release came along.
        EXPECT_EQ(pick.release ? pick.release->tag : "", c.tag);
    }
}

TEST(Feed, NotesToText) {
    // Heading, list, quote, bold and code marks go, and the blank line between heading and list is
    // dropped.
    EXPECT_EQ(release_notes_to_text("## What's new\r\n\n- **Faster** start\n> `adb` 37", 360),
              "What's new\nFaster start\nadb 37");
    // A line made of marks alone vanishes, and marks in a row are all removed from the start of a
    // line.
    EXPECT_EQ(release_notes_to_text("  ### \n* -> x", 360), "x");
    const std::string exact(20, 'x');
    // Text of exactly the limit stays whole; the ellipsis appears when something was cut.
    EXPECT_EQ(release_notes_to_text(exact, 20), exact);
    const std::string cut = release_notes_to_text(std::string(400, 'y'), 360);
    // The ellipsis counts towards the limit: 359 letters and one ellipsis make 360.
    EXPECT_EQ(cut, std::string(359, 'y') + "\u2026");
    // Characters, not bytes; the line breaks count.
    EXPECT_EQ(release_notes_to_text("äöü\néé", 5), "äöü\n\u2026");
    // "ab", the line break and the ellipsis make exactly 4 characters.
    EXPECT_EQ(release_notes_to_text("ab\ncd\nef", 4), "ab\n\u2026") << "reading stops once the limit is reached";
}

}  // namespace
}  // namespace pavoret::core
