// Property lists from a device or a usbmux service (XML or binary), the pair
// records inside them, and the HTTP answers of the personalisation server.
#include <ostrel/http.h>
#include <ostrel/pairing_file.h>
#include <ostrel/plist.h>

#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in = fuzz::text(data, size);
    if (auto value = ostrel::plist::from_bytes(in)) {
        (void)ostrel::plist::pretty_print_plist(*value, 0);
        (void)ostrel::plist::debug_text(*value);
        // What was read can be written again in both forms.
        if (auto xml = ostrel::plist::to_xml(*value)) (void)ostrel::plist::from_xml(*xml);
        if (auto binary = ostrel::plist::to_binary(*value)) (void)ostrel::plist::from_binary(*binary);
    }
    (void)ostrel::parse_pairing_file(in);
    (void)ostrel::normalize_pem(in);
    (void)ostrel::parse_http_response_head(in);
    (void)ostrel::decode_chunked_body(in);
    (void)ostrel::parse_http_url(in);
    (void)ostrel::valid_tls_server_name(std::string(in));
    (void)ostrel::resolve_http_location("https://h:444/a/b", in);
    return 0;
}
