// Wireless-debugging texts: host and port, the adb server's pair and
// connect replies, mDNS service lines and the phone's Wi-Fi address.
#include <pavoret-android/wireless.h>

#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pavoret::android;
    const std::string_view in = fuzz::text(data, size);
    (void)parse_host_port(in);
    (void)parse_pair_reply(in);
    (void)parse_connect_reply(in);
    (void)parse_wlan_address(in);
    std::size_t start = 0;
    while (start <= in.size()) {
        const std::size_t nl = in.find('\n', start);
        (void)parse_mdns_service(in.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return 0;
}
