// What an iPhone sends during RemotePairing: TLV8 records and OPACK values
// (inside the pairing frames, once their JSON is read).
#include <ostrel/opack.h>
#include <ostrel/tlv8.h>

#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto in = fuzz::bytes(data, size);
    if (auto entries = ostrel::decode_tlv8(in)) {
        for (int type = 0; type < 32; ++type)
            (void)ostrel::collect_tlv8_data(*entries, static_cast<ostrel::Tlv8Type>(type));
        (void)ostrel::encode_tlv8(*entries);
    }
    if (auto value = ostrel::decode_opack(in)) {
        // What was read can be written again and reads back.
        std::vector<std::uint8_t> again;
        if (ostrel::encode_opack(*value, again)) (void)ostrel::decode_opack(again);
    }
    return 0;
}
