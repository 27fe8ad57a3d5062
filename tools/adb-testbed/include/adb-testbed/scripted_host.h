#pragma once
// A scripted stand-in for the adb server's host side, for what the real
// server cannot be made to do (malformed replies, pairing, mDNS, USB rows).
// Each accepted connection runs the handler on its own thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <pavoret-testing/loopback_server.h>

namespace pavoret::testbed {

class ScriptedAdbHost;

// The server's end of one client connection.
class HostPeer {
public:
    HostPeer(int fd, ScriptedAdbHost& owner) : fd_(fd), owner_(owner) {}
    // One smart-socket request (four hex digits and the text); none at the end.
    std::optional<std::string> read_request();
    std::optional<std::string> read_exact(std::size_t n);
    std::string read_to_close();
    bool send(std::string_view bytes);
    int fd() const { return fd_; }

private:
    int fd_;
    ScriptedAdbHost& owner_;
};

// "OKAY" and a length-prefixed body.
std::string okay_body(std::string_view body);
// "FAIL" and a length-prefixed message.
std::string fail_reply(std::string_view message);
// "0004" style prefix of a body.
std::string hex4(std::size_t n);

class ScriptedAdbHost {
public:
    using Handler = std::function<void(HostPeer&)>;
    explicit ScriptedAdbHost(Handler handler);
    ~ScriptedAdbHost();
    ScriptedAdbHost(const ScriptedAdbHost&) = delete;
    ScriptedAdbHost& operator=(const ScriptedAdbHost&) = delete;

    std::uint16_t port() const { return server_.port(); }
    // Every request any connection read, in order.
    std::vector<std::string> requests() const;
    int connections() const { return connections_.load(); }

private:
    friend class HostPeer;
    void record(const std::string& request);

    Handler handler_;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::atomic<int> connections_{0};
    pavoret::testing::LoopbackServer server_;
};

// A free loopback TCP port outside 5037 and the emulator range.
std::uint16_t free_loopback_port();

}  // namespace pavoret::testbed
