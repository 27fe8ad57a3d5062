/*
 * Reads and writes the per-device pairing records and converts between them and the identity that
 * the pairing library works with. Loading goes folder, file, property list, record; a record then
 * becomes an identity for pair-verify, and after a set-up the identity is saved back as a record.
 * The user's folder is the only lasting state, and no lock guards it here. Buffers that held a
 * private key are overwritten at several points along the way, and the order of those steps around
 * copies and early returns matters.
 */
#include "records.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

#include <openssl/crypto.h>
#include <ostrel/plist.h>
#include <pavoret-core/files.h>
#include <pavoret-core/utf8.h>
#include <pavoret-platform/folders.h>

namespace pavoret::apple::wifi {
namespace fs = std::filesystem;
namespace plist = ostrel::plist;

namespace {

// OPENSSL_cleanse is used because a plain memset on a buffer about to be freed may be optimised
// away. The length stays as it was; only the contents go.
void wipe(std::vector<std::uint8_t>& v) {
    if (!v.empty()) OPENSSL_cleanse(v.data(), v.size());
}
void wipe(std::string& s) {
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

// The pointer leads into the dictionary and is valid only while that lives. Null stands for a
// missing key as well as for a value that yields no data.
const std::vector<std::uint8_t>* data_at(const plist::Dictionary& d, std::string_view key) {
    const plist::Value* v = d.find(key);
    return v ? v->as_data() : nullptr;
}

}  // namespace

std::optional<fs::path> pair_record_dir() {
    auto home = platform::home_dir();
    if (!home) return std::nullopt;
    return *home / ".pymobiledevice3";
}

std::string host_name() {
    // One byte is held back from gethostname, so the name ends in a zero even when it was cut
    // short.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return core::utf8_lossy(name);
}

// The same name gives the same identifier on each run, so set-up and tunnel present one identity
// without storing it. Renaming the host changes it.
std::string host_uuid_for(std::string_view name) {
    std::string id = ostrel::uuid_v3(ostrel::kHostIdentityNamespace, name);
    std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    return id;
}

Result<fs::path> record_path(const fs::path& dir, std::string_view udid) {
    // The character set also keeps the path inside dir: "../x" fails on its dots and its slash.
    // The unsigned parameter matters because isxdigit is undefined for negative values.
    const bool ok = !udid.empty() && udid.size() <= 64 &&
                    std::all_of(udid.begin(), udid.end(), [](unsigned char c) { return std::isxdigit(c) || c == '-'; });
    if (!ok) return std::unexpected("invalid device id");
    return dir / ("remote_" + std::string(udid) + ".plist");
}

std::optional<RemotePairRecord> parse_remote_pair_record(const fs::directory_entry& entry) {
    const std::string name = entry.path().filename().string();
    if (!core::is_valid_utf8(name) || !name.starts_with("remote_") || !name.ends_with(".plist") || name.size() < 13)
        return std::nullopt;
    std::string bytes;
    {
        auto read = core::read_file_capped(entry.path());
        if (read.status != core::FileReadStatus::read) return std::nullopt;
        bytes = std::move(read.bytes);
    }
    auto value = plist::from_bytes(bytes);
    // The raw text contains the private key, so it is overwritten before the first return that
    // follows the parse.
    wipe(bytes);
    if (!value) return std::nullopt;
    const plist::Dictionary* d = value->as_dictionary();
    if (!d) return std::nullopt;
    const auto* irk = data_at(*d, "peer_alt_irk");
    const auto* priv = data_at(*d, "private_key");
    const auto* pub = data_at(*d, "public_key");
    if (!irk || irk->size() != 16 || !priv || !pub) return std::nullopt;
    // The device key is optional (older records lack it), but half of it or
    // a key of another length is a damaged record.
    const plist::Value* peer_id = d->find("peer_identifier");
    const auto* peer_key = data_at(*d, "peer_public_key");
    // Asks whether the key is present, not whether it is usable. A "peer_public_key" of the wrong
    // type thus makes the record damaged; judged by data_at alone it would pass for an older
    // record without one.
    const bool has_peer = peer_id || d->contains("peer_public_key");
    if (has_peer &&
        (!peer_id || !peer_id->as_string() || peer_id->as_string()->empty() || !peer_key || peer_key->size() != 32))
        return std::nullopt;
    // The prefix takes 7 characters and the suffix 6, hence 13: "remote_00AB.plist" has 17, so 4
    // are taken from position 7, "00AB".
    RemotePairRecord r(name.substr(7, name.size() - 13));
    r.private_key = *priv;
    r.public_key = *pub;
    r.peer_alt_irk = *irk;
    if (has_peer) {
        r.peer_identifier = *peer_id->as_string();
        r.peer_public_key = *peer_key;
    }
    // The parsed tree still has its own copy of the private key. It may be overwritten only now,
    // after the record has taken its bytes.
    if (auto* data = const_cast<std::vector<std::uint8_t>*>(priv)) wipe(*data);
    return r;
}

std::vector<RemotePairRecord> load_remote_pair_records(const fs::path& dir) {
    std::vector<RemotePairRecord> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return out;
    // An error in the middle of the listing ends it, and the records read so far are still
    // returned.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (auto r = parse_remote_pair_record(*it)) out.push_back(std::move(*r));
    }
    return out;
}

// Takes the list by value so that the match can be moved out of it. The comparison is exact, so a
// UDID in another letter case is not found; of duplicates the first wins.
std::optional<RemotePairRecord> find_remote_pair_record(std::vector<RemotePairRecord> records, std::string_view udid) {
    for (auto& r : records)
        if (r.udid == udid) return std::move(r);
    return std::nullopt;
}

// Goes through property-list text so that the library's own reader builds the identity. The
// record's "peer_alt_irk" is passed under the name "alt_irk", the reverse of what
// save_remote_pair_record does.
Result<ostrel::RpPairingFile> host_pairing_identity(const RemotePairRecord& record, std::string_view identifier) {
    plist::Dictionary d;
    d.set("public_key", plist::Value(plist::Data(record.public_key)));
    d.set("private_key", plist::Value(plist::Data(record.private_key)));
    d.set("identifier", plist::Value(std::string(identifier)));
    d.set("alt_irk", plist::Value(plist::Data(record.peer_alt_irk)));
    auto xml = plist::to_xml(plist::Value(std::move(d)));
    if (!xml) return std::unexpected("pair record: " + xml.error().message);
    auto identity = ostrel::read_rp_pairing_file(*xml);
    // Overwritten before the result is looked at, so the failure path is covered too.
    wipe(*xml);
    if (!identity) return std::unexpected("pair record: " + identity.error().debug());
    if (record.has_device_key()) {
        ostrel::RpDeviceKey device;
        device.identifier = record.peer_identifier;
        // The copy has no length check of its own; it relies on parse_remote_pair_record accepting
        // only device keys of 32 bytes.
        std::copy(record.peer_public_key.begin(), record.peer_public_key.end(), device.public_key.begin());
        identity->device = std::move(device);
    }
    return std::move(*identity);
}

Result<void> save_remote_pair_record(std::string_view udid, const fs::path& dir, const ostrel::RpPairingFile& identity,
                                     const std::optional<RemotePairRecord>& existing) {
    auto path = record_path(dir, udid);
    if (!path) return std::unexpected(path.error());
    const auto pub = ostrel::rp_public_key_bytes(identity);
    // Only the public key decides. After a pair-verify with the stored identity the key is
    // unchanged and the file is left alone; a new pair-setup brings another key and goes on to
    // write. The size test keeps std::equal inside the stored bytes.
    if (existing && existing->public_key.size() == pub.size() &&
        std::equal(pub.begin(), pub.end(), existing->public_key.begin()))
        return {};
    // A record without this key would be skipped by parse_remote_pair_record at the next load, so
    // it is not written at all.
    if (!identity.alt_irk) return std::unexpected("pairing gave no altIRK");
    // Created private; an existing folder is left as it is.
    std::error_code ec;
    if (!fs::exists(dir, ec)) {
        fs::path missing;
        // Grows the path one part at a time and creates each missing level with mode 0700 from the
        // start, leaving no moment with wider rights. EEXIST is accepted because another process
        // may create the folder between the check and the call.
        for (const auto& part : dir) {
            missing /= part;
            if (fs::exists(missing, ec)) continue;
            if (::mkdir(missing.c_str(), 0700) != 0 && errno != EEXIST)
                return std::unexpected(fs::path(missing).string() + ": " + std::strerror(errno));
        }
    }
    auto seed = ostrel::rp_private_key_bytes(identity);
    plist::Dictionary d;
    d.set("peer_alt_irk", plist::Value(plist::Data(*identity.alt_irk)));
    d.set("private_key", plist::Value(plist::Data(seed.begin(), seed.end())));
    d.set("public_key", plist::Value(plist::Data(pub.begin(), pub.end())));
    d.set("remote_unlock_host_key", plist::Value(std::string()));
    if (identity.device) {
        d.set("peer_identifier", plist::Value(identity.device->identifier));
        d.set("peer_public_key",
              plist::Value(plist::Data(identity.device->public_key.begin(), identity.device->public_key.end())));
    }
    // The dictionary has its own copy by now.
    OPENSSL_cleanse(seed.data(), seed.size());
    plist::Value root(std::move(d));
    auto xml = plist::to_xml(root);
    // The tree is needed until the text exists, and is cleaned before the error check so that both
    // outcomes pass here.
    if (auto* dict = root.as_dictionary())
        if (auto* v = dict->find("private_key"))
            if (auto* data = const_cast<std::vector<std::uint8_t>*>(v->as_data())) wipe(*data);
    if (!xml) return std::unexpected(xml.error().message);
    auto written = core::write_file_atomic(*path, *xml, 0600);
    wipe(*xml);
    if (!written) return std::unexpected(written.error());
    return {};
}

}  // namespace pavoret::apple::wifi

