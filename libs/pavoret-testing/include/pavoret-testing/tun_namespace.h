#pragma once
// A TUN device in a network namespace of its own, for tests of userspace
// TCP/IP over a tunnel: the kernel's stack behind the TUN plays the device,
// and the TUN's packets travel one after another over a socket pair, as a
// tunnel stream carries them. Needs root (CI runs as root) and iproute2.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pavoret-testing/process.h"

namespace pavoret::testing {

struct TunOptions {
    std::string device_address = "fd00::1";  // the kernel's side
    int prefix = 64;
    int mtu = 65000;  // large, so the segment size the tunnel side announces decides
};

class TunNamespace {
public:
    using Options = TunOptions;

    // Why the harness cannot run on this machine, or nothing.
    static std::optional<std::string> unavailable() {
        if (::geteuid() != 0) return "needs root to make network namespaces and TUN devices";
        if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "no /dev/net/tun";
        if (!std::filesystem::exists(ip_tool())) return std::string("no ") + ip_tool() + " (iproute2)";
        return std::nullopt;
    }

    TunNamespace() : TunNamespace(TunOptions{}) {}
    explicit TunNamespace(TunOptions options) : options_(std::move(options)) {
        static std::atomic<int> counter{0};
        name_ = "quillet-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        // A test process that was killed leaves its namespaces behind; one
        // named with our (reused) process id can only be such a leftover.
        if (::access(("/run/netns/" + name_).c_str(), F_OK) == 0) ip({"netns", "delete", name_});
        ip({"netns", "add", name_});
        try {
            tun_ = in_namespace([] {
                const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
                if (fd < 0) return -1;
                ifreq req{};
                req.ifr_flags = IFF_TUN | IFF_NO_PI;
                std::strncpy(req.ifr_name, "qtun0", IFNAMSIZ - 1);
                if (::ioctl(fd, TUNSETIFF, &req) != 0) {
                    ::close(fd);
                    return -1;
                }
                return fd;
            });
            if (tun_ < 0) throw std::runtime_error("cannot make a TUN device");
            ip({"-n", name_, "link", "set", "lo", "up"});
            const bool v6 = options_.device_address.find(':') != std::string::npos;
            std::vector<std::string> add = {
                "-n",  name_,  "addr", "add", options_.device_address + "/" + std::to_string(options_.prefix),
                "dev", "qtun0"};
            if (v6) add.push_back("nodad");
            ip(add);
            ip({"-n", name_, "link", "set", "qtun0", "mtu", std::to_string(options_.mtu), "up"});
            int pair[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) throw std::runtime_error("socketpair");
            near_ = pair[0];
            far_ = pair[1];
            stop_ = ::eventfd(0, EFD_CLOEXEC);
            pump_ = std::thread([this] { pump(); });
        } catch (...) {
            cleanup();
            throw;
        }
    }
    ~TunNamespace() { cleanup(); }
    TunNamespace(const TunNamespace&) = delete;
    TunNamespace& operator=(const TunNamespace&) = delete;

    const std::string& name() const { return name_; }
    // The tunnel stream's end: packets from the kernel come out of it, and
    // packets written to it (one after another) go to the kernel. Once.
    int take_tunnel_fd() { return std::exchange(far_, -1); }

    // Runs `fn` on a thread inside the namespace (sockets made there stay
    // in it) and returns its result.
    template <class F>
    auto in_namespace(F fn) -> decltype(fn()) {
        decltype(fn()) result{};
        std::string failure;
        std::thread t([&] {
            const int ns = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
            if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) failure = "cannot enter the namespace";
            else result = fn();
            if (ns >= 0) ::close(ns);
        });
        t.join();
        if (!failure.empty()) throw std::runtime_error(failure);
        return result;
    }

    // A listening TCP socket on the device address; port 0 picks one.
    int listen_tcp(std::uint16_t port = 0) { return bound(SOCK_STREAM, port); }
    // A UDP socket bound to the device address; port 0 picks one.
    int udp_socket(std::uint16_t port = 0) { return bound(SOCK_DGRAM, port); }

