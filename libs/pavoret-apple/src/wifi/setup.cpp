/*
 * Sets up Wi-Fi access for a device on the cable. The UDID is checked and claimed, a lockdown
 * session turns Wi-Fi connections on, and an identity is taken from the stored record or freshly
 * made. That identity is then verified or paired over the remote-pairing service and saved. Each
 * step depends on the one before it, and a failure ends the run with a text naming the cause. The
 * set of running UDIDs is shared by the whole process; the rest lives in the coroutine.
 */
#include "setup.h"

#include <mutex>
#include <set>

#include <ostrel/lockdown.h>
#include <ostrel/rp_client.h>
#include <ostrel/rp_pair_setup.h>
#include <ostrel/rp_pair_verify.h>
#include <pavoret-core/log.h>

#include "pavoret-apple/wifi_pairing.h"
#include "records.h"

namespace pavoret::apple::wifi {

namespace {

auto log() { return core::logger("pavoret_apple::wifi"); }

// One set-up per device at a time: two would both pair, and the record of
// the older key might be the one kept.
class InFlight {
public:
    // The insert is test and claim in one step under the lock, so of two simultaneous calls just
    // one gets a guard. The claim lasts as long as the returned object, which the caller must
    // therefore keep.
    static std::optional<InFlight> claim(const std::string& udid) {
        std::lock_guard lock(mutex());
        if (!running().insert(udid).second) return std::nullopt;
        return InFlight(udid);
    }
    // Empties the source explicitly: a moved-from optional still counts as holding a value, and
    // its destructor would then release a claim that now belongs to the new object.
    InFlight(InFlight&& other) noexcept : udid_(std::exchange(other.udid_, std::nullopt)) {}
    InFlight& operator=(InFlight&&) = delete;
    ~InFlight() {
        if (!udid_) return;
        std::lock_guard lock(mutex());
        running().erase(*udid_);
    }

private:
    explicit InFlight(std::string udid) : udid_(std::move(udid)) {}
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    // To be used only with the mutex held.
    static std::set<std::string>& running() {
        static std::set<std::string> s;
        return s;
    }
    std::optional<std::string> udid_;
};

std::unexpected<std::string> failed(std::string_view step, const ostrel::OstrelError& e) {
    return std::unexpected(std::string(step) + e.display());
}

}  // namespace

// The identity is both input and output, and the task holds references to it and to the provider,
// so both must outlive it. On success it is whatever the device accepted: unchanged after
// pair-verify, renewed after pair-setup.
ostrel::Task<Result<void>> verify_remote_pairing(const ostrel::DeviceProvider& provider, std::string host_name,
                                                 ostrel::RpPairingFile& identity) {
    auto connection = co_await ostrel::open_rp_lockdown_service(provider);
    if (!connection) co_return std::unexpected(connection.error().display());
    auto client = ostrel::new_remote_pairing_client(std::move(*connection), std::move(host_name));
    if (!client) co_return std::unexpected(client.error().display());
    if (auto r = co_await ostrel::send_rp_handshake(*client); !r) co_return std::unexpected(r.error().display());
    // Whatever the reason for the failure, pair-setup is tried next; only its error reaches the
    // caller.
    if (auto r = co_await ostrel::pair_verify(*client, identity); r) co_return Result<void>();
    // Not accepted (or no answer that says so): pair anew on the same
    // connection, with the user's consent on the device.
    ostrel::PairingCodeSource code = []() -> ostrel::Task<std::string> {
        co_return std::string(ostrel::fixed_pairing_code());
    };
    if (auto r = co_await ostrel::setup_remote_pairing(*client, identity, code); !r)
        co_return std::unexpected(r.error().display());
    co_return Result<void>();
}

ostrel::Task<Result<bool>> enable_wifi_pairing(std::string udid) {
    // The UDID comes from usbmux and names the record file: checked before
    // anything on the device changes.
    if (auto path = record_path({}, udid); !path) co_return std::unexpected(std::move(path.error()));
    // The guard stays in the coroutine frame across the suspensions and is released at whichever
    // co_return ends the set-up.
    auto guard = InFlight::claim(udid);
    if (!guard) co_return std::unexpected(std::string(wifi_setup_running_text));
    auto provider = co_await open_usbmuxd_provider(udid);
    if (!provider) co_return std::unexpected(std::move(provider.error()));
    auto connection = co_await provider->connect(ostrel::lockdown_port);
    if (!connection) co_return failed("lockdown: ", connection.error());
    // The session below needs this record, and the setting after it needs the session.
    auto pair_record = co_await provider->get_pairing_file();
    if (!pair_record) co_return failed("pair record (Trust this computer): ", pair_record.error());
    auto lockdown = ostrel::new_lockdown_client(std::move(*connection));
    if (auto r = co_await ostrel::lockdown_start_session(lockdown, *pair_record); !r)
        co_return failed("lockdown session: ", r.error());
    // Nothing below takes this back: the setting stays on even if the pairing then fails.
    if (auto r = co_await ostrel::lockdown_set_value(lockdown, "EnableWifiConnections", ostrel::plist::Value(true),
                                                     "com.apple.mobile.wireless_lockdown");
        !r)
        co_return failed("Wi-Fi connections: ", r.error());

    const std::string name = host_name();
    const std::string identifier = host_uuid_for(name);
    const auto folder = pair_record_dir();
    if (!folder) co_return std::unexpected(std::string("no user profile"));
    // A damaged record file was skipped while loading, so it looks the same as no record and leads
    // to a fresh key.
    const auto stored = find_remote_pair_record(load_remote_pair_records(*folder), udid);
    std::optional<ostrel::RpPairingFile> identity;
    // A record without the device's key cannot make the device prove itself
    // over Wi-Fi: a fresh key the device does not know leads to pair-setup,
    // whose M6 gives the key.
    if (stored && stored->has_device_key()) {
        // If the device still knows this key, pair-verify suffices and the save below finds the
        // same public key and writes nothing.
        auto from_record = host_pairing_identity(*stored, identifier);
        if (!from_record) co_return std::unexpected(std::move(from_record.error()));
        identity.emplace(std::move(*from_record));
    } else {
        identity.emplace(ostrel::generate_rp_pairing_file(name));
        // Replaces the generated identifier with the one derived from the host name, because
        // open_wifi_tunnel will derive that same value when it later uses the record.
        identity->identifier = identifier;
    }
    // On failure an older record file stays as it was, since saving comes only after the device
    // has accepted the identity.
    if (auto outcome = co_await verify_remote_pairing(*provider, name, *identity); !outcome) {
        log()->info("wifi: RemotePairing record not written: {}", outcome.error());
        co_return std::unexpected("RemotePairing: " + outcome.error());
    }
    if (auto saved = save_remote_pair_record(udid, *folder, *identity, stored); !saved)
        co_return std::unexpected(std::move(saved.error()));
    co_return true;
}

}  // namespace pavoret::apple::wifi
