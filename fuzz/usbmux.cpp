// The usbmux service's address text and its device-list reply (an XML
// property list).
#include <pavoret-platform/usbmux.h>

#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pavoret::platform;
    const std::string_view in = fuzz::text(data, size);
    if (auto address = parse_usbmux_address(in)) (void)address->text();
    if (auto devices = parse_usbmux_device_list(in))
        for (const auto& d : *devices) (void)d.udid.size();
    return 0;
}
