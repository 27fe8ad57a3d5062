#pragma once
// The remote-pairing records (one property list per device in the home
// folder's ".pymobiledevice3") and the host identity presented to devices.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <ostrel/rp_pairing_file.h>
#include <pavoret-core/bytes.h>

#include "pavoret-apple/remote_pair_record.h"

namespace pavoret::apple::wifi {

using RemotePairRecord = pavoret::apple::RemotePairRecord;

std::optional<std::filesystem::path> pair_record_dir();
// The machine's host name; bytes that are not UTF-8 become U+FFFD.
std::string host_name();
// The version-3 UUID of the name in RFC 4122's DNS namespace, upper case.
std::string host_uuid_for(std::string_view name);

// "remote_<udid>.plist" in dir. The UDID comes from outside (usbmux): only
// 1 to 64 hexadecimal digits and "-" are taken, else "invalid device id".
Result<std::filesystem::path> record_path(const std::filesystem::path& dir, std::string_view udid);

// Every readable record of the folder in listing order; damaged or foreign
// files are skipped; a folder that cannot be listed gives none.
std::vector<RemotePairRecord> load_remote_pair_records(const std::filesystem::path& dir);
// One folder entry read into a record; nothing for a file that is not one.
std::optional<RemotePairRecord> parse_remote_pair_record(const std::filesystem::directory_entry& entry);
std::optional<RemotePairRecord> find_remote_pair_record(std::vector<RemotePairRecord> records, std::string_view udid);

// The identity for pair-verify from a stored record, with the record's
// device key when it holds one; "pair record: " + cause.
Result<ostrel::RpPairingFile> host_pairing_identity(const RemotePairRecord& record, std::string_view identifier);

// Writes nothing when the stored record already holds the identity's key;
// the device key the identity holds (from pair-setup) is written with it.
// The file is replaced atomically and readable by its owner only; a folder
// it creates is private too.
Result<void> save_remote_pair_record(std::string_view udid, const std::filesystem::path& dir,
                                     const ostrel::RpPairingFile& identity,
                                     const std::optional<RemotePairRecord>& existing);

}  // namespace pavoret::apple::wifi
