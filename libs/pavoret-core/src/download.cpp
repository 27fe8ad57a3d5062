#include "pavoret-core/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>

namespace pavoret::core {
namespace fs = std::filesystem;

namespace {

constexpr auto progress_interval = std::chrono::milliseconds(100);
constexpr long connect_timeout_s = 15;
constexpr std::chrono::seconds default_stall_limit{30};

std::mutex overrides_mutex;
std::optional<DownloadTestOverrides> test_overrides;

std::optional<DownloadTestOverrides> current_overrides() {
    std::lock_guard lock(overrides_mutex);
    return test_overrides;
}

bool is_https_url(const std::string& url) {
    constexpr std::string_view scheme = "https://";
    if (!url.starts_with(scheme)) return false;
    const std::string_view rest = std::string_view(url).substr(scheme.size());
    const std::string_view host = rest.substr(0, rest.find('/'));
    return !host.empty() && host.find_first_of("@: ?#") == std::string_view::npos;
}

std::string openssl_error() {
    const unsigned long code = ERR_get_error();
    if (code == 0) return "unknown error";
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

struct Transfer {
    CURL* curl = nullptr;
    const DownloadAsset* asset = nullptr;
    fs::path partial;
    const DownloadProgress* progress = nullptr;
    int fd = -1;
    bool began = false;
    std::string error;
    std::uint64_t total = 0;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha{nullptr, EVP_MD_CTX_free};
    std::chrono::steady_clock::time_point last_report;
    std::chrono::seconds stall_limit{};
    std::chrono::steady_clock::time_point last_data;
    curl_off_t seen = 0;

    ~Transfer() {
        if (fd >= 0) ::close(fd);
    }

    // Once the final response's headers are in: status, announced length,
    // the partial file and the hash.
    bool begin() {
        began = true;
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        if (status < 200 || status > 299) {
            error = fmt::format("HTTP {}", status);
            return false;
        }
        curl_off_t announced = -1;
        curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
        if (announced >= 0 && static_cast<std::uint64_t>(announced) != asset->size) {
            error = fmt::format("size {} instead of {}", announced, asset->size);
            return false;
        }
        fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
            error = fmt::format("{}: {}", partial.string(), std::strerror(errno));
            return false;
        }
        sha.reset(EVP_MD_CTX_new());
        if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) {
            error = "sha256: " + openssl_error();
            return false;
        }
        last_report = std::chrono::steady_clock::now();
        return true;
    }

    bool take(const char* data, std::size_t n) {
        total += n;
        if (total > asset->size) {
            error = "larger than announced";
            return false;
        }
        if (EVP_DigestUpdate(sha.get(), data, n) != 1) {
            error = "sha256: " + openssl_error();
            return false;
        }
        for (std::size_t done = 0; done < n;) {
            const ssize_t w = ::write(fd, data + done, n - done);
            if (w < 0) {
                if (errno == EINTR) continue;
                error = fmt::format("write: {}", std::strerror(errno));
                return false;
            }
            done += static_cast<std::size_t>(w);
        }
        const auto now = std::chrono::steady_clock::now();
        if (now - last_report >= progress_interval) {
            if (*progress) (*progress)(total, asset->size);
            last_report = now;
        }
        return true;
    }

    // Called by curl at least once a second, also while nothing arrives.
    static int on_progress(void* self, curl_off_t, curl_off_t now_received, curl_off_t, curl_off_t) {
        auto* t = static_cast<Transfer*>(self);
        const auto now = std::chrono::steady_clock::now();
        if (now_received != t->seen) {
            t->seen = now_received;
            t->last_data = now;
        } else if (now - t->last_data >= t->stall_limit) {
            t->error = t->began ? "read: timed out" : "receive: timed out";
            return 1;
        }
        return 0;
    }

    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
        auto* t = static_cast<Transfer*>(self);
        if (!t->began && !t->begin()) return 0;
        return t->take(data, size * count) ? size * count : 0;
    }
};

// One HTTPS request with the settings every download shares; the caller
// adds its body handling.
class Request {
public:
    Request(const std::string& url, const char* accept)
        : curl_(curl_easy_init(), curl_easy_cleanup), headers_(nullptr, curl_slist_free_all),
          connect_to_(nullptr, curl_slist_free_all), overrides_(current_overrides()) {
        if (!curl_) return;
        headers_.reset(curl_slist_append(nullptr, (std::string("Accept: ") + accept).c_str()));
        CURL* c = curl_.get();
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
        curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
        curl_easy_setopt(c, CURLOPT_USERAGENT, "Pavoret-Updater/" PAVORET_VERSION);
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers_.get());
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, connect_timeout_s);
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_);
        if (overrides_) {
            if (!overrides_->ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, overrides_->ca_file.c_str());
            for (const auto& m : overrides_->connect_to)
                connect_to_.reset(curl_slist_append(connect_to_.release(), m.c_str()));
            if (connect_to_) curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect_to_.get());
        }
    }
    CURL* get() const { return curl_.get(); }
    std::chrono::seconds stall_limit() const {
        return overrides_ && overrides_->stall_limit.count() > 0 ? overrides_->stall_limit : default_stall_limit;
    }
    std::string error_text(CURLcode rc) const { return error_[0] ? error_ : curl_easy_strerror(rc); }

private:
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl_;
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers_;
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> connect_to_;
    std::optional<DownloadTestOverrides> overrides_;
    char error_[CURL_ERROR_SIZE] = {};
};

