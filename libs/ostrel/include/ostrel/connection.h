#pragma once
// The byte stream under every device connection, the connection record the
// service clients wrap, and length-prefixed property-list messages.
// Everything runs as Asio coroutines in the caller's task; every awaited
// operation can be cancelled through the awaiting coroutine's cancellation
// slot (for example when it loses an awaitable_operators race).
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>

#include "ostrel/error.h"
#include "ostrel/plist.h"

namespace ostrel {

template <class T>
using Task = asio::awaitable<T>;
template <class T>
using IoResult = std::expected<T, IoError>;

using Bytes = std::span<std::uint8_t>;
using ConstBytes = std::span<const std::uint8_t>;
inline ConstBytes as_bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }
inline Bytes as_writable_bytes(std::string& s) { return {reinterpret_cast<std::uint8_t*>(s.data()), s.size()}; }

// An asynchronous bidirectional byte stream.
class DeviceStream {
public:
    virtual ~DeviceStream() = default;
    // Reads what is available; 0 means the peer closed.
    virtual Task<IoResult<std::size_t>> read(Bytes buffer) = 0;
    // Writes some bytes and says how many were taken.
    virtual Task<IoResult<std::size_t>> write(ConstBytes bytes) = 0;
    virtual Task<IoResult<void>> flush() = 0;
    // Closes the write side.
    virtual Task<IoResult<void>> shutdown() = 0;
    virtual Task<IoResult<std::size_t>> write_vectored(std::span<const ConstBytes> buffers);
    virtual bool is_write_vectored() const { return false; }
    virtual std::string debug() const = 0;
    // True once the stream can carry nothing more (a TLS peer's fatal alert):
    // a connection then drops it as after a failed handshake.
    virtual bool broken() const { return false; }
};

Task<IoResult<void>> read_exact(DeviceStream& stream, Bytes buffer);
Task<IoResult<void>> write_all(DeviceStream& stream, ConstBytes bytes);

std::unique_ptr<DeviceStream> make_tcp_stream(asio::ip::tcp::socket socket);
std::unique_ptr<DeviceStream> make_unix_stream(asio::local::stream_protocol::socket socket);

// One connection to one service port of one device.
struct DeviceConnection {
    std::string label;
    std::optional<std::string> udid;
    std::unique_ptr<DeviceStream> stream;  // empty: no established connection

    DeviceConnection() = default;
    DeviceConnection(std::unique_ptr<DeviceStream> s, std::string l) : label(std::move(l)), stream(std::move(s)) {}
    DeviceConnection(DeviceConnection&&) noexcept = default;
    DeviceConnection& operator=(DeviceConnection&&) noexcept = default;
};

// Largest message body accepted from a peer; a larger length word is refused
// before anything is allocated.
inline constexpr std::uint32_t max_message_bytes = 16u << 20;

// A body longer than `max_bytes` is refused the same way; `read_bytes`,
// when given, grows by the bytes taken off the stream.
Task<Result<plist::Dictionary>> read_plist(DeviceConnection& connection, std::uint32_t max_bytes = max_message_bytes,
                                           std::uint64_t* read_bytes = nullptr);
Task<Result<void>> send_plist(DeviceConnection& connection, plist::Value message);
Task<Result<void>> rsd_checkin(DeviceConnection& connection);

// The reply's "Error" entry as an error (after map_device_error), or nothing
// when the reply carries none.
std::optional<OstrelError> device_error_of(const plist::Dictionary& reply);

using plist::pretty_print_dictionary;
using plist::pretty_print_plist;

}  // namespace ostrel
