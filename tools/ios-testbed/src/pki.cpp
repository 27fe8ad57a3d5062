/*
 * Builds a small RSA certificate hierarchy with OpenSSL and packs it into a property-list pair
 * record. The root signs both the host and the device certificate, so it has to be made first.
 * Keys and certificates pass between the functions as PEM or DER strings, which keeps OpenSSL
 * objects and their ownership inside the function that creates them.
 */
#include "ios-testbed/pki.h"

#include <atomic>
#include <fstream>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <ostrel/plist.h>

namespace pavoret::testbed {
namespace {

// BIO_get_mem_data only points into the buffer of the BIO, so the text is copied here and must be
// taken before the BIO is freed.
std::string bio_text(BIO* bio) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    return std::string(data, std::size_t(n));
}

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

// Builds the extension from OpenSSL's configuration text, where a leading "critical," sets the
// critical flag. X509_add_ext stores a copy, so the local object is freed afterwards.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

}  // namespace

// A null issuer makes the certificate self-signed. Otherwise the issuer must carry both its key
// and its certificate in PEM, since both are parsed again here.
KeyAndCert make_certificate(const std::string& common_name, const KeyAndCert* issuer, const PkiOptions& options,
                            bool ca) {
    EVP_PKEY* key = EVP_RSA_gen(unsigned(options.rsa_bits));
    check(key != nullptr, "key");
    X509* cert = X509_new();
    // The field counts from zero, so 2 means X.509 version 3, which extensions require.
    X509_set_version(cert, 2);
    // Shared by all calls and atomic, so certificates made in one process get different serial
    // numbers even across threads.
    static std::atomic<long> serial{1};
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
    // Starting an hour in the past lets a verifier whose clock runs slightly behind accept the
    // certificate.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                               -1, -1, 0);
    // Without an issuer these are aliases of the new key and certificate; with one they are
    // replaced by separately owned objects.
    EVP_PKEY* sign_key = key;
    X509* issuer_cert = cert;
    if (issuer) {
        BIO* kb = BIO_new_mem_buf(issuer->key_pem.data(), int(issuer->key_pem.size()));
        sign_key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
        BIO_free(kb);
        BIO* cb = BIO_new_mem_buf(issuer->cert_pem.data(), int(issuer->cert_pem.size()));
        issuer_cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
        BIO_free(cb);
        check(sign_key && issuer_cert, "issuer");
    }
    X509_set_issuer_name(cert, X509_get_subject_name(issuer_cert));
    add_ext(cert, issuer_cert, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    if (ca) add_ext(cert, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    else add_ext(cert, issuer_cert, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    // Signing comes after every other field is set, because the signature covers them and a later
    // change would invalidate it.
    check(X509_sign(cert, sign_key, options.sha1 ? EVP_sha1() : EVP_sha256()) > 0, "sign");

    KeyAndCert out;
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    out.key_pem = bio_text(bio);
    BIO_free(bio);
    bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    out.cert_pem = bio_text(bio);
    BIO_free(bio);
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_X509 allocates the buffer itself, so it has to be released with
    // OPENSSL_free.
    const int n = i2d_X509(cert, &der);
    out.cert_der.assign(reinterpret_cast<char*>(der), std::size_t(n));
    OPENSSL_free(der);
    // Freed only when parsed from an issuer; for a self-signed certificate this would free key and
    // cert twice.
    if (issuer) {
        EVP_PKEY_free(sign_key);
        X509_free(issuer_cert);
    }
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
}

DevicePki make_device_pki(const PkiOptions& options) {
    DevicePki pki;
    pki.root = make_certificate("Root Certification Authority", nullptr, options, true);
    pki.host = make_certificate("Host", &pki.root, options, false);
    pki.device = make_certificate("Device", &pki.root, options, false);
    return pki;
}

std::string cert_in_form(const KeyAndCert& kc, CertForm form) {
    switch (form) {
    case CertForm::Pem: return kc.cert_pem;
    case CertForm::Der: return kc.cert_der;
    case CertForm::Base64: {
        // Lines of 76 characters and a final line feed, as MIME writes them.
        const std::string b64 = ostrel::plist::base64_encode(kc.cert_der);
        std::string out;
        // The last line may be shorter: 200 characters become lines of 76, 76 and 48.
        for (std::size_t i = 0; i < b64.size(); i += 76) out += b64.substr(i, 76) + "\n";
        return out;
    }
    }
    return {};
}

// The form applies to the three certificates only; both private keys are stored as PEM whatever it
// is.
std::string make_pair_record(const DevicePki& pki, CertForm form, const PairRecordFields& f) {
    using namespace ostrel::plist;
    auto data = [](const std::string& s) { return Value(Data(s.begin(), s.end())); };
    Dictionary d;
    d.append("DeviceCertificate", data(cert_in_form(pki.device, form)));
    d.append("HostPrivateKey", data(pki.host.key_pem));
    d.append("HostCertificate", data(cert_in_form(pki.host, form)));
    d.append("RootPrivateKey", data(pki.root.key_pem));
    d.append("RootCertificate", data(cert_in_form(pki.root, form)));
    d.append("SystemBUID", Value(f.system_buid));
    d.append("HostID", Value(f.host_id));
    // The repeated key gets a different value: a host_id of "A" is followed by "A-again".
    if (f.duplicate_host_id) d.append("HostID", Value(f.host_id + "-again"));
    if (f.with_escrow_bag) d.append("EscrowBag", data(std::string(32, '\x5A')));
    if (f.with_wifi_mac) d.append("WiFiMACAddress", Value(f.wifi_mac));
    if (f.with_udid) d.append("UDID", Value(f.udid));
    if (!f.extra_key.empty()) d.append(f.extra_key, Value(true));
    return *to_xml(Value(std::move(d)));
}

void write_text(const std::filesystem::path& path, const std::string& text) {
    // Binary mode keeps line feeds as they are on every platform, and opening replaces earlier
    // content.
    std::ofstream f(path, std::ios::binary);
    f << text;
}

}  // namespace pavoret::testbed
