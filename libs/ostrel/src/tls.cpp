/*
 * Runs TLS over any DeviceStream and builds the two kinds of client configuration it needs.
 * build_tls_client_config trusts just the root of a pairing file and presents the host's
 * certificate, while build_web_tls_config uses the system's roots and checks the server name.
 * tls_connect takes either one, wraps the inner stream in a TlsStream and completes the handshake
 * before returning it. upgrade_to_tls does this in place for an open DeviceConnection. OpenSSL
 * never touches the network here: TlsStream carries the encrypted bytes between its memory buffers
 * and the inner stream.
 */
#include "ostrel/tls.h"

#include <mutex>
#include <vector>

#include <asio/ip/address.hpp>
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "log.h"

namespace ostrel {
namespace {

auto log() { return detail::log("ostrel::sni"); }

// Guards web_roots_override, which one thread may set while another builds a configuration.
std::mutex web_roots_mutex;
std::optional<std::filesystem::path> web_roots_override;

// The newest OpenSSL error, with the certificate check's verdict when the
// handshake failed on it.
std::string ssl_error_text(SSL* ssl, const char* fallback) {
    unsigned long last = 0;
    // ERR_get_error returns the oldest entry first, so reading until zero leaves the newest in
    // last and empties the queue for the next operation.
    for (unsigned long e; (e = ERR_get_error()) != 0;) last = e;
    std::string text = fallback;
    if (last) {
        char buf[256];
        ERR_error_string_n(last, buf, sizeof buf);
        text = buf;
    }
    if (ssl) {
        const long verdict = SSL_get_verify_result(ssl);
        if (verdict != X509_V_OK) text += fmt::format(" ({})", X509_verify_cert_error_string(verdict));
    }
    return text;
}

std::string openssl_error(const char* fallback) { return ssl_error_text(nullptr, fallback); }

struct SslDeleter {
    void operator()(SSL* s) const { SSL_free(s); }
};

// TLS over any device stream: OpenSSL works on memory buffers and this
// stream moves their bytes to and from the inner stream.
class TlsStream final : public DeviceStream {
public:
    // Takes ownership of ssl. SSL_set_bio hands both buffers to the session, so they are freed
    // with it and must not be freed here.
    TlsStream(std::unique_ptr<DeviceStream> inner, std::shared_ptr<void> ctx, SSL* ssl)
        : inner_(std::move(inner)), ctx_(std::move(ctx)), ssl_(ssl) {
        rbio_ = BIO_new(BIO_s_mem());
        wbio_ = BIO_new(BIO_s_mem());
        // An empty buffer has to mean "try again" and not end of stream, so that OpenSSL reports
        // WANT_READ and the loops below fetch more.
        BIO_set_mem_eof_return(rbio_, -1);
        SSL_set_bio(ssl_.get(), rbio_, wbio_);
    }

    Task<IoResult<void>> handshake() {
        for (;;) {
            // SSL_get_error also looks at the thread's error queue, so a stale entry could make a
            // plain WANT_READ look like a failure.
            ERR_clear_error();
            const int r = SSL_do_handshake(ssl_.get());
            // OpenSSL can finish with its last message still in the buffer, and the peer needs it
            // to finish too.
            if (r == 1) co_return co_await send_pending();
            const int e = SSL_get_error(ssl_.get(), r);
            if (e == SSL_ERROR_WANT_READ) {
                // Sending comes before reading: the peer answers what is still in our buffer, so
                // waiting first would leave both sides waiting.
                if (auto s = co_await send_pending(); !s) co_return s;
                if (auto m = co_await receive_more(); !m) co_return std::unexpected(m.error());
                continue;
            }
            // The text is built before the next await, since other work on this thread may change
            // the error queue meanwhile.
            const std::string text = ssl_error_text(ssl_.get(), "TLS handshake failed");
            broken_ = true;
            co_await send_pending();  // the alert, if any
            co_return std::unexpected(IoError::other(text));
        }
    }

    // Returns decrypted data OpenSSL already holds before reading the inner stream. For a
    // non-empty buffer, 0 means the peer closed the TLS session properly.
    Task<IoResult<std::size_t>> read(Bytes buffer) override {
        if (buffer.empty()) co_return 0;
        for (;;) {
            ERR_clear_error();
            std::size_t n = 0;
            if (SSL_read_ex(ssl_.get(), buffer.data(), buffer.size(), &n) == 1) co_return n;
            // SSL_read_ex reports failure as 0, which is the value SSL_get_error has to be given.
            const int e = SSL_get_error(ssl_.get(), 0);
            if (e == SSL_ERROR_ZERO_RETURN) co_return 0;
            if (e == SSL_ERROR_WANT_READ) {
                // Reading can itself produce output, such as a reply to a handshake message, which
                // must go out before waiting for the peer.
                if (auto s = co_await send_pending(); !s) co_return std::unexpected(s.error());
                if (auto m = co_await receive_more(); !m) co_return std::unexpected(m.error());
                continue;
            }
            const std::string text = ssl_error_text(nullptr, "TLS read failed");
            broken_ = true;
            co_await send_pending();
            co_return std::unexpected(IoError::other(text));
        }
    }

