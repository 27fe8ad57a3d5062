#pragma once
// Three activities of a screen session beside the display stream: the
// orientation watch, the lock watch and the command loop, with the HID
// context through which commands reach the device.
#include <atomic>
#include <memory>
#include <string>

#include <ostrel/connection.h>
#include <ostrel/rsd.h>
#include <ostrel/tunnel_net.h>

#include "pavoret-apple/access.h"
#include "pavoret-apple/command_channel.h"
#include "pavoret-apple/state.h"

namespace pavoret::apple {

// The HID service connections, opened by send_hid_command on first use.
struct HidConnections;

// Lives as long as the screen session, so that its HID connections do.
struct HidContext {
    const ostrel::RsdDirectory* directory = nullptr;  // the link's
    ostrel::TunnelNet* net = nullptr;                 // the link's tunnel
    std::shared_ptr<HidConnections> connections;
};

// Touch, TwoFingerTouch, Button, Text or Action carried out on the device:
// a message (possibly empty) or an error text.
ostrel::Task<Result<std::string>> send_hid_command(HidContext& hid, const AppleCommand& command);

// What the three activities work with; the screen session owns it for its
// whole run.
struct ScreenTaskInputs {
    const ostrel::RsdDirectory* directory = nullptr;
    ostrel::TunnelNet* net = nullptr;
    std::shared_ptr<AppleSession> session;
    bool touch_only = false;
    bool is_ipad = false;
    // The device did not prove who it is: "wake" carries no passcode.
    bool withhold_passcode = false;
    // Owned by the session body, which reads it after the screen session.
    std::atomic<bool>* device_volume_lowered = nullptr;
    CommandReceiver commands;
    CommandSender sender;  // for the lock watch's DeviceLocked
    HidContext* hid = nullptr;
};

// Keeps the session's rotation up to date; never ends by itself.
ostrel::Task<void> watch_orientation(ScreenTaskInputs& in);
// Queues DeviceLocked when the device locks; never ends by itself.
ostrel::Task<void> watch_lock_state(ScreenTaskInputs& in);
// Carries the commands out one by one; ends when every sender is gone.
ostrel::Task<void> run_command_loop(ScreenTaskInputs& in);

}  // namespace pavoret::apple
