// What the signing service answers (status text, request string, the
// property list inside) and the build manifests a disk-image set carries:
// the identity matching, the manifest entries with their rules and the
// cryptex request and properties built from them.
#include <ostrel/tss.h>

#include "fuzz.h"

// Reads the same bytes first as a signing answer, then as a property list holding a build
// manifest. Each identity that is a dictionary is looked up by its own board and chip and made
// into a request under its own rules. A separate search for the cryptex identity then feeds
// another request and the properties encoded for XPC.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ostrel;
    const std::string_view in = fuzz::text(data, size);
    if (auto answer = parse_tss_response(in); answer && answer->as_dictionary())
        (void)read_ap_img4_ticket(*answer->as_dictionary());
    (void)utf8_lossy(in);

    auto manifest = plist::from_bytes(in);
    if (!manifest || !manifest->as_dictionary()) return 0;
    // This reference and the pointers found through it lead into manifest, which has to stay alive
    // and unchanged while they are used.
    const plist::Dictionary& build = *manifest->as_dictionary();
    const plist::Dictionary parameters{{"ApProductionMode", plist::Value(true)},
                                       {"ApSecurityMode", plist::Value(true)},
                                       {"ApSupportsImg4", plist::Value(true)}};
    if (const auto* identities = build.find("BuildIdentities"); identities && identities->as_array()) {
        for (const auto& identity : *identities->as_array()) {
            const auto* d = identity.as_dictionary();
            if (!d) continue;
            const auto board = read_identity_hex(d->find("ApBoardID"));
            const auto chip = read_identity_hex(d->find("ApChipID"));
            // The lookup needs both numbers; the manifest entries below are built even when one
            // can't be read.
            if (board && chip) (void)find_build_identity(build, *board, *chip);
            plist::Array rules;
            if (const auto* r = d->find("Rules"); r && r->as_array()) rules = *r->as_array();
            // A fresh request for each identity keeps the entries of one out of the next.
            PersonalizationRequest request = new_tss_request();
            (void)add_manifest_entries(request, *d, parameters, rules);
            (void)plist::to_xml(plist::Value(request.entries()));
        }
    }
    if (auto identity = find_cryptex_build_identity(build)) {
        const plist::Dictionary* ids = build.find("Identifiers") ? build.find("Identifiers")->as_dictionary() : nullptr;
        // The last argument below is the first eighth of the input: 800 bytes give 100, and fewer
        // than 8 give an empty span.
        PersonalizationRequest request = new_tss_request();
        (void)build_cryptex_tss_request(request, **identity, ids ? *ids : plist::Dictionary(),
                                        fuzz::bytes(data, size / 8));
        (void)get_cryptex_nonce_domain(**identity);
        if (auto props = build_cryptex_properties(**identity)) (void)encode_xpc_payload(XPCObject(std::move(*props)));
    }
    return 0;
}
