// Pair records in the forms a usbmux service stores, made with OpenSSL here.
#include <gtest/gtest.h>

#include <ios-testbed/pki.h>
#include <pavoret-testing/log_capture.h>

#include "ostrel/pairing_file.h"

using namespace ostrel;
using pavoret::testbed::CertForm;
using pavoret::testbed::DevicePki;
using pavoret::testbed::PairRecordFields;

namespace {

// The static is made on the first call and then shared, so the records and the expected bytes in
// every test come from the same set of keys and certificates.
const DevicePki& pki() {
    static const DevicePki p = pavoret::testbed::make_device_pki({1024, false});
    return p;
}

plist::Data bytes(const std::string& s) { return plist::Data(s.begin(), s.end()); }

// The two texts tell the stages apart: the first is for input that does not read as a record, the
// second for a record that reads but holds a certificate that cannot be decoded. Neither names the
// cause; that goes to the log.
const char* parse_failure = "unexpected response from device: failed to parse raw pairing file from bytes";
const char* convert_failure = "unexpected response from device: failed to convert raw pairing file into pairing file";

}  // namespace

TEST(PairingFile, ReadsEveryCertificateForm) {
    // Three certificate forms times two plist encodings make six parses, all held against the same
    // expected values.
    for (CertForm form : {CertForm::Pem, CertForm::Der, CertForm::Base64}) {
        PairRecordFields fields;
        // A key the parser does not know must be passed over, not refused.
        fields.extra_key = "UsbmuxdInternal";
        const std::string xml = pavoret::testbed::make_pair_record(pki(), form, fields);
        // The binary record is the XML one read and written again, so both hold the same values
        // and a difference can come only from the encoding.
        for (const std::string& record : {xml, *plist::to_binary(*plist::from_bytes(xml))}) {
            auto f = parse_pairing_file(record);
            ASSERT_TRUE(f) << f.error().debug();
            // Whatever form was stored, the parsed certificate is DER. The private keys below are
            // compared with their PEM text instead.
            EXPECT_EQ(f->device_certificate, bytes(pki().device.cert_der));
            EXPECT_EQ(f->host_certificate, bytes(pki().host.cert_der));
            EXPECT_EQ(f->root_certificate, bytes(pki().root.cert_der));
            EXPECT_EQ(f->host_private_key, bytes(pki().host.key_pem)) << "keys stay as stored";
            EXPECT_EQ(f->root_private_key, bytes(pki().root.key_pem));
            EXPECT_EQ(f->host_id, fields.host_id);
            EXPECT_EQ(f->system_buid, fields.system_buid);
            EXPECT_EQ(f->wifi_mac_address, fields.wifi_mac);
            EXPECT_EQ(f->udid, fields.udid);
            EXPECT_EQ(f->escrow_bag, bytes(std::string(32, '\x5A')));
        }
    }
}

