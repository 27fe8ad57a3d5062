#pragma once
// The lockdown of a trusted iPhone 15 Pro named "Anna's iPhone" on iOS 17.4:
// its TLS identity from `pki`, the test pair record's host and BUID, and the
// identity keys a host reads first.
#include <string>

#include "ios-testbed/fake_device.h"
#include "ios-testbed/pki.h"

namespace pavoret::testbed {

inline FakeLockdown::Config trusted_iphone_lockdown(const DevicePki& pki, const std::string& client_root_pem) {
    FakeLockdown::Config c;
    c.tls = {pki.device.cert_pem, pki.device.key_pem, client_root_pem, 0};
    const PairRecordFields fields;
    c.host_id = fields.host_id;
    c.system_buid = fields.system_buid;
    c.values.set("DeviceName", "Anna's iPhone");
    c.values.set("ProductType", "iPhone16,1");
    c.values.set("ProductVersion", "17.4");
    c.values.set("DeviceClass", "iPhone");
    return c;
}

}  // namespace pavoret::testbed
