#pragma once
// The Apple side's thin layer over the usbmux and lockdown clients: the
// cable-attached devices with their pair-record flag, a connection source
// for one device, and the device's identity read over lockdown. Every
// failure leaves as one text naming the step.
#include <atomic>
#include <memory>
#include <string_view>
#include <string>
#include <vector>

#include <ostrel/connection.h>
#include <ostrel/error.h>
#include <ostrel/lockdown.h>
#include <ostrel/provider.h>
#include <ostrel/usbmuxd.h>
#include <pavoret-core/bytes.h>

#include "pavoret-apple/saved_devices.h"
#include "pavoret-apple/state.h"

namespace pavoret::apple {

struct UsbDeviceEntry {
    std::string udid;
    bool has_pair_record = false;
    bool operator==(const UsbDeviceEntry&) const = default;
};

// What a failure of the device stands for (state.h), from the error's kind.
FailureCause cause_of(ostrel::OstrelError::Kind kind);
// "noAnswer", "refused", "badReply", "insecure"; "" for Unknown.
std::string_view cause_name(FailureCause cause);

// `label`, ": " and the error's diagnostic form. The text's cause is kept
// (for the last `kept_failure_causes` texts) for `failure_cause`.
std::string labelled(std::string_view label, const ostrel::OstrelError& e);
// The same with the cause the step knows better than the kind.
std::string labelled(std::string_view label, const ostrel::OstrelError& e, FailureCause cause);
inline constexpr std::size_t kept_failure_causes = 64;
// The cause kept for a text made by `labelled`, also at the end of a longer
// text that wraps it; Unknown for any other text.
FailureCause failure_cause(std::string_view text);

// The usbmux service at its one address (USBMUXD_SOCKET_ADDRESS, else
// /var/run/usbmuxd), packet tag 0. Failures begin with "usbmuxd:".
ostrel::Task<Result<ostrel::UsbmuxdConnection>> connect_usbmuxd_hinted();
ostrel::Task<Result<ostrel::UsbmuxdProvider>> open_usbmuxd_provider(std::string udid);
// Cable entries only; a pair record that cannot be read is no failure. At
// most `max_listed_devices` are taken, in listing order: each costs a pair
// record request on every watch cycle, and a service that lists thousands
// would keep the watch busy for good. The rest are ignored (one warning
// while their number stays the same).
inline constexpr std::size_t max_listed_devices = 32;
ostrel::Task<Result<std::vector<UsbDeviceEntry>>> list_devices_with_pair_records();
// Never fails: a key the device does not answer stays empty.
ostrel::Task<SavedAppleDevice> read_device_info(ostrel::LockdownClient& lockdown);
// `securing`, when given, is true while the session's TLS is being set up:
// a caller that abandons the read on its time limit learns that a record
// from the device stalled there.
ostrel::Task<Result<SavedAppleDevice>> open_lockdown_session(std::string udid,
                                                             std::shared_ptr<std::atomic<bool>> securing = nullptr);
// True when not one of the four keys came back (the read failed as a whole).
bool identity_is_empty(const SavedAppleDevice& d);
// True when the model and the iOS version came back: what a device must have
// told before it can be called ready.
bool identity_is_known(const SavedAppleDevice& d);

}  // namespace pavoret::apple
