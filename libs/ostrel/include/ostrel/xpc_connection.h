#pragma once
// RemoteXPC over a minimal HTTP/2 client of our own: empty HEADERS, no
// header compression, no PING or priorities. Stream 1 carries requests, 3 the
// device's replies, 5, 7, ... one file transfer each. There is no background
// reader: frames are read only while a receive or a send waiting for window
// runs, and every operation takes the connection exclusively.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "ostrel/connection.h"
#include "ostrel/xpc.h"

namespace ostrel {

// Received bytes of one stream not yet cut into messages: a vector read
// from an offset, so that dropping the front costs nothing.
class XpcParseBuffer {
public:
    std::span<const std::uint8_t> bytes() const { return {data_.data() + start_, data_.size() - start_}; }
    std::size_t size() const { return data_.size() - start_; }
    void append(std::span<const std::uint8_t> b);
    void drop_front(std::size_t n);
    void truncate(std::size_t n);

private:
    std::vector<std::uint8_t> data_;
    std::size_t start_ = 0;
};

struct XpcConnection {
    std::unique_ptr<DeviceStream> socket;
    std::vector<std::uint8_t> pending;
    std::map<std::uint32_t, std::deque<std::vector<std::uint8_t>>> receive_queues;
    // Windows are signed: a SETTINGS frame may lower one below zero, which
    // then blocks sending until WINDOW_UPDATE frames raise it again.
    std::map<std::uint32_t, std::int64_t> stream_send_windows;
    std::set<std::uint32_t> file_transfer_streams;
    std::int64_t connection_send_window = 65535;
    std::int64_t initial_window = 65535;
    std::map<std::uint32_t, XpcParseBuffer> parse_buffers;
    std::uint64_t msg_id = 1;
    std::uint32_t new_stream_id = 5;
    // Bytes queued per stream (receive queue and parse buffer together).
    std::map<std::uint32_t, std::size_t> queued_bytes;
    std::set<std::uint32_t> warned_streams;

    explicit XpcConnection(std::unique_ptr<DeviceStream> s) : socket(std::move(s)) {}
    XpcConnection(XpcConnection&&) noexcept = default;
    XpcConnection& operator=(XpcConnection&&) noexcept = default;
};

// Largest body a message on the root or reply stream may announce, and the
// most unread whole messages a stream keeps before dropping the oldest.
inline constexpr std::uint64_t xpc_max_body_len = 16u << 20;
inline constexpr std::size_t xpc_max_queued_bytes = 16u << 20;
inline constexpr std::size_t h2_max_chunk = 16384;

struct H2Setting {
    enum class Id : std::uint16_t { MaxConcurrentStreams = 3, InitialWindowSize = 4 };
    Id id = Id::MaxConcurrentStreams;
    std::uint32_t value = 0;
};

struct H2Frame {
    enum class Kind : std::uint8_t { Settings, WindowUpdate, Headers, Data, RstStream };
    Kind kind = Kind::Settings;
    std::uint8_t flags = 0;  // Settings
    std::uint32_t stream_id = 0;
    std::vector<H2Setting> settings;
    std::uint32_t increment = 0;  // WindowUpdate
    bool end_stream = false;      // Data
    std::vector<std::uint8_t> payload;
};

// A frame and its size on the wire, or nothing while incomplete.
Result<std::optional<std::pair<H2Frame, std::size_t>>> parse_h2_frame(std::span<const std::uint8_t> buffer);

void write_h2_setting(std::vector<std::uint8_t>& out, H2Setting setting);
void write_h2_settings_frame(std::vector<std::uint8_t>& out, std::uint8_t flags, std::uint32_t stream_id,
                             std::span<const H2Setting> settings);
void write_h2_window_update_frame(std::vector<std::uint8_t>& out, std::uint32_t stream_id, std::uint32_t increment);
void write_h2_headers_frame(std::vector<std::uint8_t>& out, std::uint32_t stream_id);
void write_h2_data_frame(std::vector<std::uint8_t>& out, std::uint32_t stream_id, bool end_stream,
                         std::span<const std::uint8_t> payload);

Task<Result<XpcConnection>> h2_connect(std::unique_ptr<DeviceStream> stream);
Task<Result<void>> xpc_handshake(XpcConnection& connection);
Task<Result<void>> xpc_send_object(XpcConnection& connection, const XPCObject& object, bool want_reply);
Task<Result<void>> xpc_send_message(XpcConnection& connection, const XPCMessage& message);
Task<Result<plist::Value>> xpc_recv(XpcConnection& connection);
Task<Result<plist::Value>> xpc_recv_root(XpcConnection& connection);
Task<Result<void>> xpc_send_file(XpcConnection& connection, std::uint64_t transfer_id,
                                 std::span<const std::uint8_t> bytes);
Task<Result<void>> h2_open_stream(XpcConnection& connection, std::uint32_t stream_id);
Task<Result<void>> h2_send_data(XpcConnection& connection, std::uint32_t stream_id, std::span<const std::uint8_t> bytes,
                                bool end_stream);
Task<Result<void>> h2_read_frame(XpcConnection& connection);
std::int64_t stream_send_window(XpcConnection& connection, std::uint32_t stream_id);
Result<std::optional<XPCMessage>> xpc_try_parse_message(XpcConnection& connection, std::uint32_t stream_id);

}  // namespace ostrel
