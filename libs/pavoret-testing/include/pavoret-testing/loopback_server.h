#pragma once
// A server for test peers, on 127.0.0.1 or on a listening socket the caller
// made (a UNIX socket): every accepted connection runs the handler on its own
// thread; stop() (or the destructor) shuts every connection down and joins
// the threads.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

namespace pavoret::testing {

class LoopbackServer {
public:
    using Handler = std::function<void(int fd)>;

    // `acceptable` may refuse ports (the server then binds again).
    explicit LoopbackServer(Handler handler, std::function<bool(std::uint16_t)> acceptable = {})
        : handler_(std::move(handler)) {
        for (int attempt = 0; attempt < 20 && listen_fd_ < 0; ++attempt) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t len = sizeof sa;
            if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0 ||
                ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0 ||
                (acceptable && !acceptable(ntohs(sa.sin_port)))) {
                ::close(fd);
                continue;
            }
            listen_fd_ = fd;
            port_ = ntohs(sa.sin_port);
        }
        if (listen_fd_ < 0) throw std::runtime_error("cannot listen on loopback");
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    // Serves `listening_fd` (bound and listening; the server closes it).
    // TCP connections get TCP_NODELAY.
    LoopbackServer(int listening_fd, bool tcp, Handler handler)
        : handler_(std::move(handler)), listen_fd_(listening_fd), tcp_(tcp) {
        if (tcp_) {
            sockaddr_in sa{};
            socklen_t len = sizeof sa;
            if (::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len) == 0) port_ = ntohs(sa.sin_port);
        }
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~LoopbackServer() { stop(); }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::uint16_t port() const { return port_; }
    // Connections taken before stop().
    std::size_t accepted() const { return accepted_; }

    void stop() {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            stopping_ = true;
            for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
        }
        ::shutdown(listen_fd_, SHUT_RDWR);
        acceptor_.join();
        ::close(listen_fd_);
        for (auto& w : workers_) w.thread.join();
    }

private:
    void accept_loop() {
        for (;;) {
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (tcp_) {
                int one = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            }
            std::lock_guard lock(mutex_);
            if (stopping_) {
                ::close(fd);
                return;
            }
            ++accepted_;
            // Finished workers are joined as new ones come: a client that
            // connects thousands of times a second would otherwise run the
            // test out of threads.
            std::erase_if(workers_, [](Worker& w) {
                if (!*w.done) return false;
                w.thread.join();
                return true;
            });
            auto done = std::make_shared<std::atomic<bool>>(false);
            try {
                workers_.push_back({std::thread([this, fd, done] {
                                        handler_(fd);
                                        std::lock_guard lock(mutex_);
                                        ::shutdown(fd, SHUT_RDWR);
                                        std::erase(fds_, fd);
                                        ::close(fd);
                                        *done = true;
                                    }),
                                    done});
                fds_.push_back(fd);
            } catch (const std::system_error&) {
                ::close(fd);  // no thread for it: the client sees it closed
            }
        }
    }

    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    Handler handler_;
    int listen_fd_ = -1;
    bool tcp_ = true;
    std::uint16_t port_ = 0;
    std::atomic<std::size_t> accepted_{0};
    std::thread acceptor_;
    std::mutex mutex_;
    bool stopping_ = false;
    std::vector<int> fds_;
    std::vector<Worker> workers_;
};

}  // namespace pavoret::testing
