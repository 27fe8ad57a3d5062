/*
 * Fetches the missing disk image files over HTTPS and words the status text shown meanwhile.
 * spawn_ddi_fetch runs the blocking job on a thread of its own and hands the result back to the
 * waiting coroutine through a channel. The job writes each file under a temporary name and renames
 * it only after its length has been checked, so an unfinished download never carries the final
 * name. The test overrides for the address and the job share one mutex.
 */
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

// Bounds the silence within a transfer, not its whole duration: a slow download may take longer as
// long as data keeps coming.
constexpr long silence_limit_s = 120;
constexpr long read_buffer = 65536;

// Guards both overrides below, which the download thread may read while another thread sets them.
std::mutex base_mutex;
std::optional<std::string> base_for_tests;
std::optional<DdiFetchJob> fetch_for_tests;

// Returns a copy, so the job runs without the lock and a later change of the override does not
// touch it.
DdiFetchJob fetch_job() {
    std::lock_guard lock(base_mutex);
    return fetch_for_tests ? *fetch_for_tests : DdiFetchJob(&fetch_ddi_files);
}

auto log() { return core::logger("pavoret_apple::ddi"); }

// The body goes straight into the file, which is made only once the final
// answer turned out to be a success.
class Sink final : public core::HttpsBody {
public:
    explicit Sink(fs::path path) : path_(std::move(path)) {}
    // Closes the file after a transfer that failed before finish(), which otherwise closes it and
    // leaves -1 here.
    ~Sink() override {
        if (fd_ >= 0) ::close(fd_);
    }

    bool begin(long status, std::int64_t length) override {
        // An answer such as 404 stops the transfer with "HTTP 404" before any file has been
        // created.
        if (status < 200 || status > 299) return fail(fmt::format("HTTP {}", status));
        length_ = length;
        // Truncation discards what an earlier attempt of the same process may have left under this
        // name.
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd_ < 0) return fail("create: " + io_error_text(errno));
        return true;
    }

    bool take(const char* data, std::size_t n) override {
        // write() may accept only a part: of 65536 bytes it might take 40000, and the next pass
        // then offers the remaining 25536. A call interrupted by a signal is repeated from the
        // same place.
        for (std::size_t done = 0; done < n;) {
            const ssize_t w = ::write(fd_, data + done, n - done);
            if (w < 0) {
                if (errno == EINTR) continue;
                return fail("write: " + io_error_text(errno));
            }
            done += static_cast<std::size_t>(w);
        }
        total_ += n;
        return true;
    }

    // After the transfer: the file on disk, then its count against the
    // announced length.
    Result<void> finish() {
        // Forces the data to disk before the caller renames the file, and brings late write errors
        // to light while the download can still be reported as failed.
        if (::fsync(fd_) != 0) return std::unexpected("write: " + io_error_text(errno));
        // The member is cleared before closing, so the destructor does not close the same number
        // again, even when close() reports an error.
        const int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0) return std::unexpected("write: " + io_error_text(errno));
        if (total_ == 0) return std::unexpected(std::string("empty response"));
        // A negative length means that none was announced, and the comparison is skipped. With
        // 1000 bytes announced and 800 written, the text reads "truncated download (800/1000
        // bytes)".
        if (length_ >= 0 && static_cast<std::uint64_t>(length_) != total_)
            return std::unexpected(fmt::format("truncated download ({}/{} bytes)", total_, length_));
        return {};
    }

    const std::string& error() const { return error_; }

private:
    bool fail(std::string text) {
        error_ = std::move(text);
        return false;
    }

    fs::path path_;
    int fd_ = -1;
    std::string error_;
    std::int64_t length_ = -1;
    std::uint64_t total_ = 0;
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

// The process id keeps two running programs from writing into the same file, for example
// "Image.dmg.4242.tmp". The file lies in the target's own folder, so the later rename stays within
// one directory.
fs::path ddi_temp_path(const fs::path& folder, std::string_view name) {
    return folder / fmt::format("{}.{}.tmp", name, ::getpid());
}

