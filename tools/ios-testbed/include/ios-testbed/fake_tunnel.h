#pragma once
// The device's end of a CoreDevice tunnel: a TUN device in a network
// namespace of its own, whose kernel stack plays the device. Services
// listen on the device's tunnel address inside the namespace (kernel
// sockets); the CDTunnel endpoint answers the handshake and then carries
// the tunnel's IP packets between its connection and the TUN. Needs root
// (see TunNamespace::unavailable).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <pavoret-testing/tun_namespace.h>

namespace pavoret::testbed {

struct FakeTunnelOptions {
    std::string device_address = "fd00::1";
    std::string host_address = "fd00::2";
    int prefix = 64;
};

class FakeTunnelDevice {
public:
    using Options = FakeTunnelOptions;
    using Handler = std::function<void(int fd)>;

    static std::optional<std::string> unavailable() { return pavoret::testing::TunNamespace::unavailable(); }

    explicit FakeTunnelDevice(Options options = Options());
    ~FakeTunnelDevice();
    FakeTunnelDevice(const FakeTunnelDevice&) = delete;
    FakeTunnelDevice& operator=(const FakeTunnelDevice&) = delete;

    const Options& options() const { return options_; }
    // A service on the device's tunnel address: every connection goes to
    // `handler` on a thread of its own. The port it listens on.
    std::uint16_t serve(Handler handler);
    // A UDP socket on the device's tunnel address (port 0 picks one).
    int udp_socket(std::uint16_t port = 0) { return ns_.udp_socket(port); }
    // A service whose connections are relayed to a loopback port here.
    std::uint16_t relay(std::uint16_t loopback_port);

    // The handshake reply body: the two addresses, the MTU and the RSD port.
    std::string reply_body(std::uint16_t rsd_port, std::uint16_t mtu = 1500) const;
    // One tunnel connection: reads the 55-byte request, answers with a
    // CDTunnel frame of `body`, then carries packets until either side
    // ends. The TUN has one tunnel end, so this runs once.
    void carry(int fd, const std::string& body);
    // The request bytes the client sent (empty until one came).
    std::string request() const;

private:
    struct Listener;
    void stop();

    Options options_;
    pavoret::testing::TunNamespace ns_;
    int tunnel_fd_ = -1;
    int stop_fd_ = -1;
    mutable std::mutex mutex_;
    std::condition_variable idle_;
    int carrying_ = 0;
    std::string request_;
    std::vector<std::unique_ptr<Listener>> listeners_;
};

// A CDTunnel frame: the magic, the 2-byte big-endian length, the body.
std::string cdtunnel_frame(const std::string& body);

}  // namespace pavoret::testbed
