#pragma once
// Direct USB screen capture as the casting controls see it. The capture
// itself is not part of this build yet: it is never active and never starts.
namespace quillet {

// False when direct capture is not the active mode or cannot start.
bool start_usb_direct();
// True when a capture session existed (it is then stopped).
bool stop_usb_direct();
bool usb_direct_active();

}  // namespace quillet