void init_curl() {
    static std::once_flag curl_ready;
    std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Result<void> run(const DownloadAsset& asset, const fs::path& destination, const fs::path& partial,
                 const DownloadProgress& progress) {
    if (!is_https_url(asset.url)) return std::unexpected(std::string("not an https URL"));
    init_curl();
    Request request(asset.url, "application/octet-stream");
    if (!request.get()) return std::unexpected(std::string("send: could not start an HTTPS request"));

    Transfer t;
    t.curl = request.get();
    t.asset = &asset;
    t.partial = partial;
    t.progress = &progress;
    CURL* c = request.get();
    // A transfer that stalls ends instead of hanging the worker.
    t.stall_limit = request.stall_limit();
    t.last_data = std::chrono::steady_clock::now();
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

    const CURLcode rc = curl_easy_perform(c);
    if (!t.error.empty()) return std::unexpected(t.error);
    // A body that ends early is judged by its length below.
    if (rc != CURLE_OK && !(rc == CURLE_PARTIAL_FILE && t.began)) {
        return std::unexpected((t.began ? "read: " : "send: ") + request.error_text(rc));
    }
    if (!t.began && !t.begin()) return std::unexpected(t.error);

    if (::fsync(t.fd) != 0) return std::unexpected(fmt::format("write: {}", std::strerror(errno)));
    const int fd = std::exchange(t.fd, -1);
    if (::close(fd) != 0) return std::unexpected(fmt::format("write: {}", std::strerror(errno)));
    if (progress) progress(t.total, asset.size);
    if (t.total != asset.size) return std::unexpected(fmt::format("got {} of {} bytes", t.total, asset.size));

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    if (EVP_DigestFinal_ex(t.sha.get(), digest, &digest_len) != 1)
        return std::unexpected("sha256: " + openssl_error());
    std::string hex;
    for (unsigned int i = 0; i < digest_len; ++i) hex += fmt::format("{:02x}", digest[i]);
    if (hex != asset.digest) return std::unexpected(fmt::format("SHA-256 mismatch ({})", hex));

    std::error_code ec;
    fs::rename(partial, destination, ec);  // replaces an older file in one step
    if (ec) return std::unexpected(fmt::format("{}: {}", destination.string(), ec.message()));
    return {};
}

struct BodyReader {
    CURL* curl = nullptr;
    std::size_t max_bytes = 0;
    bool began = false, too_large = false;
    std::string error;
    std::string body;
    std::chrono::seconds stall_limit{};
    std::chrono::steady_clock::time_point last_data;
    curl_off_t seen = 0;

    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
        auto* r = static_cast<BodyReader*>(self);
        const std::size_t n = size * count;
        if (!r->began) {
            r->began = true;
            long status = 0;
            curl_easy_getinfo(r->curl, CURLINFO_RESPONSE_CODE, &status);
            if (status < 200 || status > 299) {
                r->error = fmt::format("HTTP {}", status);
                return 0;
            }
        }
        if (n > r->max_bytes - r->body.size()) {
            r->too_large = true;
            return 0;
        }
        r->body.append(data, n);
        return n;
    }
    static int on_progress(void* self, curl_off_t, curl_off_t now_received, curl_off_t, curl_off_t) {
        auto* r = static_cast<BodyReader*>(self);
        const auto now = std::chrono::steady_clock::now();
        if (now_received != r->seen) {
            r->seen = now_received;
            r->last_data = now;
        } else if (now - r->last_data >= r->stall_limit) {
            r->error = r->began ? "read: timed out" : "receive: timed out";
            return 1;
        }
        return 0;
    }
};

}  // namespace

Result<std::string> https_fetch(const std::string& url, const char* accept, std::size_t max_bytes,
                                const std::string& too_large) {
    if (!is_https_url(url)) return std::unexpected(std::string("not an https URL"));
    init_curl();
    Request request(url, accept);
    if (!request.get()) return std::unexpected(std::string("send: could not start an HTTPS request"));
    BodyReader r;
    r.curl = request.get();
    r.max_bytes = max_bytes;
    r.stall_limit = request.stall_limit();
    r.last_data = std::chrono::steady_clock::now();
    CURL* c = request.get();
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &BodyReader::on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &r);
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 64L * 1024);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &BodyReader::on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &r);
    const CURLcode rc = curl_easy_perform(c);
    if (r.too_large) return std::unexpected(too_large);
    if (!r.error.empty()) return std::unexpected(r.error);
    if (rc != CURLE_OK) return std::unexpected((r.began ? "read: " : "send: ") + request.error_text(rc));
    if (!r.began) {
        // An empty body: the status still decides.
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        if (status < 200 || status > 299) return std::unexpected(fmt::format("HTTP {}", status));
    }
    return std::move(r.body);
}

fs::path partial_download_path(const fs::path& destination) {
    fs::path partial = destination;
    partial.replace_extension(".part");
    return partial;
}

Result<void> download_file(const DownloadAsset& asset, const fs::path& destination, const DownloadProgress& progress) {
    const fs::path partial = partial_download_path(destination);
    auto result = run(asset, destination, partial, progress);
    if (!result) {
        std::error_code ec;
        fs::remove(partial, ec);
    }
    return result;
}

std::optional<DownloadTestOverrides> download_test_overrides() { return current_overrides(); }

void set_download_test_overrides(std::optional<DownloadTestOverrides> overrides) {
    std::lock_guard lock(overrides_mutex);
    test_overrides = std::move(overrides);
}

}  // namespace pavoret::core
