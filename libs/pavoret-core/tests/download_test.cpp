// download_file against a local HTTPS server with a throw-away CA.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <https-test-server/https_server.h>
#include <pavoret-core/download.h>
#include <pavoret-testing/env.h>

namespace pavoret::core {
namespace {

namespace fs = std::filesystem;
using testbed::HttpsReply;
using testbed::HttpsRequest;

// Fields not set here keep the defaults of HttpsReply; tests that need a wrong length or a stall
// change them on the returned value.
HttpsReply reply(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    HttpsReply r;
    r.status = status;
    r.body = std::move(body);
    r.headers = std::move(headers);
    return r;
}

// Gives each test its own folder, certificates, server and expected asset. A test usually changes
// only handler_, the asset or the overrides, then calls fetch or expect_failure.
class Download : public ::testing::Test {
protected:
    void SetUp() override {
        pki_ = testbed::make_test_pki(dir_.path(), {"downloads.test", "mirror.test"});
        // The lambda looks up handler_ at each request, so a test can assign a new handler between
        // downloads without restarting the server.
        server_ =
            std::make_unique<testbed::HttpsTestServer>(pki_, [this](const HttpsRequest& r) { return handler_(r); });
        const std::string port = std::to_string(server_->port());
        // Port 443 of both host names leads to the local port. The addresses under test can
        // therefore stay free of a port, which the download refuses.
        set_download_test_overrides(
            DownloadTestOverrides{pki_.ca_file.string(),
                                  {"downloads.test:443:127.0.0.1:" + port, "mirror.test:443:127.0.0.1:" + port},
                                  std::chrono::seconds(1)});
        body_.resize(1024 * 1024 + 3);
        // The i / 251 term keeps the pattern from repeating every 256 bytes: byte 0 is 0, byte 256
        // is 1. A lost or swapped block therefore changes the hash.
        for (std::size_t i = 0; i < body_.size(); ++i) body_[i] = static_cast<char>(i * 7 + i / 251);
        // Size and hash come from body_, so a test provokes a mismatch by changing the reply and
        // leaving the asset alone.
        asset_ = {"tool.zip", "https://downloads.test/files/tool.zip", testbed::sha256_hex(body_), body_.size()};
        dest_ = dir_.path() / "out" / "tool.zip";
        fs::create_directories(dest_.parent_path());
        // An earlier file at the destination lets the failure tests see that it was not touched.
        pavoret::testing::write_file(dest_, "previous");
    }
    void TearDown() override {
        // Clears what SetUp installed, so that later tests do not inherit addresses of a server
        // that is gone.
        set_download_test_overrides(std::nullopt);
        server_.reset();
    }

    // Clears the record first, so progress_ holds the calls of the latest download only.
    Result<void> fetch() {
        progress_.clear();
        return download_file(asset_, dest_,
                             [this](std::uint64_t got, std::uint64_t total) { progress_.emplace_back(got, total); });
    }
    // A failed download leaves no partial file and the old destination.
    void expect_failure(const std::string& error) {
        auto r = fetch();
        // A failed ASSERT leaves only this helper; the calling test goes on with its next
        // statement.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), error);
        EXPECT_FALSE(fs::exists(dir_.path() / "out" / "tool.part"));
        EXPECT_EQ(pavoret::testing::read_file(dest_), "previous");
    }

    pavoret::testing::TempDir dir_;
    testbed::TestPki pki_;
    std::unique_ptr<testbed::HttpsTestServer> server_;
    // By default every path is answered with the right body, so a test without its own handler
    // sees a good download.
    std::function<HttpsReply(const HttpsRequest&)> handler_ = [this](const HttpsRequest&) { return reply(200, body_); };
    std::string body_;
    DownloadAsset asset_;
    fs::path dest_;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress_;
};

TEST_F(Download, ReplacesTheDestinationWithTheVerifiedFile) {
    // The streamed part is evaluated only on failure, so a passing test downloads once.
    ASSERT_TRUE(fetch()) << fetch().error();
    EXPECT_EQ(pavoret::testing::read_file(dest_), body_);
    EXPECT_FALSE(fs::exists(dir_.path() / "out" / "tool.part"));
    ASSERT_FALSE(progress_.empty());
    // The last report must be complete: 1048579 of 1048579 bytes.
    EXPECT_EQ(progress_.back(), std::make_pair(std::uint64_t{body_.size()}, std::uint64_t{body_.size()}));
    // Equal neighbours are allowed; the count just may not go backwards.
    for (std::size_t i = 1; i < progress_.size(); ++i) EXPECT_LE(progress_[i - 1].first, progress_[i].first);
    const auto requests = server_->requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].path, "/files/tool.zip");
    // The leading line break ties the match to the start of a header line.
    EXPECT_NE(requests[0].head.find("\r\nAccept: application/octet-stream"), std::string::npos) << requests[0].head;
    EXPECT_NE(requests[0].head.find("\r\nUser-Agent: Pavoret-Updater/2.5.17"), std::string::npos) << requests[0].head;
}

