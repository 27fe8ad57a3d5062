/*
 * Installs adb and its companion files from a zip archive into the local data folder. The archive
 * is downloaded to disk, read whole into memory, and each wanted entry is found through the zip's
 * central directory, unpacked, and put in place by a rename. Failures travel back as Error values
 * and the archive is removed after either outcome. The thread entry point wraps this with progress
 * and completion callbacks and asks for an adb rescan at the end.
 */
#include "pavoret-android/platform_tools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <zlib.h>

#include <pavoret-core/byte_order.h>
#include <pavoret-core/folders.h>
#include <pavoret-core/log.h>

#include "pavoret-android/monitor.h"

#ifndef PAVORET_PLATFORM_TOOLS_URL
// Each of these three values applies only when the build has not defined its own.
#define PAVORET_PLATFORM_TOOLS_URL "https://dl.google.com/android/repository/platform-tools_r37.0.1-linux.zip"
#endif
#ifndef PAVORET_PLATFORM_TOOLS_SIZE
#define PAVORET_PLATFORM_TOOLS_SIZE 0
#endif
#ifndef PAVORET_PLATFORM_TOOLS_SHA256
#define PAVORET_PLATFORM_TOOLS_SHA256 ""
#endif

namespace pavoret::android {
namespace fs = std::filesystem;

namespace {

// A file of the data folder: its path, the system's words and the errno.
Error file_error(const fs::path& path, int err) {
    return {Error::Kind::Io, fmt::format("{}: {}", path.string(), std::strerror(err)), err};
}
Error file_error(const fs::path& path, const std::error_code& ec) {
    return {Error::Kind::Io, fmt::format("{}: {}", path.string(), ec.message()), ec.value()};
}

// The output grows with what the stream really holds, never by what the
// directory claims; one byte past the claim is enough to show a mismatch.
Result<Bytes> inflate_raw(ByteView in, std::uint32_t expected, std::string_view entry) {
    // One spare byte exposes a stream longer than claimed. With a claim of 10 the limit is 11: an
    // honest stream ends at 10, a longer one stops at 11 and fails the caller's size check.
    const std::size_t limit = static_cast<std::size_t>(expected) + 1;
    Bytes out;
    z_stream zs{};
    // Negative window bits select raw deflate, since zip entries carry no zlib header or trailer.
    if (inflateInit2(&zs, -MAX_WBITS) != Z_OK)
        return std::unexpected(Error::other(fmt::format("{}: inflate {}", entry, "init failed")));
    zs.next_in = const_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    int rc = Z_OK;
    std::string message;
    while (out.size() < limit) {
        const std::size_t chunk = std::min<std::size_t>(limit - out.size(), 256 * 1024);
        const std::size_t at = out.size();
        out.resize(at + chunk);
        zs.next_out = out.data() + at;
        zs.avail_out = static_cast<uInt>(chunk);
        rc = inflate(&zs, Z_NO_FLUSH);
        // Cuts the buffer back to the bytes really produced, so the next round appends directly
        // after them.
        out.resize(at + chunk - zs.avail_out);
        if (rc == Z_STREAM_END) break;
        if (rc != Z_OK) {
            // Z_BUF_ERROR: no progress was possible, the input ended early.
            message = zs.msg ? zs.msg : rc == Z_BUF_ERROR ? "unexpected end of data" : zError(rc);
            break;
        }
        // Input is used up while output space remains and no end marker came, so the stream is
        // truncated. With a full output buffer zlib may still hold pending bytes, so that case
        // loops again.
        if (zs.avail_in == 0 && zs.avail_out != 0) {
            message = "unexpected end of data";
            rc = Z_BUF_ERROR;
            break;
        }
    }
    inflateEnd(&zs);
    // Reaching the limit counts as success here; extract_zip_entry compares the size and reports
    // the mismatch.
    if (rc == Z_STREAM_END || out.size() >= limit) return out;
    return std::unexpected(Error::other(fmt::format("{}: inflate {}", entry, message)));
}

Result<void> write_extracted(const fs::path& folder, std::string_view file, const Bytes& data) {
    const fs::path target = folder / std::string(file);
    // The temporary file sits in the target's own folder so that the rename stays on one
    // filesystem and replaces the old file in one step. The process id keeps two running programs
    // from writing the same temporary file.
    const fs::path tmp = folder / fmt::format("{}.{}.tmp", file, ::getpid());
    const mode_t mode = file == "adb" ? 0755 : 0644;
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    auto failed = [&](int err) { return std::unexpected(file_error(tmp, err)); };
    if (fd < 0) return failed(errno);
    // write may accept only part of the data, so each round continues after the bytes already
    // taken; an interrupted call is simply repeated.
    for (std::size_t done = 0; done < data.size();) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, because close may overwrite errno.
            const int err = errno;
            ::close(fd);
            return failed(err);
        }
        done += static_cast<std::size_t>(n);
    }
    // The execute bit regardless of the umask.
    if (::fchmod(fd, mode) != 0 || ::close(fd) != 0) return failed(errno);
    std::error_code ec;
    fs::rename(tmp, target, ec);
    if (!ec) return {};
    // A separate code, so the cleanup and the checks below don't overwrite the rename's error,
    // which is reported at the end.
    std::error_code ignored;
    fs::remove(tmp, ignored);
    // A running adb may hold the old file; the same size counts as the same file.
    if (fs::is_regular_file(target, ignored) && fs::file_size(target, ignored) == data.size()) return {};
    return std::unexpected(file_error(target, ec));
}

