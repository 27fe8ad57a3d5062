#include "adb-testbed/scripted_host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace pavoret::testbed {

std::string hex4(std::size_t n) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04zx", n);
    return buf;
}

std::string okay_body(std::string_view body) { return "OKAY" + hex4(body.size()) + std::string(body); }
std::string fail_reply(std::string_view message) { return "FAIL" + hex4(message.size()) + std::string(message); }

std::optional<std::string> HostPeer::read_exact(std::size_t n) {
    std::string out(n, '\0');
    std::size_t done = 0;
    while (done < n) {
        const ssize_t got = ::recv(fd_, out.data() + done, n - done, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::nullopt;
        done += static_cast<std::size_t>(got);
    }
    return out;
}

std::optional<std::string> HostPeer::read_request() {
    auto len = read_exact(4);
    if (!len) return std::nullopt;
    auto text = read_exact(std::stoul(*len, nullptr, 16));
    if (text) owner_.record(*text);
    return text;
}

std::string HostPeer::read_to_close() {
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return out;
        out.append(buf, static_cast<std::size_t>(got));
    }
}

bool HostPeer::send(std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

ScriptedAdbHost::ScriptedAdbHost(Handler handler)
    : handler_(std::move(handler)), server_([this](int fd) {
          ++connections_;
          HostPeer peer(fd, *this);
          handler_(peer);
      }) {}

ScriptedAdbHost::~ScriptedAdbHost() { server_.stop(); }

void ScriptedAdbHost::record(const std::string& request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
}

std::vector<std::string> ScriptedAdbHost::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::uint16_t free_loopback_port() {
    pavoret::testing::LoopbackServer probe([](int) {}, [](std::uint16_t port) {
        return port != 5037 && (port < 5555 || port > 5585);
    });
    return probe.port();
}

}  // namespace pavoret::testbed
