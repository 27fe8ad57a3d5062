/*
 * Acts as the device end of a packet tunnel. carry() answers a handshake on a connection it is
 * given, then copies bytes between that connection and the tunnel descriptor taken from the
 * namespace object. serve() listens inside the namespace and runs a handler thread per connection,
 * and relay() is a handler that forwards to a loopback port. The loops that wait in poll also
 * watch one eventfd, which nobody reads back, so a single write in stop() keeps it readable and
 * ends them all.
 */
#include "ios-testbed/fake_tunnel.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace pavoret::testbed {

using pavoret::testing::TunNamespace;

namespace {

// Loops because send may take only part of the data. MSG_NOSIGNAL makes a closed peer an error
// return instead of a SIGPIPE that would end the process. As send works on sockets only, both ends
// given to splice must be sockets.
bool write_all(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        data += w;
        n -= std::size_t(w);
    }
    return true;
}

bool read_exact(int fd, char* data, std::size_t n) {
    while (n > 0) {
        const ssize_t r = ::read(fd, data, n);
        if (r <= 0) return false;
        data += r;
        n -= std::size_t(r);
    }
    return true;
}

// Moves bytes both ways until one side ends or `stop_fd` fires.
void splice(int a, int b, int stop_fd) {
    char buf[16384];
    for (;;) {
        pollfd fds[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Checked before the data descriptors, so a stop wins even while bytes are still waiting.
        if (fds[2].revents) return;
        for (int i = 0; i < 2; ++i) {
            // Hangups and errors also go through read, which first yields the bytes still queued
            // and then returns 0 or -1 to end the loop.
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n <= 0 || !write_all(fds[1 - i].fd, buf, std::size_t(n))) return;
        }
    }
}

}  // namespace

// The length follows the eight-letter tag as two bytes, high byte first: a body of 300 bytes gives
// 1 and 44. The body must stay below 65536 bytes to fit.
std::string cdtunnel_frame(const std::string& body) {
    return std::string("CDTunnel") + char(body.size() >> 8) + char(body.size() & 0xFF) + body;
}

// Accepts on a socket of the namespace; one thread per connection.
struct FakeTunnelDevice::Listener {
    int fd = -1;
    int stop_fd = -1;
    Handler handler;
    std::mutex mutex;
    // Descriptors stay here until stop() closes them, so a handler may shut its connection down
    // but must not close it.
    std::vector<int> connections;
    std::vector<std::thread> workers;
    std::thread acceptor;

    void run() {
        for (;;) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents) return;
            const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            int one = 1;
            ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::lock_guard lock(mutex);
            connections.push_back(c);
            workers.emplace_back([this, c] { handler(c); });
        }
    }
    // The stop eventfd must already be written, or the join of the acceptor would not return. Once
    // the acceptor is gone no connection or worker can be added; the shutdown then wakes handlers
    // blocked on their sockets, and closing waits until no worker uses the descriptors.
    void stop() {
        if (acceptor.joinable()) acceptor.join();
        {
            std::lock_guard lock(mutex);
            for (int c : connections) ::shutdown(c, SHUT_RDWR);
        }
        for (auto& w : workers) w.join();
        for (int c : connections) ::close(c);
        ::close(fd);
    }
};

FakeTunnelDevice::FakeTunnelDevice(Options options)
    : options_(std::move(options)), ns_(pavoret::testing::TunOptions{options_.device_address, options_.prefix}) {
    tunnel_fd_ = ns_.take_tunnel_fd();
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
}

FakeTunnelDevice::~FakeTunnelDevice() { stop(); }

void FakeTunnelDevice::stop() {
    const std::uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
    for (auto& l : listeners_) l->stop();
    listeners_.clear();
    {
        // A carrying thread belongs to whoever accepted its connection.
        std::unique_lock lock(mutex_);
        // carry() runs on threads this class does not own and cannot join, so the count stands in
        // for a join before the descriptors are closed.
        idle_.wait(lock, [&] { return carrying_ == 0; });
    }
    if (tunnel_fd_ >= 0) ::close(std::exchange(tunnel_fd_, -1));
    if (stop_fd_ >= 0) ::close(std::exchange(stop_fd_, -1));
}

std::uint16_t FakeTunnelDevice::serve(Handler handler) {
    auto l = std::make_unique<Listener>();
    l->fd = ns_.listen_tcp();
    if (l->fd < 0) throw std::runtime_error("cannot listen on the tunnel address");
    l->stop_fd = stop_fd_;
    l->handler = std::move(handler);
    const std::uint16_t port = TunNamespace::port_of(l->fd);
    // The raw pointer stays valid after the move below, because only the unique_ptr moves and not
    // the Listener.
    l->acceptor = std::thread([raw = l.get()] { raw->run(); });
    listeners_.push_back(std::move(l));
    return port;
}

std::uint16_t FakeTunnelDevice::relay(std::uint16_t loopback_port) {
    return serve([this, loopback_port](int in) {
        const int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(loopback_port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(out, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) splice(in, out, stop_fd_);
        ::close(out);
        ::shutdown(in, SHUT_RDWR);
    });
}

std::string FakeTunnelDevice::reply_body(std::uint16_t rsd_port, std::uint16_t mtu) const {
    return R"({"clientParameters":{"address":")" + options_.host_address + R"(","mtu":)" + std::to_string(mtu) +
           R"(,"netmask":"ffff:ffff:ffff:ffff::"},"serverAddress":")" + options_.device_address +
           R"(","serverRSDPort":)" + std::to_string(rsd_port) + R"(,"type":"serverHandshakeResponse"})";
}

void FakeTunnelDevice::carry(int fd, const std::string& body) {
    std::string request(55, '\0');
    if (!read_exact(fd, request.data(), request.size())) return;
    {
        std::lock_guard lock(mutex_);
        request_ = request;
    }
    const std::string reply = cdtunnel_frame(body);
    if (!write_all(fd, reply.data(), reply.size())) return;
    int tunnel;
    {
        std::lock_guard lock(mutex_);
        // Taking the descriptor and raising carrying_ under one lock gives the tunnel to a single
        // caller. It is not put back, so a later call still gets its reply but carries nothing.
        tunnel = std::exchange(tunnel_fd_, -1);
        if (tunnel < 0) return;  // the tunnel end is taken
        ++carrying_;
    }
    splice(fd, tunnel, stop_fd_);
    ::close(tunnel);
    std::lock_guard lock(mutex_);
    --carrying_;
    // Notifying with the lock held keeps stop() from returning, and the object from being
    // destroyed, before this call is done with idle_.
    idle_.notify_all();
}

std::string FakeTunnelDevice::request() const {
    std::lock_guard lock(mutex_);
    return request_;
}

}  // namespace pavoret::testbed
