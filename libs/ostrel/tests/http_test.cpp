// The HTTP client against the local HTTP(S) test server with a throw-away CA.
#include <gtest/gtest.h>

#include <https-test-server/https_server.h>
#include <pavoret-testing/env.h>

#include "ostrel/http.h"
#include "ostrel/tls.h"
#include "run.h"

using namespace ostrel;
using ostrel::testing::run;
using pavoret::testbed::HttpsReply;
using pavoret::testbed::HttpsRequest;
using pavoret::testbed::HttpsTestServer;
using K = OstrelError::Kind;

namespace {

// Sends whole requests through the HTTP client to two local servers, one plain and one with TLS,
// which share a single handler. The fixture makes a test certificate authority, installs it as the
// client's trusted root and starts both servers. A test then assigns handler_, sends with
// run(send_http_request(...)) and looks at the reply and at the requests the servers recorded.
// Those records grow for the length of one test, so counts include earlier requests. The trusted
// root is state outside the fixture, which is why the destructor resets it.
class HttpClient : public ::testing::Test {
protected:
    HttpClient() {
        // The certificate is made out to `localhost`, so url() has to use that name for TLS; the
        // plain server is reached by its address.
        pki_ = pavoret::testbed::make_test_pki(dir_.path(), {"localhost"});
        // Has to happen before the first TLS request, since the system's roots do not vouch for
        // this certificate.
        set_web_tls_roots_for_tests(pki_.ca_file);
        // Captures the fixture, not a copy of handler_, so a handler assigned after the servers
        // have started is the one they call. Assign it before sending, not while a request is
        // under way.
        auto handler = [this](const HttpsRequest& r) { return handler_(r); };
        https_ = std::make_unique<HttpsTestServer>(pki_, handler);
        http_ = std::make_unique<HttpsTestServer>(handler);
    }
    // Passing nullopt returns the client to the system's roots, so the next test does not inherit
    // a root whose files belong to this one.
    ~HttpClient() override { set_web_tls_roots_for_tests(std::nullopt); }

    // Each server listens on its own port, known once it runs, so a URL can be built only after
    // the constructor has finished.
    std::string url(bool tls, const std::string& path) const {
        return tls ? "https://localhost:" + std::to_string(https_->port()) + path
                   : "http://127.0.0.1:" + std::to_string(http_->port()) + path;
    }
    std::vector<HttpsRequest> requests(bool tls) const { return tls ? https_->requests() : http_->requests(); }

    pavoret::testing::TempDir dir_;
    pavoret::testbed::TestPki pki_;
    // Stands before the servers because members are destroyed in reverse order: the servers go
    // first, and what their callback reaches still exists until then. The default gives an empty
    // reply, for tests that set no handler.
    std::function<HttpsReply(const HttpsRequest&)> handler_ = [](const HttpsRequest&) { return HttpsReply{}; };
    std::unique_ptr<HttpsTestServer> https_, http_;
};

// The target goes into Location as it is, so a test can pass a full URL, a rooted path or a
// relative name.
HttpsReply redirect(int status, std::string to) {
    HttpsReply r;
    r.status = status;
    r.headers = {{"Location", std::move(to)}};
    return r;
}

}  // namespace

TEST_F(HttpClient, GetAndPostOverHttpAndHttps) {
    handler_ = [](const HttpsRequest& r) {
        HttpsReply reply;
        reply.status = r.path == "/missing" ? 404 : 200;
        // The client has to strip the outer spaces and leave the two inner ones alone.
        reply.headers = {{"X-Echo", "  spaced  value  "}};
        reply.body = "you sent " + std::to_string(r.body.size()) + " bytes: " + r.body;
        return reply;
    };
    for (bool tls : {false, true}) {
        auto get = run(send_http_request(HttpRequest(HttpMethod::Get, url(tls, "/a?b=1"))));
        ASSERT_TRUE(get) << get.error().debug();
        EXPECT_EQ(get->status, 200);
        EXPECT_EQ(get->body, "you sent 0 bytes: ");
        EXPECT_EQ(find_http_header(get->headers, "x-echo"), "spaced  value");
        HttpRequest post(HttpMethod::Post, url(tls, "/tss"));
        // header() returns the request itself, so the body can be set in the same statement.
        // `<plist/>` is eight bytes, the length expected below.
        post.header("Content-Type", "text/xml").body = "<plist/>";
        auto posted = run(send_http_request(std::move(post)));
        ASSERT_TRUE(posted) << posted.error().debug();
        EXPECT_EQ(posted->body, "you sent 8 bytes: <plist/>");
        auto missing = run(send_http_request(HttpRequest(HttpMethod::Get, url(tls, "/missing"))));
        ASSERT_TRUE(missing) << "a 404 is an answer";
        EXPECT_EQ(missing->status, 404);
        const auto seen = requests(tls);
        // The two servers keep separate lists and the loop visits each once, so each list holds
        // just this round's three requests, in sending order.
        ASSERT_EQ(seen.size(), 3u);
        EXPECT_EQ(seen[0].head.substr(0, seen[0].head.find("\r\n")), "GET /a?b=1 HTTP/1.1");
        EXPECT_EQ(seen[0].head.find("Content-Length"), std::string::npos);
        EXPECT_NE(seen[1].head.find("Content-Length: 8"), std::string::npos);
    }
}

