#pragma once
// The device link: the tunnel to one device (over USB through lockdown,
// CoreDeviceProxy and the CDTunnel handshake), its userspace TCP adapter and
// the device's service directory read through it.
#include <chrono>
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
#include "pavoret-apple/wifi_pairing.h"

namespace pavoret::apple {

struct DeviceLink {
    std::unique_ptr<ostrel::RemotePairingClient> control;  // Wi-Fi: held open for the link's life
    std::optional<ostrel::UsbmuxdProvider> provider;       // USB
    std::shared_ptr<ostrel::TunnelTcpAdapter> adapter;
    std::unique_ptr<ostrel::TunnelNet> net;
    std::uint16_t rsd_port = 0;
    bool over_wifi = false;
    // Wi-Fi: the device did not prove the key of its record (a record from
    // before devices had to); it is told no secret.
    bool device_unverified = false;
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
ostrel::Task<Result<DeviceLink>> open_device_link(std::string udid, std::optional<asio::ip::tcp::endpoint> address);

// The Wi-Fi road: the tunnel of the Wi-Fi pairing, its adapter started on
// this runtime, the service directory read through it.
ostrel::Task<Result<DeviceLink>> connect_wifi_rsd(asio::ip::tcp::endpoint address, RemotePairRecord record);

// The identity of a device found on the network, read over a Wi-Fi link
// that is closed again.
ostrel::Task<Result<SavedAppleDevice>> read_wifi_device_info(std::string udid, asio::ip::tcp::endpoint address);
// The thread "pavoret-apple-info" running run_wifi_info_thread; not joined.
void spawn_wifi_info_thread(std::shared_ptr<AppleState> state, std::string udid, asio::ip::tcp::endpoint address);
// Reads the identity within `limit` on a runtime of its own, logs the
// outcome and keeps (and saves) an identity that names a product type.
void run_wifi_info_thread(const std::shared_ptr<AppleState>& state, const std::string& udid,
                          asio::ip::tcp::endpoint address, std::chrono::milliseconds limit = std::chrono::seconds(20));

// The device's identity read from the trusted lockdown service inside the
// link (check-in, no session). Failures read "lockdown over RSD: ...".
ostrel::Task<Result<SavedAppleDevice>> open_lockdown_over_rsd(const DeviceLink& link);

}  // namespace pavoret::apple
