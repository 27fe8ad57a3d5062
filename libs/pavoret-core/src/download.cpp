/*
 * Runs HTTPS GETs through libcurl and feeds each answer to an HttpsBody handler, with a
 * size-capped fetch into memory and a checked file download built on top. Inside https_get, curl
 * calls Exchange, which gives the handler the head once, before the first bytes reach take; a
 * false from the handler ends the transfer and is marked by_body. A download goes into a partial
 * file that replaces the destination only after size and SHA-256 have matched, and the partial
 * file is removed on failure. The test overrides are shared between threads behind a mutex, and
 * each request works on a copy taken at its start.
 */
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

// "URL", "PORT", ...: libcurl's own name of an option.
const char* curl_option_name(CURLoption option) {
    const curl_easyoption* known = curl_easy_option_by_id(option);
    return known ? known->name : "an option";
}

// Shortest time between two reports from Transfer::take; finish reports once more regardless, so
// the last count is not lost.
constexpr auto progress_interval = std::chrono::milliseconds(100);
constexpr long connect_timeout_s = 15;

std::mutex overrides_mutex;
std::optional<DownloadTestOverrides> test_overrides;

// Returning a copy keeps the lock short and lets a running request finish with the values it
// started with, even when the overrides are replaced meanwhile.
std::optional<DownloadTestOverrides> current_overrides() {
    std::lock_guard lock(overrides_mutex);
    return test_overrides;
}

// Threads making their first request together wait here for one initialisation, because
// curl_global_init is not thread-safe in every libcurl build.
void init_curl() {
    static std::once_flag curl_ready;
    std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Between curl and the caller's body handler: the answer's head once, the
// stall watch on every progress call.
struct Exchange {
    CURL* curl = nullptr;
    HttpsBody* body = nullptr;
    // These tell https_get why curl stopped: the head reached the handler, the handler refused, or
    // the stall watch fired. Curl's own code would only say that a callback ended the transfer.
    bool began = false, by_body = false, stalled = false;
    std::chrono::seconds stall_limit{};
    std::chrono::steady_clock::time_point last_move;
    // Bytes received plus sent at the last movement; on_progress compares against it.
    curl_off_t moved = 0;

    // Passes on the status and announced length of the final answer, since curl does not deliver
    // the bodies of redirects it follows. The length stays -1 when the server names none. began is
    // set before the handler is asked, so a refused head also counts as begun.
    bool begin() {
        began = true;
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        curl_off_t length = -1;
        curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        by_body = !body->begin(status, length);
        return !by_body;
    }

    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
        auto* e = static_cast<Exchange*>(self);
        const std::size_t n = size * count;
        // Returning fewer bytes than were offered is how a write callback makes curl abort, so 0
        // stops the transfer here.
        if (!e->began && !e->begin()) return 0;
        if (!e->body->take(data, n)) {
            e->by_body = true;
            return 0;
        }
        return n;
    }

    // Called by curl at least once a second, also while nothing moves.
    static int on_progress(void* self, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
        auto* e = static_cast<Exchange*>(self);
        const auto now = std::chrono::steady_clock::now();
        // Movement in either direction restarts the clock, so a slow transfer goes on while a
        // silent one ends. With a limit of 30 s and the last byte at second 10, the first call at
        // second 40 or later stops it.
        if (received + sent != e->moved) {
            e->moved = received + sent;
            e->last_move = now;
        } else if (now - e->last_move >= e->stall_limit) {
            e->stalled = true;
            // A non-zero result makes curl abort the transfer.
            return 1;
        }
        return 0;
    }
};

// Accepts only the lower-case scheme followed by a bare host. The host runs to the first "/", so a
// "?" in the path is fine, while a host part such as "host:8443" or "user@host" is refused, as is
// an empty one.
bool is_https_url(const std::string& url) {
    constexpr std::string_view scheme = "https://";
    if (!url.starts_with(scheme)) return false;
    const std::string_view rest = std::string_view(url).substr(scheme.size());
    const std::string_view host = rest.substr(0, rest.find('/'));
    return !host.empty() && host.find_first_of("@: ?#") == std::string_view::npos;
}

