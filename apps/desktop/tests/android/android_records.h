#pragma once
// Android device records as the adb monitor reports them.
#include <optional>
#include <string>
#include <vector>

#include <pavoret-android/devices.h>

namespace quillet::testing {

namespace pa = pavoret::android;

inline pa::AndroidDevice transport(const std::string& serial, pa::TransportType type) {
    pa::AndroidDevice d;
    d.serial = serial;
    d.state.kind = pa::DeviceStateKind::Device;
    d.kind.type = type;
    return d;
}

// A phone on the given transports (the first is the primary one).
inline pa::AndroidDeviceInfo phone(const std::string& name, std::uint32_t status, std::vector<pa::TransportType> links,
                                   std::optional<std::string> release = "14") {
    pa::AndroidDeviceInfo info;
    for (std::size_t i = 0; i < links.size(); ++i)
        info.transports.push_back(transport(name + "-" + std::to_string(i), links[i]));
    info.device = info.transports.front();
    info.name.text = name;
    info.stable_id.id = "id-" + name;
    info.android_release = std::move(release);
    info.status = status;
    return info;
}

}  // namespace quillet::testing
