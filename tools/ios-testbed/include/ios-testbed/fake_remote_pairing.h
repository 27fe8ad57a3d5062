#pragma once
// The device's end of RemotePairing, on a blocking socket: the
// attemptPairVerify handshake, pair-verify against the host key it was
// paired with (its M2 signed with its own long-term key), pair-setup with
// the user's consent (given, refused, or never answered; M6 signed with that
// key), and on the network the encrypted createListener request
// followed by a TLS-PSK listener (OpenSSL) whose CDTunnel handshake and
// packets go to a handler of the test's (a plain socket end). One thread
// per connection; everything stops with the object.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <ostrel/rp_pairing_file.h>

namespace pavoret::testbed {

class PeerServer;

enum class Consent { Accept, Decline, Silent };

struct FakeRemotePairingOptions {
    Consent consent = Consent::Accept;
    std::vector<std::uint8_t> alt_irk = std::vector<std::uint8_t>(16, 0xA7);
    // The port announced in the createListener reply instead of the
    // listener's own (to announce one that does not fit in 16 bits).
    std::optional<std::int64_t> announced_port{};
    // M6 signed over other bytes than a device signs.
    bool bad_m6_signature = false;
};

class FakeRemotePairingDevice {
public:
    using Options = FakeRemotePairingOptions;
    // The plaintext end of an accepted tunnel connection (the CDTunnel
    // request comes first); the handler owns the descriptor.
    using TunnelHandler = std::function<void(int fd)>;

    explicit FakeRemotePairingDevice(Options options = Options());
    ~FakeRemotePairingDevice();
    FakeRemotePairingDevice(const FakeRemotePairingDevice&) = delete;
    FakeRemotePairingDevice& operator=(const FakeRemotePairingDevice&) = delete;

    // One RemotePairing connection until the host ends it.
    void serve(int fd);
    // The same service on a loopback port (the advertised one): a free one,
    // or `wanted` when it is not 0 (asked for before the first call only).
    std::uint16_t network_port(std::uint16_t wanted = 0);
    void set_tunnel(TunnelHandler handler);
    // Ends a consent wait that is never answered: the connection drops.
    void drop_waiting();
    // Forgets the host (its pairing was reset on the device).
    void forget_host();
    // Trusts the host key as a pair-setup would have.
    void paired_with(std::vector<std::uint8_t> key);
    void set_options(Options options);

    std::size_t setups() const { return setups_; }
    std::size_t verified() const { return verified_; }
    std::size_t refused_verifies() const { return refused_verifies_; }
    std::size_t listeners() const { return listeners_; }
    // Blocks until the host sent `n` pairVerifyFailed events (or 10 s
    // passed); the count then.
    std::size_t wait_for_verify_failed_events(std::size_t n);
    // The device's long-term identity (a fresh key per object).
    ostrel::RpDeviceKey device_key() const;
    // The host key of the last pair-setup (empty: never paired).
    std::vector<std::uint8_t> host_key() const;
    // Blocks until a consent wait began (or 10 s passed).
    bool wait_for_consent_wait();

private:
    struct Session;
    Options options() const;
    std::vector<std::uint8_t> device_seed() const;
    bool wait_silently(int fd);
    void count_verify_failed();
    void serve_tunnel(int fd, std::vector<std::uint8_t> psk);
    std::uint16_t open_listener(std::vector<std::uint8_t> psk);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Options options_;
    std::vector<std::uint8_t> host_key_;
    std::vector<std::uint8_t> device_seed_;
    bool consent_waiting_ = false;
    bool drop_ = false;
    std::vector<int> waiting_fds_;
    TunnelHandler tunnel_;
    std::atomic<std::size_t> setups_{0}, verified_{0}, refused_verifies_{0}, listeners_{0};
    std::size_t verify_failed_events_ = 0;  // under mutex_
    std::unique_ptr<PeerServer> network_;
    std::vector<std::unique_ptr<PeerServer>> tunnel_servers_;
};

}  // namespace pavoret::testbed
