#pragma once
// A small HTTPS server on loopback with a throw-away CA made by the openssl
// tool, for download tests: each request is answered by the test's handler,
// which can redirect, announce a wrong length, cut the body, stall or send
// raw bytes. Without a PKI it speaks plain HTTP.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <pavoret-testing/loopback_server.h>

namespace pavoret::testbed {

struct TestPki {
    std::filesystem::path ca_file, cert_file, key_file;
};
// A CA and a server certificate for the given host names, in `dir`.
TestPki make_test_pki(const std::filesystem::path& dir, const std::vector<std::string>& hosts);

struct HttpsReply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::optional<std::size_t> announced_length;  // Content-Length; the body's size when not given
    bool send_length = true;
    std::optional<std::size_t> send_only;  // close (or stall) after this many body bytes
    bool stall = false;                    // then stay silent until the server stops
    bool send_headers = true;              // false: send nothing at all
    std::optional<std::string> raw;        // these bytes instead of a built reply
};

struct HttpsRequest {
    std::string path;
    std::string head;  // request line and headers
    std::string body;  // as long as its Content-Length says
};

class HttpsTestServer {
public:
    using Handler = std::function<HttpsReply(const HttpsRequest&)>;
    HttpsTestServer(const TestPki& pki, Handler handler);
    // Plain HTTP.
    explicit HttpsTestServer(Handler handler);
    ~HttpsTestServer();
    HttpsTestServer(const HttpsTestServer&) = delete;
    HttpsTestServer& operator=(const HttpsTestServer&) = delete;

    std::uint16_t port() const { return server_->port(); }
    std::vector<HttpsRequest> requests() const;

private:
    void serve(int fd);

    Handler handler_;
    void* ctx_ = nullptr;  // SSL_CTX
    mutable std::mutex mutex_;
    std::condition_variable stop_cv_;
    bool stopping_ = false;
    std::vector<HttpsRequest> requests_;
    std::unique_ptr<pavoret::testing::LoopbackServer> server_;
};

// Lower-case hexadecimal SHA-256 of some bytes, for the files a test serves.
std::string sha256_hex(std::string_view data);

}  // namespace pavoret::testbed
