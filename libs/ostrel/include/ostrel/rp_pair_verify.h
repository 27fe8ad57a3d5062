#pragma once
// Pair-verify on a RemotePairing connection: the attemptPairVerify handshake,
// then the X25519 / Ed25519 exchange that proves a host the device paired
// with before and gives both sides fresh main keys.
#include <string>
#include <vector>

#include "ostrel/error.h"
#include "ostrel/rp_client.h"
#include "ostrel/rp_pairing_file.h"
#include "ostrel/tlv8.h"

namespace ostrel {

// The plain handshake request; the reply must hold response._1.handshake._0.
Task<Result<void>> send_rp_handshake(RemotePairingClient& client);

// M1 to M4 of "verifyManualPairing". On success the client's pairing secret
// is the X25519 shared secret and its main keys are derived from it; an
// error item from the device is answered with pairVerifyFailed. With the
// identity's device key, M2 must carry that device's sealed signature, else
// pairVerifyFailed is the last thing sent and the run fails with
// DeviceProofFailed; without one the device is not checked.
Task<Result<void>> pair_verify(RemotePairingClient& client, const RpPairingFile& identity);

// The items of a TLV8 list as text for debug lines ("State(1 bytes), ...");
// no item data is shown.
std::string describe_tlv8(const std::vector<TLV8Entry>& entries);

}  // namespace ostrel
