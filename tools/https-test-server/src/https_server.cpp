/*
 * Makes throw-away certificates and answers one HTTP request per connection, over TLS or plain
 * sockets. The constructors start a loopback server that hands each accepted socket to serve(),
 * which reads the request, records it, calls the handler and writes what the reply describes.
 * Whether ctx_ is set decides between TLS and plain for every connection. mutex_ guards the
 * recorded requests and the stop flag, which the destructor raises to wake stalled connections.
 */
#include "https-test-server/https_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <pavoret-testing/process.h>

namespace pavoret::testbed {
namespace fs = std::filesystem;

// Works in three openssl runs: a self-signed CA, a server key with its signing request, then the
// certificate signed by that CA. Keys are written unencrypted (-nodes) because the server loads
// them without a passphrase. `hosts` must not be empty: its first entry becomes the subject, and
// at(0) throws otherwise.
TestPki make_test_pki(const fs::path& dir, const std::vector<std::string>& hosts) {
    TestPki pki{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
    const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + dir.string(),
                                          "RANDFILE=" + (dir / "rnd").string()};
    const fs::path ca_key = dir / "ca.key", csr = dir / "server.csr", ext = dir / "ext.cnf";
    pavoret::testing::run_capture({"/usr/bin/openssl",
                                   "req",
                                   "-x509",
                                   "-newkey",
                                   "ec",
                                   "-pkeyopt",
                                   "ec_paramgen_curve:P-256",
                                   "-nodes",
                                   "-keyout",
                                   ca_key.string(),
                                   "-out",
                                   pki.ca_file.string(),
                                   "-days",
                                   "2",
                                   "-subj",
                                   "/CN=Quillet Test CA",
                                   "-addext",
                                   "basicConstraints=critical,CA:TRUE",
                                   "-addext",
                                   "keyUsage=critical,keyCertSign"},
                                  env);
    pavoret::testing::run_capture(
        {"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
         pki.key_file.string(), "-out", csr.string(), "-subj", "/CN=" + hosts.at(0)},
        env);
    {
        // The block closes the stream, so the file is complete on disk before openssl reads it.
        // Hosts a and b give "subjectAltName=DNS:a,DNS:b".
        std::ofstream f(ext);
        f << "subjectAltName=";
        for (std::size_t i = 0; i < hosts.size(); ++i) f << (i ? "," : "") << "DNS:" << hosts[i];
        f << "\nextendedKeyUsage=serverAuth\n";
    }
    pavoret::testing::run_capture(
        {"/usr/bin/openssl", "x509", "-req", "-in", csr.string(), "-CA", pki.ca_file.string(), "-CAkey",
         ca_key.string(), "-CAcreateserial", "-out", pki.cert_file.string(), "-days", "2", "-extfile", ext.string()},
        env);
    return pki;
}

HttpsTestServer::HttpsTestServer(const TestPki& pki, Handler handler) : handler_(std::move(handler)) {
    // A client that gives up mid-body must not kill the test process.
    std::signal(SIGPIPE, SIG_IGN);
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    if (SSL_CTX_use_certificate_chain_file(ctx, pki.cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, pki.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
        // Freed by hand, since the destructor does not run when a constructor throws.
        SSL_CTX_free(ctx);
        throw std::runtime_error("https test server: bad certificate files");
    }
    ctx_ = ctx;
    // Started last: a connection may reach serve() at once, and that reads ctx_ and handler_.
    server_ = std::make_unique<pavoret::testing::LoopbackServer>([this](int fd) { serve(fd); });
}

HttpsTestServer::HttpsTestServer(Handler handler) : handler_(std::move(handler)) {
    // Process-wide, and it stays in force after the server is gone.
    std::signal(SIGPIPE, SIG_IGN);
    server_ = std::make_unique<pavoret::testing::LoopbackServer>([this](int fd) { serve(fd); });
}

// The flag is set under the mutex so that a stalling connection cannot miss the wake-up between
// its check and its sleep. Waking comes before stop(), and the context goes last because serve()
// makes its sessions from it.
HttpsTestServer::~HttpsTestServer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stop_cv_.notify_all();
    server_->stop();
    if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::vector<HttpsRequest> HttpsTestServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void HttpsTestServer::serve(int fd) {
    SSL* ssl = nullptr;
    if (ctx_) {
        ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
        SSL_set_fd(ssl, fd);
    }
    // Frees the session only; SSL_set_fd leaves the socket open when the session is freed.
    auto done = [&] {
        if (ssl) SSL_free(ssl);
    };
    auto read_some = [&](char* buf, int size) -> int {
        if (ssl) return SSL_read(ssl, buf, size);
        return static_cast<int>(::recv(fd, buf, static_cast<std::size_t>(size), 0));
    };
    auto write_some = [&](const char* data, int size) -> int {
        if (ssl) return SSL_write(ssl, data, size);
        return static_cast<int>(::send(fd, data, static_cast<std::size_t>(size), MSG_NOSIGNAL));
    };
    // A failed handshake, such as a client that refuses the certificate, leaves no recorded
    // request.
    if (ssl && SSL_accept(ssl) != 1) return done();
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
        const int n = read_some(buf, sizeof buf);
        if (n <= 0) return done();
        head.append(buf, static_cast<std::size_t>(n));
    }
    HttpsRequest request;
    // A read can run past the blank line, so whatever follows it is already the start of the body.
    request.body = head.substr(head.find("\r\n\r\n") + 4);
    head.resize(head.find("\r\n\r\n"));
    request.head = head;
    // "GET /a.bin HTTP/1.1" has its spaces at 3 and 10, which gives the six characters "/a.bin". A
    // query string stays in the path.
    const std::size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
    request.path = head.substr(sp1 + 1, sp2 - sp1 - 1);
    // The body, as long as the request's Content-Length says.
    std::size_t want = 0;
    // The first line break found ends the request line, so parsing starts at the first header.
    for (std::size_t at = 0; (at = head.find("\r\n", at)) != std::string::npos;) {
        at += 2;
        const std::size_t colon = head.find(':', at);
        if (colon == std::string::npos) break;
        std::string name = head.substr(at, colon - at);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // stoul skips the space after the colon and stops at the line break, so passing the rest
        // of the head is enough.
        if (name == "content-length") want = std::stoul(head.substr(colon + 1));
    }
    while (request.body.size() < want) {
        const int n = read_some(buf, sizeof buf);
        // A client that closes before its whole body arrived is neither recorded nor answered.
        if (n <= 0) return done();
        request.body.append(buf, static_cast<std::size_t>(n));
    }
    {
        // Recorded before the handler runs, and the lock is released first so that the handler may
        // call requests() itself.
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
    }
    const HttpsReply reply = handler_(request);
    std::string out = !reply.send_headers ? std::string() : "HTTP/1.1 " + std::to_string(reply.status) + " Test\r\n";
    // Raw bytes win over all the built parts, even when send_headers is false.
    if (reply.raw) {
        out = *reply.raw;
    } else if (reply.send_headers) {
        for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
        if (reply.send_length)
            out += "Content-Length: " + std::to_string(reply.announced_length.value_or(reply.body.size())) + "\r\n";
        out += "Connection: close\r\n\r\n";
        // The announced length ignores send_only: a 100-byte body with send_only 10 announces 100
        // and sends 10. A send_only beyond the body sends all of it.
        out += reply.body.substr(0, reply.send_only.value_or(reply.body.size()));
    }
    // Writes may be partial and take an int size, so the reply goes out in pieces of at most 1
    // MiB.
    for (std::size_t sent = 0; sent < out.size();) {
        const int n =
            write_some(out.data() + sent, static_cast<int>(std::min<std::size_t>(out.size() - sent, 1 << 20)));
        if (n <= 0) return done();
        sent += static_cast<std::size_t>(n);
    }
    if (reply.stall) {
        std::unique_lock lock(mutex_);
        // What was built has been sent by now; the connection stays open and silent until the
        // destructor runs.
        stop_cv_.wait(lock, [this] { return stopping_; });
        return done();
    }
    // Sends the TLS close notice without waiting for the client's, so a cut body still ends as an
    // orderly close and shows only by its length.
    if (ssl) SSL_shutdown(ssl);
    done();
}

std::string sha256_hex(std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    static const char* digits = "0123456789abcdef";
    std::string hex;
    // High half first: byte 0xAF becomes "af", and the 32-byte digest gives 64 digits.
    for (unsigned i = 0; i < len; ++i) hex += {digits[md[i] >> 4], digits[md[i] & 15]};
    return hex;
}

}  // namespace pavoret::testbed
