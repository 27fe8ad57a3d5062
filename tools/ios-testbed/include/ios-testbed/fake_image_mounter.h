#pragma once
// A fake image mounter behind the fake lockdown (plain, or TLS when the
// service is registered with EnableServiceSSL): answers the mounter's
// commands, takes the raw image after "ReceiveBytesAck" and checks its
// SHA-384 against the digest of the manifest query. A script can replace
// any answer.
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

    std::vector<Command> commands() const;
    std::vector<std::string> command_names() const;
    std::size_t connections() const;
    // The bytes after "ReceiveBytesAck" and whether their SHA-384 equals the
    // digest the manifest query announced.
    std::vector<std::uint8_t> uploaded() const;
    bool upload_matches_digest() const;

private:
    Dictionary answer(const Dictionary& request);
    Config config_;
    mutable std::mutex mutex_;
    Script script_;
    std::vector<Command> commands_;
    std::size_t connections_ = 0;
    ostrel::plist::Data digest_;
    std::vector<std::uint8_t> uploaded_;
};

}  // namespace pavoret::testbed
