// fetch_release_feed against a local HTTPS server with a throw-away CA, and
// from files.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <https-test-server/https_server.h>
#include <pavoret-core/update.h>
#include <pavoret-testing/env.h>

namespace pavoret::core {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using pavoret::testing::ScopedEnv;
using testbed::HttpsReply;
using testbed::HttpsRequest;

// Serves both as the configured page and as the start of the asset addresses, so the two agree in
// each feed built here.
const std::string page = "https://code.test/vesk/quillet";

// Builds a feed of one release with one asset. The inner brace pairs become JSON objects, while
// json::array keeps the outer lists as arrays. The digest only has the right form, 64 hex digits;
// no file with that hash exists here.
json feed_with(const std::string& tag, const std::string& name) {
    return json::array(
        {{{"tag_name", tag},
          {"assets", json::array({{{"name", name},
                                   {"browser_download_url", page + "/releases/download/" + tag + "/" + name},
                                   {"size", 3},
                                   {"digest", "sha256:" + std::string(64, 'b')}}})}}});
}

// Runs the feed check against a local server or a file. Tests set handler_ for the server's answer
// and pass the feed's location to check.
class Feed : public ::testing::Test {
protected:
    void SetUp() override {
        pki_ = testbed::make_test_pki(dir_.path(), {"feed.test", "other.test"});
        // handler_ is read at each request, so tests can swap the answer between two checks.
        server_ =
            std::make_unique<testbed::HttpsTestServer>(pki_, [this](const HttpsRequest& r) { return handler_(r); });
        const std::string port = std::to_string(server_->port());
        // Sends port 443 of both names to the local server, so feed addresses need no port.
        set_download_test_overrides(
            DownloadTestOverrides{pki_.ca_file.string(),
                                  {"feed.test:443:127.0.0.1:" + port, "other.test:443:127.0.0.1:" + port},
                                  std::chrono::seconds(2)});
        set_update_settings(UpdateSettings{"", page});
    }
    void TearDown() override {
        // Both settings are cleared, because they would otherwise outlive the fixture and reach
        // later tests.
        set_download_test_overrides(std::nullopt);
        set_update_settings(std::nullopt);
        server_.reset();
    }
    // The variable has to be set while fetch_release_feed runs; feed lives until the result has
    // been formed.
    UpdateCheckResult check(const std::string& location, bool beta = false) {
        ScopedEnv feed("TQ_UPDATE_FEED", location.c_str());
        return fetch_release_feed(beta);
    }

