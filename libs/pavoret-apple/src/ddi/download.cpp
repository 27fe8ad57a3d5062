#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <curl/curl.h>
#include <fmt/format.h>
#include <pavoret-core/download.h>
#include <pavoret-core/log.h>
#include <pavoret-platform/threads.h>

#include "ddi_internal.h"
#include "pavoret-apple/ddi.h"

#ifndef PAVORET_DDI_DOWNLOAD_BASE
#define PAVORET_DDI_DOWNLOAD_BASE ""
#endif
#ifndef PAVORET_VERSION
#define PAVORET_VERSION "0"
#endif

namespace pavoret::apple {
namespace fs = std::filesystem;

namespace {

constexpr long connect_limit_s = 15;
constexpr long silence_limit_s = 120;
constexpr long read_buffer = 65536;

std::mutex base_mutex;
std::optional<std::string> base_for_tests;
std::optional<DdiFetchJob> fetch_for_tests;

DdiFetchJob fetch_job() {
    std::lock_guard lock(base_mutex);
    return fetch_for_tests ? *fetch_for_tests : DdiFetchJob(&fetch_ddi_files);
}

auto log() { return core::logger("pavoret_apple::ddi"); }

void init_curl() {
    static std::once_flag ready;
    std::call_once(ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The body goes straight into the file, which is made only once the final
// answer turned out to be a success.
struct Sink {
    CURL* curl = nullptr;
    fs::path path;
    int fd = -1;
    bool began = false;
    std::string error;  // our own failure; the transfer was aborted for it
    std::uint64_t total = 0;

    ~Sink() {
        if (fd >= 0) ::close(fd);
    }

    bool begin() {
        began = true;
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        if (status < 200 || status > 299) {
            error = fmt::format("HTTP {}", status);
            return false;
        }
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
            error = "create: " + io_error_text(errno);
            return false;
        }
        return true;
    }

    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
        auto* s = static_cast<Sink*>(self);
        const std::size_t n = size * count;
        if (!s->began && !s->begin()) return 0;
        for (std::size_t done = 0; done < n;) {
            const ssize_t w = ::write(s->fd, data + done, n - done);
            if (w < 0) {
                if (errno == EINTR) continue;
                s->error = "write: " + io_error_text(errno);
                return 0;
            }
            done += static_cast<std::size_t>(w);
        }
        s->total += n;
        return n;
    }
};

// Called by curl at least once a second, also while nothing arrives.
struct Watch {
    std::chrono::seconds limit{};
    std::chrono::steady_clock::time_point last;
    curl_off_t seen = 0;
    bool silent = false;

