#include "pavoret-android/sync.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>

namespace pavoret::android {
namespace {

void put_u32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

std::uint32_t get_u32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::string_view id_of(const std::uint8_t* p) { return {reinterpret_cast<const char*>(p), 4}; }

AdbResult<void> send_sync_request(AdbConnection& conn, std::string_view id, std::string_view payload) {
    auto req = sync_request(id, payload);
    if (!req) return std::unexpected(req.error());
    return conn.write_all(*req);
}

// The message behind a FAIL whose length came in a header.
AdbResult<std::string> read_fail_message(AdbConnection& conn, std::uint32_t length) {
    Bytes msg(std::min<std::uint32_t>(length, 65535));
    if (auto r = conn.read_exact(msg); !r) return std::unexpected(r.error());
    return bytes_to_text(msg);
}

// DONE with the time, then the 8-byte status.
AdbResult<void> finish_send(AdbConnection& conn, std::uint32_t mtime) {
    std::uint8_t done[8] = {'D', 'O', 'N', 'E'};
    put_u32(done + 4, mtime);
    if (auto r = conn.write_all(ByteView(done)); !r) return r;
    std::uint8_t status[8];
    if (auto r = conn.read_exact(status); !r) return r;
    const std::string_view id = id_of(status);
    if (id == "OKAY") return {};
    if (id == "FAIL") {
        auto msg = read_fail_message(conn, get_u32(status + 4));
        if (!msg) return std::unexpected(msg.error());
        return std::unexpected(AdbError::fail(std::move(*msg)));
    }
    return std::unexpected(AdbError::protocol("sync: expected OKAY/FAIL, got " + bytes_to_text(ByteView(status, 4))));
}

// Shared by push and send. `status_read`: the device's answer to DONE was
// read without an I/O error, so the session may go on with QUIT.
SyncOutcome send_file(AdbConnection& conn, ByteSource& source, std::string_view remote_path, std::uint32_t mode,
                      std::uint32_t mtime, const SyncProgress& progress, const CancelFlag* cancel, bool& status_read) {
    status_read = false;
    const std::string payload = std::string(remote_path) + "," + std::to_string(mode);
    auto req = sync_request("SEND", payload);
    if (!req) return SyncOutcome::failed(req.error());
    if (auto r = conn.write_all(*req); !r) return SyncOutcome::failed(r.error());
    Bytes buffer(8 + sync_max_chunk);
    std::uint64_t total = 0;
    for (bool more = true; more;) {
        if (cancel && cancel->load()) return SyncOutcome::cancelled();
        std::size_t filled = 0;
        while (filled < sync_max_chunk) {
            auto n = source.read(std::span(buffer).subspan(8 + filled, sync_max_chunk - filled));
            if (!n) return SyncOutcome::failed(n.error());
            if (*n == 0) {
                more = false;
                break;
            }
            filled += *n;
        }
        if (filled == 0) break;
        std::memcpy(buffer.data(), "DATA", 4);
        put_u32(buffer.data() + 4, static_cast<std::uint32_t>(filled));
        if (auto r = conn.write_all(ByteView(buffer.data(), 8 + filled)); !r) return SyncOutcome::failed(r.error());
        total += filled;
        if (progress) progress(total);
    }
    auto r = finish_send(conn, mtime);
    status_read = r.has_value() || r.error().kind != AdbErrorKind::Io;
    if (!r) return SyncOutcome::failed(r.error());
    return SyncOutcome::done(total);
}

}  // namespace

AdbResult<Bytes> sync_request(std::string_view id, std::string_view payload) {
    if (payload.size() > sync_max_path) return std::unexpected(AdbError::protocol("remote path too long"));
    Bytes out(8 + payload.size());
    std::memcpy(out.data(), id.data(), 4);
    put_u32(out.data() + 4, static_cast<std::uint32_t>(payload.size()));
    std::memcpy(out.data() + 8, payload.data(), payload.size());
    return out;
}

AdbResult<std::size_t> MemorySource::read(std::span<std::uint8_t> out) {
    const std::size_t n = std::min(out.size(), data_.size() - pos_);
    std::memcpy(out.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
}

AdbResult<FileSource> FileSource::open(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(AdbError::io(errno));
    return FileSource(fd);
}

FileSource::~FileSource() {
    if (fd_ >= 0) ::close(fd_);
}

AdbResult<std::size_t> FileSource::read(std::span<std::uint8_t> out) {
    for (;;) {
        const ssize_t n = ::read(fd_, out.data(), out.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(AdbError::io(errno));
    }
}

AdbResult<FileSink> FileSink::create(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(AdbError::io(errno));
    return FileSink(fd);
}

FileSink::~FileSink() {
    if (fd_ >= 0) ::close(fd_);
}

AdbResult<void> FileSink::write(ByteView chunk) {
    std::size_t done = 0;
    while (done < chunk.size()) {
        const ssize_t n = ::write(fd_, chunk.data() + done, chunk.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(AdbError::io(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

AdbResult<void> FileSink::finish() {
    const int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0) return std::unexpected(AdbError::io(errno));
    return {};
}

AdbResult<void> sync_push_file(AdbConnection& conn, ByteSource& source, std::string_view remote_path,
                               std::uint32_t mode, std::uint32_t mtime, const SyncProgress& progress) {
    bool status_read = false;
    SyncOutcome outcome = send_file(conn, source, remote_path, mode, mtime, progress, nullptr, status_read);
    if (status_read) sync_quit(conn);
    if (outcome.ok()) return {};
    return std::unexpected(outcome.error);
}

SyncOutcome sync_send_file(AdbConnection& conn, ByteSource& source, std::string_view remote_path, std::uint32_t mode,
                           std::uint32_t mtime, const SyncProgress& progress, const CancelFlag* cancel) {
    bool status_read = false;
    return send_file(conn, source, remote_path, mode, mtime, progress, cancel, status_read);
}

SyncOutcome sync_recv_file(AdbConnection& conn, std::string_view remote_path, ByteSink& sink,
                           const SyncProgress& progress, const CancelFlag* cancel) {
    if (auto r = send_sync_request(conn, "RECV", remote_path); !r) return SyncOutcome::failed(r.error());
    if (cancel && cancel->load()) return SyncOutcome::cancelled();
    Bytes buffer(sync_max_chunk);
    std::uint64_t total = 0;
    for (;;) {
        std::uint8_t header[8];
        if (auto r = conn.read_exact(header); !r) return SyncOutcome::failed(r.error());
        const std::string_view id = id_of(header);
        const std::uint32_t length = get_u32(header + 4);
        if (id == "DATA") {
            if (length > sync_max_chunk) return SyncOutcome::failed(AdbError::protocol("sync: chunk too large"));
            const auto chunk = std::span(buffer).first(length);
            if (auto r = conn.read_exact(chunk); !r) return SyncOutcome::failed(r.error());
            if (auto r = sink.write(chunk); !r) return SyncOutcome::failed(r.error());
            total += length;
            if (progress) progress(total);
            if (cancel && cancel->load()) return SyncOutcome::cancelled();
        } else if (id == "DONE") {
            return SyncOutcome::done(total);
        } else if (id == "FAIL") {
            auto msg = read_fail_message(conn, length);
            if (!msg) return SyncOutcome::failed(msg.error());
            return SyncOutcome::failed(AdbError::fail(std::move(*msg)));
        } else {
            return SyncOutcome::failed(
                AdbError::protocol("sync: expected DATA/DONE, got " + bytes_to_text(ByteView(header, 4))));
        }
    }
}

AdbResult<SyncListing> sync_list_dir(AdbConnection& conn, std::string_view remote_path, std::size_t max_entries,
                                     const std::function<bool(const RemoteEntry&)>& keep) {
    if (auto r = send_sync_request(conn, "LIST", remote_path); !r) return std::unexpected(r.error());
    SyncListing listing;
    for (;;) {
        std::uint8_t header[20];
        if (auto r = conn.read_exact(header); !r) return std::unexpected(r.error());
        const std::string_view id = id_of(header);
        if (id == "DENT") {
            const std::uint32_t name_len = get_u32(header + 16);
            if (name_len > 4096) return std::unexpected(AdbError::protocol("sync: name too long"));
            Bytes name(name_len);
            if (auto r = conn.read_exact(name); !r) return std::unexpected(r.error());
            RemoteEntry e{bytes_to_text(name), get_u32(header + 8), get_u32(header + 4), get_u32(header + 12)};
            if (e.name == "." || e.name == ".." || (keep && !keep(e))) continue;
            if (listing.entries.size() == max_entries) {
                listing.cut = true;
                return listing;
            }
            listing.entries.push_back(std::move(e));
        } else if (id == "DONE") {
            return listing;
        } else if (id == "FAIL") {
            // The message starts inside the 20-byte header.
            const std::uint32_t length = get_u32(header + 4);
            Bytes msg(header + 8, header + 8 + std::min<std::uint32_t>(length, 12));
            if (length > 12) {
                Bytes rest(std::min<std::uint32_t>(length - 12, 65535));
                if (auto r = conn.read_exact(rest); !r) return std::unexpected(r.error());
                msg.insert(msg.end(), rest.begin(), rest.end());
            }
            return std::unexpected(AdbError::fail(bytes_to_text(msg)));
        } else {
            return std::unexpected(
                AdbError::protocol("sync: expected DENT/DONE, got " + bytes_to_text(ByteView(header, 4))));
        }
    }
}

AdbResult<std::vector<RemoteEntry>> sync_list_dir(AdbConnection& conn, std::string_view remote_path) {
    auto listing = sync_list_dir(conn, remote_path, std::numeric_limits<std::size_t>::max(), nullptr);
    if (!listing) return std::unexpected(listing.error());
    return std::move(listing->entries);
}

AdbResult<std::optional<std::uint32_t>> sync_stat(AdbConnection& conn, std::string_view remote_path) {
    if (auto r = send_sync_request(conn, "STAT", remote_path); !r) return std::unexpected(r.error());
    std::uint8_t reply[16];
    if (auto r = conn.read_exact(reply); !r) return std::unexpected(r.error());
    if (id_of(reply) != "STAT") return std::unexpected(AdbError::protocol("sync: expected STAT"));
    const std::uint32_t mode = get_u32(reply + 4);
    if (mode == 0) return std::optional<std::uint32_t>();
    return std::optional<std::uint32_t>(mode);
}

void sync_quit(AdbConnection& conn) {
    const std::uint8_t quit[8] = {'Q', 'U', 'I', 'T', 0, 0, 0, 0};
    (void)conn.write_all(ByteView(quit));
}

AdbResult<void> open_sync(const AdbServerAddr& addr, const DeviceSelector& selector, ByteSource& source,
                          std::string_view remote_path, std::uint32_t mode) {
    auto conn = open_sync_service(addr, selector);
    if (!conn) return std::unexpected(conn.error());
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return sync_push_file(*conn, source, remote_path, mode, static_cast<std::uint32_t>(now.count()), {});
}

}  // namespace pavoret::android
