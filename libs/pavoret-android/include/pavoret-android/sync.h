#pragma once
// The adb sync protocol on a connection opened with open_sync_service:
// send and fetch files, list folders, ask whether a path exists.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <pavoret-core/files.h>

#include "pavoret-android/adb.h"

namespace pavoret::android {

inline constexpr std::size_t sync_max_chunk = 65536;
inline constexpr std::size_t sync_max_path = 1024;

struct RemoteEntry {
    // The phone's own bytes (not always UTF-8): a copy or delete asks for
    // exactly these; only what is shown and the PC-side name are made safe.
    std::string name;
    // As listed (32 bits); a copy may find it larger and say so.
    std::uint64_t size = 0;
    std::uint32_t mode = 0;  // Unix mode bits; (mode & 0xF000) == 0x4000 is a folder
    std::uint32_t mtime = 0;
    bool is_dir() const { return (mode & 0xF000) == 0x4000; }
    bool operator==(const RemoteEntry&) const = default;
};

// How a cancellable transfer ended.
struct SyncOutcome {
    enum class Kind : std::uint8_t { Done, Cancelled, Failed } kind = Kind::Done;
    std::uint64_t bytes = 0;  // Done
    Error error;              // Failed

    static SyncOutcome done(std::uint64_t n) { return {Kind::Done, n, {}}; }
    static SyncOutcome cancelled() { return {Kind::Cancelled, 0, {}}; }
    static SyncOutcome failed(Error e) { return {Kind::Failed, 0, std::move(e)}; }
    bool ok() const { return kind == Kind::Done; }
};

// Bytes transferred so far, after every chunk.
using SyncProgress = std::function<void(std::uint64_t)>;
// Set by another thread; read between chunks.
using CancelFlag = std::atomic<bool>;

class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Up to out.size() bytes; 0 at the end.
    virtual Result<std::size_t> read(std::span<std::uint8_t> out) = 0;
    // The size it had when it was opened; a send stops past
    // sync_size_budget of it (a file on a phone's own mount can be endless).
    virtual std::uint64_t listed_size() const = 0;
};

class ByteSink {
public:
    virtual ~ByteSink() = default;
    virtual Result<void> write(ByteView chunk) = 0;
};

// What one fetch or send may carry: core::copy_size_budget of the size the
// file had when the copy started.
constexpr std::uint64_t sync_size_budget(std::uint64_t listed) { return core::copy_size_budget(listed); }
struct RecvBudget {
    std::uint64_t listed_size = 0;
    // Asked once when the data passes the budget: the file's size asked
    // again another way (the sync protocol's 32-bit sizes wrap at 4 GiB, so
    // a 5 GiB video is listed as 1 GiB), or none.
    std::function<std::optional<std::uint64_t>()> recheck{};
    // The listed size is a link's own (the sync STAT does not follow links,
    // RECV sends what the link points to).
    bool link = false;
    // The bytes the PC may take, asked when a recheck answers (the free
    // space less the reserve); none: only sync_recheck_max holds it.
    std::function<std::optional<std::uint64_t>()> room{};
    // Told the rechecked size once it is taken, before its data is written.
    std::function<void(std::uint64_t)> resized{};
};
// The largest size a recheck is believed: more than a phone holds today. A
// larger answer (or one past `room`) ends the copy before it writes more.
inline constexpr std::uint64_t sync_recheck_max = std::uint64_t{1} << 40;
// Whether a rechecked size may replace the listed one: only for the two
// reasons a real file has another size, its 32-bit wrap or a link. Any
// other answer (a phone that claims a huge size) keeps the listed budget.
constexpr bool recheck_explains(std::uint64_t listed, std::uint64_t rechecked, bool link) {
    return rechecked > listed && (link || (rechecked & 0xFFFFFFFFu) == listed);
}

class MemorySource final : public ByteSource {
public:
    explicit MemorySource(ByteView data) : data_(data) {}
    Result<std::size_t> read(std::span<std::uint8_t> out) override;
    std::uint64_t listed_size() const override { return data_.size(); }

private:
    ByteView data_;
    std::size_t pos_ = 0;
};

class MemorySink final : public ByteSink {
public:
    Result<void> write(ByteView chunk) override {
        data.insert(data.end(), chunk.begin(), chunk.end());
        return {};
    }
    Bytes data;
};

