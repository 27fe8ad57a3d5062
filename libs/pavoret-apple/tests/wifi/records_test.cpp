/*
 * Exercises the store of remote pair records, one plist file per device, against Python's plistlib
 * as an independent reader and writer. Records written by Python must load, and records saved here
 * must read back in Python with the expected keys. Loading, finding and turning a record into a
 * host identity are tested one after the other, followed by saving, its refusals and a failed
 * write. The tests work in temporary directories of their own and need /usr/bin/python3.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>

#include <fmt/format.h>

#include <fstream>

#include <ostrel/plist.h>
#include <pavoret-testing/process.h>

#include "../../src/wifi/records.h"

using namespace pavoret::apple::wifi;
namespace fs = std::filesystem;

namespace {

struct TempDir {
    fs::path path;
    TempDir() {
        char tmpl[] = "/tmp/quillet-records-XXXXXX";
        // mkdtemp fills in the X characters of the array and creates the directory. The path
        // copies the result, so the local array may go.
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
};

// Writes a record with Python's plistlib, in either encoding.
void python_record(const fs::path& file, int irk_len, bool binary, bool unlock_key = true) {
    // bytes(range(n)) gives a peer_alt_irk of exactly irk_len bytes, which lets a case miss the
    // required 16 by one on either side. The file name goes in as an argument and not into the
    // script text, so it needs no quoting.
    std::string script =
        "import plistlib,sys\n"
        "d={'peer_alt_irk':bytes(range(" +
        std::to_string(irk_len) +
        ")),"
        "'private_key':bytes([1]*32),'public_key':bytes([2]*32)}\n" +
        std::string(unlock_key ? "d['remote_unlock_host_key']=''\n" : "") +
        "open(sys.argv[1],'wb').write(plistlib.dumps(d" + (binary ? ",fmt=plistlib.FMT_BINARY" : "") + "))\n";
    pavoret::testing::run_capture({"/usr/bin/python3", "-c", script, file.string()}, {"PATH=/usr/bin:/bin"});
}

// A record with the device's proved key written by plistlib: `extra` is
// Python that changes the dictionary d before it is written.
void python_record_with(const fs::path& file, const std::string& extra) {
    // The extra text runs after the dictionary is complete, so it can add or replace entries; an
    // empty text leaves a valid record without a device key.
    const std::string script =
        "import plistlib,sys\n"
        "d={'peer_alt_irk':bytes(16),'private_key':bytes([1]*32),'public_key':bytes([2]*32),"
        "'remote_unlock_host_key':''}\n" +
        extra + "\nopen(sys.argv[1],'wb').write(plistlib.dumps(d))\n";
    pavoret::testing::run_capture({"/usr/bin/python3", "-c", script, file.string()}, {"PATH=/usr/bin:/bin"});
}

// Each call generates an identity anew. The alternate IRK is set by hand because
// save_remote_pair_record refuses an identity without one.
ostrel::RpPairingFile paired_identity() {
    auto id = ostrel::generate_rp_pairing_file("quillet-host");
    id.identifier = host_uuid_for("quillet-host");
    id.alt_irk = std::vector<std::uint8_t>(16, 0xA7);
    return id;
}

}  // namespace

TEST(HostIdentity, UpperCaseVersion3UuidsAsPythonMakesThem) {
    // The UUID depends on the name alone, so a host keeps its identifier from run to run. The 3
    // that opens the third group is the version. The second name checks that non-ASCII letters are
    // hashed in the expected encoding.
    EXPECT_EQ(host_uuid_for("quillet-host"), "C9716B32-371B-3032-92BD-21B2F827964D");
    EXPECT_EQ(host_uuid_for("Bürorechner"), "9321028C-07D1-338C-9670-3384FC021E21");
    EXPECT_FALSE(host_name().empty());
}

TEST(Records, WhichFilesCountAsRecords) {
    TempDir dir;
    // The name must match remote_*.plist with exact case, and the key must be exactly 16 bytes
    // long. Both plist encodings count, and an empty id between prefix and suffix is still listed.
    struct Case {
        const char* name;
        int irk;
        bool binary;
        bool listed;
    } cases[] = {
        {"remote_00008140-0001.plist", 16, false, true},
        {"remote_BIN.plist", 16, true, true},
        {"remote_.plist", 16, false, true},
        {"remote_short.plist", 15, false, false},
        {"remote_long.plist", 17, false, false},
        {"Remote_caps.plist", 16, false, false},
        {"remote_ext.PLIST", 16, false, false},
        {"remote_more.plist.bak", 16, false, false},
    };
    for (const auto& c : cases) python_record(dir.path / c.name, c.irk, c.binary);
    // A record without remote_unlock_host_key is still listed, under the id "nokey".
    python_record(dir.path / "remote_nokey.plist", 16, false, false);
    // Cut off in the middle of a key: a file that cannot be parsed is passed over and does not
    // stop the others from loading.
    std::ofstream(dir.path / "remote_broken.plist") << "<plist><dict><key>x";
    auto records = load_remote_pair_records(dir.path);
    std::vector<std::string> udids;
    for (const auto& r : records) udids.push_back(r.udid);
    // Directory order is not defined, so the ids are sorted before they are compared.
    std::sort(udids.begin(), udids.end());
    EXPECT_EQ(udids, (std::vector<std::string>{"", "00008140-0001", "BIN", "nokey"}));
    auto found = find_remote_pair_record(load_remote_pair_records(dir.path), "BIN");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->public_key, std::vector<std::uint8_t>(32, 2));
    // Ids are compared with exact case: "BIN" is found, "bin" is not.
    EXPECT_FALSE(find_remote_pair_record(load_remote_pair_records(dir.path), "bin"));
    // A folder that does not exist means no records, not an error.
    EXPECT_TRUE(load_remote_pair_records(dir.path / "missing").empty());
}

TEST(Records, IdentityFromARecordKeepsItsKeysAndChecksTheirLengths) {
    RemotePairRecord r;
    auto id = ostrel::generate_rp_pairing_file("x");
    // The record holds its keys as vectors of free length while the identity has fixed arrays, so
    // the length check happens when the one is turned into the other.
    const auto seed = ostrel::rp_private_key_bytes(id);
    r.private_key.assign(seed.begin(), seed.end());
    r.public_key.assign(id.public_key.begin(), id.public_key.end());
    r.peer_alt_irk.assign(16, 7);
    auto built = host_pairing_identity(r, "ID-1");
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(built->identifier, "ID-1");
    EXPECT_EQ(built->public_key, id.public_key);
    EXPECT_EQ(built->alt_irk, r.peer_alt_irk);
    // One byte short, 31 instead of 32. The error must name the field at fault so that a damaged
    // record can be told from other failures.
    r.public_key.pop_back();
    auto bad = host_pairing_identity(r, "ID-1");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("pair record: ")) << bad.error();
    EXPECT_NE(bad.error().find("public_key"), std::string::npos) << bad.error();
}

TEST(Records, SaveWritesAPrivateXmlFileThatPythonReads) {
    TempDir dir;
    // Neither "home" nor the folder below it exists yet, so saving has to create both.
    const fs::path folder = dir.path / "home" / ".pymobiledevice3";
    const auto id = paired_identity();
    ASSERT_TRUE(save_remote_pair_record("00008140-0001", folder, id, std::nullopt));
    const fs::path file = folder / "remote_00008140-0001.plist";
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask keeps the permission bits and drops the file type. The record holds a private key,
    // so nobody but the owner may read the file or enter its folder.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1) << "no temporary file left";

    // A Python dict keeps the order of the file, so list(d) also checks the order in which the
    // keys were written. For the private key only the length is printed.
    const std::string keys = pavoret::testing::run_capture(
        {"/usr/bin/python3", "-c",
         "import plistlib,sys;d=plistlib.load(open(sys.argv[1],'rb'));"
         "print(list(d), len(d['peer_alt_irk']), len(d['private_key']), d['public_key'].hex(), repr(d['remote_unlock_host_key']))",
         file.string()},
        {"PATH=/usr/bin:/bin"});
    std::string pub_hex;
    for (auto b : id.public_key) pub_hex += fmt::format("{:02x}", b);
    EXPECT_EQ(keys,
              "['peer_alt_irk', 'private_key', 'public_key', 'remote_unlock_host_key'] 16 32 " + pub_hex + " ''\n");
    auto back = find_remote_pair_record(load_remote_pair_records(folder), "00008140-0001");
    ASSERT_TRUE(back);

    // The same key again: the file is left alone.
    const auto before = fs::last_write_time(file);
    ::chmod(file.c_str(), 0400);
    // The record passed as the existing one holds the same public key, so nothing is written. The
    // read-only mode alone would not prove that, since a rename can replace such a file; the
    // unchanged modification time does. The chmod itself does not alter that time.
    ASSERT_TRUE(save_remote_pair_record("00008140-0001", folder, id, back));
    EXPECT_EQ(fs::last_write_time(file), before);
}

TEST(Records, SaveRefusals) {
    TempDir dir;
    auto id = paired_identity();
    // The id becomes part of a file name, so separators, dots and an empty id are refused before
    // anything is written. Saving is stricter than loading, which lists a file with an empty id.
    for (const char* udid : {"../x", "", "00008140/0001", "a.plist", "G000"}) {
        auto r = save_remote_pair_record(udid, dir.path, id, std::nullopt);
        ASSERT_FALSE(r) << udid;
        EXPECT_EQ(r.error(), "invalid device id");
    }
    EXPECT_TRUE(fs::is_empty(dir.path));
    // Without the altIRK the saved file could not be loaded again, so saving fails before it
    // touches the folder.
    id.alt_irk.reset();
    auto r = save_remote_pair_record("abc", dir.path, id, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "pairing gave no altIRK");
    EXPECT_TRUE(fs::is_empty(dir.path));
}

TEST(Records, AFailedSaveKeepsTheOldRecord) {
    TempDir dir;
    const auto first = paired_identity();
    ASSERT_TRUE(save_remote_pair_record("abc", dir.path, first, std::nullopt));
    // The new file cannot be put in place: the write fails, the old stays.
    const fs::path file = dir.path / "remote_abc.plist";
    fs::rename(file, dir.path / "keep");
    // A directory with a file in it now has the record's name. A rename cannot replace it with a
    // file, so the save fails at its last step, when its temporary file may already exist.
    fs::create_directory(file);
    std::ofstream(file / "x") << "x";
    auto r = save_remote_pair_record("abc", dir.path, paired_identity(), std::nullopt);
    EXPECT_FALSE(r);
    // The blocking directory must go before the kept record can take its name again. The final
    // count of one entry then shows that the failed save also removed its temporary file.
    fs::remove_all(file);
    fs::rename(dir.path / "keep", file);
    auto back = find_remote_pair_record(load_remote_pair_records(dir.path), "abc");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->public_key, std::vector<std::uint8_t>(first.public_key.begin(), first.public_key.end()));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1) << "no temporary file left";
}

TEST(Records, WipingARecordZeroesItsKeys) {
    RemotePairRecord r("U");
    r.private_key.assign(32, 0xC1);
    r.public_key.assign(32, 0x11);
    r.peer_alt_irk.assign(16, 0xA7);
    // Taken before the wipe, since the emptied vectors no longer give access to their bytes. The
    // reads below need the vectors to keep their storage after wipe(); a wipe that also freed it
    // would make these pointers invalid.
    const std::uint8_t* seed = r.private_key.data();
    const std::uint8_t* irk = r.peer_alt_irk.data();
    r.wipe();
    EXPECT_TRUE(r.private_key.empty());
    EXPECT_TRUE(r.peer_alt_irk.empty());
    EXPECT_EQ(std::count(seed, seed + 32, 0), 32);
    EXPECT_EQ(std::count(irk, irk + 16, 0), 16);

    RemotePairRecord other("V");
    other.peer_alt_irk.assign(16, 1);
    // Assigns over a record that has just been wiped: it must take the id and the key bytes of the
    // other and leave the other's own bytes in place.
    r = other;
    EXPECT_EQ(r.udid, "V");
    EXPECT_EQ(r.peer_alt_irk, other.peer_alt_irk) << "a copy keeps its own bytes";
}

TEST(Records, TheDeviceKeyIsOptionalButNeverHalfThere) {
    TempDir dir;
    const std::string id = "6A2F0C1E-3B7D-4E95-A1C8-5D4E3F2B1A09";
    // The identifier and the public key of the device must be both there or both missing. When
    // they are there, the identifier must be a non-empty string and the key exactly 32 bytes. A
    // violation hides the whole record instead of loading it without its device key, so a damaged
    // file does not pass for an older one.
    const struct {
        const char* udid;
        std::string extra;
        bool listed, keyed;
    } cases[] = {
        {"older", "", true, false},
        {"keyed", "d['peer_identifier']='" + id + "';d['peer_public_key']=bytes([9]*32)", true, true},
        {"noid", "d['peer_public_key']=bytes([9]*32)", false, false},
        {"nokey", "d['peer_identifier']='" + id + "'", false, false},
        {"short", "d['peer_identifier']='" + id + "';d['peer_public_key']=bytes([9]*31)", false, false},
        {"idasdata", "d['peer_identifier']=b'x';d['peer_public_key']=bytes([9]*32)", false, false},
        {"emptyid", "d['peer_identifier']='';d['peer_public_key']=bytes([9]*32)", false, false},
    };
    for (const auto& c : cases) python_record_with(dir.path / fmt::format("remote_{}.plist", c.udid), c.extra);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.udid);
        auto r = find_remote_pair_record(load_remote_pair_records(dir.path), c.udid);
        ASSERT_EQ(r.has_value(), c.listed);
        // The rejected cases end here, as there is no record to look into.
        if (!r) continue;
        EXPECT_EQ(r->has_device_key(), c.keyed);
        // The file's host keys are just repeated bytes, so a copy gets a generated pair. What is
        // left to test is whether the device key passes from the record into the identity.
        RemotePairRecord usable = *r;
        const auto host = ostrel::generate_rp_pairing_file("x");
        const auto seed = ostrel::rp_private_key_bytes(host);
        usable.private_key.assign(seed.begin(), seed.end());
        usable.public_key.assign(host.public_key.begin(), host.public_key.end());
        auto identity = host_pairing_identity(usable, "ID-1");
        ASSERT_TRUE(identity) << identity.error();
        if (c.keyed) {
            ASSERT_TRUE(identity->device);
            EXPECT_EQ(identity->device->identifier, id);
            ostrel::Ed25519Bytes nines;
            nines.fill(9);
            EXPECT_EQ(identity->device->public_key, nines);
        } else {
            // An older record still gives a usable identity, one with no device key set.
            EXPECT_FALSE(identity->device);
        }
    }

    // Saved with the device key, read back by Python and by the program.
    auto identity = paired_identity();
    // Ed25519Bytes{5} sets the first byte and leaves the other 31 at zero, which is why Python
    // must print 05 followed by 62 zero digits.
    identity.device = ostrel::RpDeviceKey{id, ostrel::Ed25519Bytes{5}};
    ASSERT_TRUE(save_remote_pair_record("abc", dir.path, identity, std::nullopt));
    const std::string keys = pavoret::testing::run_capture(
        {"/usr/bin/python3", "-c",
         "import plistlib,sys;d=plistlib.load(open(sys.argv[1],'rb'));print(list(d), d['peer_identifier'], "
         "d['peer_public_key'].hex())",
         (dir.path / "remote_abc.plist").string()},
        {"PATH=/usr/bin:/bin"});
    // The two device entries come after the four that a record without a device key has, in this
    // order.
    EXPECT_EQ(keys,
              "['peer_alt_irk', 'private_key', 'public_key', 'remote_unlock_host_key', 'peer_identifier', "
              "'peer_public_key'] " +
                  id + " 05" + std::string(62, '0') + "\n");
    auto back = find_remote_pair_record(load_remote_pair_records(dir.path), "abc");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->peer_identifier, id);
    std::vector<std::uint8_t> five(32, 0);
    five[0] = 5;
    // The loaded key is compared byte by byte with the one saved, which closes the circle from
    // identity to file and back.
    EXPECT_EQ(back->peer_public_key, five);
}
