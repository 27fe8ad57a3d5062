/*
 * Replaces files in one step, reads them under a size cap, sets damaged ones aside and makes
 * owner-only folders, all on POSIX calls. write_file_atomic fills a temporary file named by
 * atomic_temp_path and renames it over the target; remove_stray_temp_files parses that same name
 * pattern to delete what ended processes left, so the two must change together. They share
 * temp_counter, which also tells which names this process has handed out.
 */
#include "pavoret-core/files.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <ctime>
#include <optional>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

namespace pavoret::core {
namespace fs = std::filesystem;

namespace {

// Only grows, so each name is used once per process and every number below it has been handed out.
std::atomic<unsigned long> temp_counter{0};
// Counts files read_file_capped managed to open, including those it then refuses.
std::atomic<std::uint64_t> reads{0};

// The whole text must be digits: "02" gives 2, while "12a", a sign or an empty text gives nothing.
// Overlong or overflowing numbers also give nothing.
std::optional<unsigned long> decimal(std::string_view s) {
    if (s.empty() || s.size() > 19) return std::nullopt;
    unsigned long v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// Signal 0 only probes, and EPERM means the process exists under another user. The range check
// matters because kill treats 0 and negative numbers as process groups.
bool process_alive(unsigned long pid) {
    if (pid == 0 || pid > 0x3FFFFFFF) return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace

// The suffix is added to the full path, so the file stays in the target's folder and rename can
// replace the target in one step. For "state.json", process 4711 and counter 0 give
// "state.json.4711.0.tmp".
fs::path atomic_temp_path(const fs::path& path) {
    fs::path tmp = path;
    tmp += fmt::format(".{}.{}.tmp", ::getpid(), temp_counter.fetch_add(1));
    return tmp;
}

Result<void> write_file_atomic(const fs::path& path, std::string_view bytes, unsigned mode) {
    const fs::path tmp = atomic_temp_path(path);
    // The error number comes in as an argument because unlink may overwrite errno before the text
    // is built.
    auto fail = [&](const char* step, int err) -> Result<void> {
        ::unlink(tmp.c_str());
        return std::unexpected(fmt::format("{} {}: {}", step, path.string(), std::strerror(err)));
    };
    // O_EXCL refuses an existing file or link of that name. A failure here does not go through
    // fail, which would unlink a file this call did not create.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return std::unexpected(fmt::format("create {}: {}", tmp.string(), std::strerror(errno)));
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved before close, which may change errno.
            int err = errno;
            ::close(fd);
            return fail("write", err);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // The rename must never publish a file whose bytes are not on disk yet.
    if (::fsync(fd) != 0) {
        int err = errno;
        ::close(fd);
        return fail("flush", err);
    }
    if (::close(fd) != 0) return fail("close", errno);
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", errno);
    return {};
}

std::size_t remove_stray_temp_files(const fs::path& path) {
    const std::string prefix = path.filename().string() + ".";
    const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    const unsigned long self = static_cast<unsigned long>(::getpid());
    std::size_t removed = 0;
    std::error_code ec;
    // An unreadable folder or a failed step ends the loop quietly, and the count so far is
    // returned.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(prefix) || !name.ends_with(".tmp")) continue;
        // "<pid>.<n>" between the file's name and ".tmp"
        const std::string_view middle = std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - 4);
        // For "state.json.tmp" the prefix and ".tmp" share a dot, so the length above wraps to the
        // largest value and substr gives "tmp", which has no dot and is skipped.
        const std::size_t dot = middle.find('.');
        if (dot == std::string_view::npos) continue;
        const auto pid = decimal(middle.substr(0, dot));
        const auto n = decimal(middle.substr(dot + 1));
        // Keeps other files' temporaries out: for the path "state", the name
        // "state.json.4711.0.tmp" leaves "json" where the process number should be.
        if (!pid || !n) continue;
        // A name of our own is in flight only when this process handed it out.
        const bool in_flight = *pid == self ? *n < temp_counter.load() : process_alive(*pid);
        // With our own process number and a counter of 3, number 2 may still be in use and stays,
        // while 7 comes from an earlier process that had the same number and goes.
        if (in_flight) continue;
        std::error_code gone;
        if (it->is_regular_file(gone) && fs::remove(it->path(), gone)) ++removed;
    }
    return removed;
}

FileRead read_file_capped(const fs::path& path, std::size_t max_bytes) {
    FileRead out;
    // O_NONBLOCK keeps the open from waiting on a pipe that has no writer. The type is then
    // checked on the open descriptor, so it belongs to the very file being read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // A missing file, or a path leading through something that is no folder, returns the
        // untouched FileRead with no problem text.
        if (errno == ENOENT || errno == ENOTDIR) return out;
        out.status = FileReadStatus::unreadable;
        out.problem = std::strerror(errno);
        return out;
    }
    reads.fetch_add(1);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        out.status = FileReadStatus::unreadable;
        out.problem = S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file";
        ::close(fd);
        return out;
    }
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
        out.status = FileReadStatus::too_large;
        out.problem = fmt::format("{} bytes, more than {}", st.st_size, max_bytes);
        ::close(fd);
        return out;
    }
    // Collected apart from out, so a failed read never hands over partial bytes.
    std::string text;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            out.status = FileReadStatus::unreadable;
            out.problem = std::strerror(errno);
            ::close(fd);
            return out;
        }
        if (n == 0) break;
        // The file may grow while it is read.
        if (text.size() + static_cast<std::size_t>(n) > max_bytes) {
            out.status = FileReadStatus::too_large;
            out.problem = fmt::format("more than {} bytes", max_bytes);
            ::close(fd);
            return out;
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    out.status = FileReadStatus::read;
    out.bytes = std::move(text);
    return out;
}

