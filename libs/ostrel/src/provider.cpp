/*
 * Opens connections to one device through usbmuxd and reads its pairing record. Both operations
 * start by making a new usbmuxd connection from the stored address and tag, and a failure there
 * ends the operation with that error.
 */
#include "ostrel/provider.h"

#include <fmt/format.h>

namespace ostrel {
namespace {

// The operations take copies, so they never read the provider again.
Task<Result<DeviceConnection>> connect_port(UsbmuxdAddr addr, std::uint32_t tag, std::uint32_t device_id,
                                            std::string label, std::uint16_t port) {
    auto c = co_await connect_usbmuxd(std::move(addr), tag);
    if (!c) co_return fail(std::move(c.error()));
    // The usbmuxd connection is handed over by move here. The pair record read below only borrows
    // its own, which stays in the coroutine frame until the read is done.
    co_return co_await connect_device_port(std::move(*c), device_id, port, std::move(label));
}

Task<Result<PairingFile>> pairing_file(UsbmuxdAddr addr, std::uint32_t tag, std::string udid) {
    auto c = co_await connect_usbmuxd(std::move(addr), tag);
    if (!c) co_return fail(std::move(c.error()));
    co_return co_await read_pair_record(*c, std::move(udid));
}

}  // namespace

std::string UsbmuxdProvider::debug() const {
    return fmt::format("UsbmuxdProvider {{ addr: {}, tag: {}, udid: {}, device_id: {}, label: {} }}", addr_.text(),
                       tag_, debug_quote(udid_), device_id_, debug_quote(label_));
}

Task<Result<DeviceConnection>> UsbmuxdProvider::connect(std::uint16_t port) const {
    return connect_port(addr_, tag_, device_id_, label_, port);
}

Task<Result<PairingFile>> UsbmuxdProvider::get_pairing_file() const { return pairing_file(addr_, tag_, udid_); }

UsbmuxdProvider new_usbmuxd_provider(const UsbmuxdDevice& device, UsbmuxdAddr addr, std::string label) {
    // The device id fills two constructor arguments, so the connection tag and the device id start
    // out equal.
    return UsbmuxdProvider(std::move(addr), device.device_id, device.udid, device.device_id, std::move(label));
}

}  // namespace ostrel