// Takes the oldest entry off this thread's OpenSSL error queue; code 0 means the queue is empty.
std::string openssl_error() {
    const unsigned long code = ERR_get_error();
    if (code == 0) return "unknown error";
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

// The updater's texts for a transfer that ended early.
std::string stop_text(const HttpsStop& stop) {
    // The prefix shows how far the transfer got: "read" once the head has arrived, "receive" or
    // "send" before that. Handler refusals do not come here, as their text lies in the handler.
    if (stop.stalled) return stop.began ? "read: timed out" : "receive: timed out";
    return (stop.began ? "read: " : "send: ") + stop.text;
}

HttpsGet updater_request(const std::string& url, const char* accept, long buffer_size) {
    HttpsGet get;
    get.url = url;
    get.user_agent = "Pavoret-Updater/" PAVORET_VERSION;
    get.accept = accept;
    get.buffer_size = buffer_size;
    get.stall_limit = std::chrono::seconds(30);
    // Lets a body that was cut off pass https_get, so that Transfer::finish can report the byte
    // counts; https_fetch switches this off again.
    get.short_body_completes = true;
    return get;
}

// Checks size and SHA-256 as the file arrives into the partial file.
class Transfer final : public HttpsBody {
public:
    // asset and progress are held by reference and must outlive the Transfer.
    Transfer(const DownloadAsset& asset, fs::path partial, const DownloadProgress& progress)
        : asset_(asset), partial_(std::move(partial)), progress_(progress) {}
    // Closes the file of a transfer that stopped early; after finish has taken the descriptor, fd_
    // is -1 and nothing is closed twice.
    ~Transfer() override {
        if (fd_ >= 0) ::close(fd_);
    }

    // Status and announced length are checked before the file is opened, so a refused answer
    // writes nothing. A negative length means unknown; the size is then enforced by take and
    // finish alone.
    bool begin(long status, std::int64_t announced) override {
        if (status < 200 || status > 299) return fail(fmt::format("HTTP {}", status));
        if (announced >= 0 && static_cast<std::uint64_t>(announced) != asset_.size)
            return fail(fmt::format("size {} instead of {}", announced, asset_.size));
        // O_TRUNC drops whatever an earlier attempt left under the partial name.
        fd_ = ::open(partial_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd_ < 0) return fail(fmt::format("{}: {}", partial_.string(), std::strerror(errno)));
        sha_.reset(EVP_MD_CTX_new());
        if (!sha_ || EVP_DigestInit_ex(sha_.get(), EVP_sha256(), nullptr) != 1)
            return fail("sha256: " + openssl_error());
        last_report_ = std::chrono::steady_clock::now();
        return true;
    }

    bool take(const char* data, std::size_t n) override {
        total_ += n;
        // Checked before the write, so the partial file never outgrows the expected size: with 90
        // of 100 bytes held, a chunk of 20 is refused whole.
        if (total_ > asset_.size) return fail("larger than announced");
        if (EVP_DigestUpdate(sha_.get(), data, n) != 1) return fail("sha256: " + openssl_error());
        // write may accept only part of the chunk, so the loop goes on from done; EINTR means
        // nothing was written and the same piece is tried again.
        for (std::size_t done = 0; done < n;) {
            const ssize_t w = ::write(fd_, data + done, n - done);
            if (w < 0) {
                if (errno == EINTR) continue;
                return fail(fmt::format("write: {}", std::strerror(errno)));
            }
            done += static_cast<std::size_t>(w);
        }
        const auto now = std::chrono::steady_clock::now();
        if (now - last_report_ >= progress_interval) {
            if (progress_) progress_(total_, asset_.size);
            last_report_ = now;
        }
        return true;
    }

    // After a complete transfer: the file on disk, its size and digest.
    Result<void> finish() {
        // Needs a begin that succeeded, since the descriptor and hash context come from there. The
        // flush comes before the rename in run, so the destination never names a file whose bytes
        // are not on disk yet.
        if (::fsync(fd_) != 0) return std::unexpected(fmt::format("write: {}", std::strerror(errno)));
        // fd_ is cleared before closing because the descriptor must not be closed again by the
        // destructor, even when close reports an error.
        const int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0) return std::unexpected(fmt::format("write: {}", std::strerror(errno)));
        if (progress_) progress_(total_, asset_.size);
        // Catches the short body that https_get let through: 60 bytes of an expected 100 give "got
        // 60 of 100 bytes".
        if (total_ != asset_.size) return std::unexpected(fmt::format("got {} of {} bytes", total_, asset_.size));
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int digest_len = 0;
        if (EVP_DigestFinal_ex(sha_.get(), digest, &digest_len) != 1)
            return std::unexpected("sha256: " + openssl_error());
        std::string hex;
        for (unsigned int i = 0; i < digest_len; ++i) hex += fmt::format("{:02x}", digest[i]);
        // The comparison is textual, so asset_.digest must be 64 lower-case hex digits with no
        // prefix.
        if (hex != asset_.digest) return std::unexpected(fmt::format("SHA-256 mismatch ({})", hex));
        return {};
    }

    const std::string& error() const { return error_; }

private:
    // Stores the reason and returns false in one step; https_get reports only by_body, so run
    // reads the text through error().
    bool fail(std::string text) {
        error_ = std::move(text);
        return false;
    }

    const DownloadAsset& asset_;
    fs::path partial_;
    const DownloadProgress& progress_;
    int fd_ = -1;
    std::string error_;
    std::uint64_t total_ = 0;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha_{nullptr, EVP_MD_CTX_free};
    std::chrono::steady_clock::time_point last_report_;
};

