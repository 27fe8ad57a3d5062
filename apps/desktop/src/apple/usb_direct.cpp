/*
 * Every call answers false and keeps no state between calls.
 */
#include "apple/usb_direct.h"

namespace quillet {

bool start_usb_direct() { return false; }
bool stop_usb_direct() { return false; }
bool usb_direct_active() { return false; }

}  // namespace quillet
