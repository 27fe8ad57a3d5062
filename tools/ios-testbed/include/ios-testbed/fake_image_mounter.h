#pragma once
// A fake image mounter behind the fake lockdown (plain, or TLS when the
// service is registered with EnableServiceSSL): answers the mounter's
// commands, takes the raw image after "ReceiveBytesAck" and checks its
// SHA-384 against the digest of the manifest query. A script can replace
// any answer; the mount's reply can be held back.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <ios-testbed/fake_device.h>

namespace pavoret::testbed {

class FakeImageMounter {
public:
    struct Config {
        std::optional<ostrel::plist::Data> manifest;  // nothing: the device holds none ("Error" reply)
        Dictionary identifiers;
        ostrel::plist::Data nonce = ostrel::plist::Data(32, 0x5A);
        std::optional<TlsServerIdentity> tls;  // accept TLS first
    };
    struct Command {
        std::size_t connection = 0;  // 1 for the first accepted
        Dictionary request;
    };
    // A reply instead of the usual one; nothing: usual.
    using Script = std::function<std::optional<Dictionary>(const Dictionary& request)>;

    explicit FakeImageMounter(Config config) : config_(std::move(config)) {}
    void serve(int fd);
    void set_script(Script script);

    // While held, the reply to "MountImage" waits until the hold is lifted
    // or the host drops the connection.
    void hold_mount(bool hold);
    // True once a mount's reply waits, within the limit.
    bool wait_for_held_mount(std::chrono::milliseconds limit) const;

    std::vector<Command> commands() const;
    std::vector<std::string> command_names() const;
    std::size_t connections() const;
    // The bytes after "ReceiveBytesAck" and whether their SHA-384 equals the
    // digest the manifest query announced.
    std::vector<std::uint8_t> uploaded() const;
    bool upload_matches_digest() const;

private:
    Dictionary answer(const Dictionary& request);
    // False when the host went away while the reply was held.
    bool wait_while_held(int fd);
    Config config_;
    mutable std::mutex mutex_;
    mutable std::condition_variable held_changed_;
    bool hold_ = false;
    std::size_t held_ = 0;
    Script script_;
    std::vector<Command> commands_;
    std::size_t connections_ = 0;
    ostrel::plist::Data digest_;
    std::vector<std::uint8_t> uploaded_;
};

}  // namespace pavoret::testbed