Result<Bytes> read_whole_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    auto failed = [&] { return std::unexpected(file_error(path, errno)); };
    if (fd < 0) return failed();
    Bytes out;
    std::uint8_t buf[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // The error is built before close, which could change the errno that the lambda reads.
            auto err = failed();
            ::close(fd);
            return err;
        }
        if (n == 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    ::close(fd);
    return out;
}

}  // namespace

PlatformToolsSource platform_tools_source() {
    return {PAVORET_PLATFORM_TOOLS_URL, static_cast<std::uint64_t>(PAVORET_PLATFORM_TOOLS_SIZE),
            PAVORET_PLATFORM_TOOLS_SHA256};
}

PlatformToolsSource windows_platform_tools_source() {
    return {"https://dl.google.com/android/repository/platform-tools_r37.0.1-win.zip", 8044989, ""};
}

// Looks up one entry by its exact name and returns its unpacked bytes. Sizes and method come from
// the central directory. The claimed size is checked against max_size before unpacking, which
// bounds the memory inflate_raw can use.
Result<Bytes> extract_zip_entry(ByteView zip, std::string_view entry_name, std::uint32_t max_size) {
    const auto refuse = [](std::string message) { return std::unexpected(Error::other(std::move(message))); };
    if (zip.size() < 22) return refuse("not a zip file");
    const std::size_t last = zip.size() - 22;
    // The end record is 22 bytes plus a comment of at most 65535, so it can't start more than
    // 65557 bytes before the end.
    const std::size_t lowest = zip.size() > 65557 ? zip.size() - 65557 : 0;
    std::optional<std::size_t> eocd;
    // Searches backwards, so the record nearest the end wins. The test runs before the decrement:
    // a 100-byte zip starts at 78 and includes offset 0.
    for (std::size_t pos = last + 1; pos-- > lowest;)
        if (load_le<std::uint32_t>(zip.data() + pos) == 0x06054b50) {
            eocd = pos;
            break;
        }
    if (!eocd) return refuse("not a zip file");
    const std::uint16_t entries = load_le<std::uint16_t>(zip.data() + *eocd + 10);
    std::size_t pos = load_le<std::uint32_t>(zip.data() + *eocd + 16);
    const std::string bad = "bad zip";
    for (std::uint16_t i = 0; i < entries; ++i) {
        // Testing pos against the size first keeps the unsigned subtraction from wrapping; the
        // later bounds checks follow the same pattern.
        if (pos > zip.size() || zip.size() - pos < 46) return refuse(bad);
        if (load_le<std::uint32_t>(zip.data() + pos) != 0x02014b50) return refuse("bad zip directory");
        const std::uint16_t method = load_le<std::uint16_t>(zip.data() + pos + 10);
        const std::uint32_t compressed = load_le<std::uint32_t>(zip.data() + pos + 20);
        const std::uint32_t uncompressed = load_le<std::uint32_t>(zip.data() + pos + 24);
        const std::uint16_t name_len = load_le<std::uint16_t>(zip.data() + pos + 28);
        const std::uint16_t extra_len = load_le<std::uint16_t>(zip.data() + pos + 30);
        const std::uint16_t comment_len = load_le<std::uint16_t>(zip.data() + pos + 32);
        const std::size_t local = load_le<std::uint32_t>(zip.data() + pos + 42);
        if (zip.size() - pos - 46 < name_len) return refuse(bad);
        const std::string_view name(reinterpret_cast<const char*>(zip.data() + pos + 46), name_len);
        if (name != entry_name) {
            // Steps over the fixed 46 bytes and three variable fields. The 18-character name
            // "platform-tools/adb" with no extra field or comment moves pos by 64.
            pos += 46 + static_cast<std::size_t>(name_len) + extra_len + comment_len;
            continue;
        }
        if (uncompressed > max_size)
            return refuse(fmt::format("{}: {} bytes is more than an entry may hold", entry_name, uncompressed));
        if (local > zip.size() || zip.size() - local < 30) return refuse(bad);
        // The name and extra lengths are read again from the local header, because its extra field
        // may differ in length from the directory's.
        const std::size_t data_at = local + 30 + load_le<std::uint16_t>(zip.data() + local + 26) +
                                    load_le<std::uint16_t>(zip.data() + local + 28);
        if (data_at > zip.size() || zip.size() - data_at < compressed) return refuse(bad);
        const ByteView data = zip.subspan(data_at, compressed);
        Bytes out;
        if (method == 0) {
            out.assign(data.begin(), data.end());
        } else if (method == 8) {
            auto inflated = inflate_raw(data, uncompressed, entry_name);
            if (!inflated) return inflated;
            out = std::move(*inflated);
        } else {
            return refuse(fmt::format("{}: zip method {}", entry_name, method));
        }
        // Covers both methods: a stored entry whose two sizes differ, and an inflated one that
        // came out shorter or longer than claimed.
        if (out.size() != uncompressed) return refuse(fmt::format("{}: size mismatch", entry_name));
        return out;
    }
    return refuse(fmt::format("{} is missing from the zip", entry_name));
}

