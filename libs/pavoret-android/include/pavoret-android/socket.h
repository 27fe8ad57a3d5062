#pragma once
// The one owner of a TCP socket descriptor: the adb client's connections to
// the server and the mirroring session's sockets on 127.0.0.1 (the server's
// shell stream, the video, audio and control sockets and the listener they
// arrive on). A read that hits its time-out fails with a TimedOut error
// ("timed out"), one that meets the end of the stream early with Eof
// ("failed to fill whole buffer").
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <pavoret-core/bytes.h>

#include "pavoret-android/error.h"

namespace pavoret::android {

class TcpSocket {
public:
    TcpSocket() = default;
    explicit TcpSocket(int fd) : fd_(fd) {}
    ~TcpSocket();
    TcpSocket(TcpSocket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    TcpSocket& operator=(TcpSocket&& o) noexcept;
    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;

    int fd() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    void close();
    int release() { return std::exchange(fd_, -1); }

    // Up to out.size() bytes; 0 at the end of the stream. Retries EINTR.
    Result<std::size_t> read_some(std::span<std::uint8_t> out);
    Result<void> read_exact(std::span<std::uint8_t> out);
    Result<void> write_all(ByteView data);
    // Waits until a read would not block (data, end of stream or error);
    // false when the time ran out first.
    bool wait_readable(std::chrono::milliseconds timeout) const;

    // None: reads (writes) block without limit. Zero is the shortest limit
    // (1 ms), not none: a deadline that has run out must not turn into a
    // wait for good. Shared by every clone.
    Result<void> set_read_timeout(std::optional<std::chrono::milliseconds> timeout);
    Result<void> set_write_timeout(std::optional<std::chrono::milliseconds> timeout);
    Result<void> set_nodelay();
    // Another descriptor of the same socket (close-on-exec).
    Result<TcpSocket> try_clone() const;
    // Both directions; wakes every reader of every clone. Errors are ignored.
    void shutdown_both() const;

private:
    int fd_ = -1;
};

// Connects to 127.0.0.1:port within `timeout` (zero: only when it connects
// at once). The socket blocks and is closed on exec.
Result<TcpSocket> connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout);

class TcpListener {
public:
    // Bound to 127.0.0.1 with a port the system picks.
    static Result<TcpListener> bind_loopback();
    TcpListener(TcpListener&& o) noexcept : fd_(std::exchange(o.fd_, -1)), port_(o.port_) {}
    TcpListener& operator=(TcpListener&& o) noexcept;
    ~TcpListener();

    std::uint16_t port() const { return port_; }
    int fd() const { return fd_; }
    // Waits up to `timeout` for a connection; none when it ran out. The
    // accepted socket blocks.
    Result<std::optional<TcpSocket>> accept_within(std::chrono::milliseconds timeout);

private:
    TcpListener(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace pavoret::android