// Downloads one file to the destination and may leave a partial file there on failure; removing it
// is up to the caller.
Result<void> https_download(const std::string& address, const fs::path& destination) {
    constexpr std::string_view scheme = "https://";
    if (!address.starts_with(scheme)) return std::unexpected(std::string("not an https URL"));
    const std::string_view rest = std::string_view(address).substr(scheme.size());
    // Splits at the first slash: "host/a/b" gives "host" and "/a/b". Without a slash the whole
    // rest is the host and the path becomes "/".
    const auto slash = rest.find('/');
    const std::string host(rest.substr(0, slash));
    const std::string path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));

    core::HttpsGet get;
    get.url = "https://" + host + path;
    get.user_agent = "Pavoret/" PAVORET_VERSION;
    get.port = 443;
    get.buffer_size = read_buffer;
    get.stall_limit = std::chrono::seconds(silence_limit_s);
    get.short_body_completes = true;  // judged by its length below
    Sink sink(destination);
    if (auto r = core::https_get(get, sink); !r) {
        const core::HttpsStop& stop = r.error();
        // The sink itself ended the transfer, so its own text holds the reason, such as a bad
        // status or a full disk.
        if (stop.by_body) return std::unexpected(sink.error());
        const std::string text = stop.stalled ? fmt::format("no data for {} s", stop.stall_limit.count()) : stop.text;
        // The prefix names how far the exchange got: "read" once the body had begun, "receive"
        // once the connection was secured, and "send" before that.
        return std::unexpected((stop.began ? "read: " : stop.secured ? "receive: " : "send: ") + text);
    }
    return sink.finish();
}

// Goes through the files in order and stops at the first failure. Files already finished stay in
// place, so a later call fetches only the rest.
Result<fs::path> fetch_ddi_files(const fs::path& folder, DdiKind kind) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(folder.string() + ": " + io_error_text(ec));
    const auto kind_folder = ddi_kind_folder(kind);
    for (auto name : ddi_file_set(kind)) {
        const fs::path target = folder / name;
        if (ddi_file_present(target)) continue;
        // Asked for only when a file is missing, so a folder filled by hand works in a build
        // without a download address.
        const std::string base = ddi_download_base();
        if (base.empty())
            return std::unexpected(
                fmt::format("the Developer Disk Image files are not in {} and this build downloads none: "
                            "put them there, or build with PAVORET_DDI_DOWNLOAD_BASE",
                            folder.string()));
        // The folder name is surely set here: the one kind without it has no files either, and the
        // loop does not run for it.
        const std::string address = fmt::format("{}/{}/{}", base, *kind_folder, name);
        const fs::path temp = ddi_temp_path(folder, name);
        log()->info("ddi: downloading {}", address);
        if (auto r = https_download(address, temp); !r) {
            fs::remove(temp, ec);
            return std::unexpected(fmt::format("download {}: {}", name, r.error()));
        }
        fs::rename(temp, target, ec);  // replaces an older file in one step
        if (ec) {
            // The text is taken first because the removal below overwrites ec.
            const std::string why = io_error_text(ec);
            fs::remove(temp, ec);
            return std::unexpected(fmt::format("save {}: {}", name, why));
        }
    }
    return folder;
}

// Only words a message; nothing is created or downloaded. It searches the same folders as the
// preparation does, so a complete set found there is named first.
std::string ddi_preparation_status(DdiKind kind) {
    if (kind == DdiKind::Unsupported) return "Preparing the device";
    const auto local = local_ddi_folder(kind);
    if (auto found = find_ddi_folder(kind, ddi_search_dirs(kind)))
        return fmt::format("Preparing the device with the disk image in {}", found->string());
    if (!local) return "Preparing the device: no data folder to keep the disk image in";
    if (ddi_download_base().empty())
        return fmt::format(
            "Preparing the device: the disk image files go into {}; this build downloads none "
            "(built with PAVORET_DDI_DOWNLOAD_BASE it would)",
            local->string());
    return fmt::format("Preparing the device: the disk image is downloaded into {} the first time", local->string());
}

// The returned folder is the job's result. Waiting on the channel leaves the coroutine's executor
// free while the thread blocks on network and disk.
ostrel::Task<Result<fs::path>> spawn_ddi_fetch(fs::path folder, DdiKind kind) {
    using Channel = asio::experimental::concurrent_channel<void(std::error_code, Result<fs::path>)>;
    auto channel = std::make_shared<Channel>(co_await asio::this_coro::executor, 1);
    // The thread owns copies of the arguments and a share of the channel, so it can finish even if
    // the waiting coroutine is gone. The job is picked here, before the thread starts.
    auto started = platform::start_detached_thread("pavoret-apple-ddi", [channel, folder, kind, job = fetch_job()] {
        Result<fs::path> result = std::unexpected(std::string("DDI download task: did not run"));
        // An exception leaving the thread function would end the process, so it is turned into an
        // error result.
        try {
            result = job(folder, kind);
        } catch (const std::exception& e) {
            result = std::unexpected(std::string("DDI download task: ") + e.what());
        }
        // Nobody may be waiting any more (the session was stopped): the
        // channel keeps the result until it is dropped.
        channel->try_send(std::error_code(), std::move(result));
    });
    if (!started) co_return std::unexpected("DDI download task: " + started.error());
    auto [ec, result] = co_await channel->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected("DDI download task: " + ec.message());
    co_return std::move(result);
}

}  // namespace pavoret::apple