Result<void> run(const DownloadAsset& asset, const fs::path& destination, const fs::path& partial,
                 const DownloadProgress& progress) {
    if (!is_https_url(asset.url)) return std::unexpected(std::string("not an https URL"));
    Transfer t(asset, partial, progress);
    if (auto r = https_get(updater_request(asset.url, "application/octet-stream", 256L * 1024), t); !r)
        return std::unexpected(r.error().by_body ? t.error() : stop_text(r.error()));
    // Only a file that passed finish reaches the rename. The partial file lies in the
    // destination's folder, which keeps the rename inside one directory.
    if (auto r = t.finish(); !r) return r;
    std::error_code ec;
    fs::rename(partial, destination, ec);  // replaces an older file in one step
    if (ec) return std::unexpected(fmt::format("{}: {}", destination.string(), ec.message()));
    return {};
}

class BodyReader final : public HttpsBody {
public:
    explicit BodyReader(std::size_t max_bytes) : max_bytes_(max_bytes) {}
    bool begin(long status, std::int64_t) override {
        if (status >= 200 && status <= 299) return true;
        error_ = fmt::format("HTTP {}", status);
        return false;
    }
    bool take(const char* data, std::size_t n) override {
        // Written as a subtraction so that a huge n cannot overflow; body_ never exceeds
        // max_bytes_, so the difference cannot wrap. With a cap of 10 and 8 bytes held, 2 more fit
        // and 3 are refused.
        if (n > max_bytes_ - body_.size()) {
            too_large_ = true;
            return false;
        }
        body_.append(data, n);
        return true;
    }
    bool too_large() const { return too_large_; }
    const std::string& error() const { return error_; }
    // Moves the text out, so call it once, after the transfer.
    std::string take_body() { return std::move(body_); }

private:
    std::size_t max_bytes_;
    bool too_large_ = false;
    std::string error_;
    std::string body_;
};

}  // namespace