    pavoret::testing::TempDir dir_;
    testbed::TestPki pki_;
    std::unique_ptr<testbed::HttpsTestServer> server_;
    std::function<HttpsReply(const HttpsRequest&)> handler_ = [](const HttpsRequest&) { return HttpsReply{}; };
};

TEST_F(Feed, OverHttps) {
    // The name carries the suffix of the running platform's asset, which lets the check pick it as
    // the installer.
    const std::string name = "Quillet-2.6.0" + linux_asset_suffix();
    handler_ = [&](const HttpsRequest&) {
        HttpsReply r;
        r.body = feed_with("v2.6.0", name).dump();
        return r;
    };
    auto r = check("https://feed.test/repos/vesk/quillet/releases?per_page=30");
    ASSERT_EQ(r.kind, UpdateCheckResult::Newer) << r.error;
    // Both levels must be present before the next line reads through them.
    ASSERT_TRUE(r.release && r.release->installer);
    EXPECT_EQ(r.release->installer->name, name);
    const auto requests = server_->requests();
    ASSERT_EQ(requests.size(), 1u);
    // The query has to arrive together with the path.
    EXPECT_EQ(requests[0].path, "/repos/vesk/quillet/releases?per_page=30");
    EXPECT_NE(requests[0].head.find("Accept: application/vnd.github+json"), std::string::npos);
    EXPECT_NE(requests[0].head.find("User-Agent: Pavoret-Updater/2.5.17"), std::string::npos);

    // Names that are no plain file names are dropped with their asset.
    for (const std::string& bad :
         {"/tmp/x" + linux_asset_suffix(), "a/b" + linux_asset_suffix(), ".x" + linux_asset_suffix()}) {
        SCOPED_TRACE(bad);
        handler_ = [&](const HttpsRequest&) {
            HttpsReply r;
            r.body = feed_with("v2.6.0", bad).dump();
            return r;
        };
        auto dropped = check("https://feed.test/repos/vesk/quillet/releases");
        // The release still counts as newer; it has merely lost its only asset.
        ASSERT_EQ(dropped.kind, UpdateCheckResult::Newer) << dropped.error;
        EXPECT_FALSE(dropped.release->installer || dropped.release->portable);
    }

    // No path asks for "/"; no Content-Length is fine.
    handler_ = [&](const HttpsRequest&) {
        HttpsReply r;
        // An empty list is a valid feed without releases, so the result is None and not a failure.
        r.body = "[]";
        r.send_length = false;
        return r;
    };
    EXPECT_EQ(check("https://feed.test").kind, UpdateCheckResult::None);
    // Earlier checks in this test also left requests, so the last one is the one to look at.
    EXPECT_EQ(server_->requests().back().path, "/");
}

TEST_F(Feed, SizeLimit) {
    constexpr std::size_t limit = 8 * 1024 * 1024;
    // Brackets plus 8388606 spaces make exactly 8388608 bytes. Spaces are legal inside an empty
    // JSON array, so the content stays valid at the limit.
    std::string body = "[" + std::string(limit - 2, ' ') + "]";
    for (bool announce : {true, false}) {
        SCOPED_TRACE(announce ? "with Content-Length" : "without Content-Length");
        handler_ = [&](const HttpsRequest&) {
            HttpsReply r;
            r.body = body;
            // Without an announced length, the excess can only be noticed by counting the bytes
            // that arrive.
            r.send_length = announce;
            return r;
        };
        auto exact = check("https://feed.test/f");
        EXPECT_EQ(exact.kind, UpdateCheckResult::None) << exact.error;
        // One more space keeps the JSON valid, so the size is the only possible reason for the
        // failure.
        body.insert(1, " ");
        auto over = check("https://feed.test/f");
        EXPECT_EQ(over.kind, UpdateCheckResult::Failed);
        EXPECT_EQ(over.error, "feed too large");
        // Takes the space out again, so that the second round starts at exactly the limit.
        body.erase(1, 1);
    }
}

// A feed given as a file has the same budget, read no further than one byte
// past it.
TEST_F(Feed, SizeLimitOfAFile) {
    // The same number as for HTTPS, with the same text on failure. The endless device shows that
    // the limit does not depend on a file size known beforehand.
    constexpr std::size_t limit = 8 * 1024 * 1024;
    const fs::path file = dir_.path() / "feed.json";
    std::string body = "[" + std::string(limit - 2, ' ') + "]";
    pavoret::testing::write_file(file, body);
    auto exact = check(file.string());
    EXPECT_EQ(exact.kind, UpdateCheckResult::None) << exact.error;
    body.insert(1, " ");
    pavoret::testing::write_file(file, body);
    auto over = check(file.string());
    EXPECT_EQ(over.kind, UpdateCheckResult::Failed);
    EXPECT_EQ(over.error, "feed too large");
    // A device that never ends.
    auto endless = check("/dev/zero");
    EXPECT_EQ(endless.kind, UpdateCheckResult::Failed);
    EXPECT_EQ(endless.error, "feed too large");
}

TEST_F(Feed, Failures) {
    // Each path stands for one kind of failure: a bad status, a redirect to plain http and cut-off
    // JSON. The comma operator puts two assignments under one condition.
    handler_ = [&](const HttpsRequest& req) {
        HttpsReply r;
        if (req.path == "/missing") r.status = 404, r.body = "no";
        else if (req.path == "/plain") r.status = 302, r.headers = {{"Location", "http://feed.test/f"}};
        else if (req.path == "/bad") r.body = "[{";
        else r.body = "[]";
        return r;
    };
    // Compared by its start only. The prefix tells how far the check came: "send: " for the
    // request, "feed: " for reading the JSON.
    struct Case {
        const char* location;
        std::string error_start;
    } cases[] = {
        {"https://feed.test/missing", "HTTP 404"},
        {"https://feed.test/plain", "send: "},
        {"https://feed.test/bad", "feed: "},
        {"https://feed.test:8443/f", "not an https URL"},
        {"https://user@feed.test/f", "not an https URL"},
        {"https://feed.test?x=1", "not an https URL"},
        {"https:///f", "not an https URL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location);
        auto r = check(c.location);
        EXPECT_EQ(r.kind, UpdateCheckResult::Failed);
        EXPECT_TRUE(r.error.starts_with(c.error_start)) << r.error;
    }
    // Three of the seven addresses reach the server: missing, plain and bad. The redirect adds no
    // fourth request, because its target is never asked for.
    EXPECT_EQ(server_->requests().size(), 3u) << "refused addresses send nothing";

    // In capitals it is no HTTPS address: a file of that name.
    auto caps = check("HTTPS://feed.test/f");
    EXPECT_EQ(caps.kind, UpdateCheckResult::Failed);
    // The whole string was taken as a file path, so the error is the system's text for a missing
    // file.
    EXPECT_EQ(caps.error, "HTTPS://feed.test/f: No such file or directory");
    EXPECT_EQ(server_->requests().size(), 3u);
}

TEST_F(Feed, FromFile) {
    const fs::path file = dir_.path() / "feed.json";
    // A pre-release tag: with beta wanted the release is found, without it the same feed counts as
    // having nothing.
    pavoret::testing::write_file(file, feed_with("v2.6.0-beta.1", "x" + linux_asset_suffix()).dump());
    auto beta = check(file.string(), true);
    EXPECT_EQ(beta.kind, UpdateCheckResult::OtherEdition);
    EXPECT_EQ(check(file.string(), false).kind, UpdateCheckResult::None);
    // No byte-order mark is skipped.
    pavoret::testing::write_file(file, "\xEF\xBB\xBF[]");
    // The three bytes EF BB BF are all that separates this file from a valid empty feed.
    EXPECT_TRUE(check(file.string()).error.starts_with("feed: "));
    // Bad asset names are dropped: the release stays, without assets.
    json bad = feed_with("v2.6.0", "x" + linux_asset_suffix());
    // Name and address are changed together, so that they still agree and a difference between
    // them cannot be what drops the asset.
    bad[0]["assets"][0]["name"] = "../x" + linux_asset_suffix();
    bad[0]["assets"][0]["browser_download_url"] = page + "/releases/download/v2.6.0/../x" + linux_asset_suffix();
    pavoret::testing::write_file(file, bad.dump());
    auto dropped = check(file.string());
    ASSERT_EQ(dropped.kind, UpdateCheckResult::Newer);
    EXPECT_FALSE(dropped.release->installer || dropped.release->portable);
}

TEST_F(Feed, NoFeedConfigured) {
    // Calls fetch_release_feed directly, because check would give the variable a location.
    ScopedEnv none("TQ_UPDATE_FEED", nullptr);
    auto r = fetch_release_feed(false);
    EXPECT_EQ(r.kind, UpdateCheckResult::Failed);
    EXPECT_EQ(r.error, "no release feed is set in this build");
}

}  // namespace
}  // namespace pavoret::core
