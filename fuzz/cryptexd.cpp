// What the cryptex service replies: RemoteXPC messages read as property
// lists, then taken apart as error replies, installed-cryptex lists and
// nonce blobs.
#include <ostrel/cryptexd.h>

#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ostrel;
    const auto in = fuzz::bytes(data, size);
    (void)read_length_suffixed_blob(in);
    auto message = decode_xpc_message(in);
    if (!message || !message->message) return 0;
    auto argv = parse_cryptexd_error("install", xpc_object_to_plist(*message->message));
    if (!argv || !*argv) return 0;
    if (const auto* d = (*argv)->as_dictionary()) {
        std::vector<RemoteCryptex> list;
        if (const auto* a = d->find("remote-cryptex-array"); a && a->as_array())
            for (const auto& e : *a->as_array())
                if (auto c = read_remote_cryptex(e)) list.push_back(std::move(*c));
        (void)find_ddi_cryptex_entry(list);
        if (const auto* nonce = d->find("nonce"); nonce && nonce->as_data())
            (void)read_length_suffixed_blob(*nonce->as_data());
    }
    return 0;
}