    Task<IoResult<std::size_t>> write(ConstBytes bytes) override {
        if (bytes.empty()) co_return 0;
        if (broken_) co_return std::unexpected(IoError::other("TLS connection failed earlier"));
        ERR_clear_error();
        std::size_t n = 0;
        // The records go into a growing memory buffer, so this does not wait for the network;
        // send_pending then passes them to the inner stream.
        if (SSL_write_ex(ssl_.get(), bytes.data(), bytes.size(), &n) != 1) {
            const std::string text = ssl_error_text(nullptr, "TLS write failed");
            broken_ = true;
            co_return std::unexpected(IoError::other(text));
        }
        if (auto s = co_await send_pending(); !s) co_return std::unexpected(s.error());
        co_return n;
    }

    Task<IoResult<void>> flush() override {
        if (auto s = co_await send_pending(); !s) co_return s;
        co_return co_await inner_->flush();
    }

    // Queues our close_notify and sends it before shutting down the inner stream. The peer's own
    // close_notify is not awaited.
    Task<IoResult<void>> shutdown() override {
        SSL_shutdown(ssl_.get());
        if (auto s = co_await send_pending(); !s) co_return s;
        co_return co_await inner_->shutdown();
    }

    std::string debug() const override { return "TlsStream { inner: " + inner_->debug() + " }"; }
    bool broken() const override { return broken_; }

private:
    // Sends what OpenSSL has written.
    Task<IoResult<void>> send_pending() {
        char buf[16384];
        for (;;) {
            const int n = BIO_read(wbio_, buf, sizeof buf);
            // Nothing left in the buffer is the normal end of the loop, not an error.
            if (n <= 0) co_return IoResult<void>();
            auto w =
                co_await write_all(*inner_, ConstBytes(reinterpret_cast<const std::uint8_t*>(buf), std::size_t(n)));
            if (!w) co_return w;
        }
    }

    // Feeds what the peer sent; the peer closing here is an error (no
    // close_notify came first).
    Task<IoResult<void>> receive_more() {
        std::uint8_t buf[16384];
        auto n = co_await inner_->read(buf);
        if (!n) co_return std::unexpected(n.error());
        // Without this check the callers would loop on WANT_READ for data that cannot come.
        if (*n == 0) co_return std::unexpected(IoError::unexpected_eof());
        BIO_write(rbio_, buf, int(*n));
        co_return IoResult<void>();
    }

    std::unique_ptr<DeviceStream> inner_;
    // Keeps the context alive for as long as this stream, even if the configuration it came from
    // is gone.
    std::shared_ptr<void> ctx_;
    std::unique_ptr<SSL, SslDeleter> ssl_;
    // Borrowed from ssl_, which owns both buffers.
    BIO* rbio_ = nullptr;
    BIO* wbio_ = nullptr;
    // Set when OpenSSL itself reports a failure in a handshake, read or write; errors of the inner
    // stream do not set it. Later writes are refused once it is true.
    bool broken_ = false;
};

// Erasing the type lets a configuration share the context without naming an OpenSSL type; the
// deleter restores it.
std::shared_ptr<void> own_ctx(SSL_CTX* ctx) {
    return std::shared_ptr<void>(ctx, [](void* p) { SSL_CTX_free(static_cast<SSL_CTX*>(p)); });
}

}  // namespace

// Shows just the flag, so neither the key nor the certificates in the context reach a log.
std::string TlsClientConfig::debug() const {
    return fmt::format("TlsClientConfig {{ check_server_name: {} }}", check_server_name);
}

// May be called repeatedly and from several threads; the setup runs once.
void install_crypto_provider() {
    static std::once_flag once;
    std::call_once(once, [] {
        OSTREL_DEBUG(log(), "Using {} as the TLS back end", OpenSSL_version(OPENSSL_VERSION));
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    });
}

Result<TlsClientConfig> build_tls_client_config(const PairingFile& f) {
    install_crypto_provider();
    ERR_clear_error();
    // 1. A store holding only the record's root.
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
    const unsigned char* p = f.root_certificate.data();
    std::unique_ptr<X509, decltype(&X509_free)> root(d2i_X509(nullptr, &p, long(f.root_certificate.size())), X509_free);
    // d2i_X509 moves p past what it parsed, so p short of the end means extra bytes after the
    // certificate, which are refused.
    if (!root || p != f.root_certificate.data() + f.root_certificate.size())
        return fail(OstrelError::tls("root certificate: " + openssl_error("not a DER certificate")));
    // The store takes its own reference, so root can be released at the end of the function.
    if (X509_STORE_add_cert(store.get(), root.get()) != 1)
        return fail(OstrelError::tls("root certificate: " + openssl_error("refused by the store")));
    // 2. The first private key of the PEM text.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(f.host_private_key.data(), int(f.host_private_key.size())), BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    if (!key) return fail(OstrelError::pem_parse_failed(openssl_error("no private key")));
    // 3. TLS 1.3 and 1.2. Devices sign with SHA-1 and older records hold
    // 1024-bit keys, which any higher security level refuses.
    SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
    if (!raw) return fail(OstrelError::tls(openssl_error("cannot create a TLS context")));
    // Owned from here on, so the early returns below free the context; raw remains a plain view of
    // it.
    auto ctx = own_ctx(raw);
    // Must come before the certificate is loaded, because OpenSSL checks the key size against the
    // level at that point.
    SSL_CTX_set_security_level(raw, 0);
    SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(raw, TLS1_3_VERSION);
    // 4. The host's certificate and key.
    p = f.host_certificate.data();
    std::unique_ptr<X509, decltype(&X509_free)> host(d2i_X509(nullptr, &p, long(f.host_certificate.size())), X509_free);
    if (!host) return fail(OstrelError::tls("host certificate: " + openssl_error("not a DER certificate")));
    if (SSL_CTX_use_certificate(raw, host.get()) != 1)
        return fail(OstrelError::tls("host certificate: " + openssl_error("refused")));
    // The certificate has to be set first, since the check compares this key with the one in it.
    if (SSL_CTX_use_PrivateKey(raw, key.get()) != 1 || SSL_CTX_check_private_key(raw) != 1)
        return fail(OstrelError::tls("host key: " + openssl_error("refused")));
    // 5./6. The chain must lead to the record's root; the name is not checked.
    SSL_CTX_set_cert_store(raw, store.release());
    // For a client this ends the handshake when the server's chain does not verify.
    SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_get_cert_store(raw) == nullptr) return fail(OstrelError::tls_builder_failed("no certificate store"));
    return TlsClientConfig{std::move(ctx), false};
}

