// Multicast DNS answers from anyone on the local network: the message codec
// and the browse cache that joins PTR, SRV, TXT and A records.
#include <pavoret-mdns/browser.h>
#include <pavoret-mdns/dns.h>

#include <cstdlib>

#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> packet(data, size);
    if (auto message = pavoret::mdns::parse_message(packet)) {
        // Every name that was read can be asked for again.
        if (!pavoret::mdns::build_query(message->id, message->questions)) std::abort();
    }
    pavoret::mdns::BrowseCache cache("_remotepairing._tcp.local.");
    cache.add(packet);
    cache.add(packet);
    for (const auto& missing : cache.missing()) {
        pavoret::mdns::Question q{missing.name, missing.type, pavoret::mdns::class_in};
        (void)pavoret::mdns::build_query(1, std::span(&q, 1));
    }
    for (const auto& i : cache.instances()) (void)i.txt_value("authTag");
    return 0;
}
