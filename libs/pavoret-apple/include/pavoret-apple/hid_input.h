#pragma once
// Carrying one command out on the device: touches go to the touchscreen
// service of universal HID, text and keys to a virtual keyboard made there,
// buttons to the indigo service. The connections (and the keyboard) are
// opened on first use and kept for the screen session; one that fails is
// dropped and opened again by the following command.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include <ostrel/hid.h>
#include <ostrel/rsd.h>
#include <ostrel/tunnel_net.h>
#include <ostrel/xpc_connection.h>

#include "pavoret-apple/access.h"
#include "pavoret-apple/state.h"

namespace pavoret::apple {

inline constexpr std::uint8_t touch_identity = 2;
inline constexpr std::uint8_t second_touch_identity = 3;
inline constexpr std::uint8_t left_gui_usage = 0xE3;
inline constexpr std::uint8_t return_usage = 0x28;
inline constexpr std::chrono::milliseconds passcode_delay{600};

struct HidConnections {
    std::optional<ostrel::XpcConnection> uhid;
    std::optional<ostrel::XpcConnection> indigo;
    std::optional<std::uint64_t> keyboard;
    // Every wait of the screen session's input side and watches: button
    // holds, the passcode after "wake", the unlock and volume-press pauses,
    // the watches' intervals (tests shorten or record them).
    ostrel::ButtonSleep sleep = ostrel::sleep_for;
};

// A message (usually empty) or the error text. `DeviceLocked` and
// `ApplyAudioRoute` are the session's own and fail here.
ostrel::Task<Result<std::string>> carry_out_hid_command(const ostrel::RsdDirectory& directory,
                                                        ostrel::TunnelNet& tunnel, HidConnections& connections,
                                                        const AppleCommand& command);

}  // namespace pavoret::apple