    static int on_progress(void* self, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
        auto* w = static_cast<Watch*>(self);
        const auto now = std::chrono::steady_clock::now();
        if (received + sent != w->seen) {
            w->seen = received + sent;
            w->last = now;
        } else if (now - w->last >= w->limit) {
            w->silent = true;
            return 1;
        }
        return 0;
    }
};

}  // namespace

std::string ddi_download_base() {
    std::lock_guard lock(base_mutex);
    return base_for_tests ? *base_for_tests : std::string(PAVORET_DDI_DOWNLOAD_BASE);
}

void set_ddi_download_base_for_tests(std::optional<std::string> base) {
    std::lock_guard lock(base_mutex);
    base_for_tests = std::move(base);
}

void set_ddi_fetch_for_tests(std::optional<DdiFetchJob> job) {
    std::lock_guard lock(base_mutex);
    fetch_for_tests = std::move(job);
}

fs::path ddi_temp_path(const fs::path& folder, std::string_view name) {
    return folder / fmt::format("{}.{}.tmp", name, ::getpid());
}

Text<void> https_download(const std::string& address, const fs::path& destination) {
    constexpr std::string_view scheme = "https://";
    if (!address.starts_with(scheme)) return std::unexpected(std::string("not an https URL"));
    const std::string_view rest = std::string_view(address).substr(scheme.size());
    const auto slash = rest.find('/');
    const std::string host(rest.substr(0, slash));
    const std::string path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));

    init_curl();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return std::unexpected(std::string("send: could not start an HTTPS request"));
    CURL* c = curl.get();
    const auto overrides = core::download_test_overrides();
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> connect_to(nullptr, curl_slist_free_all);
    char message[CURL_ERROR_SIZE] = {};
    const std::string url = "https://" + host + path;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PORT, 443L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3));
    curl_easy_setopt(c, CURLOPT_USERAGENT, "Pavoret/" PAVORET_VERSION);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, connect_limit_s);
    // Ends a transfer that brings no byte for the limit.
    Watch watch;
    watch.limit = overrides && overrides->stall_limit.count() > 0 ? overrides->stall_limit
                                                                  : std::chrono::seconds(silence_limit_s);
    watch.last = std::chrono::steady_clock::now();
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Watch::on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &watch);
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, read_buffer);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, message);
    if (overrides) {
        if (!overrides->ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, overrides->ca_file.c_str());
        for (const auto& m : overrides->connect_to) connect_to.reset(curl_slist_append(connect_to.release(), m.c_str()));
        if (connect_to) curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect_to.get());
    }
    Sink sink;
    sink.curl = c;
    sink.path = destination;
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Sink::on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);

    const CURLcode rc = curl_easy_perform(c);
    if (!sink.error.empty()) return std::unexpected(sink.error);
    const std::string silent = fmt::format("no data for {} s", watch.limit.count());
    // A body that ends before its announced length is judged below.
    if (rc != CURLE_OK && !(rc == CURLE_PARTIAL_FILE && sink.began)) {
        const std::string text = watch.silent ? silent : message[0] ? message : curl_easy_strerror(rc);
        if (sink.began) return std::unexpected("read: " + text);
        curl_off_t secured = 0;
        curl_easy_getinfo(c, CURLINFO_APPCONNECT_TIME_T, &secured);
        return std::unexpected((secured > 0 ? "receive: " : "send: ") + text);
    }
    if (!sink.began && !sink.begin()) return std::unexpected(sink.error);
    if (::fsync(sink.fd) != 0) return std::unexpected("write: " + io_error_text(errno));
    const int fd = std::exchange(sink.fd, -1);
    if (::close(fd) != 0) return std::unexpected("write: " + io_error_text(errno));
    if (sink.total == 0) return std::unexpected(std::string("empty response"));
    curl_off_t length = -1;
    curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length >= 0 && static_cast<std::uint64_t>(length) != sink.total)
        return std::unexpected(fmt::format("truncated download ({}/{} bytes)", sink.total, length));
    return {};
}

Text<fs::path> fetch_ddi_files(const fs::path& folder, DdiKind kind) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(folder.string() + ": " + io_error_text(ec));
    const auto kind_folder = ddi_kind_folder(kind);
    for (auto name : ddi_file_set(kind)) {
        const fs::path target = folder / name;
        if (ddi_file_present(target)) continue;
        const std::string base = ddi_download_base();
        if (base.empty()) return std::unexpected(std::string("no download address for the Developer Disk Image"));
        const std::string address = fmt::format("{}/{}/{}", base, *kind_folder, name);
        const fs::path temp = ddi_temp_path(folder, name);
        log()->info("ddi: downloading {}", address);
        if (auto r = https_download(address, temp); !r) {
            fs::remove(temp, ec);
            return std::unexpected(fmt::format("download {}: {}", name, r.error()));
        }
        fs::rename(temp, target, ec);  // replaces an older file in one step
        if (ec) {
            const std::string why = io_error_text(ec);
            fs::remove(temp, ec);
            return std::unexpected(fmt::format("save {}: {}", name, why));
        }
    }
    return folder;
}

ostrel::Task<Text<fs::path>> spawn_ddi_fetch(fs::path folder, DdiKind kind) {
    using Channel = asio::experimental::concurrent_channel<void(std::error_code, Text<fs::path>)>;
    auto channel = std::make_shared<Channel>(co_await asio::this_coro::executor, 1);
    try {
        std::thread([channel, folder, kind, job = fetch_job()] {
            platform::set_current_thread_name("pavoret-apple-ddi");
            Text<fs::path> result = std::unexpected(std::string("DDI download task: did not run"));
            try {
                result = job(folder, kind);
            } catch (const std::exception& e) {
                result = std::unexpected(std::string("DDI download task: ") + e.what());
            }
            // Nobody may be waiting any more (the session was stopped): the
            // channel keeps the result until it is dropped.
            channel->try_send(std::error_code(), std::move(result));
        }).detach();
    } catch (const std::system_error& e) {
        co_return std::unexpected(std::string("DDI download task: ") + e.what());
    }
    auto [ec, result] = co_await channel->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected("DDI download task: " + ec.message());
    co_return std::move(result);
}

}  // namespace pavoret::apple