// Affects configurations built afterwards; existing ones keep the roots they loaded. An empty
// value returns to the system's roots.
void set_web_tls_roots_for_tests(std::optional<std::filesystem::path> ca_file) {
    std::lock_guard lock(web_roots_mutex);
    web_roots_override = std::move(ca_file);
}

TlsClientConfig build_web_tls_config() {
    install_crypto_provider();
    SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
    auto ctx = own_ctx(raw);
    SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(raw, TLS1_3_VERSION);
    std::optional<std::filesystem::path> roots;
    {
        std::lock_guard lock(web_roots_mutex);
        // Copied under the lock so that the file is read after the lock is released.
        roots = web_roots_override;
    }
    if (roots) SSL_CTX_load_verify_locations(raw, roots->c_str(), nullptr);
    else SSL_CTX_set_default_verify_paths(raw);
    SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
    return TlsClientConfig{std::move(ctx), true};
}

// Consumes inner: when the handshake fails, the stream is destroyed along with the TLS session and
// the caller does not get it back.
Task<IoResult<std::unique_ptr<DeviceStream>>> tls_connect(std::unique_ptr<DeviceStream> inner,
                                                          const TlsClientConfig& config, std::string server_name) {
    auto ctx = config.ctx;
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx.get()));
    if (!ssl) co_return std::unexpected(IoError::other(openssl_error("cannot create a TLS session")));
    std::error_code ec;
    const auto ip = asio::ip::make_address(server_name, ec);
    // ec set means the name is not an IP address. The server name extension carries host names
    // only, so an address is not sent.
    if (ec) SSL_set_tlsext_host_name(ssl, server_name.c_str());
    if (config.check_server_name) {
        // Host names and addresses are matched against different certificate entries, so the
        // expected value must be registered by its kind.
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        if (ec) X509_VERIFY_PARAM_set1_host(param, server_name.c_str(), server_name.size());
        else X509_VERIFY_PARAM_set1_ip_asc(param, ip.to_string().c_str());
    }
    // Selects the client role, which SSL_do_handshake needs to know before it starts.
    SSL_set_connect_state(ssl);
    auto stream = std::make_unique<TlsStream>(std::move(inner), std::move(ctx), ssl);
    if (auto r = co_await stream->handshake(); !r) co_return std::unexpected(r.error());
    co_return std::unique_ptr<DeviceStream>(std::move(stream));
}

// Replaces c.stream with its TLS version. Both c and pairing_file are held by reference and must
// outlive the task.
Task<Result<void>> upgrade_to_tls(DeviceConnection& c, const PairingFile& pairing_file, bool legacy) {
    // The flag just adds a warning; the upgrade is attempted all the same.
    if (legacy)
        log()->warn("This device uses an SSL version that the TLS library does not support; the connection will fail");
    install_crypto_provider();
    auto config = build_tls_client_config(pairing_file);
    if (!config) co_return fail(std::move(config.error()));
    // Checked after the configuration is built, so a bad pairing file leaves the connection as it
    // was.
    if (!c.stream) co_return fail(OstrelError::Kind::NoEstablishedConnection);
    // c.stream is empty from here until the handshake succeeds. After a failure it stays empty,
    // and another call returns NoEstablishedConnection.
    auto plain = std::move(c.stream);
    auto tls = co_await tls_connect(std::move(plain), *config, device_server_name);
    if (!tls) co_return fail(OstrelError::socket(tls.error()));
    c.stream = std::move(*tls);
    co_return Result<void>();
}

}  // namespace ostrel
