#pragma once
// The AFC file service: its packet format, reading and writing packets on a
// device connection, and the file operations the program uses (file info,
// open, write, close, rename, link, remove). One request at a time per client: a request writes
// its packet and reads the next packet on the same stream.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/connection.h"

namespace ostrel {

inline constexpr std::uint64_t afc_magic = 0x4141504C36414643;  // "CFA6LPAA"
inline constexpr std::size_t afc_header_size = 40;
// Largest packet a reply may announce: anything above is refused before
// it is read or allocated.
inline constexpr std::uint64_t afc_max_packet = 16u << 20;
// Replies of the file operations (status words, a descriptor, a file's
// key/value list) are a few hundred bytes; a larger one is refused unread.
inline constexpr std::uint64_t afc_max_small_reply = 64u << 10;
inline constexpr std::size_t afc_write_chunk = 1u << 20;
inline constexpr std::size_t afc_send_slice = 65536;
inline constexpr std::uint64_t afc_mode_write_only = 3;

enum class AfcOpcode : std::uint64_t {
    Status = 1,
    Data,
    ReadDir,
    ReadFile,
    WriteFile,
    WritePart,
    Truncate,
    RemovePath,
    MakeDir,
    GetFileInfo,
    GetDevInfo,
    WriteFileAtom,
    FileOpen,
    FileOpenRes,
    Read,
    Write,
    FileSeek,
    FileTell,
    FileTellRes,
    FileClose,
    FileSetSize,
    GetConInfo,
    SetConOptions,
    RenamePath,
    SetFsBs,
    SetSocketBs,
    FileLock,
    MakeLink,
    GetFileHash,
    SetFileTime
};

struct AfcPacketHeader {
    std::uint64_t magic = afc_magic;
    std::uint64_t entire_len = 0;
    std::uint64_t header_payload_len = 0;
    std::uint64_t packet_num = 0;
    std::uint64_t operation = 0;
    std::string debug() const;
    bool operator==(const AfcPacketHeader&) const = default;
};

struct AfcPacket {
    AfcPacketHeader header;
    std::vector<std::uint8_t> header_payload;
    std::vector<std::uint8_t> payload;
    std::string debug() const;
};

struct AfcClient {
    DeviceConnection connection;
    std::uint64_t packet_num = 0;
};

struct AfcFileInfo {
    std::uint64_t size = 0;
    std::uint64_t blocks = 0;
    std::int64_t creation = 0;      // ns since 1970
    std::int64_t modification = 0;  // ns since 1970
    std::string link_count;
    std::string kind;
    std::optional<std::string> link_target;
};

std::array<std::uint8_t, afc_header_size> write_afc_header(const AfcPacketHeader& header);
AfcPacketHeader read_afc_header(std::span<const std::uint8_t, afc_header_size> bytes);
std::vector<std::uint8_t> serialize_afc_packet(const AfcPacket& packet);
// A packet of the client's next number (the counter then grows).
AfcPacket build_afc_packet(AfcClient& client, AfcOpcode operation, std::vector<std::uint8_t> header_payload,
                           std::vector<std::uint8_t> payload);

Task<Result<void>> afc_send_packet(DeviceConnection& connection, const AfcPacket& packet);
// Status replies with a non-zero code come back as errors; a packet longer
// than `max_packet` is refused before it is read.
Task<Result<AfcPacket>> afc_read_packet(DeviceConnection& connection, std::uint64_t max_packet = afc_max_packet);
Task<Result<AfcPacket>> afc_request(AfcClient& client, AfcOpcode operation, std::vector<std::uint8_t> header_payload,
                                    std::vector<std::uint8_t> payload, std::uint64_t max_reply = afc_max_packet);

std::map<std::string, std::string> parse_afc_key_values(std::span<const std::uint8_t> bytes);
// Takes the keys it reads out of the map.
Result<AfcFileInfo> read_afc_file_info(std::map<std::string, std::string>& kvs);
Task<Result<AfcFileInfo>> afc_get_file_info(AfcClient& client, std::string_view path);

// An open file; must be closed before it is dropped (dropping an open one
// only warns: the descriptor stays open on the device).
class AfcFileHandle {
public:
    AfcFileHandle(AfcClient& client, std::uint64_t fd) : client_(&client), fd_(fd) {}
    AfcFileHandle(AfcFileHandle&& o) noexcept;
    AfcFileHandle& operator=(AfcFileHandle&&) = delete;
    AfcFileHandle(const AfcFileHandle&) = delete;
    ~AfcFileHandle();

    std::uint64_t fd() const { return fd_; }
    // Write packets of at most 1 MiB, each awaiting its status.
    Task<Result<void>> write(std::span<const std::uint8_t> data);
    Task<Result<void>> close();

private:
    AfcClient* client_;
    std::uint64_t fd_;
    bool closed_ = false;
};

// RenamePath (both paths zero-terminated; an existing target is replaced)
// and RemovePath (a file or an empty folder).
Task<Result<void>> afc_rename_path(AfcClient& client, std::string_view from, std::string_view to);
Task<Result<void>> afc_remove_path(AfcClient& client, std::string_view path);
// MakeLink: the link's kind as a 64-bit word, then the target and the
// link's path, each zero-terminated. A hard link is made only where no file
// is (an existing path fails as ObjectExists): what is there is never replaced.
enum class AfcLinkType : std::uint64_t { Hard = 1, Symbolic = 2 };
Task<Result<void>> afc_make_link(AfcClient& client, AfcLinkType type, std::string_view target, std::string_view link);

Task<Result<AfcFileHandle>> afc_file_open(AfcClient& client, std::string_view path,
                                          std::uint64_t mode = afc_mode_write_only);
void warn_afc_fd_dropped();

}  // namespace ostrel