Result<fs::path> download_platform_tools(const core::DownloadProgress& progress) {
    return download_platform_tools(platform_tools_source(), progress);
}

Result<fs::path> download_platform_tools(const PlatformToolsSource& source, const core::DownloadProgress& progress) {
    // An empty digest could never match: refuse before fetching anything.
    if (source.sha256.empty())
        return std::unexpected(Error::other(
            "this build has no SHA-256 digest for the platform-tools download; install the \"adb\" package or set TQ_ADB"));
    const auto local = core::local_data_dir();
    if (!local) return std::unexpected(Error::other("no local data folder"));
    const fs::path folder = *local / "platform-tools";
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(file_error(folder, ec));

    const fs::path archive = folder / "platform-tools.zip";
    const core::DownloadAsset asset{"platform-tools.zip", source.url, source.sha256, source.size};
    // The download's text comes from pavoret-core, whose errors are words.
    if (auto r = core::download_file(asset, archive, progress); !r) return std::unexpected(Error::other(r.error()));

    // Running the unpacking in a lambda brings each early return back here, so the archive is
    // removed on failure as well as success.
    auto result = [&]() -> Result<fs::path> {
        auto zip_read = read_whole_file(archive);
        if (!zip_read) return std::unexpected(zip_read.error());
        const Bytes& zip = *zip_read;
        // Files are replaced one by one, so a failure partway leaves the earlier ones already
        // updated.
        for (std::string_view file : platform_tools_files) {
            auto data = extract_zip_entry(zip, "platform-tools/" + std::string(file));
            if (!data) return std::unexpected(data.error());
            if (auto w = write_extracted(folder, file, *data); !w) return std::unexpected(w.error());
        }
        return folder / "adb";
    }();
    // The outcome of this removal is ignored and does not change the result.
    fs::remove(archive, ec);
    return result;
}

// Reports progress as a fraction, with 0 while the total is unknown: 2 of 8 MB gives 0.25. The
// callbacks run on the calling thread and each may be empty.
void platform_tools_download_thread(const PlatformToolsJob& job) {
    auto result = download_platform_tools(job.source, [&](std::uint64_t received, std::uint64_t total) {
        if (job.post_progress)
            job.post_progress(
                total == 0 ? 0.0f : static_cast<float>(static_cast<double>(received) / static_cast<double>(total)));
    });
    auto log = core::logger("Quillet");
    if (result) log->info("android: adb installed at {}", result->string());
    else log->warn("android: adb install failed: {}", result.error().display());
    // The busy state is cleared and the rescan requested before the outcome is posted, so whoever
    // receives it finds both done. This happens after a failure too.
    if (job.clear_busy) job.clear_busy();
    adb_rescan_requested.store(1);
    // The result is moved away here, so the logging above has to come first.
    if (job.post_outcome) job.post_outcome(std::move(result));
}

}  // namespace pavoret::android