TEST_F(Download, FollowsHttpsRedirectsOnly) {
    handler_ = [this](const HttpsRequest& r) {
        // The first address only redirects, so a good download takes exactly two requests, the
        // second one under the mirror's name.
        if (r.path == "/files/tool.zip") return reply(302, "moved", {{"Location", "https://mirror.test/cdn/tool.zip"}});
        if (r.path == "/cdn/tool.zip") return reply(200, body_);
        return reply(404, "");
    };
    ASSERT_TRUE(fetch());
    EXPECT_EQ(pavoret::testing::read_file(dest_), body_);
    EXPECT_EQ(server_->requests().size(), 2u);

    // The first half replaced the file, so the old content has to be put back before the refusal
    // is checked.
    pavoret::testing::write_file(dest_, "previous");
    // The target differs from the accepted one only in its scheme, so the refusal must come from
    // the step down to http.
    handler_ = [](const HttpsRequest&) { return reply(302, "", {{"Location", "http://mirror.test/cdn/tool.zip"}}); };
    auto r = fetch();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("send: ")) << r.error();
    EXPECT_EQ(pavoret::testing::read_file(dest_), "previous");
}

TEST_F(Download, SizeAndContentChecks) {
    handler_ = [this](const HttpsRequest&) {
        HttpsReply r = reply(200, body_);
        // The announced length alone is wrong here. The error names that 10, not a count of
        // received bytes.
        r.announced_length = 10;
        return r;
    };
    expect_failure(fmt::format("size 10 instead of {}", body_.size()));

    // Same length as the real body, so the size checks pass and only the hash can tell the
    // difference.
    const std::string other = std::string(body_.size(), 'x');
    handler_ = [&](const HttpsRequest&) { return reply(200, other); };
    expect_failure("SHA-256 mismatch (" + testbed::sha256_hex(other) + ")");

    handler_ = [this](const HttpsRequest&) { return reply(404, "not here"); };
    expect_failure("HTTP 404");
}

TEST_F(Download, BodiesThatEndEarlyOrRunLong) {
    // Announced in full, cut after half.
    handler_ = [this](const HttpsRequest&) {
        HttpsReply r = reply(200, body_);
        // The header promises 1048579 bytes, but the connection delivers 500000; the error has to
        // report the bytes that arrived.
        r.send_only = 500000;
        return r;
    };
    expect_failure(fmt::format("got 500000 of {} bytes", body_.size()));

    // No length announced: the body alone decides.
    handler_ = [this](const HttpsRequest&) {
        HttpsReply r = reply(200, body_.substr(0, 1000));
        r.send_length = false;
        return r;
    };
    expect_failure(fmt::format("got 1000 of {} bytes", body_.size()));
    handler_ = [this](const HttpsRequest&) {
        // One byte more than the asset's size. No length is sent, so the limit can only come from
        // asset_.size.
        HttpsReply r = reply(200, body_ + "!");
        r.send_length = false;
        return r;
    };
    expect_failure("larger than announced");
    handler_ = [this](const HttpsRequest&) {
        HttpsReply r = reply(200, body_);
        r.send_length = false;
        return r;
    };
    // A missing length is no error in itself when the body has the right size and hash.
    EXPECT_TRUE(fetch());
}

TEST_F(Download, AStalledTransferEnds) {
    handler_ = [this](const HttpsRequest&) {
        HttpsReply r = reply(200, body_);
        // The reply starts and then hangs, which ends as a read error. Without headers, as in the
        // second half, the wait for the reply itself runs out and the text starts with "receive".
        r.send_only = 300000;
        r.stall = true;
        return r;
    };
    expect_failure("read: timed out");

    // A server that accepts but never answers.
    handler_ = [this](const HttpsRequest&) {
        HttpsReply r = reply(200, body_);
        r.send_headers = false;
        r.stall = true;
        return r;
    };
    expect_failure("receive: timed out");
}

