/*
 * Lets a second start of the program find the running one and send it short messages over a Unix
 * socket named after a window class. Both sides derive the path from the class name and the
 * environment, so they meet only when these agree. The listener owns the socket file, and its
 * presence is tested by connecting, since a file can outlive its process. Each message travels on
 * its own connection, and the listener collects the waiting ones in take_messages().
 */
#include "pavoret-platform/single_instance.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "pavoret-platform/folders.h"

namespace pavoret::platform {
namespace fs = std::filesystem;
namespace {

// Three 32-bit fields of four bytes each; sender and reader must agree on this size.
constexpr std::size_t message_size = 12;

bool make_address(const fs::path& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    const std::string s = path.string();
    // A path that fills sun_path completely is refused too, so that a zero byte from the memset
    // always ends it.
    if (s.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, s.data(), s.size());
    return true;
}

// Connects to the socket at `path`; the descriptor, or -1 with errno set.
int connect_to(const fs::path& path) {
    sockaddr_un addr;
    if (!make_address(path, addr)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // close() may change errno, and listen() decides by it whether a socket file is stale.
        int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// Lowest byte first, whatever the machine's own order: 0x01020304 is stored as 04 03 02 01.
// get_u32() reads the same order.
void put_u32(unsigned char* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

std::uint32_t get_u32(const unsigned char* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// Reads one message from a fresh connection; the sender writes it right
// after connecting, so a short wait is enough.
std::optional<TrayMessage> read_message(int fd) {
    unsigned char buf[message_size];
    std::size_t got = 0;
    while (got < message_size) {
        pollfd p{fd, POLLIN, 0};
        // The 200 ms limit applies to each wait, not to the whole message. A timeout, an error or
        // an early end discards the partial message.
        int r = ::poll(&p, 1, 200);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return std::nullopt;
        ssize_t n = ::read(fd, buf + got, message_size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        got += static_cast<std::size_t>(n);
    }
    return TrayMessage{get_u32(buf), get_u32(buf + 4), get_u32(buf + 8)};
}

}  // namespace

// An unset, empty or relative XDG_RUNTIME_DIR leads to the fallback folder, which is created if
// needed, even for a mere lookup.
std::optional<fs::path> tray_socket_path(std::string_view class_name) {
    const char* rt = std::getenv("XDG_RUNTIME_DIR");
    if (rt && *rt && fs::path(rt).is_absolute()) return fs::path(rt) / class_name;
    // No runtime folder: a private folder of our own, never a shared one.
    fs::path dir = private_temp_dir();
    if (!ensure_private_dir(dir)) return std::nullopt;
    return dir / class_name;
}

bool find_tray_window(std::string_view class_name) {
    auto path = tray_socket_path(class_name);
    if (!path) return false;
    int fd = connect_to(*path);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

bool post_tray_message(std::string_view class_name, TrayMessage msg) {
    auto path = tray_socket_path(class_name);
    if (!path) return false;
    int fd = connect_to(*path);
    if (fd < 0) return false;
    unsigned char buf[message_size];
    put_u32(buf, msg.message);
    put_u32(buf + 4, msg.wparam);
    put_u32(buf + 8, msg.lparam);
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that could end the
    // process. True means that the kernel took all 12 bytes, not that the listener has read them.
    bool ok = ::send(fd, buf, sizeof buf, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof buf);
    ::close(fd);
    return ok;
}

std::optional<TrayListener> TrayListener::listen(std::string_view class_name) {
    auto path = tray_socket_path(class_name);
    if (!path) return std::nullopt;
    sockaddr_un addr;
    if (!make_address(*path, addr)) return std::nullopt;
    // Non-blocking, so that the accept loop of take_messages() ends once no connection is waiting.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::nullopt;
    auto try_bind = [&] { return ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0; };
    bool bound = try_bind();
    if (!bound && errno == EADDRINUSE) {
        // Someone's socket file is there: remove it only when nobody answers on it.
        int probe = connect_to(*path);
        if (probe >= 0) {
            ::close(probe);
        } else if (errno == ECONNREFUSED) {
            struct stat st {};
            if (::lstat(path->c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
                ::unlink(path->c_str());
                bound = try_bind();
            }
        }
    }
    if (!bound || ::listen(fd, 8) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    // Device and inode identify our own socket file, so the destructor can tell it from a later
    // one at the same path.
    return TrayListener(fd, *path, st.st_dev, st.st_ino);
}

TrayListener::TrayListener(TrayListener&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)), dev_(other.dev_), ino_(other.ino_) {
    // Marks the source as empty; otherwise its destructor would close the descriptor and remove
    // the socket file of the new owner.
    other.fd_ = -1;
}

TrayListener::~TrayListener() {
    if (fd_ < 0) return;
    ::close(fd_);
    // A later program may have taken the name over; leave its socket alone.
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
}

std::vector<TrayMessage> TrayListener::take_messages() {
    std::vector<TrayMessage> out;
    for (;;) {
        int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR) continue;
            break;  // EAGAIN: nothing more waiting
        }
        // A connection without a full message is dropped silently. The probes of
        // find_tray_window() and listen() end up here, as they connect and close without sending.
        if (auto m = read_message(client)) out.push_back(*m);
        ::close(client);
    }
    return out;
}

}  // namespace pavoret::platform
