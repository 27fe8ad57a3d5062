#pragma once
// The stored remote-pairing record of one device: "remote_" + UDID +
// ".plist" in the record folder.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace pavoret::apple {

struct RemotePairRecord {
    std::string udid;                       // from the file name
    std::vector<std::uint8_t> private_key;  // Ed25519 seed; wiped when dropped
    std::vector<std::uint8_t> public_key;
    std::vector<std::uint8_t> peer_alt_irk;  // the device's, 16 bytes; wiped when dropped
    // The device's long-term identity proved at pair-setup; both empty in a
    // record written before devices had to prove it.
    std::string peer_identifier;
    std::vector<std::uint8_t> peer_public_key;  // 32 bytes when present
    RemotePairRecord() = default;
    explicit RemotePairRecord(std::string id) : udid(std::move(id)) {}
    RemotePairRecord(const RemotePairRecord&) = default;
    RemotePairRecord(RemotePairRecord&&) noexcept = default;
    RemotePairRecord& operator=(const RemotePairRecord& other);
    RemotePairRecord& operator=(RemotePairRecord&& other) noexcept;
    ~RemotePairRecord() { wipe(); }
    // Zeroes and empties the private key and the altIRK.
    void wipe();
    // Whether pair-verify can make the device prove who it is.
    bool has_device_key() const { return peer_public_key.size() == 32 && !peer_identifier.empty(); }
};

}  // namespace pavoret::apple