TEST_F(Download, RefusesAddressesThatAreNotPlainHttps) {
    // Besides other schemes this covers a scheme in capitals, an explicit port, user information,
    // a query without a path, an empty host and a space in the host.
    for (const char* url : {"http://downloads.test/a", "HTTPS://downloads.test/a", "https://downloads.test:443/a",
                            "https://user@downloads.test/a", "https://downloads.test?x=1", "https:///a",
                            "https://down loads.test/a", "ftp://downloads.test/a"}) {
        asset_.url = url;
        expect_failure("not an https URL");
    }
    EXPECT_TRUE(server_->requests().empty());
    // A bare host is accepted and asks for "/". The loop above sent nothing, so this is request 0.
    asset_.url = "https://downloads.test";
    EXPECT_TRUE(fetch());
    EXPECT_EQ(server_->requests().at(0).path, "/");
}

TEST_F(Download, AServerWithoutTrustedCertificateIsRefused) {
    // The overrides are set again without the CA file, while the host mapping stays. The client
    // still reaches the local server but has no reason to trust its certificate.
    set_download_test_overrides(
        DownloadTestOverrides{{}, {"downloads.test:443:127.0.0.1:" + std::to_string(server_->port())}, {}});
    auto r = fetch();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("send: ")) << r.error();
    EXPECT_EQ(pavoret::testing::read_file(dest_), "previous");
}

// An option libcurl refuses stops the request before anything is sent,
// with a text that names the option, instead of a transfer with less than
// was asked.
TEST_F(Download, ARefusedTransferOptionIsAClearError) {
    // Accepts everything, so an error in this test cannot come from the receiving side.
    struct Sink final : HttpsBody {
        bool begin(long, std::int64_t) override { return true; }
        bool take(const char*, std::size_t) override { return true; }
    } sink;
    const std::string refused = "A libcurl function was given a bad argument";
    // 70000 lies above the highest port, 65535. The second address is longer than the 8,000,000
    // bytes libcurl takes for a string option. Each text must name the option that was refused.
    const struct {
        std::string url;
        long port;
        std::string text;
    } cases[] = {
        {asset_.url, 70000, "the HTTPS request could not be set up (PORT: " + refused + ")"},
        {asset_.url + "?" + std::string(8'000'001, 'a'), 0,
         "the HTTPS request could not be set up (URL: " + refused + ")"},
    };
    for (const auto& c : cases) {
        HttpsGet get;
        get.url = c.url;
        get.port = c.port;
        get.user_agent = "Quillet-test";
        auto r = https_get(get, sink);
        ASSERT_FALSE(r) << c.port;
        EXPECT_EQ(r.error().text, c.text);
        EXPECT_FALSE(r.error().began);
    }
    EXPECT_TRUE(server_->requests().empty()) << "nothing reached the server";
}

// Only the last extension is replaced, so the dots in the version stay. A name already ending in
// ".part" gets a second one, because replacing it would give the same path again.
TEST(DownloadPaths, PartialFileReplacesTheExtension) {
    EXPECT_EQ(partial_download_path("/t/Quillet-2.6.0-Setup.exe"), fs::path("/t/Quillet-2.6.0-Setup.part"));
    EXPECT_EQ(partial_download_path("/t/noext"), fs::path("/t/noext.part"));
    EXPECT_EQ(partial_download_path("/t/tool.part"), fs::path("/t/tool.part.part")) << "never the destination itself";
}

// An asset whose own name ends in ".part": a failed download keeps the
// earlier file of that name.
TEST_F(Download, AFailedPartAssetKeepsTheEarlierFile) {
    // Here the destination is itself tool.part. expect_failure does not fit, since it demands that
    // no file of that name exists.
    dest_ = dir_.path() / "out" / "tool.part";
    pavoret::testing::write_file(dest_, "previous");
    handler_ = [](const HttpsRequest&) { return reply(404, ""); };
    ASSERT_FALSE(fetch());
    EXPECT_EQ(pavoret::testing::read_file(dest_), "previous");
    EXPECT_FALSE(fs::exists(dir_.path() / "out" / "tool.part.part"));
}

}  // namespace
}  // namespace pavoret::core
