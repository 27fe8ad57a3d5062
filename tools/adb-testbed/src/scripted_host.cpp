/*
 * Plays an adb server whose answers a test writes itself. For a connection the handler gets a
 * HostPeer, reads length-prefixed requests from it and sends back raw bytes, often built with
 * okay_body() or fail_reply(). Requests are recorded under mutex_ as they are read, so a test can
 * inspect them while connections are running. free_loopback_port() serves tests that start a
 * server of their own.
 */
#include "adb-testbed/scripted_host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <stdexcept>

namespace pavoret::testbed {

// Pads to four digits but doesn't cut: 12 gives "000c", while 65536 would give five digits and
// break the framing. Keep bodies at 65535 bytes or less.
std::string hex4(std::size_t n) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04zx", n);
    return buf;
}

std::string okay_body(std::string_view body) { return "OKAY" + hex4(body.size()) + std::string(body); }
std::string fail_reply(std::string_view message) { return "FAIL" + hex4(message.size()) + std::string(message); }

// All or nothing: if the stream ends early, the bytes read so far are dropped.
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
    // Recorded before the handler can answer, so a client that has its reply will find the request
    // in requests(). Incomplete requests are not recorded.
    if (text) owner_.record(*text);
    return text;
}

// An error ends the text just as a normal close does; what arrived until then is returned.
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
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE could end the test process. The loop covers partial sends.
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

ScriptedAdbHost::ScriptedAdbHost(Handler handler)
    : handler_(std::move(handler)), server_([this](int fd) {
          // Counted before the handler runs, so connections that send no request count too.
          ++connections_;
          HostPeer peer(fd, *this);
          handler_(peer);
      }) {}

// Stops the server before the members that its connections use are destroyed.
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
    // Below the kernel's ephemeral range (32768 and up): the kernel never
    // hands such a port to another test's outgoing connection between this
    // probe and the bind of the server that is given it.
    thread_local std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pick(20000, 32000);
    for (int attempt = 0; attempt < 500; ++attempt) {
        const auto port = static_cast<std::uint16_t>(pick(random));
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Without a socket no port can be tried, so this goes straight to the exception.
        if (fd < 0) break;
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A successful bind shows that the port is free now. It is given up again at once, so the
        // port isn't reserved for the caller.
        const bool free = ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
        ::close(fd);
        if (free) return port;
    }
    throw std::runtime_error("no free loopback port");
}

}  // namespace pavoret::testbed
