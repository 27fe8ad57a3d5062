/*
 * Reaches devices through usbmuxd: lists the cabled ones with whether a pair record can be read,
 * builds a provider for one UDID, and opens a lockdown session to read a device's identity. Steps
 * return an error as text, and labelled() remembers which FailureCause belongs to the text it
 * makes. failure_cause() later finds that cause again from the text alone, so errors can travel as
 * plain strings. The remembered causes form one bounded list shared by the whole process and
 * guarded by a mutex.
 */
#include "pavoret-apple/access.h"

#include <atomic>
#include <deque>
#include <mutex>

#include <pavoret-core/log.h>

#include "pavoret-apple/state.h"

namespace pavoret::apple {

using ostrel::OstrelError;
using ostrel::Task;

// Sorts the library's error kinds into the few causes told apart here. Session and certificate
// kinds count as Insecure, a device or service that says no as Refused, and data that cannot be
// understood as BadReply. A kind not listed falls to Unknown, so a new one needs its own case to
// be told apart.
FailureCause cause_of(OstrelError::Kind kind) {
    using K = OstrelError::Kind;
    switch (kind) {
    case K::Socket:
    case K::Timeout:
    case K::NotEnoughBytes:
    case K::NoEstablishedConnection:
    case K::DeviceNotFound:
    case K::Heartbeat:
    case K::NotificationProxyDeath: return FailureCause::NoAnswer;
    case K::Tls:
    case K::TlsBuilderFailed:
    case K::PemParseFailed:
    case K::InvalidHostID: return FailureCause::Insecure;
    case K::SessionInactive:
    case K::GetProhibited:
    case K::NotFound:
    case K::ServiceNotFound:
    case K::DeviceLocked:
    case K::DeveloperModeNotEnabled:
    case K::UnsupportedWatchKey:
    case K::CanceledByUser:
    case K::ImageNotMounted:
    case K::UnknownErrorType:
    case K::ApplicationVerificationFailed:
    case K::Usbmuxd:
    case K::RemotePairing:
    case K::Afc:
    case K::InstallationProxy:
    case K::CoreDevice:
    case K::Cryptexd: return FailureCause::Refused;
    case K::Plist:
    case K::Utf8:
    case K::Utf8Error:
    case K::Json:
    case K::AddrParseError:
    case K::IntegerOverflow:
    case K::Http:
    case K::UnexpectedResponse:
    case K::MalformedCommand:
    case K::BadBuildManifest:
    case K::Xpc:
    case K::CdTunnel: return FailureCause::BadReply;
    default: return FailureCause::Unknown;
    }
}

std::string_view cause_name(FailureCause cause) {
    switch (cause) {
    case FailureCause::NoAnswer: return "noAnswer";
    case FailureCause::Refused: return "refused";
    case FailureCause::BadReply: return "badReply";
    case FailureCause::Insecure: return "insecure";
    case FailureCause::Unknown: break;
    }
    // Unknown has no name: callers get an empty view, as they do for a value outside the enum.
    return "";
}

namespace {

// One error text as labelled() made it, with the cause it stood for.
struct KeptCause {
    std::string text;
    FailureCause cause;
};
std::mutex kept_mutex;
// Oldest at the front, newest at the back; touch it only while holding kept_mutex.
std::deque<KeptCause> kept_causes;

}  // namespace

std::string labelled(std::string_view label, const OstrelError& e) { return labelled(label, e, cause_of(e.kind())); }

// The text is the label, a colon and the error's debug form, and it is stored before it is
// returned. This overload lets the caller overrule the cause that the error kind alone would give.
std::string labelled(std::string_view label, const OstrelError& e, FailureCause cause) {
    std::string text = std::string(label) + ": " + e.debug();
    std::lock_guard lock(kept_mutex);
    // Room is made before the push, so the list stays within kept_failure_causes; the oldest text
    // then loses its cause and reads as Unknown.
    if (kept_causes.size() == kept_failure_causes) kept_causes.pop_front();
    kept_causes.push_back({text, cause});
    return text;
}

// Matches on the end of the text, so a caller may put words in front of a labelled error and still
// find its cause. Anything appended after it breaks the match.
FailureCause failure_cause(std::string_view text) {
    std::lock_guard lock(kept_mutex);
    // The newest first: the same text made again later has the later cause.
    for (auto it = kept_causes.rbegin(); it != kept_causes.rend(); ++it)
        if (text.ends_with(it->text)) return it->cause;
    return FailureCause::Unknown;
}

// Both errors here are built without labelled(), so no cause is kept for them. The address comes
// from the environment on each call.
Task<Result<ostrel::UsbmuxdConnection>> connect_usbmuxd_hinted() {
    auto addr = ostrel::usbmuxd_addr_from_env();
    if (!addr) co_return std::unexpected("usbmuxd address: " + addr.error().lower()->text);
    auto c = co_await ostrel::connect_usbmuxd(*addr, 0);
    if (!c) co_return std::unexpected("usbmuxd: " + c.error().debug());
    co_return std::move(*c);
}

Task<Result<ostrel::UsbmuxdProvider>> open_usbmuxd_provider(std::string udid) {
    auto c = co_await connect_usbmuxd_hinted();
    if (!c) co_return std::unexpected(std::move(c.error()));
    auto devices = co_await ostrel::list_usbmuxd_devices(*c);
    if (!devices) co_return std::unexpected(labelled("device", devices.error()));
    for (const auto& d : *devices) {
        if (d.udid != udid) continue;
        // The connection above served only for the listing and is dropped on return; the provider
        // gets the address instead, which connect_usbmuxd_hinted() does not hand out.
        auto addr = ostrel::usbmuxd_addr_from_env();
        if (!addr) co_return std::unexpected("usbmuxd address: " + addr.error().lower()->text);
        co_return ostrel::new_usbmuxd_provider(d, *addr, "pavoret");
    }
    // A UDID that is not listed becomes DeviceNotFound, which cause_of() turns into NoAnswer.
    co_return std::unexpected(labelled("device", OstrelError(OstrelError::Kind::DeviceNotFound)));
}

Task<Result<std::vector<UsbDeviceEntry>>> list_devices_with_pair_records() {
    auto c = co_await connect_usbmuxd_hinted();
    if (!c) co_return std::unexpected(std::move(c.error()));
    auto devices = co_await ostrel::list_usbmuxd_devices(*c);
    if (!devices) co_return std::unexpected(labelled("device list", devices.error()));
    std::vector<UsbDeviceEntry> out;
    std::size_t ignored = 0;
    for (const auto& d : *devices) {
        // Devices listed over the network are skipped before the limit is checked, so they neither
        // take a place nor count as ignored.
        if (d.connection_type.kind != ostrel::UsbmuxdConnectionType::Kind::Usb) continue;
        if (out.size() == max_listed_devices) {
            ++ignored;
            continue;
        }
        // A failed read of any kind just marks the device as having no pair record; it does not
        // end the listing.
        auto record = co_await ostrel::read_pair_record(*c, d.udid);
        out.push_back({d.udid, record.has_value()});
    }
    apple_devices_ignored = ignored;
    static std::atomic<std::size_t> warned_for{0};
    // The exchange runs on every call, so a return to zero is remembered too. Ignored counts of 2,
    // 2, 0, 2 in successive calls warn on the first and the last only.
    if (warned_for.exchange(ignored) != ignored && ignored > 0)
        core::logger("Quillet::apple")
            ->warn("apple: usbmux lists {} more devices than the {} taken; they are ignored", ignored,
                   max_listed_devices);
    co_return out;
}

// Asks for each key in turn. A key that fails or is not a string leaves its field empty, and no
// error is reported; identity_is_known() and identity_is_empty() tell how much came back.
Task<SavedAppleDevice> read_device_info(ostrel::LockdownClient& lockdown) {
    SavedAppleDevice d;
    std::pair<const char*, std::string*> keys[] = {{"DeviceName", &d.name},
                                                   {"ProductType", &d.productType},
                                                   {"ProductVersion", &d.version},
                                                   {"DeviceClass", &d.deviceClass}};
    for (auto& [key, field] : keys) {
        auto v = co_await ostrel::lockdown_get_value(lockdown, std::string(key), std::nullopt);
        if (v && v->as_string()) *field = *v->as_string();
    }
    co_return d;
}

// Steps run in order: provider, lockdown connection, pair record, session, identity. The client
// lives only inside this call, so the caller gets the identity and not an open session. `securing`
// may be null.
Task<Result<SavedAppleDevice>> open_lockdown_session(std::string udid, std::shared_ptr<std::atomic<bool>> securing) {
    auto provider = co_await open_usbmuxd_provider(udid);
    if (!provider) co_return std::unexpected(std::move(provider.error()));
    auto lockdown = co_await ostrel::lockdown_connect(*provider);
    if (!lockdown) co_return std::unexpected(labelled("lockdown", lockdown.error()));
    auto record = co_await provider->get_pairing_file();
    if (!record) co_return std::unexpected(labelled("pair record (Trust this computer)", record.error()));
    // True only while the session is being started. A failure returns before the reset below, so
    // the flag then stays true.
    if (securing) *securing = true;
    if (auto s = co_await ostrel::lockdown_start_session(*lockdown, *record); !s) {
        // The TLS upgrade takes the connection's stream: a failure that left
        // none came in the handshake (its socket-level kind says no more),
        // so the device was not reached securely.
        const bool in_handshake = !lockdown->connection.stream;
        co_return std::unexpected(labelled("lockdown session", s.error(),
                                           in_handshake ? FailureCause::Insecure : cause_of(s.error().kind())));
    }
    if (securing) *securing = false;
    co_return co_await read_device_info(*lockdown);
}

// Name and device class do not count. A device that gave only its name is neither known here nor
// empty below.
bool identity_is_known(const SavedAppleDevice& d) { return !d.productType.empty() && !d.version.empty(); }

bool identity_is_empty(const SavedAppleDevice& d) {
    return d.name.empty() && d.productType.empty() && d.version.empty() && d.deviceClass.empty();
}

}  // namespace pavoret::apple
