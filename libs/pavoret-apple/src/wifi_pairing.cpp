/*
 * Holds the one process-wide Wi-Fi pairing behind a mutex, with a fallback whose calls find
 * nothing or return an error. Callers get a shared pointer that is not null, so they can use it
 * without a check, and a pairing they hold outlives its replacement. Two helpers prune device rows
 * that carry a network address.
 */
#include "pavoret-apple/wifi_pairing.h"

#include <algorithm>
#include <mutex>

namespace pavoret::apple {

namespace {

constexpr const char* not_built = "Wi-Fi pairing is not in this build yet.";

// No record folder: no records, no browse, no automatic enabling.
class NoWifiPairing final : public WifiPairing {
public:
    std::optional<std::filesystem::path> pair_record_dir() override { return std::nullopt; }
    std::vector<RemotePairRecord> load_remote_pair_records(const std::filesystem::path&) override { return {}; }
    std::optional<RemotePairRecord> parse_remote_pair_record(const std::filesystem::directory_entry&) override {
        return std::nullopt;
    }
    bool auth_tag_matches(const RemotePairRecord&, std::string_view, std::string_view) override { return false; }
    ostrel::Task<Result<WifiTunnel>> open_wifi_tunnel(asio::ip::tcp::endpoint, RemotePairRecord) override {
        co_return std::unexpected(std::string(not_built));
    }
    ostrel::Task<Result<bool>> enable_wifi_pairing(std::string) override {
        co_return std::unexpected(std::string(not_built));
    }
    ostrel::Task<Result<std::vector<ResolvedService>>> browse_remote_pairing(std::chrono::milliseconds) override {
        co_return std::unexpected(std::string(not_built));
    }
};

// Never freed: detached information threads may still ask for the pairing
// while a normal exit destroys the statics.
struct Slot {
    std::mutex mutex;
    std::shared_ptr<WifiPairing> installed;
    const std::shared_ptr<WifiPairing> none = std::make_shared<NoWifiPairing>();
};
Slot& slot() {
    static Slot* s = new Slot;
    return *s;
}

}  // namespace

std::shared_ptr<WifiPairing> default_wifi_pairing() { return slot().none; }

std::shared_ptr<WifiPairing> wifi_pairing() {
    Slot& s = slot();
    std::lock_guard lock(s.mutex);
    // The copy is made under the lock, so a swap on another thread can't tear the pointer as it is
    // read.
    return s.installed ? s.installed : s.none;
}

// Passing null uninstalls: wifi_pairing() then falls back to `none`.
void set_wifi_pairing(std::shared_ptr<WifiPairing> pairing) {
    Slot& s = slot();
    std::lock_guard lock(s.mutex);
    s.installed = std::move(pairing);
}

// Rows without an address stay however old they are. The limit is exclusive: with a max_age of 10
// s, a row seen 10 s ago goes and one seen 9 s ago stays.
void keep_fresh_advertisements(std::vector<AppleDevice>& rows, Clock::time_point now, Clock::duration max_age) {
    std::erase_if(rows, [&](const AppleDevice& r) { return r.address && now - r.seen >= max_age; });
}

void drop_advertisements_for(std::vector<AppleDevice>& rows, std::string_view udid) {
    std::erase_if(rows, [&](const AppleDevice& r) { return r.address && r.udid == udid; });
}

}  // namespace pavoret::apple
