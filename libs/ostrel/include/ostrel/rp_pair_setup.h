#pragma once
// Pair-setup with the user's consent on the device ("setupManualPairing"):
// SRP-6a with a fixed code, then the host's new Ed25519 key and host info
// sealed in M5 and the device's info in M6.
#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "ostrel/error.h"
#include "ostrel/rp_client.h"
#include "ostrel/rp_pairing_file.h"

namespace ostrel {

// The six-digit code the device's consent pairing takes (set at build time).
std::string_view fixed_pairing_code();
// Sent as the host's "altIRK"; nothing else reads it.
extern const std::array<std::uint8_t, 16> host_alt_irk;

// Asked once, and only when the device does not announce that it waits for
// its user.
using PairingCodeSource = std::function<Task<std::string>()>;

// On success the identity holds a fresh key pair, the device's altIRK and
// the device key that M6 proved (a missing or wrong proof fails with
// DeviceProofFailed), and the client the SRP session key, main keys derived
// from it and the device's info. No wait has a time limit.
Task<Result<void>> setup_remote_pairing(RemotePairingClient& client, RpPairingFile& identity,
                                        PairingCodeSource code_source);

}  // namespace ostrel
