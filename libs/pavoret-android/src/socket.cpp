/*
 * Wraps TCP sockets on the loopback interface in owning types that turn errno into Result errors.
 * connect_loopback and TcpListener::accept_within produce a TcpSocket, which then does blocking
 * reads and writes, limited by the timeouts set on it. Calls cut short by a signal are retried in
 * the read, write and poll paths. A clone is a second descriptor for the same connection, which
 * lets one thread shut down what another is waiting on.
 */
#include "pavoret-android/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pavoret::android {
namespace {

// No value gives a zero timeval, which the kernel takes as no limit. 1500 ms becomes 1 s and
// 500000 us; 0 or less is raised to 1 ms.
timeval to_timeval(std::optional<std::chrono::milliseconds> t) {
    timeval tv{};
    if (t) {
        // Zero would mean "no limit" to the kernel.
        const auto ms = std::max<std::int64_t>(t->count(), 1);
        tv.tv_sec = static_cast<time_t>(ms / 1000);
        tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    }
    return tv;
}

// Above 0 means ready, 0 means the time ran out, and below 0 leaves the reason in errno.
int poll_one(int fd, short events, std::chrono::milliseconds timeout) {
    pollfd p{fd, events, 0};
    int rc;
    do rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
    while (rc < 0 && errno == EINTR);
    return rc;
}

}  // namespace

TcpSocket::~TcpSocket() { close(); }

TcpSocket& TcpSocket::operator=(TcpSocket&& o) noexcept {
    if (this != &o) {
        close();
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

void TcpSocket::close() {
    // fd_ is set to -1 as the descriptor is closed, so a second close or the destructor does
    // nothing.
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

// A result of 0 for a non-empty buffer means the other end has finished sending.
Result<std::size_t> TcpSocket::read_some(std::span<std::uint8_t> out) {
    if (fd_ < 0) return std::unexpected(Error::closed());
    for (;;) {
        const ssize_t n = ::recv(fd_, out.data(), out.size(), 0);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(Error::from_errno(errno));
    }
}

Result<void> TcpSocket::read_exact(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        auto n = read_some(out.subspan(done));
        if (!n) return std::unexpected(n.error());
        // The stream ended before the buffer was full. The part already read stays in the buffer,
        // but the caller gets only the error.
        if (*n == 0) return std::unexpected(Error::eof());
        done += *n;
    }
    return {};
}

Result<void> TcpSocket::write_all(ByteView data) {
    if (fd_ < 0) return std::unexpected(Error::closed());
    std::size_t done = 0;
    while (done < data.size()) {
        // A send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an EPIPE error where a SIGPIPE could end the process.
        const ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(Error::from_errno(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// Also true for a closed socket or a poll error: the caller then reads and gets the real error
// there.
bool TcpSocket::wait_readable(std::chrono::milliseconds timeout) const {
    if (fd_ < 0) return true;
    return poll_one(fd_, POLLIN, timeout) != 0;
}

Result<void> TcpSocket::set_read_timeout(std::optional<std::chrono::milliseconds> timeout) {
    const timeval tv = to_timeval(timeout);
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
        return std::unexpected(Error::from_errno(errno));
    return {};
}

Result<void> TcpSocket::set_write_timeout(std::optional<std::chrono::milliseconds> timeout) {
    const timeval tv = to_timeval(timeout);
    if (::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
        return std::unexpected(Error::from_errno(errno));
    return {};
}

Result<void> TcpSocket::set_nodelay() {
    int one = 1;
    if (::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
        return std::unexpected(Error::from_errno(errno));
    return {};
}

// The new descriptor shares the connection and its options, so a timeout set on one holds for
// both, and so does a shutdown.
Result<TcpSocket> TcpSocket::try_clone() const {
    const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(Error::from_errno(errno));
    return TcpSocket(fd);
}

// Ends the connection but keeps the descriptor, so a read blocked in another thread wakes up and
// its number cannot be reused meanwhile.
void TcpSocket::shutdown_both() const {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

Result<TcpSocket> connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout) {
    // Non-blocking only so that the connect can be limited by the timeout.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::unexpected(Error::from_errno(errno));
    // Owns the descriptor from here, so each early return closes it.
    TcpSocket sock(fd);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        if (errno != EINPROGRESS) return std::unexpected(Error::from_errno(errno));
        const int rc = poll_one(fd, POLLOUT, timeout);
        if (rc < 0) return std::unexpected(Error::from_errno(errno));
        if (rc == 0) return std::unexpected(Error::from_errno(ETIMEDOUT));
        // Writable only says that the connect is over; SO_ERROR tells whether it worked.
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) return std::unexpected(Error::from_errno(err));
    }
    // Back to blocking: read_some and write_all would otherwise report EAGAIN as an error whenever
    // they had to wait.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(Error::from_errno(errno));
    return sock;
}

Result<TcpListener> TcpListener::bind_loopback() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(Error::from_errno(errno));
    // The port stays 0, so the kernel picks a free one, and getsockname reads back which.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        // Saved before the close, which may overwrite errno.
        const int err = errno;
        ::close(fd);
        return std::unexpected(Error::from_errno(err));
    }
    return TcpListener(fd, ntohs(sa.sin_port));
}

TcpListener& TcpListener::operator=(TcpListener&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
        port_ = o.port_;
    }
    return *this;
}

TcpListener::~TcpListener() {
    if (fd_ >= 0) ::close(fd_);
}

Result<std::optional<TcpSocket>> TcpListener::accept_within(std::chrono::milliseconds timeout) {
    const int rc = poll_one(fd_, POLLIN, timeout);
    if (rc < 0) return std::unexpected(Error::from_errno(errno));
    // An empty optional means no connection yet, not a failure. A peer that went away before the
    // accept is treated the same, so the caller can simply wait again.
    if (rc == 0) return std::optional<TcpSocket>();
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
            return std::optional<TcpSocket>();
        return std::unexpected(Error::from_errno(errno));
    }
    return std::optional<TcpSocket>(TcpSocket(fd));
}

}  // namespace pavoret::android