// A local file read or written through its descriptor (close-on-exec).
class FileSource final : public ByteSource {
public:
    // listed_size: the size at opening (0 for anything but a regular file).
    static Result<FileSource> open(const std::filesystem::path& path);
    FileSource(FileSource&& o) noexcept : fd_(std::exchange(o.fd_, -1)), size_(o.size_) {}
    ~FileSource() override;
    Result<std::size_t> read(std::span<std::uint8_t> out) override;
    std::uint64_t listed_size() const override { return size_; }
    int fd() const { return fd_; }

private:
    FileSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

// Free space a fetch leaves on the PC's disk: enough for the desktop to log
// in, save its settings and keep running; little enough that a nearly full
// disk still takes photos.
inline constexpr std::uint64_t disk_free_reserve = 256u << 20;
// The error of a write refused by the reserve.
Error disk_reserve_error();

class FileSink final : public ByteSink {
public:
    // The free bytes on the disk of an open file, none when unknown.
    using FreeSpace = std::function<std::optional<std::uint64_t>(int fd)>;
    static std::optional<std::uint64_t> disk_free_bytes(int fd);
    // Creates the file, which must not exist yet (EEXIST otherwise: nothing
    // there is ever truncated). Every write first checks that the disk keeps
    // `keep_free` bytes free after it (asked through `free_space`).
    static Result<FileSink> create(const std::filesystem::path& path, std::uint64_t keep_free = disk_free_reserve,
                                   FreeSpace free_space = disk_free_bytes);
    FileSink(FileSink&& o) noexcept
        : fd_(std::exchange(o.fd_, -1)), keep_free_(o.keep_free_), free_space_(std::move(o.free_space_)) {}
    ~FileSink() override;
    Result<void> write(ByteView chunk) override;
    // What may still be written before the disk reaches `keep_free`; none
    // when the disk does not say.
    std::optional<std::uint64_t> room() const;
    // Closes the file and reports a failure of the close.
    Result<void> finish();

private:
    FileSink(int fd, std::uint64_t keep_free, FreeSpace free_space)
        : fd_(fd), keep_free_(keep_free), free_space_(std::move(free_space)) {}
    int fd_ = -1;
    std::uint64_t keep_free_ = disk_free_reserve;
    FreeSpace free_space_;
};

// SEND, DATA chunks, DONE, status, then QUIT (whatever the status). A
// source that gives more than sync_size_budget of its listed size fails.
Result<void> sync_push_file(AdbConnection& conn, ByteSource& source, std::string_view remote_path, std::uint32_t mode,
                            std::uint32_t mtime, const SyncProgress& progress);
// The phone's answer to DONE comes once it has written the file: a slow
// phone may still have all of it in its cache. The wait gives up only after
// this long with nothing new taken, plus the time the phone would need to
// write the whole file at the slowest storage speed believed.
inline constexpr std::chrono::seconds sync_send_answer_silence{15};
inline constexpr std::uint64_t sync_slowest_phone_write = 2u << 20;  // bytes a second
// SEND, DATA chunks, DONE, status; the caller sends QUIT. Progress counts
// the bytes the other end has taken (not those still queued here); a
// cancel is seen between chunks and every 250 ms of the wait for the status.
SyncOutcome sync_send_file(AdbConnection& conn, ByteSource& source, std::string_view remote_path, std::uint32_t mode,
                           std::uint32_t mtime, const SyncProgress& progress, const CancelFlag* cancel);
// Fails once the data passes sync_size_budget of the budget's size (after
// one recheck); is_oversize_error tells that failure. A rechecked size past
// the budget's room fails with disk_reserve_error, past sync_recheck_max
// with the oversize error, before anything more is written.
SyncOutcome sync_recv_file(AdbConnection& conn, std::string_view remote_path, ByteSink& sink,
                           const SyncProgress& progress, const CancelFlag* cancel, const RecvBudget& budget);
bool is_oversize_error(const Error& e);

// What one listing reads, counting every entry the phone sends (kept,
// hidden, "." and ".." alike): a real folder of 200,000 entries fits, an
// endless one stops. Bytes are the 20-byte headers and the names.
inline constexpr std::size_t sync_list_max_read = 250000;
inline constexpr std::uint64_t sync_list_max_bytes = 32u << 20;
// A phone lists 200,000 entries in a few seconds; one that trickles them
// is cut here with what came so far.
inline constexpr std::chrono::seconds sync_list_time_limit{30};
// A read that gets no byte for this long fails (a stalled phone).
inline constexpr std::chrono::seconds sync_list_stall_limit{15};
struct ListBudget {
    std::size_t kept = std::numeric_limits<std::size_t>::max();
    std::size_t read = sync_list_max_read;
    std::uint64_t bytes = sync_list_max_bytes;
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + sync_list_time_limit;
    // Looked at at least every 250 ms, also while the phone sends nothing.
    const CancelFlag* cancel = nullptr;
};
// Why a listing stopped early.
enum class ListCut : std::uint8_t { None, Kept, Budget, Time, Cancelled };
struct SyncListing {
    std::vector<RemoteEntry> entries;
    ListCut cut = ListCut::None;  // not None: the reply is still arriving, close the connection
    // Entries whose name holds '/' or NUL: never a name in the folder, so
    // left out (a copy of "a/b" would fetch another folder's file).
    std::size_t refused = 0;
};
// Whether the phone's entry name can name a file of the listed folder.
bool usable_entry_name(std::string_view name);
// Entries in the order the device sent them, without "." and ".."; a
// listing past the default budget is an error.
Result<std::vector<RemoteEntry>> sync_list_dir(AdbConnection& conn, std::string_view remote_path);
// The same, kept entries only, stopping once `budget.kept` are kept or any
// other budget is spent.
Result<SyncListing> sync_list_dir(AdbConnection& conn, std::string_view remote_path, const ListBudget& budget,
                                  const std::function<bool(const RemoteEntry&)>& keep);
// Mode, size and time (no name) when the path exists, none when it does not.
Result<std::optional<RemoteEntry>> sync_stat_entry(AdbConnection& conn, std::string_view remote_path);
// The mode when the path exists, none when it does not.
Result<std::optional<std::uint32_t>> sync_stat(AdbConnection& conn, std::string_view remote_path);
// Ends the sync session; errors are of no interest.
void sync_quit(AdbConnection& conn);
// Opens "sync:", pushes with the current time and no progress, closes.
Result<void> open_sync(const AdbServerAddr& addr, const DeviceSelector& selector, ByteSource& source,
                       std::string_view remote_path, std::uint32_t mode);

// The four-byte id, the little-endian length and the payload.
Result<Bytes> sync_request(std::string_view id, std::string_view payload);

}  // namespace pavoret::android
