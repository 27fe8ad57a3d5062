#pragma once
// Certificates and pair records made with OpenSSL for device tests: one root
// signs the host's and the device's certificates, as on a real pairing.
#include <filesystem>
#include <memory>
#include <string>

namespace pavoret::testbed {

struct KeyAndCert {
    std::string key_pem;
    std::string cert_pem;
    std::string cert_der;
};

struct PkiOptions {
    int rsa_bits = 2048;
    bool sha1 = false;  // older devices sign with SHA-1
};

struct DevicePki {
    KeyAndCert root, host, device;
};

DevicePki make_device_pki(const PkiOptions& options = {});
// A key and certificate signed by `issuer` (or self-signed when it is null).
KeyAndCert make_certificate(const std::string& common_name, const KeyAndCert* issuer, const PkiOptions& options,
                            bool ca);

enum class CertForm { Pem, Der, Base64 };

struct PairRecordFields {
    std::string host_id = "5A3F0D2E-7C41-4B8E-9E0A-1D2C3B4A5F60";
    std::string system_buid = "B1C2D3E4-F5A6-4789-8ABC-DEF012345678";
    std::string wifi_mac = "aa:bb:cc:dd:ee:ff";
    std::string udid = "00008030-001A2D3E0C38802E";
    bool with_escrow_bag = true;
    bool with_udid = true;
    bool with_wifi_mac = true;
    bool duplicate_host_id = false;
    std::string extra_key;  // a key the usbmux service adds for itself
};

// The record as the usbmux service stores it, in XML.
std::string make_pair_record(const DevicePki& pki, CertForm form, const PairRecordFields& fields = {});
// The certificate written in the given form.
std::string cert_in_form(const KeyAndCert& kc, CertForm form);

void write_text(const std::filesystem::path& path, const std::string& text);

}  // namespace pavoret::testbed