    int bound(int type, std::uint16_t port) {
        const std::string address = options_.device_address;
        return in_namespace([&] {
            const bool v6 = address.find(':') != std::string::npos;
            const int fd = ::socket(v6 ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC, 0);
            sockaddr_storage ss{};
            socklen_t len;
            if (v6) {
                auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
                a->sin6_family = AF_INET6;
                a->sin6_port = htons(port);
                ::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
                len = sizeof *a;
            } else {
                auto* a = reinterpret_cast<sockaddr_in*>(&ss);
                a->sin_family = AF_INET;
                a->sin_port = htons(port);
                ::inet_pton(AF_INET, address.c_str(), &a->sin_addr);
                len = sizeof *a;
            }
            const int one = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
                (type == SOCK_STREAM && ::listen(fd, 8) != 0)) {
                ::close(fd);
                return -1;
            }
            return fd;
        });
    }

    static std::uint16_t port_of(int fd) {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
        if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
        return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    }

    // Accepts one connection within `ms` milliseconds; -1 if none came.
    static int accept_within(int listener, int ms) {
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, ms) != 1) return -1;
        return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    }

    static int segment_size(int fd) {
        int mss = 0;
        socklen_t len = sizeof mss;
        ::getsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &mss, &len);
        return mss;
    }

private:
    static const char* ip_tool() { return "/usr/sbin/ip"; }
    static void ip(std::vector<std::string> args) {
        args.insert(args.begin(), ip_tool());
        run_capture(args, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"});
    }

    void cleanup() {
        if (pump_.joinable()) {
            const std::uint64_t one = 1;
            (void)!::write(stop_, &one, sizeof one);
            pump_.join();
        }
        for (int* fd : {&tun_, &near_, &far_, &stop_})
            if (*fd >= 0) ::close(std::exchange(*fd, -1));
        try {
            ip({"netns", "delete", name_});
        } catch (...) {
        }
    }

    // Moves packets between the TUN (one per read and write) and the
    // socket pair (a byte stream, cut at the IP headers' lengths).
    void pump() {
        std::vector<std::uint8_t> packet(70000), acc;
        for (;;) {
            pollfd fds[3] = {{tun_, POLLIN, 0}, {near_, POLLIN, 0}, {stop_, POLLIN, 0}};
            if (::poll(fds, 3, -1) < 0) continue;
            if (fds[2].revents) return;
            if (fds[0].revents & POLLIN) {
                const ssize_t n = ::read(tun_, packet.data(), packet.size());
                if (n > 0) write_all(near_, packet.data(), std::size_t(n));
            }
            if (fds[1].revents & (POLLIN | POLLHUP)) {
                const ssize_t n = ::read(near_, packet.data(), packet.size());
                if (n <= 0) {
                    // The tunnel side closed: wait for the stop only.
                    pollfd s{stop_, POLLIN, 0};
                    ::poll(&s, 1, -1);
                    return;
                }
                acc.insert(acc.end(), packet.begin(), packet.begin() + n);
                std::size_t at = 0;
                while (acc.size() - at >= 20) {
                    const std::uint8_t* p = acc.data() + at;
                    const std::size_t len = (p[0] >> 4) == 6
                                                ? (acc.size() - at >= 40 ? 40 + (p[4] << 8 | p[5]) : SIZE_MAX)
                                                : std::size_t(p[2] << 8 | p[3]);
                    if (len == SIZE_MAX || acc.size() - at < len) break;
                    (void)!::write(tun_, p, len);
                    at += len;
                }
                acc.erase(acc.begin(), acc.begin() + std::ptrdiff_t(at));
            }
        }
    }

    static void write_all(int fd, const std::uint8_t* data, std::size_t n) {
        while (n > 0) {
            const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
            if (w <= 0) return;
            data += w;
            n -= std::size_t(w);
        }
    }

    Options options_;
    std::string name_;
    int tun_ = -1, near_ = -1, far_ = -1, stop_ = -1;
    std::thread pump_;
};

}  // namespace pavoret::testing
