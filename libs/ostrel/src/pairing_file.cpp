/*
 * Turns the bytes of a pairing record into a PairingFile. The plist is parsed, its fields are
 * checked and collected into a raw record, and the three certificates are then brought to PEM form
 * and reduced to DER, while the private keys pass through unchanged. parse_pairing_file runs these
 * steps in order, logs the detailed cause of a failure and returns a more general error.
 */
#include "ostrel/pairing_file.h"

#include <memory>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <pavoret-core/utf8.h>

#include "log.h"

namespace ostrel {
namespace {

auto log() { return detail::log("ostrel::pairing_file"); }

// Every character is of the base64 alphabet, "=" or white space.
bool looks_like_base64(std::string_view text) {
    // Works on code points rather than bytes so that white space outside ASCII is recognised too.
    // Empty text passes.
    for (char32_t cp : pavoret::core::decode_utf8(text)) {
        const bool alphabet = (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9') ||
                              cp == '+' || cp == '/' || cp == '=';
        if (!alphabet && !pavoret::core::is_unicode_space(cp)) return false;
    }
    return true;
}

std::string openssl_error(const char* fallback) {
    // Takes the oldest queued error and then empties the queue, so that leftovers are not blamed
    // on a later call. The fallback serves when OpenSSL queued nothing.
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (!e) return fallback;
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

// The DER bytes of the first CERTIFICATE section.
Result<plist::Data> pem_certificate(const std::string& pem) {
    // The BIO reads from pem's own memory without copying it, so pem must outlive it.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())), BIO_free);
    // Drops errors left by earlier calls on this thread, which would otherwise be reported as the
    // reason for a failure here.
    ERR_clear_error();
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long len = 0;
        // This is also how the loop ends: each pass reads the next section, and when none is left
        // the read fails.
        if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1)
            return fail(OstrelError::pem_parse_failed(openssl_error("no certificate section")));
        // The name is compared and the data copied before the buffers are freed; OpenSSL allocated
        // them and the caller has to release them.
        const bool certificate = std::string_view(name) == "CERTIFICATE";
        plist::Data der(data, data + len);
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
        // Other sections, such as a key placed ahead of the certificate, are skipped.
        if (certificate) return der;
    }
}

template <class T>
Result<void> take(const plist::Dictionary& d, const char* key, T& out, bool required);

template <>
Result<void> take(const plist::Dictionary& d, const char* key, plist::Data& out, bool required) {
    const plist::Value* v = d.find(key);
    // An absent optional field succeeds and leaves `out` untouched, so the caller has to test for
    // presence itself. A field of the wrong type is an error even when optional.
    if (!v) {
        if (required) return fail(OstrelError::plist(std::string("missing field `") + key + "`"));
        return {};
    }
    if (!v->as_data()) return fail(OstrelError::plist(std::string("field `") + key + "` is not data"));
    out = *v->as_data();
    return {};
}

template <>
Result<void> take(const plist::Dictionary& d, const char* key, std::string& out, bool required) {
    const plist::Value* v = d.find(key);
    if (!v) {
        if (required) return fail(OstrelError::plist(std::string("missing field `") + key + "`"));
        return {};
    }
    if (auto s = v->as_string()) {
        out = *s;
        return {};
    }
    // Text may also be stored as data, and is accepted if the bytes are valid UTF-8.
    if (auto data = v->as_data()) {
        std::string text(data->begin(), data->end());
        if (plist::valid_utf8(text)) {
            out = std::move(text);
            return {};
        }
    }
    return fail(OstrelError::plist(std::string("field `") + key + "` is not a string"));
}

}  // namespace

std::string normalize_pem(std::string_view bytes) {
    const bool utf8 = plist::valid_utf8(bytes);
    // Text with both PEM markers is returned unchanged, surrounding text included.
    if (utf8 && bytes.find("-----BEGIN") != std::string_view::npos && bytes.find("-----END") != std::string_view::npos)
        return std::string(bytes);
    std::string body;
    // Bare Base64 text only needs its line breaks and spaces removed. Anything else is taken as
    // binary and encoded: DER that starts with 0x30 0x82 is not valid UTF-8 and goes that way.
    if (utf8 && looks_like_base64(bytes)) {
        for (char c : bytes)
            if (c != '\n' && c != '\r' && c != ' ') body += c;
    } else {
        body = plist::base64_encode(bytes);
    }
    std::string out = "-----BEGIN CERTIFICATE-----\n";
    // Lines hold 64 characters: a body of 100 becomes lines of 64 and 36. The newline comes before
    // each line but the first, and the END marker brings its own.
    for (std::size_t i = 0; i < body.size(); i += 64) {
        if (i) out += '\n';
        out += body.substr(i, 64);
    }
    out += "\n-----END CERTIFICATE-----";
    return out;
}

Result<RawPairingFile> deserialize_raw_pairing_file(const plist::Value& value) {
    const plist::Dictionary* d = value.as_dictionary();
    if (!d) return fail(OstrelError::plist(std::string("pair record is not a dictionary")));
    // A lookup gives just one value for a key, so a repeated field would go unnoticed if it were
    // not refused here.
    for (const char* key : {"DeviceCertificate", "HostPrivateKey", "HostCertificate", "RootPrivateKey",
                            "RootCertificate", "SystemBUID", "HostID", "EscrowBag", "WiFiMACAddress", "UDID"})
        if (d->repeated(key)) return fail(OstrelError::plist(std::string("duplicate field `") + key + "`"));
    RawPairingFile raw;
    plist::Data escrow;
    std::string udid;
    Result<void> r;
    // The chain stops at the first failure, so r holds that error, and the order of the calls
    // decides which of several bad fields is reported.
    if (!(r = take(*d, "DeviceCertificate", raw.device_certificate, true)) ||
        !(r = take(*d, "HostPrivateKey", raw.host_private_key, true)) ||
        !(r = take(*d, "HostCertificate", raw.host_certificate, true)) ||
        !(r = take(*d, "RootPrivateKey", raw.root_private_key, true)) ||
        !(r = take(*d, "RootCertificate", raw.root_certificate, true)) ||
        !(r = take(*d, "SystemBUID", raw.system_buid, true)) || !(r = take(*d, "HostID", raw.host_id, true)) ||
        !(r = take(*d, "EscrowBag", escrow, false)) || !(r = take(*d, "WiFiMACAddress", raw.wifi_mac_address, true)) ||
        !(r = take(*d, "UDID", udid, false)))
        return std::unexpected(r.error());
    // Presence is tested separately so that an absent field stays unset while an empty one is kept
    // as empty.
    if (d->contains("EscrowBag")) raw.escrow_bag = std::move(escrow);
    if (d->contains("UDID")) raw.udid = std::move(udid);
    return raw;
}

Result<PairingFile> convert_raw_pairing_file(RawPairingFile raw) {
    PairingFile f;
    // The pairs hold pointers, so the loop reads from raw and writes into f directly.
    for (auto [from, to] : {std::pair{&raw.device_certificate, &f.device_certificate},
                            std::pair{&raw.host_certificate, &f.host_certificate},
                            std::pair{&raw.root_certificate, &f.root_certificate}}) {
        auto der =
            pem_certificate(normalize_pem(std::string_view(reinterpret_cast<const char*>(from->data()), from->size())));
        if (!der) return std::unexpected(der.error());
        *to = std::move(*der);
    }
    f.host_private_key = std::move(raw.host_private_key);
    f.root_private_key = std::move(raw.root_private_key);
    f.system_buid = std::move(raw.system_buid);
    f.host_id = std::move(raw.host_id);
    f.escrow_bag = std::move(raw.escrow_bag);
    f.wifi_mac_address = std::move(raw.wifi_mac_address);
    f.udid = std::move(raw.udid);
    return f;
}

Result<PairingFile> parse_pairing_file(std::string_view bytes) {
    auto value = plist::from_bytes(bytes);
    Result<RawPairingFile> raw =
        value ? deserialize_raw_pairing_file(*value) : fail(OstrelError::plist(value.error().debug()));
    if (!raw) {
        // The exact cause appears only in this log line; the returned error just names the step
        // that failed.
        log()->warn("Unable to convert bytes to raw pairing file: {}", raw.error().lower()->text);
        return fail(OstrelError::unexpected_response("failed to parse raw pairing file from bytes"));
    }
    auto file = convert_raw_pairing_file(std::move(*raw));
    if (!file) {
        log()->warn("Unable to convert raw pairing file into pairing file: {}", file.error().lower()->text);
        return fail(OstrelError::unexpected_response("failed to convert raw pairing file into pairing file"));
    }
    return std::move(*file);
}

}  // namespace ostrel
