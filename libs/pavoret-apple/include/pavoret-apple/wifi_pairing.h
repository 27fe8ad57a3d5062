#pragma once
// What the Apple side needs of the Wi-Fi pairing: the folder of stored
// remote-pairing records and the records in it, the match of a network
// advertisement against a record, the encrypted Wi-Fi tunnel, enabling
// Wi-Fi connections on a device over the cable, and the network browse for
// "_remotepairing._tcp". The application installs the real one
// (`make_wifi_pairing`); until then the default keeps no records (so every
// Wi-Fi step ends early) and refuses to enable Wi-Fi.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address_v4.hpp>
#include <asio/ip/tcp.hpp>
#include <ostrel/connection.h>
#include <ostrel/rp_client.h>
#include <ostrel/rp_pairing_file.h>
#include <ostrel/tunnel_tcp.h>

#include "pavoret-apple/access.h"
#include "pavoret-apple/remote_pair_record.h"
#include "pavoret-apple/state.h"

namespace pavoret::apple {

// The tunnel to a device on the network, its adapter not started yet (the
// device link starts it on the runtime that opens the link).
struct WifiTunnel {
    std::shared_ptr<ostrel::TunnelTcpAdapter> adapter;
    std::uint16_t rsd_port = 0;
    // The pair-verified control connection over which the tunnel was set
    // up; held open for the link's life.
    std::unique_ptr<ostrel::RemotePairingClient> control;
    // The device proved the long-term key its record holds; false for a
    // record from before devices had to (it is then not trusted with the
    // passcode).
    bool device_proven = false;
};

// A service the browse resolved.
struct ResolvedService {
    std::string instance;
    std::map<std::string, std::string> txt;
    std::vector<asio::ip::address_v4> ipv4;  // in the order the answer gave them
    std::uint16_t port = 0;
};

class WifiPairing {
public:
    virtual ~WifiPairing() = default;

    // The folder of the records; none when there is no user folder.
    virtual std::optional<std::filesystem::path> pair_record_dir() = 0;
    // The records of the folder in directory order; unreadable files are
    // left out, an unreadable folder gives none.
    virtual std::vector<RemotePairRecord> load_remote_pair_records(const std::filesystem::path& folder) = 0;
    // A "remote_<udid>.plist" entry read into a record, else nothing.
    virtual std::optional<RemotePairRecord> parse_remote_pair_record(const std::filesystem::directory_entry& entry) = 0;
    // The advertised authTag (standard base64 of 6 bytes) equals the tag of
    // the record's alternate identity-resolving key over the identifier.
    virtual bool auth_tag_matches(const RemotePairRecord& record, std::string_view identifier,
                                  std::string_view auth_tag) = 0;
    // Pair-verify with the record (the device proves the record's device
    // key when it holds one, else `device_not_proven_text`), the TLS-PSK
    // tunnel, its CDTunnel handshake and the adapter over it; the error text
    // is shown unchanged.
    virtual ostrel::Task<Result<WifiTunnel>> open_wifi_tunnel(asio::ip::tcp::endpoint address,
                                                              RemotePairRecord record) = 0;
    // Over the cable: Wi-Fi connections on, then RemotePairing and the
    // record file; true once the record is in place. A RemotePairing step
    // that fails is an error ("RemotePairing: " + cause), as no Wi-Fi road
    // exists without the record. While a set-up of the same UDID runs, a
    // second one ends at once with `wifi_setup_running_text`.
    virtual ostrel::Task<Result<bool>> enable_wifi_pairing(std::string udid) = 0;
    // Browses "_remotepairing._tcp.local." for `window`; the services
    // resolved in that time, in the order they resolved. An error when the
    // browse cannot run.
    virtual ostrel::Task<Result<std::vector<ResolvedService>>> browse_remote_pairing(
        std::chrono::milliseconds window) = 0;
};

// The error of a Wi-Fi link whose device could not prove the key of its
// record: someone else may answer in its place.
inline constexpr std::string_view device_not_proven_text =
    "This iPhone/iPad could not prove it is the one paired with this PC. Pair it again over the cable.";

// The error of a set-up asked for while one of the same device runs.
inline constexpr std::string_view wifi_setup_running_text = "Wi-Fi setup is already running.";

// The record file of a device in the folder: "remote_" + UDID + ".plist".
// The UDID comes from outside (usbmux) and names a file: only 1 to 64
// hexadecimal digits and "-" are taken, else "invalid device id".
Result<std::filesystem::path> remote_pair_record_path(const std::filesystem::path& folder, std::string_view udid);

// The real one: records in the home folder, pairing through usbmux and
// RemotePairing, the tunnel over the network, the mDNS browse.
std::shared_ptr<WifiPairing> make_wifi_pairing();

// The installed Wi-Fi pairing (the default until one is installed).
std::shared_ptr<WifiPairing> wifi_pairing();
// Installs `pairing`; an empty pointer puts the default back.
void set_wifi_pairing(std::shared_ptr<WifiPairing> pairing);
std::shared_ptr<WifiPairing> default_wifi_pairing();

// Removes the network rows seen `max_age` ago or longer; cable rows stay,
// the rest keep their order.
void keep_fresh_advertisements(std::vector<AppleDevice>& rows, Clock::time_point now, Clock::duration max_age);
// Removes the network rows of `udid`; cable rows stay.
void drop_advertisements_for(std::vector<AppleDevice>& rows, std::string_view udid);

// The first record of `udid` (exact bytes); the others are dropped.
template <class Record>
std::optional<Record> find_remote_pair_record(std::vector<Record> records, std::string_view udid) {
    for (auto& r : records)
        if (r.udid == udid) return std::move(r);
    return std::nullopt;
}

// Every entry that `parse` accepts, in the entries' order.
template <class Record, class Entries, class Parse>
std::vector<Record> collect_remote_pair_records(Entries&& entries, Parse&& parse) {
    std::vector<Record> out;
    out.reserve(4);
    for (const auto& entry : entries)
        if (std::optional<Record> r = parse(entry)) out.push_back(std::move(*r));
    return out;
}

}  // namespace pavoret::apple
