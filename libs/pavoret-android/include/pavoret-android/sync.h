#pragma once
// The adb sync protocol on a connection opened with open_sync_service:
// send and fetch files, list folders, ask whether a path exists.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pavoret-android/adb.h"

namespace pavoret::android {

inline constexpr std::size_t sync_max_chunk = 65536;
inline constexpr std::size_t sync_max_path = 1024;

struct RemoteEntry {
    std::string name;
    std::uint32_t size = 0;
    std::uint32_t mode = 0;  // Unix mode bits; (mode & 0xF000) == 0x4000 is a folder
    std::uint32_t mtime = 0;
    bool is_dir() const { return (mode & 0xF000) == 0x4000; }
    bool operator==(const RemoteEntry&) const = default;
};

// How a cancellable transfer ended.
struct SyncOutcome {
    enum class Kind : std::uint8_t { Done, Cancelled, Failed } kind = Kind::Done;
    std::uint64_t bytes = 0;  // Done
    AdbError error;           // Failed

    static SyncOutcome done(std::uint64_t n) { return {Kind::Done, n, {}}; }
    static SyncOutcome cancelled() { return {Kind::Cancelled, 0, {}}; }
    static SyncOutcome failed(AdbError e) { return {Kind::Failed, 0, std::move(e)}; }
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
    virtual AdbResult<std::size_t> read(std::span<std::uint8_t> out) = 0;
};

class ByteSink {
public:
    virtual ~ByteSink() = default;
    virtual AdbResult<void> write(ByteView chunk) = 0;
};

class MemorySource final : public ByteSource {
public:
    explicit MemorySource(ByteView data) : data_(data) {}
    AdbResult<std::size_t> read(std::span<std::uint8_t> out) override;

private:
    ByteView data_;
    std::size_t pos_ = 0;
};

class MemorySink final : public ByteSink {
public:
    AdbResult<void> write(ByteView chunk) override {
        data.insert(data.end(), chunk.begin(), chunk.end());
        return {};
    }
    Bytes data;
};

// A local file read or written through its descriptor (close-on-exec).
class FileSource final : public ByteSource {
public:
    static AdbResult<FileSource> open(const std::filesystem::path& path);
    FileSource(FileSource&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    ~FileSource() override;
    AdbResult<std::size_t> read(std::span<std::uint8_t> out) override;
    int fd() const { return fd_; }

private:
    explicit FileSource(int fd) : fd_(fd) {}
    int fd_ = -1;
};

class FileSink final : public ByteSink {
public:
    // Creates or truncates the file.
    static AdbResult<FileSink> create(const std::filesystem::path& path);
    FileSink(FileSink&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    ~FileSink() override;
    AdbResult<void> write(ByteView chunk) override;
    // Closes the file and reports a failure of the close.
    AdbResult<void> finish();

private:
    explicit FileSink(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// SEND, DATA chunks, DONE, status, then QUIT (whatever the status).
AdbResult<void> sync_push_file(AdbConnection& conn, ByteSource& source, std::string_view remote_path,
                               std::uint32_t mode, std::uint32_t mtime, const SyncProgress& progress);
// SEND, DATA chunks, DONE, status; the caller sends QUIT.
SyncOutcome sync_send_file(AdbConnection& conn, ByteSource& source, std::string_view remote_path, std::uint32_t mode,
                           std::uint32_t mtime, const SyncProgress& progress, const CancelFlag* cancel);
SyncOutcome sync_recv_file(AdbConnection& conn, std::string_view remote_path, ByteSink& sink,
                           const SyncProgress& progress, const CancelFlag* cancel);
// Entries in the order the device sent them, without "." and "..".
AdbResult<std::vector<RemoteEntry>> sync_list_dir(AdbConnection& conn, std::string_view remote_path);
// The same, kept entries only, stopping once `max_entries` are kept. A cut
// listing leaves the connection in the middle of the reply: close it.
struct SyncListing {
    std::vector<RemoteEntry> entries;
    bool cut = false;
};
AdbResult<SyncListing> sync_list_dir(AdbConnection& conn, std::string_view remote_path, std::size_t max_entries,
                                     const std::function<bool(const RemoteEntry&)>& keep);
// The mode when the path exists, none when it does not.
AdbResult<std::optional<std::uint32_t>> sync_stat(AdbConnection& conn, std::string_view remote_path);
// Ends the sync session; errors are of no interest.
void sync_quit(AdbConnection& conn);
// Opens "sync:", pushes with the current time and no progress, closes.
AdbResult<void> open_sync(const AdbServerAddr& addr, const DeviceSelector& selector, ByteSource& source,
                          std::string_view remote_path, std::uint32_t mode);

// The four-byte id, the little-endian length and the payload.
AdbResult<Bytes> sync_request(std::string_view id, std::string_view payload);

}  // namespace pavoret::android
