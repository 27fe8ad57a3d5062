#pragma once
// Sources of connections to one device: a port, a client label, its pair
// record. The only one goes through the PC's usbmux service.
#include <cstdint>
#include <string>

#include "ostrel/connection.h"
#include "ostrel/pairing_file.h"
#include "ostrel/usbmuxd.h"

namespace ostrel {

class DeviceProvider {
public:
    virtual ~DeviceProvider() = default;
    virtual std::string debug() const = 0;
    virtual Task<Result<DeviceConnection>> connect(std::uint16_t port) const = 0;
    virtual const std::string& label() const = 0;
    virtual Task<Result<PairingFile>> get_pairing_file() const = 0;
};

// Opens a new usbmux connection for every operation and keeps nothing.
class UsbmuxdProvider final : public DeviceProvider {
public:
    UsbmuxdProvider(UsbmuxdAddr addr, std::uint32_t tag, std::string udid, std::uint32_t device_id, std::string label)
        : addr_(std::move(addr)), tag_(tag), udid_(std::move(udid)), device_id_(device_id), label_(std::move(label)) {}

    std::string debug() const override;
    Task<Result<DeviceConnection>> connect(std::uint16_t port) const override;
    const std::string& label() const override { return label_; }
    Task<Result<PairingFile>> get_pairing_file() const override;

    const UsbmuxdAddr& addr() const { return addr_; }
    std::uint32_t tag() const { return tag_; }
    const std::string& udid() const { return udid_; }
    std::uint32_t device_id() const { return device_id_; }

private:
    UsbmuxdAddr addr_;
    std::uint32_t tag_;
    std::string udid_;
    std::uint32_t device_id_;
    std::string label_;
};

// Tag and device number both come from the device's number.
UsbmuxdProvider new_usbmuxd_provider(const UsbmuxdDevice& device, UsbmuxdAddr addr, std::string label);

}  // namespace ostrel
