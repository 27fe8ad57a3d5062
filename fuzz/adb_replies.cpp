// What an adb server answers on a host connection (status words, length
// prefixed texts, a reply read to its end) and the texts read out of it:
// properties, encoder listings, install output, the MIUI input check and
// the names made from them.
#include <pavoret-android/adb.h>
#include <pavoret-android/devices.h>
#include <pavoret-android/encoders.h>
#include <pavoret-android/install.h>
#include <pavoret-android/naming.h>
#include <pavoret-android/session.h>

#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pavoret;
    using namespace pavoret::android;
    if (size > fuzz::socket_input_max) return 0;
    const auto in = fuzz::bytes(data, size);
    {
        fuzz::Peer peer(data, size);
        AdbConnection conn(peer.take());
        if (conn.read_status()) {
            if (auto text = conn.read_length_prefixed()) (void)parse_devices_long_rows(*text);
            (void)conn.read_to_end(4096);
        }
    }
    if (size >= 4) (void)parse_length_prefix(std::span<const std::uint8_t, 4>(data, 4));
    const std::string text = bytes_to_text(in);
    const PropertyMap props = parse_getprop(text);
    (void)device_brand(props);
    (void)market_display_name(props);
    (void)device_characteristics(props);
    for (const auto& e : parse_encoder_list(text)) (void)e;
    (void)is_input_blocked_by_miui(text);
    (void)parse_pm_install_output(text);
    (void)clean_prop_value(text);
    (void)model_display_name(text);
    (void)fallback_display_name(text);
    (void)device_display_name(text, text.substr(0, text.size() / 2));
    (void)canonical_brand(text);
    (void)is_placeholder_serial(text);
    (void)windows_safe_chars(text);
    return 0;
}
