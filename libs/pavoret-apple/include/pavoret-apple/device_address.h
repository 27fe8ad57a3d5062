/*
 * Converts in both directions by copying raw address bytes in network order, with `v6` choosing
 * the family; IPv4 uses the first 4 bytes of the array and IPv6 the first 16, so both directions
 * must keep that layout.
 */
#pragma once
// A device row's address and Asio's endpoint, for the files that connect.
#include <algorithm>

#include <asio/ip/tcp.hpp>

#include "pavoret-apple/state.h"

namespace pavoret::apple {

inline DeviceAddress to_device_address(const asio::ip::tcp::endpoint& e) {
    DeviceAddress a;
    const auto ip = e.address();
    if (ip.is_v6()) {
        const auto v6 = ip.to_v6();
        const auto b = v6.to_bytes();
        std::copy(b.begin(), b.end(), a.bytes.begin());
        a.v6 = true;
        // A link-local address (fe80::) is ambiguous without its interface, so the scope must
        // survive the round trip.
        a.scope_id = static_cast<std::uint32_t>(v6.scope_id());
    } else {
        const auto b = ip.to_v4().to_bytes();
        // `v6` and `scope_id` keep their defaults here.
        std::copy(b.begin(), b.end(), a.bytes.begin());
    }
    a.port = e.port();
    return a;
}

inline asio::ip::tcp::endpoint to_endpoint(const DeviceAddress& a) {
    if (a.v6) {
        asio::ip::address_v6::bytes_type b;
        std::copy_n(a.bytes.begin(), b.size(), b.begin());
        return {asio::ip::address_v6(b, a.scope_id), a.port};
    }
    asio::ip::address_v4::bytes_type b;
    std::copy_n(a.bytes.begin(), b.size(), b.begin());
    return {asio::ip::address_v4(b), a.port};
}

// No address stays no address.
inline std::optional<asio::ip::tcp::endpoint> to_endpoint(const std::optional<DeviceAddress>& a) {
    if (!a) return std::nullopt;
    return to_endpoint(*a);
}

}  // namespace pavoret::apple
