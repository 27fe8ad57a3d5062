#pragma once
// Wi-Fi set-up of a device on the cable: its Wi-Fi connections on, then a
// RemotePairing pairing it accepts, stored as its record.
#include <string>

#include <ostrel/provider.h>
#include <ostrel/rp_pairing_file.h>

#include "pavoret-apple/access.h"

namespace pavoret::apple::wifi {

// True once the record is in place. A failed RemotePairing step is an
// error too ("RemotePairing: " + cause): without a record no Wi-Fi road
// exists. A second call for a UDID whose set-up still runs ends at once
// with "Wi-Fi setup is already running.".
ostrel::Task<Result<bool>> enable_wifi_pairing(std::string udid);

// Pair-verify with the identity, else pair-setup with the user's consent
// on the device (the identity then holds the new keys and the altIRK).
ostrel::Task<Result<void>> verify_remote_pairing(const ostrel::DeviceProvider& provider, std::string host_name,
                                                 ostrel::RpPairingFile& identity);

}  // namespace pavoret::apple::wifi