TEST_F(HttpClient, ChunkedAndUnframedBodies) {
    handler_ = [](const HttpsRequest& r) {
        HttpsReply reply;
        // `Chunked` has to be recognised behind another coding and with a capital letter. The
        // client removes the chunk framing alone: 4 bytes and 5 bytes join to `Wikipedia`, with no
        // attempt to undo gzip.
        if (r.path == "/chunked")
            reply.raw =
                "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n4;x=y\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n";
        else if (r.path == "/bad-chunks") reply.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWik";
        else reply.raw = "HTTP/1.1 200 OK\r\nContent-Length: nonsense\r\n\r\nto the end";
        return reply;
    };
    for (bool tls : {false, true}) {
        auto chunked = run(send_http_request(HttpRequest(HttpMethod::Get, url(tls, "/chunked"))));
        ASSERT_TRUE(chunked) << chunked.error().debug();
        EXPECT_EQ(chunked->body, "Wikipedia");
        // The chunk announces four bytes and the connection ends after three.
        auto bad = run(send_http_request(HttpRequest(HttpMethod::Get, url(tls, "/bad-chunks"))));
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().display(), "HTTP request failed: malformed chunked HTTP body");
        // A Content-Length that is no number counts as absent, so the body is whatever arrives
        // until the server closes.
        auto unframed = run(send_http_request(HttpRequest(HttpMethod::Get, url(tls, "/plain"))));
        ASSERT_TRUE(unframed) << unframed.error().debug();
        EXPECT_EQ(unframed->body, "to the end");
    }
}

TEST_F(HttpClient, RedirectsKeepOrDropTheBody) {
    // The three redirects use the three forms of Location: a rooted path, a full URL and a
    // relative name. `target` seen from `/301` resolves to `/target`.
    handler_ = [this](const HttpsRequest& r) {
        if (r.path == "/303") return redirect(303, "/target");
        if (r.path == "/307") return redirect(307, url(false, "/target"));
        if (r.path == "/301") return redirect(301, "target");
        // A redirect status without Location leaves nowhere to go, so the client hands this reply
        // back as the answer.
        if (r.path == "/no-location") {
            HttpsReply reply;
            reply.status = 302;
            reply.body = "stay";
            return reply;
        }
        HttpsReply reply;
        // Echoes the method and body that reached the target. `GET ` with nothing behind it
        // therefore proves both that the POST became a GET and that its payload was dropped.
        reply.body = r.head.substr(0, r.head.find(' ')) + " " + r.body;
        return reply;
    };
    auto post = [&](const std::string& path) {
        HttpRequest request(HttpMethod::Post, url(false, path));
        request.header("Content-Type", "application/xml").header("X-Keep", "1").body = "payload";
        return run(send_http_request(std::move(request)));
    };
    auto r303 = post("/303");
    ASSERT_TRUE(r303) << r303.error().debug();
    EXPECT_EQ(r303->body, "GET ");
    // The last recorded request is the one that followed the redirect, not the first POST.
    const auto followed = http_->requests().back();
    // Headers that describe the body have to go along with it, while unrelated ones such as X-Keep
    // are sent again.
    EXPECT_EQ(followed.head.find("Content-Type"), std::string::npos);
    EXPECT_EQ(followed.head.find("Content-Length"), std::string::npos);
    EXPECT_NE(followed.head.find("X-Keep: 1"), std::string::npos);
    // A 307 repeats the request unchanged, unlike 303 and 301, which turn this POST into a GET.
    auto r307 = post("/307");
    ASSERT_TRUE(r307) << r307.error().debug();
    EXPECT_EQ(r307->body, "POST payload");
    auto r301 = post("/301");
    EXPECT_EQ(r301->body, "GET ");
    auto stay = post("/no-location");
    EXPECT_EQ(stay->status, 302);
    EXPECT_EQ(stay->body, "stay");
}