TEST(PairingFile, MissingRepeatedAndWrongFields) {
    PairRecordFields no_optional;
    no_optional.with_escrow_bag = false;
    no_optional.with_udid = false;
    auto f = parse_pairing_file(pavoret::testbed::make_pair_record(pki(), CertForm::Pem, no_optional));
    ASSERT_TRUE(f) << f.error().debug();
    // Without these two keys the record still parses, and the fields are left empty.
    EXPECT_FALSE(f->escrow_bag);
    EXPECT_FALSE(f->udid);

    PairRecordFields no_mac;
    no_mac.with_wifi_mac = false;
    PairRecordFields twice;
    twice.duplicate_host_id = true;
    pavoret::testing::LogCapture logs;
    for (const auto& fields : {no_mac, twice}) {
        auto r = parse_pairing_file(pavoret::testbed::make_pair_record(pki(), CertForm::Pem, fields));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), parse_failure);
    }
    // Counted right after the two refusals, so the numbers belong to the record without a MAC
    // address and the one with two host IDs. Only the second may mention a duplicate.
    EXPECT_EQ(logs.count("[warning] ostrel::pairing_file: Unable to convert bytes to raw pairing file: "), 2u);
    EXPECT_EQ(logs.count("duplicate field `HostID`"), 1u);
    EXPECT_EQ(parse_pairing_file("not a plist").error().display(), parse_failure);

    // A string where data belongs is refused; data holding UTF-8 text is a string.
    auto v = *plist::from_bytes(pavoret::testbed::make_pair_record(pki(), CertForm::Pem));
    // A std::string makes a string value, where the certificate fields need data, so even correct
    // PEM text is refused.
    v.as_dictionary()->set("RootCertificate", plist::Value(pki().root.cert_pem));
    EXPECT_EQ(parse_pairing_file(*plist::to_xml(v)).error().display(), parse_failure);
    // Read afresh, so that the spoilt root certificate does not fail the next check too.
    v = *plist::from_bytes(pavoret::testbed::make_pair_record(pki(), CertForm::Pem));
    v.as_dictionary()->set("HostID", plist::Value(bytes("HOST-AS-DATA")));
    auto host_as_data = parse_pairing_file(*plist::to_xml(v));
    ASSERT_TRUE(host_as_data);
    EXPECT_EQ(host_as_data->host_id, "HOST-AS-DATA");
    // 0xFF cannot occur in UTF-8, so this data has no reading as a string.
    v.as_dictionary()->set("HostID", plist::Value(plist::Data{0xFF, 0xFE}));
    EXPECT_EQ(parse_pairing_file(*plist::to_xml(v)).error().display(), parse_failure);

    // A certificate section whose body is no base64.
    v = *plist::from_bytes(pavoret::testbed::make_pair_record(pki(), CertForm::Pem));
    // The value is data, so the first stage accepts the record. The armour lines are whole but "@"
    // is outside the base64 alphabet, so the failure falls in the conversion and shows the other
    // text.
    v.as_dictionary()->set("HostCertificate",
                           plist::Value(bytes("-----BEGIN CERTIFICATE-----\n@@@@\n-----END CERTIFICATE-----\n")));
    EXPECT_EQ(parse_pairing_file(*plist::to_xml(v)).error().display(), convert_failure);
    // Of the refusals in this test, this one alone got as far as the conversion.
    EXPECT_EQ(logs.count("[warning] ostrel::pairing_file: Unable to convert raw pairing file into pairing file: "), 1u);
}

TEST(PairingFile, NormalizePem) {
    const std::string& pem = pki().root.cert_pem;
    EXPECT_EQ(normalize_pem(pem), pem);

    // Base64 in MIME lines of 76 is cut again into lines of 64.
    const std::string b64 = plist::base64_encode(pki().root.cert_der);
    std::string mime;
    // The last piece may be shorter than 76, and it gets a CR LF as well.
    for (std::size_t i = 0; i < b64.size(); i += 76) mime += b64.substr(i, 76) + "\r\n";
    std::string expected = "-----BEGIN CERTIFICATE-----\n";
    for (std::size_t i = 0; i < b64.size(); i += 64) expected += b64.substr(i, 64) + "\n";
    expected += "-----END CERTIFICATE-----";
    EXPECT_EQ(normalize_pem(mime), expected);
    EXPECT_EQ(normalize_pem(pki().root.cert_der), expected) << "DER is base64-encoded";
    // Empty input is no error: it gives the two armour lines around an empty body.
    EXPECT_EQ(normalize_pem(""), "-----BEGIN CERTIFICATE-----\n\n-----END CERTIFICATE-----");

    // Dashes are no base64: a text with a begin line but no end line is
    // armoured whole, and its "certificate" is the text's own bytes.
    const std::string half = "-----BEGIN CERTIFICATE-----\nMIIB\n";
    // The text is 28 + 5 = 33 bytes, which encode to 44 characters, so the body fits one line of
    // 64 and needs no cutting here.
    EXPECT_EQ(normalize_pem(half),
              "-----BEGIN CERTIFICATE-----\n" + plist::base64_encode(half) + "\n-----END CERTIFICATE-----");
    auto v = *plist::from_bytes(pavoret::testbed::make_pair_record(pki(), CertForm::Pem));
    v.as_dictionary()->set("DeviceCertificate", plist::Value(bytes(half)));
    auto f = parse_pairing_file(*plist::to_xml(v));
    ASSERT_TRUE(f) << f.error().debug();
    // Parsing undoes the armour and gets the 33 bytes back. It does not check that they form a
    // certificate.
    EXPECT_EQ(f->device_certificate, bytes(half));
}
