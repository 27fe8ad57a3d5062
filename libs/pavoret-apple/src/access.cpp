#include "pavoret-apple/access.h"

#include <atomic>

#include <pavoret-core/log.h>

#include "pavoret-apple/state.h"

namespace pavoret::apple {

using ostrel::OstrelError;
using ostrel::Task;

std::string labelled(std::string_view label, const OstrelError& e) { return std::string(label) + ": " + e.debug(); }

Task<Result<ostrel::UsbmuxdConnection>> connect_usbmuxd_hinted() {
    auto addr = ostrel::usbmuxd_addr_from_env();
    if (!addr) co_return std::unexpected("usbmuxd address: " + addr.error().lower()->text);
    auto c = co_await ostrel::connect_usbmuxd(*addr, 0);
    if (!c) co_return std::unexpected("usbmuxd: " + c.error().debug());
    co_return std::move(*c);
}

Task<Result<ostrel::UsbmuxdProvider>> open_usbmuxd_provider(std::string udid) {
    auto c = co_await connect_usbmuxd_hinted();
    if (!c) co_return std::unexpected(std::move(c.error()));
    auto devices = co_await ostrel::list_usbmuxd_devices(*c);
    if (!devices) co_return std::unexpected(labelled("device", devices.error()));
    for (const auto& d : *devices) {
        if (d.udid != udid) continue;
        auto addr = ostrel::usbmuxd_addr_from_env();
        if (!addr) co_return std::unexpected("usbmuxd address: " + addr.error().lower()->text);
        co_return ostrel::new_usbmuxd_provider(d, *addr, "pavoret");
    }
    co_return std::unexpected(labelled("device", OstrelError(OstrelError::Kind::DeviceNotFound)));
}

Task<Result<std::vector<UsbDeviceEntry>>> list_devices_with_pair_records() {
    auto c = co_await connect_usbmuxd_hinted();
    if (!c) co_return std::unexpected(std::move(c.error()));
    auto devices = co_await ostrel::list_usbmuxd_devices(*c);
    if (!devices) co_return std::unexpected(labelled("device list", devices.error()));
    std::vector<UsbDeviceEntry> out;
    std::size_t ignored = 0;
    for (const auto& d : *devices) {
        if (d.connection_type.kind != ostrel::UsbmuxdConnectionType::Kind::Usb) continue;
        if (out.size() == max_listed_devices) {
            ++ignored;
            continue;
        }
        auto record = co_await ostrel::read_pair_record(*c, d.udid);
        out.push_back({d.udid, record.has_value()});
    }
    apple_devices_ignored = ignored;
    static std::atomic<std::size_t> warned_for{0};
    if (warned_for.exchange(ignored) != ignored && ignored > 0)
        core::logger("Quillet::apple")
            ->warn("apple: usbmux lists {} more devices than the {} taken; they are ignored", ignored, max_listed_devices);
    co_return out;
}

Task<SavedAppleDevice> read_device_info(ostrel::LockdownClient& lockdown) {
    SavedAppleDevice d;
    std::pair<const char*, std::string*> keys[] = {
        {"DeviceName", &d.name}, {"ProductType", &d.productType}, {"ProductVersion", &d.version},
        {"DeviceClass", &d.deviceClass}};
    for (auto& [key, field] : keys) {
        auto v = co_await ostrel::lockdown_get_value(lockdown, std::string(key), std::nullopt);
        if (v && v->as_string()) *field = *v->as_string();
    }
    co_return d;
}

Task<Result<SavedAppleDevice>> open_lockdown_session(std::string udid, std::shared_ptr<std::atomic<bool>> securing) {
    auto provider = co_await open_usbmuxd_provider(udid);
    if (!provider) co_return std::unexpected(std::move(provider.error()));
    auto lockdown = co_await ostrel::lockdown_connect(*provider);
    if (!lockdown) co_return std::unexpected(labelled("lockdown", lockdown.error()));
    auto record = co_await provider->get_pairing_file();
    if (!record) co_return std::unexpected(labelled("pair record (Trust this computer)", record.error()));
    if (securing) *securing = true;
    if (auto s = co_await ostrel::lockdown_start_session(*lockdown, *record); !s)
        co_return std::unexpected(labelled("lockdown session", s.error()));
    if (securing) *securing = false;
    co_return co_await read_device_info(*lockdown);
}

bool identity_is_empty(const SavedAppleDevice& d) {
    return d.name.empty() && d.productType.empty() && d.version.empty() && d.deviceClass.empty();
}

}  // namespace pavoret::apple