namespace pavoret::apple {

// Copies into a temporary first and then moves: if an allocation throws, this record is still
// whole, and the old secrets are wiped by the move assignment.
RemotePairRecord& RemotePairRecord::operator=(const RemotePairRecord& other) {
    if (this != &other) *this = RemotePairRecord(other);
    return *this;
}

// Wipes before taking over, since a vector's move assignment would free the old buffer with the
// key still in it. The exchange leaves the source's key vectors empty. Without the self check a
// record assigned to itself would lose its keys.
RemotePairRecord& RemotePairRecord::operator=(RemotePairRecord&& other) noexcept {
    if (this != &other) {
        wipe();
        udid = std::move(other.udid);
        private_key = std::exchange(other.private_key, {});
        public_key = std::exchange(other.public_key, {});
        peer_alt_irk = std::exchange(other.peer_alt_irk, {});
        peer_identifier = std::move(other.peer_identifier);
        peer_public_key = std::exchange(other.peer_public_key, {});
    }
    return *this;
}

// Covers the two secret fields; public keys and names stay. The bytes must be overwritten before
// clear(), which only sets the size to zero and would leave nothing for the cleanse to cover.
void RemotePairRecord::wipe() {
    for (auto* bytes : {&private_key, &peer_alt_irk}) {
        if (!bytes->empty()) OPENSSL_cleanse(bytes->data(), bytes->size());
        bytes->clear();
    }
}

}  // namespace pavoret::apple
