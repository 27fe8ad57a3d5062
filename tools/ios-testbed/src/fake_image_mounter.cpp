/*
 * Answers plist requests on a socket the way a device's image mounter does, so that tests can
 * drive a host against it. serve() runs one connection: it records each request, lets the script
 * reply first, falls back to answer(), and then takes in the raw bytes that follow a ReceiveBytes.
 * Tests steer it with the script and hold_mount() and read back the commands, the upload and the
 * digest. Connections and tests share this state under mutex_, and held_changed_ links a held
 * MountImage with the test that waits for it.
 */
#include "ios-testbed/fake_image_mounter.h"

#include <poll.h>

#include <openssl/evp.h>

namespace pavoret::testbed {
using ostrel::plist::Value;

void FakeImageMounter::set_script(Script script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
}

void FakeImageMounter::hold_mount(bool hold) {
    {
        std::lock_guard lock(mutex_);
        hold_ = hold;
    }
    // Lets a held MountImage go on at once instead of at the end of its 50 ms wait.
    held_changed_.notify_all();
}

// False means that the limit passed with no MountImage held.
bool FakeImageMounter::wait_for_held_mount(std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return held_changed_.wait_for(lock, limit, [this] { return held_ > 0; });
}

// True tells serve() to send the reply, false that the connection has to end without one.
bool FakeImageMounter::wait_while_held(int fd) {
    std::unique_lock lock(mutex_);
    if (!hold_) return true;
    ++held_;
    held_changed_.notify_all();
    bool present = true;
    // The host sends nothing while it awaits the reply: anything readable
    // is its hang-up (or the server shutting down).
    while (hold_ && present) {
        // Waits in slices of 50 ms, since the condition variable cannot signal a hang-up on fd.
        // The poll after it must not block, because the mutex is held again by then.
        held_changed_.wait_for(lock, std::chrono::milliseconds(50), [this] { return !hold_; });
        pollfd p{fd, POLLIN, 0};
        present = ::poll(&p, 1, 0) != 1;
    }
    --held_;
    return present;
}

std::vector<FakeImageMounter::Command> FakeImageMounter::commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
}

std::vector<std::string> FakeImageMounter::command_names() const {
    std::vector<std::string> out;
    // commands() returns a copy, so the lock is free again while the names are read.
    for (const auto& c : commands()) {
        const auto* name = c.request.find("Command");
        out.push_back(name && name->as_string() ? *name->as_string() : "?");
    }
    return out;
}

std::size_t FakeImageMounter::connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

std::vector<std::uint8_t> FakeImageMounter::uploaded() const {
    std::lock_guard lock(mutex_);
    return uploaded_;
}

bool FakeImageMounter::upload_matches_digest() const {
    std::lock_guard lock(mutex_);
    std::uint8_t out[48];
    unsigned n = 0;
    EVP_Digest(uploaded_.data(), uploaded_.size(), out, &n, EVP_sha384(), nullptr);
    // The length test comes first: a missing or odd-sized digest gives false, and std::equal never
    // reads beyond the 48 bytes in out.
    return digest_.size() == 48 && std::equal(digest_.begin(), digest_.end(), out);
}

Dictionary FakeImageMounter::answer(const Dictionary& request) {
    const auto* command = request.find("Command");
    const std::string name = command && command->as_string() ? *command->as_string() : "";
    auto error = [](const char* text) { return Dictionary{{"Error", Value(text)}}; };
    if (name == "CopyDevices") return Dictionary{{"EntryList", ostrel::plist::Array{}}, {"Status", Value("Complete")}};
    if (name == "QueryPersonalizationManifest") {
        if (!config_.manifest) return error("MissingManifest");
        return Dictionary{{"ImageSignature", Value(*config_.manifest)}};
    }
    if (name == "QueryPersonalizationIdentifiers")
        return Dictionary{{"PersonalizationIdentifiers", Value(config_.identifiers)}};
    if (name == "QueryNonce") return Dictionary{{"PersonalizationNonce", Value(config_.nonce)}};
    if (name == "ReceiveBytes") return Dictionary{{"Status", Value("ReceiveBytesAck")}};
    if (name == "MountImage") return Dictionary{{"Status", Value("Complete")}};
    return error("UnknownCommand");
}

void FakeImageMounter::serve(int fd) {
    std::size_t number = 0;
    {
        std::lock_guard lock(mutex_);
        // Numbers start at 1 and tell which connection a recorded command came from.
        number = ++connections_;
    }
    PeerChannel channel(fd);
    if (config_.tls && channel.accept_tls(*config_.tls)) return;
    while (auto request = channel.read_plist()) {
        Script script;
        {
            std::lock_guard lock(mutex_);
            // Recorded before any reply, so a held MountImage already shows in commands().
            commands_.push_back({number, *request});
            const auto* command = request->find("Command");
            const auto* d = request->find("ImageSignature");
            if (command && command->as_string() && *command->as_string() == "QueryPersonalizationManifest" && d &&
                d->as_data())
                digest_ = *d->as_data();
            // Copied so that the script runs without mutex_ and may itself call methods that lock
            // it. A set_script() in the meantime counts from the next request.
            script = script_;
        }
        std::optional<Dictionary> reply;
        if (script) reply = script(*request);
        if (!reply) reply = answer(*request);
        const auto* command = request->find("Command");
        if (command && command->as_string() && *command->as_string() == "MountImage" && !wait_while_held(fd)) return;
        if (!channel.send_plist(*reply)) return;
        const auto* status = reply->find("Status");
        // Raw bytes follow only an acknowledged ReceiveBytes. If the script answers with anything
        // else, the next read expects a plist again.
        if (command && command->as_string() && *command->as_string() == "ReceiveBytes" && status &&
            status->as_string() && *status->as_string() == "ReceiveBytesAck") {
            const auto* size = request->find("ImageSize");
            // An ImageSize that is missing or not an integer counts as 0: no bytes are read and
            // uploaded_ becomes empty.
            const auto length = size && size->as_integer() ? size->as_integer()->as_unsigned().value_or(0) : 0;
            std::vector<std::uint8_t> bytes(length);
            if (length > 0 && !channel.read_exact(bytes.data(), bytes.size())) return;
            {
                std::lock_guard lock(mutex_);
                // Stored before the final reply, so a test that has seen Complete finds the bytes
                // in uploaded().
                uploaded_ = std::move(bytes);
            }
            Dictionary done{{"Status", Value("Complete")}};
            // This made-up command lets a script replace the closing status, for example with an
            // error. It is not added to commands_.
            if (script)
                if (auto r = script(Dictionary{{"Command", Value("(upload finished)")}})) done = *r;
            if (!channel.send_plist(done)) return;
        }
    }
}

}  // namespace pavoret::testbed
