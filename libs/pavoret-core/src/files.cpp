#include "pavoret-core/files.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

namespace pavoret::core {
namespace fs = std::filesystem;

fs::path atomic_temp_path(const fs::path& path) {
    static std::atomic<unsigned long> counter{0};
    fs::path tmp = path;
    tmp += fmt::format(".{}.{}.tmp", ::getpid(), counter.fetch_add(1));
    return tmp;
}

Result<void> write_file_atomic(const fs::path& path, std::string_view bytes) {
    const fs::path tmp = atomic_temp_path(path);
    auto fail = [&](const char* step, int err) -> Result<void> {
        ::unlink(tmp.c_str());
        return std::unexpected(fmt::format("{} {}: {}", step, path.string(), std::strerror(err)));
    };
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(fmt::format("create {}: {}", tmp.string(), std::strerror(errno)));
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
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

}  // namespace pavoret::core
