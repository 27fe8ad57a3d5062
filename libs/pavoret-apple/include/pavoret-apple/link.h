#pragma once
// The device link: the tunnel to one device (over USB through lockdown,
// CoreDeviceProxy and the CDTunnel handshake), its userspace TCP adapter and
// the device's service directory read through it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/ip/tcp.hpp>
#include <ostrel/provider.h>
#include <ostrel/rsd.h>
#include <ostrel/tunnel_tcp.h>

#include "pavoret-apple/access.h"
#include "pavoret-apple/cdtunnel.h"

namespace pavoret::apple {

struct DeviceLink {
    std::optional<ostrel::UsbmuxdProvider> provider;  // USB
    std::shared_ptr<ostrel::TunnelTcpAdapter> adapter;
    std::unique_ptr<ostrel::TunnelNet> net;
    std::uint16_t rsd_port = 0;
    bool over_wifi = false;
    ostrel::RsdDirectory directory;

    DeviceLink() = default;
    DeviceLink(DeviceLink&&) noexcept = default;
    DeviceLink& operator=(DeviceLink&&) noexcept = default;
    // Stops the adapter, which closes the tunnel.
    ~DeviceLink();
};

inline constexpr const char* core_device_proxy = "com.apple.internal.devicecompute.CoreDeviceProxy";

inline constexpr const char* trusted_lockdown_service = "com.apple.mobile.lockdown.remote.trusted";

// Without an address the USB road, with one the Wi-Fi road.
ostrel::Task<Text<DeviceLink>> open_device_link(std::string udid, std::optional<asio::ip::tcp::endpoint> address);

// The device's identity read from the trusted lockdown service inside the
// link (check-in, no session). Failures read "lockdown over RSD: ...".
ostrel::Task<Text<SavedAppleDevice>> open_lockdown_over_rsd(const DeviceLink& link);

}  // namespace pavoret::apple
