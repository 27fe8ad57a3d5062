/*
 * Runs a real adb server on its own loopback port and home directory, apart from any other adb
 * server on the machine. Commands go through the adb program, while queries, attaching and
 * shutdown use raw sockets with the host protocol: four hex digits of length, then the text.
 * attach() returns only when the server reports the fake device as present, and kill(), which the
 * destructor also calls, waits for the port to stop answering.
 */
#include "adb-testbed/real_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <pavoret-testing/process.h>

#include "adb-testbed/fake_adbd.h"
#include "adb-testbed/scripted_host.h"

namespace pavoret::testbed {
namespace {

// The caller owns the returned descriptor; -1 means that nothing accepted the connection.
int connect_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    // A server that stays silent for 10 seconds makes recv() fail instead of hanging the test.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// False on end of stream, timeout or error alike. Asking for 0 bytes succeeds, which an empty
// reply body needs.
bool recv_exact(int fd, std::string& out, std::size_t n) {
    out.assign(n, '\0');
    std::size_t done = 0;
    while (done < n) {
        const ssize_t got = ::recv(fd, out.data() + done, n - done, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace

// Takes nothing from the caller's environment, so adb settings there have no effect on the test
// server.
std::vector<std::string> adb_server_env(const std::filesystem::path& home) {
    return {"HOME=" + home.string(), "TMPDIR=" + home.string(), "PATH=/usr/bin:/bin"};
}

// port_ has to be set before the first adb() call, which passes it with -P.
RealAdbServer::RealAdbServer() : port_(free_loopback_port()) {
    adb({"start-server"});
    running_ = true;
}

RealAdbServer::~RealAdbServer() { kill(); }

std::vector<std::string> RealAdbServer::env() const { return adb_server_env(home_.path()); }

std::string RealAdbServer::adb(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {adb_program, "-P", std::to_string(port_)};
    argv.insert(argv.end(), args.begin(), args.end());
    return pavoret::testing::run_capture(argv, env());
}

// "host:version" is sent as "000chost:version", and the answer "OKAY0004abcd" gives "abcd". A FAIL
// reply and a broken connection both give no value.
std::optional<std::string> RealAdbServer::host_query(const std::string& request) const {
    const int fd = connect_loopback(port_);
    if (fd < 0) return std::nullopt;
    const std::string framed = hex4(request.size()) + request;
    std::string status, len, body;
    std::optional<std::string> result;
    if (::send(fd, framed.data(), framed.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(framed.size()) &&
        recv_exact(fd, status, 4) && status == "OKAY" && recv_exact(fd, len, 4) &&
        recv_exact(fd, body, std::stoul(len, nullptr, 16)))
        result = body;
    ::close(fd);
    return result;
}

void RealAdbServer::attach(FakeAdbd& fake) const {
    const auto reply = host_query("host:connect:127.0.0.1:" + std::to_string(fake.port()));
    // The text is checked too, because adb answers OKAY even when the connect itself failed.
    if (!reply || reply->find("connected to") == std::string::npos)
        throw std::runtime_error("adb server did not connect the fake device: " + reply.value_or("no answer"));
    if (!fake.wait_connected(std::chrono::seconds(10))) throw std::runtime_error("fake device saw no CNXN");
    // The server marks the device online right after our CNXN; wait-for
    // returns once it has.
    const int fd = connect_loopback(port_);
    const std::string request = "host-serial:" + fake.serial() + ":wait-for-any-device";
    const std::string framed = hex4(request.size()) + request;
    std::string status;
    // Two replies are expected: the first OKAY accepts the request, the second comes when the
    // device is there.
    const bool ok = fd >= 0 && ::send(fd, framed.data(), framed.size(), MSG_NOSIGNAL) > 0 &&
                    recv_exact(fd, status, 4) && status == "OKAY" && recv_exact(fd, status, 4) && status == "OKAY";
    if (fd >= 0) ::close(fd);
    if (!ok) throw std::runtime_error("adb server did not list the fake device");
}

void RealAdbServer::kill() {
    if (!running_) return;
    // Cleared first, so that a later call, such as the destructor's, does nothing.
    running_ = false;
    const int fd = connect_loopback(port_);
    if (fd < 0) return;
    const std::string framed = "0009host:kill";
    ::send(fd, framed.data(), framed.size(), MSG_NOSIGNAL);
    std::string status;
    recv_exact(fd, status, 4);
    // The server closes its sockets as it exits; wait until the port is free.
    char byte;
    // Ends when the server closes the socket, or when the receive timeout expires.
    while (::recv(fd, &byte, 1, 0) > 0) {
    }
    ::close(fd);
    // A refused connection shows that the listener is gone. The sleeps add up to 2 seconds at
    // most.
    for (int i = 0; i < 400; ++i) {
        const int probe = connect_loopback(port_);
        if (probe < 0) return;
        ::close(probe);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace pavoret::testbed
