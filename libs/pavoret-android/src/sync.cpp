/*
 * Speaks the adb sync protocol over an open connection: it sends and receives files, lists
 * directories and reads file status. Requests and replies start with a 4-letter id and
 * little-endian numbers, and file data travels in DATA chunks closed by DONE. File data goes
 * through ByteSource and ByteSink, so the transfer code does not care whether a file or memory is
 * behind them. Size, time and entry budgets bound what the device can make these calls do. A
 * transfer that was cancelled or cut short can leave unread or unfinished data, so its connection
 * cannot take another request.
 */
#include "pavoret-android/sync.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <variant>

#include <fmt/format.h>

#include <pavoret-core/byte_order.h>

namespace pavoret::android {
namespace {

// A view into the caller's buffer: it changes when the buffer is read into again.
std::string_view id_of(const std::uint8_t* p) { return {reinterpret_cast<const char*>(p), 4}; }

Result<void> send_sync_request(AdbConnection& conn, std::string_view id, std::string_view payload) {
    auto req = sync_request(id, payload);
    if (!req) return std::unexpected(req.error());
    return conn.write_all(*req);
}

// The message behind a FAIL whose length came in a header.
Result<std::string> read_fail_message(AdbConnection& conn, std::uint32_t length) {
    // The length comes from the device, so it is capped before memory is set aside for it.
    Bytes msg(std::min<std::uint32_t>(length, 65535));
    if (auto r = conn.read_exact(msg); !r) return std::unexpected(r.error());
    return bytes_to_text(msg);
}

// is_oversize_error finds the error by this text, so it must stay at the front of the message.
constexpr std::string_view oversize_marker = "sync: more data than the file's size";

Error oversize_error(std::uint64_t listed, std::uint64_t budget) {
    return Error::adb_protocol(
        fmt::format("{}: {} bytes were listed, the copy stopped at {}", oversize_marker, listed, budget));
}

// Bytes written to the socket that the other end has not taken yet.
std::uint64_t unsent_bytes(int fd) {
    int queued = 0;
    // When the queue cannot be read it counts as empty, which makes written bytes look taken.
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) return 0;
    return static_cast<std::uint64_t>(queued);
}

// Reports what the other end has taken of `total`, never less than before.
struct TakenProgress {
    const SyncProgress& progress;
    // Nothing reported yet is 0, which no report repeats (a report of 0 is dropped).
    std::uint64_t last = 0;
    void report(std::uint64_t taken) {
        if (taken <= last) return;
        last = taken;
        if (progress) progress(taken);
    }
};

// An answer is 8 bytes, an id and a length. The length is used only for FAIL, whose message
// follows it.
Result<void> read_send_status(AdbConnection& conn) {
    std::uint8_t status[8];
    if (auto r = conn.read_exact(status); !r) return r;
    const std::string_view id = id_of(status);
    if (id == "OKAY") return {};
    if (id == "FAIL") {
        auto msg = read_fail_message(conn, load_le<std::uint32_t>(status + 4));
        if (!msg) return std::unexpected(msg.error());
        return std::unexpected(Error::adb_fail(std::move(*msg)));
    }
    return std::unexpected(Error::adb_protocol("sync: expected OKAY/FAIL, got " + bytes_to_text(ByteView(status, 4))));
}

// DONE with the time, then the 8-byte status, waited for as long as the
// phone may still be writing (see sync_send_answer_silence); a cancel ends
// the wait within 250 ms.
std::variant<Result<void>, SyncOutcome> finish_send(AdbConnection& conn, std::uint32_t mtime, std::uint64_t total,
                                                    TakenProgress& taken, const CancelFlag* cancel) {
    using clock = std::chrono::steady_clock;
    std::uint8_t done[8] = {'D', 'O', 'N', 'E'};
    // DONE has no payload when sending; its length field carries the modification time.
    store_le<std::uint32_t>(done + 4, mtime);
    if (auto r = conn.write_all(ByteView(done)); !r) return r;
    // The limit grows with the file, since the phone may still be writing it to storage. The
    // division drops fractions, so a file smaller than one second's worth adds nothing.
    const auto allowed = sync_send_answer_silence + std::chrono::seconds(total / sync_slowest_phone_write);
    auto last_taken = clock::now();
    std::uint64_t queued = unsent_bytes(conn.fd());
    for (;;) {
        if (cancel && cancel->load()) return SyncOutcome::cancelled();
        pollfd p{conn.fd(), POLLIN, 0};
        const int ready = ::poll(&p, 1, 250);
        if (ready < 0 && errno != EINTR) return std::unexpected(Error::adb_io(errno));
        // Also reached when the connection broke: the read then returns the actual error.
        if (ready > 0) return read_send_status(conn);
        const std::uint64_t now_queued = unsent_bytes(conn.fd());
        // A shrinking queue shows that the device is still taking data, so the wait starts over.
        if (now_queued < queued) {
            queued = now_queued;
            last_taken = clock::now();
            taken.report(total - queued);
        }
        // Measured from the last sign of life, not from DONE.
        if (clock::now() - last_taken > allowed) return std::unexpected(Error::adb_io(ETIMEDOUT));
    }
}

// Shared by push and send. `status_read`: the device's answer to DONE was
// read without an I/O error, so the session may go on with QUIT.
SyncOutcome send_file(AdbConnection& conn, ByteSource& source, std::string_view remote_path, std::uint32_t mode,
                      std::uint32_t mtime, const SyncProgress& progress, const CancelFlag* cancel, bool& status_read) {
    status_read = false;
    // The mode is written in decimal: a regular file with 0644 gives "path,33188".
    const std::string payload = std::string(remote_path) + "," + std::to_string(mode);
    auto req = sync_request("SEND", payload);
    if (!req) return SyncOutcome::failed(req.error());
    if (auto r = conn.write_all(*req); !r) return SyncOutcome::failed(r.error());
    // Room for the 8-byte header in front of the data, so both go out in one write.
    Bytes buffer(8 + sync_max_chunk);
    std::uint64_t total = 0;
    const std::uint64_t budget = sync_size_budget(source.listed_size());
    TakenProgress taken{progress};
    for (bool more = true; more;) {
        if (cancel && cancel->load()) return SyncOutcome::cancelled();
        std::size_t filled = 0;
        // A source may return less than asked for. Filling the chunk first keeps small reads from
        // becoming many small messages.
        while (filled < sync_max_chunk) {
            auto n = source.read(std::span(buffer).subspan(8 + filled, sync_max_chunk - filled));
            if (!n) return SyncOutcome::failed(n.error());
            if (*n == 0) {
                // The source is at its end, but what was gathered so far is still sent below.
                more = false;
                break;
            }
            filled += *n;
        }
        // The end fell exactly on a chunk border, or the file is empty: no DATA message is sent
        // for nothing.
        if (filled == 0) break;
        // total never passes budget, so the subtraction cannot wrap, while adding filled to total
        // might.
        if (filled > budget - total) return SyncOutcome::failed(oversize_error(source.listed_size(), budget));
        std::memcpy(buffer.data(), "DATA", 4);
        store_le<std::uint32_t>(buffer.data() + 4, static_cast<std::uint32_t>(filled));
        if (auto r = conn.write_all(ByteView(buffer.data(), 8 + filled)); !r) return SyncOutcome::failed(r.error());
        total += filled;
        // The queue holds the headers too: this never counts more than was taken.
        const std::uint64_t queued = unsent_bytes(conn.fd());
        // With 100 bytes of data and 108 still queued, the min gives 0 taken, where a plain
        // subtraction would wrap around.
        taken.report(total - std::min(total, queued));
    }
    auto finished = finish_send(conn, mtime, total, taken, cancel);
    // A cancel leaves status_read false, so no QUIT follows an answer that was never read.
    if (auto* outcome = std::get_if<SyncOutcome>(&finished)) return std::move(*outcome);
    auto& r = std::get<Result<void>>(finished);
    // A FAIL or an unexpected id was still read in full from the socket's point of view; only an
    // I/O error rules out a further write.
    status_read = r.has_value() || r.error().kind != Error::Kind::AdbIo;
    if (!r) return SyncOutcome::failed(r.error());
    taken.report(total);
    return SyncOutcome::done(total);
}

}  // namespace

