// The adb server's "devices -l" listing as raw bytes (today's callers clean
// it first; the parser must not rely on that), and the device information
// built from a row and its properties.
#include <pavoret-android/devices.h>
#include <pavoret-android/naming.h>

#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pavoret::android;
    const std::string_view raw = fuzz::text(data, size);
    // The listing, then (after a NUL) the properties of its rows.
    const std::size_t nul = raw.find('\0');
    const std::string_view listing = raw.substr(0, nul);
    const PropertyMap props = nul == std::string_view::npos ? PropertyMap{} : parse_getprop(raw.substr(nul + 1));
    for (const auto& row : parse_devices_long_rows(raw)) (void)row;
    for (const auto& row : parse_devices_long_rows(listing)) {
        (void)android_device_info(row, nullptr);
        (void)android_device_info(row, &props);
        (void)stable_device_id(row, &props);
    }
    (void)classify_device_serial(listing);
    return 0;
}