std::uint64_t capped_file_reads() { return reads.load(); }

// Renames the file to a time-stamped copy beside it, then deletes the oldest copies beyond keep;
// returns the copy's path.
Result<fs::path> keep_damaged_file(const fs::path& path, std::size_t keep) {
    const std::string base = path.filename().string() + ".damaged-";
    const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char stamp_text[32];
    std::strftime(stamp_text, sizeof stamp_text, "%Y%m%dT%H%M%SZ", &utc);
    const std::string stamp = base + stamp_text;
    auto kept_copies = [&] {
        std::vector<fs::path> copies;
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
            if (it->path().filename().string().starts_with(base)) copies.push_back(it->path());
        // Time stamps and their two-digit counters sort as text: oldest first.
        std::sort(copies.begin(), copies.end());
        return copies;
    };
    // Within one second the copies count on from the newest one of that
    // second, so a name is never used twice and the order stays true.
    std::string name = stamp;
    const auto before = kept_copies();
    if (!before.empty()) {
        const std::string newest = before.back().filename().string();
        if (newest == stamp) name = stamp + "-02";
        else if (newest.starts_with(stamp + "-")) {
            const auto n = decimal(std::string_view(newest).substr(stamp.size() + 1));
            // The first copy of a second has no counter, the next ones get "-02", "-03" and so on.
            // It ends at 99 because "-100" would sort before "-99" and break the order.
            if (!n || *n >= 99) return std::unexpected(fmt::format("{}: too many damaged copies", path.string()));
            name = fmt::format("{}-{:02}", stamp, *n + 1);
        }
    }
    const fs::path kept = folder / name;
    // rename keeps the bytes in one place (a link would leave a second name).
    if (::rename(path.c_str(), kept.c_str()) != 0)
        return std::unexpected(fmt::format("{}: {}", kept.string(), std::strerror(errno)));
    const auto copies = kept_copies();
    // With 5 copies and keep 3, indexes 0 and 1 go. Adding keep to i avoids the wrap that size
    // minus keep would give with fewer copies.
    for (std::size_t i = 0; i + keep < copies.size(); ++i) {
        // The new copy survives even when keep is 0 or a clock set back sorts it among the oldest.
        if (copies[i] == kept) continue;
        std::error_code ignored;
        fs::remove(copies[i], ignored);  // a folder that is not empty stays
    }
    return kept;
}

bool create_private_dirs(const std::filesystem::path& dir) {
    if (dir.empty()) return false;
    std::filesystem::path partial;
    // Makes each level in turn, "/a" before "/a/b"; levels that already exist are accepted.
    for (const auto& part : dir) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    // A folder made earlier under a looser umask holds our secrets too; only
    // a real folder of our own is changed (never one a link points at).
    struct stat st {};
    // Mode 0755 has bits in 077 and becomes 0700; the mask 07700 leaves the owner and special bits
    // as they were.
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) != 0)
        ::chmod(dir.c_str(), st.st_mode & 07700);
    std::error_code ec;
    // mkdir reports EEXIST for a plain file too, so only this check proves that dir is a folder.
    return std::filesystem::is_directory(dir, ec);
}

}  // namespace pavoret::core
