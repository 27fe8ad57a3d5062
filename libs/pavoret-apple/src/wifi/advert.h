#pragma once
// Which paired device a "_remotepairing._tcp" advertisement belongs to (its
// auth tag, keyed by the device's alt IRK), and the network sightings kept
// from one browse pass to the next.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pavoret::apple::wifi {

// SipHash-2-4 (the published algorithm) with a 16-byte key.
std::uint64_t siphash24(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

bool auth_tag_matches(std::span<const std::uint8_t> irk, std::span<const std::uint8_t> identifier,
                      std::string_view auth_tag);

struct SocketAddress {
    std::array<std::uint8_t, 4> ipv4{};
    std::uint16_t port = 0;
    bool operator==(const SocketAddress&) const = default;
};

struct DeviceSighting {
    std::string udid;
    std::chrono::steady_clock::time_point seen_at;
    std::optional<SocketAddress> address;  // none: seen on the cable
    bool paired = false;
};

void drop_advertisements_for(std::vector<DeviceSighting>& list, std::string_view udid);
// Network sightings 45 s old or older go; `now` is injectable for tests.
void keep_fresh_advertisements(std::vector<DeviceSighting>& list,
                               std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace pavoret::apple::wifi