// The id must be 4 characters, as exactly 4 bytes are copied. "STAT" with "/a" gives 10 bytes: the
// id, 02 00 00 00, then the path without a closing zero.
Result<Bytes> sync_request(std::string_view id, std::string_view payload) {
    if (payload.size() > sync_max_path) return std::unexpected(Error::adb_protocol("remote path too long"));
    Bytes out(8 + payload.size());
    std::memcpy(out.data(), id.data(), 4);
    store_le<std::uint32_t>(out.data() + 4, static_cast<std::uint32_t>(payload.size()));
    std::memcpy(out.data() + 8, payload.data(), payload.size());
    return out;
}

// Returns 0 once all is read. pos_ never passes the size, so the subtraction cannot wrap.
Result<std::size_t> MemorySource::read(std::span<std::uint8_t> out) {
    const std::size_t n = std::min(out.size(), data_.size() - pos_);
    std::memcpy(out.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
}

Result<FileSource> FileSource::open(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(Error::adb_io(errno));
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
    // A listed size of 0 stands for anything without a usable size: a failed fstat, a pipe or
    // device, or a file that reports none.
    return FileSource(fd, regular ? static_cast<std::uint64_t>(st.st_size) : 0);
}

FileSource::~FileSource() {
    if (fd_ >= 0) ::close(fd_);
}

Result<std::size_t> FileSource::read(std::span<std::uint8_t> out) {
    for (;;) {
        const ssize_t n = ::read(fd_, out.data(), out.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(Error::adb_io(errno));
    }
}

Error disk_reserve_error() {
    // The shift by 20 turns bytes into MiB: 1048576 gives 1.
    return Error{Error::Kind::AdbIo, fmt::format("the disk would have less than {} MiB free", disk_free_reserve >> 20),
                 ENOSPC};
}

std::optional<std::uint64_t> FileSink::disk_free_bytes(int fd) {
    struct statvfs vfs {};
    if (::fstatvfs(fd, &vfs) != 0) return std::nullopt;
    // f_bavail leaves out blocks kept for the superuser, and f_frsize is its unit: 1000 blocks of
    // 4096 give 4096000 bytes.
    return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

Result<FileSink> FileSink::create(const std::filesystem::path& path, std::uint64_t keep_free, FreeSpace free_space) {
    // O_EXCL makes this fail when the name exists, so a copy never overwrites a file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(Error::adb_io(errno));
    return FileSink(fd, keep_free, std::move(free_space));
}

FileSink::~FileSink() {
    if (fd_ >= 0) ::close(fd_);
}

// Refuses a chunk that would cut into the reserve: with 100 bytes free, 80 to keep and a chunk of
// 30, only 20 may be used. The first comparison keeps the subtraction from wrapping. When the free
// space is unknown, the write goes ahead and the kernel reports a full disk.
Result<void> FileSink::write(ByteView chunk) {
    // Asked before every chunk (one call per 64 KiB): other programs fill the
    // disk too while a copy runs.
    if (const auto free_bytes = free_space_ ? free_space_(fd_) : disk_free_bytes(fd_))
        if (*free_bytes < keep_free_ || *free_bytes - keep_free_ < chunk.size())
            return std::unexpected(disk_reserve_error());
    std::size_t done = 0;
    while (done < chunk.size()) {
        // A write may take only part of the chunk, so it goes on from where it stopped.
        const ssize_t n = ::write(fd_, chunk.data() + done, chunk.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(Error::adb_io(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// What may still be written without touching the reserve: 0 at or below it, and empty when the
// free space is unknown.
std::optional<std::uint64_t> FileSink::room() const {
    const auto free_bytes = free_space_ ? free_space_(fd_) : disk_free_bytes(fd_);
    if (!free_bytes) return std::nullopt;
    return *free_bytes > keep_free_ ? *free_bytes - keep_free_ : 0;
}

// Some write errors show up only at the close, and the destructor could not report them. The
// descriptor is given up first, so the destructor does not close it again.
Result<void> FileSink::finish() {
    const int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0) return std::unexpected(Error::adb_io(errno));
    return {};
}

// For a connection used for one file: it says QUIT after the device's answer, whether that was
// good or bad. There is no cancel flag, so it runs to the end or to an error.
Result<void> sync_push_file(AdbConnection& conn, ByteSource& source, std::string_view remote_path, std::uint32_t mode,
                            std::uint32_t mtime, const SyncProgress& progress) {
    bool status_read = false;
    SyncOutcome outcome = send_file(conn, source, remote_path, mode, mtime, progress, nullptr, status_read);
    if (status_read) sync_quit(conn);
    if (outcome.ok()) return {};
    return std::unexpected(outcome.error);
}

// Sends no QUIT, so after a success the same connection can take the next request.
SyncOutcome sync_send_file(AdbConnection& conn, ByteSource& source, std::string_view remote_path, std::uint32_t mode,
                           std::uint32_t mtime, const SyncProgress& progress, const CancelFlag* cancel) {
    bool status_read = false;
    return send_file(conn, source, remote_path, mode, mtime, progress, cancel, status_read);
}

// Chunks reach the sink in order, each one checked against the size budget before it is written.
// On an error or cancel the sink keeps what it already got; removing that is up to the caller.
SyncOutcome sync_recv_file(AdbConnection& conn, std::string_view remote_path, ByteSink& sink,
                           const SyncProgress& progress, const CancelFlag* cancel, const RecvBudget& budget) {
    if (auto r = send_sync_request(conn, "RECV", remote_path); !r) return SyncOutcome::failed(r.error());
    if (cancel && cancel->load()) return SyncOutcome::cancelled();
    Bytes buffer(sync_max_chunk);
    std::uint64_t total = 0;
    std::uint64_t listed = budget.listed_size;
    std::uint64_t allowed = sync_size_budget(listed);
    // With no callback this starts as true, so the size is asked for at most once, and only when
    // it can be.
    bool rechecked = !budget.recheck;
    for (;;) {
        std::uint8_t header[8];
        if (auto r = conn.read_exact(header); !r) return SyncOutcome::failed(r.error());
        const std::string_view id = id_of(header);
        const std::uint32_t length = load_le<std::uint32_t>(header + 4);
        if (id == "DATA") {
            // The buffer holds just one full chunk, so a larger length would not fit.
            if (length > sync_max_chunk) return SyncOutcome::failed(Error::adb_protocol("sync: chunk too large"));
            const auto chunk = std::span(buffer).first(length);
            if (auto r = conn.read_exact(chunk); !r) return SyncOutcome::failed(r.error());
            // The file may have grown since it was listed. With 1000 allowed, 900 received and a
            // chunk of 200, only 100 are left, so the size is asked for again.
            if (length > allowed - total && !rechecked) {
                rechecked = true;
                if (auto size = budget.recheck(); size && recheck_explains(listed, *size, budget.link)) {
                    // A size that cannot be real, or that the PC cannot hold,
                    // ends the copy now rather than after writing up to it.
                    if (*size > sync_recheck_max) return SyncOutcome::failed(oversize_error(*size, sync_recheck_max));
                    // An unknown room does not stop the copy here; a FileSink still checks the
                    // free space for each chunk.
                    if (const auto room = budget.room ? budget.room() : std::nullopt;
                        room && *size > total && *size - total > *room)
                        return SyncOutcome::failed(disk_reserve_error());
                    // The new size replaces the old one in the budget, in a later error text and,
                    // through resized, for the caller.
                    listed = *size;
                    allowed = sync_size_budget(listed);
                    if (budget.resized) budget.resized(listed);
                }
            }
            // Checked again with the budget as it is now: without a new size, or with one that is
            // still too small, the copy ends before this chunk is written.
            if (length > allowed - total) return SyncOutcome::failed(oversize_error(listed, allowed));
            if (auto r = sink.write(chunk); !r) return SyncOutcome::failed(r.error());
            total += length;
            if (progress) progress(total);
            // Looked at after each chunk, so a cancel takes effect once the current chunk has been
            // received and written.
            if (cancel && cancel->load()) return SyncOutcome::cancelled();
        } else if (id == "DONE") {
            return SyncOutcome::done(total);
        } else if (id == "FAIL") {
            auto msg = read_fail_message(conn, length);
            if (!msg) return SyncOutcome::failed(msg.error());
            return SyncOutcome::failed(Error::adb_fail(std::move(*msg)));
        } else {
            return SyncOutcome::failed(
                Error::adb_protocol("sync: expected DATA/DONE, got " + bytes_to_text(ByteView(header, 4))));
        }
    }
}

bool is_oversize_error(const Error& e) {
    return e.kind == Error::Kind::AdbProtocol && e.message.starts_with(oversize_marker);
}

namespace {

// How a watched read ended when nothing failed. Cancelled and Late can leave the buffer partly
// filled, so its content must not be used.
enum class Watched : std::uint8_t { Read, Cancelled, Late };

// read_exact that wakes every 250 ms for the cancel flag and the deadline,
// so a phone that sends nothing cannot hold a listing past either. The
// clock cuts only a wait: bytes already here are taken (a phone that keeps
// them coming meets the entry and byte budgets instead).
Result<Watched> read_watched(AdbConnection& conn, std::span<std::uint8_t> out, const ListBudget& budget) {
    using clock = std::chrono::steady_clock;
    auto last_byte = clock::now();
    std::size_t done = 0;
    while (done < out.size()) {
        if (budget.cancel && budget.cancel->load()) return Watched::Cancelled;
        // Waits only when nothing is there: most reads find their bytes.
        const ssize_t n = ::recv(conn.fd(), out.data() + done, out.size() - done, MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            // Each arrival restarts the stall limit but leaves the deadline for the whole listing
            // where it is.
            last_byte = clock::now();
            continue;
        }
        if (n == 0) return std::unexpected(Error::adb_closed());
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(Error::adb_io(errno));
        const auto now = clock::now();
        if (now >= budget.deadline) return Watched::Late;
        // The device went silent. Unlike the deadline, this is an error and not a cut, so no
        // partial listing comes back.
        if (now - last_byte >= sync_list_stall_limit) return std::unexpected(Error::adb_io(ETIMEDOUT));
        pollfd p{conn.fd(), POLLIN, 0};
        if (::poll(&p, 1, 250) < 0 && errno != EINTR) return std::unexpected(Error::adb_io(errno));
    }
    return Watched::Read;
}

// Called only for a read that did not finish; Read itself would come out as a time cut.
ListCut cut_of(Watched w) { return w == Watched::Cancelled ? ListCut::Cancelled : ListCut::Time; }

}  // namespace

// A cut listing is still a success: it holds the entries so far, and cut says why it stopped.
// Errors are for a broken connection, a FAIL or a malformed reply.
Result<SyncListing> sync_list_dir(AdbConnection& conn, std::string_view remote_path, const ListBudget& budget,
                                  const std::function<bool(const RemoteEntry&)>& keep) {
    if (auto r = send_sync_request(conn, "LIST", remote_path); !r) return std::unexpected(r.error());
    SyncListing listing;
    std::size_t read = 0;
    std::uint64_t bytes = 0;
    Bytes name;
    for (;;) {
        // An entry header is the id, then mode, size, time and name length at offsets 4, 8, 12 and
        // 16; the name follows.
        std::uint8_t header[20];
        auto got = read_watched(conn, header, budget);
        if (!got) return std::unexpected(got.error());
        if (*got != Watched::Read) return listing.cut = cut_of(*got), listing;
        const std::string_view id = id_of(header);
        if (id == "DENT") {
            const std::uint32_t name_len = load_le<std::uint32_t>(header + 16);
            // Bounds the memory one entry can ask for before the resize below.
            if (name_len > 4096) return std::unexpected(Error::adb_protocol("sync: name too long"));
            // Every entry read counts, kept or not: hidden names and "."
            // entries could otherwise come for ever.
            ++read;
            // Headers count too: a name of 5 bytes adds 25.
            bytes += sizeof header + name_len;
            if (read > budget.read || bytes > budget.bytes) return listing.cut = ListCut::Budget, listing;
            name.resize(name_len);
            got = read_watched(conn, name, budget);
            if (!got) return std::unexpected(got.error());
            if (*got != Watched::Read) return listing.cut = cut_of(*got), listing;
            RemoteEntry e{std::string(name.begin(), name.end()), load_le<std::uint32_t>(header + 8),
                          load_le<std::uint32_t>(header + 4), load_le<std::uint32_t>(header + 12)};
            if (e.name == "." || e.name == "..") continue;
            if (!usable_entry_name(e.name)) {
                // Skipped but counted, so the caller can tell that something is missing from the
                // list.
                ++listing.refused;
                continue;
            }
            if (keep && !keep(e)) continue;
            // Tested before adding, so this cut means that one more wanted entry exists. A
            // directory with exactly the allowed number is not cut.
            if (listing.entries.size() == budget.kept) return listing.cut = ListCut::Kept, listing;
            listing.entries.push_back(std::move(e));
        } else if (id == "DONE") {
            return listing;
        } else if (id == "FAIL") {
            // The message starts inside the 20-byte header.
            const std::uint32_t length = load_le<std::uint32_t>(header + 4);
            // A FAIL header is only 8 bytes, so the 20-byte read already took up to 12 bytes of
            // the message. For a length of 20, 12 come from here and 8 are read below.
            Bytes msg(header + 8, header + 8 + std::min<std::uint32_t>(length, 12));
            if (length > 12) {
                Bytes rest(std::min<std::uint32_t>(length - 12, 65535));
                if (auto r = conn.read_exact(rest); !r) return std::unexpected(r.error());
                msg.insert(msg.end(), rest.begin(), rest.end());
            }
            return std::unexpected(Error::adb_fail(bytes_to_text(msg)));
        } else {
            return std::unexpected(
                Error::adb_protocol("sync: expected DENT/DONE, got " + bytes_to_text(ByteView(header, 4))));
        }
    }
}

// A slash would turn the name into a path, and a zero byte would cut it short in system calls. "."
// and ".." pass this test; sync_list_dir drops them before it.
bool usable_entry_name(std::string_view name) {
    return !name.empty() && name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// This form returns bare entries and cannot say that a list was cut, so a cut for budget or time
// becomes an error.
Result<std::vector<RemoteEntry>> sync_list_dir(AdbConnection& conn, std::string_view remote_path) {
    auto listing = sync_list_dir(conn, remote_path, ListBudget{}, nullptr);
    if (!listing) return std::unexpected(listing.error());
    if (listing->cut == ListCut::Budget) return std::unexpected(Error::adb_protocol("sync: the listing is too large"));
    if (listing->cut == ListCut::Time) return std::unexpected(Error::adb_io(ETIMEDOUT));
    return std::move(listing->entries);
}

Result<std::optional<RemoteEntry>> sync_stat_entry(AdbConnection& conn, std::string_view remote_path) {
    if (auto r = send_sync_request(conn, "STAT", remote_path); !r) return std::unexpected(r.error());
    std::uint8_t reply[16];
    if (auto r = conn.read_exact(reply); !r) return std::unexpected(r.error());
    if (id_of(reply) != "STAT") return std::unexpected(Error::adb_protocol("sync: expected STAT"));
    const std::uint32_t mode = load_le<std::uint32_t>(reply + 4);
    // The protocol has no error reply for a missing path: a mode of 0 says so, and the result is
    // an empty optional.
    if (mode == 0) return std::optional<RemoteEntry>();
    return std::optional<RemoteEntry>(
        RemoteEntry{{}, load_le<std::uint32_t>(reply + 8), mode, load_le<std::uint32_t>(reply + 12)});
}

// Keeps the difference between an error and a path that does not exist, and drops everything but
// the mode.
Result<std::optional<std::uint32_t>> sync_stat(AdbConnection& conn, std::string_view remote_path) {
    auto entry = sync_stat_entry(conn, remote_path);
    if (!entry) return std::unexpected(entry.error());
    if (!*entry) return std::optional<std::uint32_t>();
    return std::optional<std::uint32_t>((*entry)->mode);
}

// The result is ignored because the connection is not used after this.
void sync_quit(AdbConnection& conn) {
    const std::uint8_t quit[8] = {'Q', 'U', 'I', 'T', 0, 0, 0, 0};
    (void)conn.write_all(ByteView(quit));
}

// Opens a connection for this one file and closes it on return. The file gets the current time as
// its modification time, in whole seconds cut to the 32 bits the protocol has for it.
Result<void> open_sync(const AdbServerAddr& addr, const DeviceSelector& selector, ByteSource& source,
                       std::string_view remote_path, std::uint32_t mode) {
    auto conn = open_sync_service(addr, selector);
    if (!conn) return std::unexpected(conn.error());
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return sync_push_file(*conn, source, remote_path, mode, static_cast<std::uint32_t>(now.count()), {});
}

}  // namespace pavoret::android