// Blocks until the transfer ends. Success means the handler accepted the head and all data;
// otherwise the HttpsStop says who stopped it and how far it got.
std::expected<void, HttpsStop> https_get(const HttpsGet& request, HttpsBody& body) {
    init_curl();
    const auto overrides = current_overrides();
    HttpsStop stop;
    // A positive override wins over the request's limit, and the value used travels in the stop
    // for the caller's message.
    stop.stall_limit = overrides && overrides->stall_limit.count() > 0 ? overrides->stall_limit : request.stall_limit;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) {
        stop.text = "could not start an HTTPS request";
        return std::unexpected(std::move(stop));
    }
    // curl keeps pointers to both lists and to message instead of copying them, so they must stay
    // alive until curl_easy_perform has returned.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> connect_to(nullptr, curl_slist_free_all);
    char message[CURL_ERROR_SIZE] = {};
    CURL* c = curl.get();
    // Every option is checked: a transfer must not run with less than was
    // asked (another protocol, no time-out, no certificate check).
    CURLcode setup = CURLE_OK;
    const char* setup_option = nullptr;
    // The first failure sticks and later calls do nothing, so setup_option names the option that
    // really failed. curl_easy_setopt is variadic, so numbers must already have the type curl
    // reads, hence 1L and not 1.
    auto set = [&](CURLoption option, auto value) {
        if (setup != CURLE_OK) return;
        setup = curl_easy_setopt(c, option, value);
        if (setup != CURLE_OK) setup_option = curl_option_name(option);
    };
    set(CURLOPT_URL, request.url.c_str());
    if (request.port) set(CURLOPT_PORT, request.port);
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, 10L);
    set(CURLOPT_SSLVERSION,
        static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3));
    set(CURLOPT_USERAGENT, request.user_agent.c_str());
    if (!request.accept.empty()) {
        headers.reset(curl_slist_append(nullptr, ("Accept: " + request.accept).c_str()));
        set(CURLOPT_HTTPHEADER, headers.get());
    }
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_CONNECTTIMEOUT, connect_timeout_s);
    set(CURLOPT_BUFFERSIZE, request.buffer_size);
    set(CURLOPT_ERRORBUFFER, message);
    if (overrides) {
        if (!overrides->ca_file.empty()) set(CURLOPT_CAINFO, overrides->ca_file.c_str());
        // Appending returns the list's head, so release must give up the old pointer first;
        // otherwise reset would free the list it had just extended.
        for (const auto& m : overrides->connect_to)
            connect_to.reset(curl_slist_append(connect_to.release(), m.c_str()));
        if (connect_to) set(CURLOPT_CONNECT_TO, connect_to.get());
    }
    if (setup != CURLE_OK) {
        stop.text =
            fmt::format("the HTTPS request could not be set up ({}: {})", setup_option, curl_easy_strerror(setup));
        return std::unexpected(std::move(stop));
    }
    Exchange e;
    e.curl = c;
    e.body = &body;
    e.stall_limit = stop.stall_limit;
    // The stall clock starts before connecting, so a server that accepts the connection but never
    // answers is stopped too. CURLOPT_NOPROGRESS must be 0 below, or curl would not call
    // on_progress at all.
    e.last_move = std::chrono::steady_clock::now();
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, &Exchange::on_progress);
    set(CURLOPT_XFERINFODATA, &e);
    set(CURLOPT_WRITEFUNCTION, &Exchange::on_body);
    set(CURLOPT_WRITEDATA, &e);
    if (setup != CURLE_OK) {
        stop.text =
            fmt::format("the HTTPS request could not be set up ({}: {})", setup_option, curl_easy_strerror(setup));
        return std::unexpected(std::move(stop));
    }

    const CURLcode rc = curl_easy_perform(c);
    stop.began = e.began;
    // Looked at before rc: a refusal reaches curl as a write error, whose text would hide the
    // handler's own reason.
    if (e.by_body) {
        stop.by_body = true;
        return std::unexpected(std::move(stop));
    }
    // The connection closed before the announced length arrived. Only a request whose handler
    // checks completeness itself should ask for this to pass.
    const bool short_body = rc == CURLE_PARTIAL_FILE && e.began && request.short_body_completes;
    if (rc != CURLE_OK && !short_body) {
        // This time stays 0 when no TLS handshake was completed, which separates a failure to get
        // a secure connection from a later one.
        curl_off_t secured = 0;
        curl_easy_getinfo(c, CURLINFO_APPCONNECT_TIME_T, &secured);
        stop.secured = secured > 0;
        stop.stalled = e.stalled;
        // curl leaves the buffer empty when it has no detail; the general text of the code serves
        // then.
        stop.text = message[0] ? message : curl_easy_strerror(rc);
        return std::unexpected(std::move(stop));
    }
    // An empty body: the head still goes to the handler.
    if (!e.began && !e.begin()) {
        stop.by_body = true;
        return std::unexpected(std::move(stop));
    }
    return {};
}

Result<std::string> https_fetch(const std::string& url, const char* accept, std::size_t max_bytes,
                                const std::string& too_large) {
    if (!is_https_url(url)) return std::unexpected(std::string("not an https URL"));
    BodyReader r(max_bytes);
    HttpsGet get = updater_request(url, accept, 64L * 1024);
    // There is no expected size or digest to check this text against, so a cut-off body must be an
    // error.
    get.short_body_completes = false;
    if (auto done = https_get(get, r); !done) {
        // Asked first, because BodyReader sets no error text when the cap is hit.
        if (r.too_large()) return std::unexpected(too_large);
        return std::unexpected(done.error().by_body ? r.error() : stop_text(done.error()));
    }
    return r.take_body();
}

// "tool.exe" gives "tool.part" in the same folder, and "tool.part" gives "tool.part.part".
fs::path partial_download_path(const fs::path& destination) {
    fs::path partial = destination;
    partial.replace_extension(".part");
    // An asset named "*.part": removing a failed partial file must not remove
    // the destination's earlier copy.
    if (partial == destination) partial += ".part";
    return partial;
}

Result<void> download_file(const DownloadAsset& asset, const fs::path& destination, const DownloadProgress& progress) {
    const fs::path partial = partial_download_path(destination);
    auto result = run(asset, destination, partial, progress);
    if (!result) {
        // A failed removal is ignored so that the caller gets the error that stopped the download.
        std::error_code ec;
        fs::remove(partial, ec);
    }
    return result;
}

// Passing nothing restores normal behaviour; it affects only requests started afterwards.
void set_download_test_overrides(std::optional<DownloadTestOverrides> overrides) {
    std::lock_guard lock(overrides_mutex);
    test_overrides = std::move(overrides);
}

}  // namespace pavoret::core