TEST_F(HttpClient, TenRedirectsAreFollowedElevenAreNot) {
    // /hop/N redirects to /hop/N-1; /hop/0 answers.
    handler_ = [](const HttpsRequest& r) {
        // `/hop/` is five characters long, so the rest is the number. std::stoi throws on anything
        // else, so these tests must ask for hop paths alone.
        const int n = std::stoi(r.path.substr(5));
        if (n == 0) {
            HttpsReply reply;
            reply.body = "arrived";
            return reply;
        }
        return redirect(302, "/hop/" + std::to_string(n - 1));
    };
    for (bool tls : {false, true}) {
        auto ten = run(send_http_request(HttpRequest(HttpMethod::Get, url(tls, "/hop/10"))));
        ASSERT_TRUE(ten) << ten.error().debug();
        EXPECT_EQ(ten->body, "arrived");
        auto eleven = run(send_http_request(HttpRequest(HttpMethod::Get, url(tls, "/hop/11"))));
        ASSERT_FALSE(eleven);
        EXPECT_EQ(eleven.error().display(), "HTTP request failed: too many redirects (>10)");
        // Ten redirects take 11 requests, `/hop/10` down to `/hop/0`. The second run also makes
        // 11, `/hop/11` down to `/hop/1`, and stops before following the eleventh redirect: 22
        // together.
        EXPECT_EQ(requests(tls).size(), 22u);
    }
}

TEST_F(HttpClient, CutBodiesHeadsAndTheSizeCap) {
    handler_ = [](const HttpsRequest& r) {
        HttpsReply reply;
        if (r.path == "/cut") {
            // Ten bytes are announced and four sent before the connection closes.
            reply.body = "0123456789";
            reply.send_only = 4;
        } else if (r.path == "/no-head") {
            reply.raw = "HTTP/1.1 200 OK\r\nContent-Le";
        } else if (r.path == "/huge") {
            // The client has to refuse on the announced length alone. If it read on, the single
            // byte sent would give the error for a short body instead.
            reply.announced_length = max_http_response_bytes + 1;
            reply.body = "x";
            reply.send_only = 1;
        } else if (r.path == "/huge-unframed") {
            // Nothing is announced here, so the client has to count the bytes as they arrive.
            reply.raw = "HTTP/1.1 200 OK\r\n\r\n" + std::string(max_http_response_bytes + 1, 'y');
        } else {
            // Exactly the cap, 16 * 1024 * 1024 = 16777216 bytes, is still accepted; the limit is
            // inclusive.
            reply.body = std::string(max_http_response_bytes, 'z');
        }
        return reply;
    };
    for (bool tls : {false, true}) {
        auto cut = run(send_http_request(HttpRequest(HttpMethod::Get, url(tls, "/cut"))));
        ASSERT_FALSE(cut) << "a cut transfer is no answer";
        EXPECT_EQ(cut.error().display(), "HTTP request failed: body shorter than Content-Length");
        auto head = run(send_http_request(HttpRequest(HttpMethod::Get, url(tls, "/no-head"))));
        ASSERT_FALSE(head);
        EXPECT_EQ(head.error().display(), "HTTP request failed: connection closed before HTTP headers were complete");
        // Sixteen megabytes through TLS cost seconds: the full sizes go plain.
        for (const char* path : {"/huge", "/huge-unframed"}) {
            if (tls && std::string_view(path) == "/huge-unframed") continue;
            auto huge = run(send_http_request(HttpRequest(HttpMethod::Get, url(tls, path))));
            ASSERT_FALSE(huge) << path;
            EXPECT_EQ(huge.error().display(), "HTTP request failed: response larger than 16777216 bytes");
        }
        if (tls) continue;
        auto full = run(send_http_request(HttpRequest(HttpMethod::Get, url(tls, "/limit"))));
        ASSERT_TRUE(full) << full.error().debug();
        EXPECT_EQ(full->body.size(), max_http_response_bytes);
    }
}

TEST_F(HttpClient, ConnectionAndCertificateFailures) {
    // Nothing listens on port 1; the server's certificate names localhost only.
    auto refused = run(send_http_request(HttpRequest(HttpMethod::Get, "http://127.0.0.1:1/")));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), K::Socket);
    // The root is trusted at this point, so the mismatch between address and certificate is what
    // fails the connection.
    auto wrong_name = run(
        send_http_request(HttpRequest(HttpMethod::Get, "https://127.0.0.1:" + std::to_string(https_->port()) + "/")));
    ASSERT_FALSE(wrong_name);
    EXPECT_EQ(wrong_name.error().kind(), K::Socket);
    // Has to come after the wrong-name case, which would otherwise fail for lack of a trusted root
    // and prove nothing about names.
    set_web_tls_roots_for_tests(std::nullopt);
    auto untrusted = run(send_http_request(HttpRequest(HttpMethod::Get, url(true, "/"))));
    ASSERT_FALSE(untrusted) << "the test CA is not among the system's roots";
    EXPECT_NE(untrusted.error().debug().find("certificate verify failed"), std::string::npos);
    auto bad_name = run(send_http_request(HttpRequest(HttpMethod::Get, "https://bad_host!:1/")));
    ASSERT_FALSE(bad_name);
}
