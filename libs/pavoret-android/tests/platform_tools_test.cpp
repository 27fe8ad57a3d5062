// Taking adb out of the platform-tools archive, and the whole download
// against a local HTTPS server with a throw-away CA.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <zlib.h>

#include <fmt/format.h>

#include <https-test-server/https_server.h>
#include <pavoret-android/monitor.h>
#include <pavoret-android/platform_tools.h>
#include <pavoret-testing/env.h>

namespace pavoret::android {
namespace {

namespace fs = std::filesystem;
using pavoret::testing::ScopedEnv;
using pavoret::testing::TempDir;

// Builds ZIP archives, including broken ones.
struct ZipEntry {
    // Without a claimed size the directory gets the real one; with it, the directory lies while
    // the local header stays truthful.
    ZipEntry(std::string n, std::string d, std::uint16_t m, std::optional<std::uint32_t> claimed = {})
        : name(std::move(n)), data(std::move(d)), method(m), claimed_size(claimed) {}
    std::string name;
    std::string data;
    std::uint16_t method;  // 0 stored, 8 deflated, anything else as given
    std::optional<std::uint32_t> claimed_size;
};

// ZIP numbers are little-endian, so the low byte goes first: 20 becomes 14 00 in hex. The cast to
// char keeps the low eight bits of each shift.
void put16(std::string& s, std::uint16_t v) { s += static_cast<char>(v), s += static_cast<char>(v >> 8); }
void put32(std::string& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s += static_cast<char>(v >> (8 * i));
}

// Negative window bits make zlib emit a bare deflate stream without its header and checksum
// trailer, which is the form ZIP method 8 stores.
std::string deflate_raw(const std::string& in) {
    z_stream zs{};
    deflateInit2(&zs, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // The bound depends on the parameters just given to deflateInit2, so it is asked for after
    // that call. With this much room a single Z_FINISH call can complete the stream.
    std::string out(deflateBound(&zs, in.size()), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    // Trims the worst-case buffer to the bytes really produced; otherwise the padding zeros would
    // be counted as compressed data in the headers.
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// Grows the local entries and the central directory side by side, then joins them and adds the end
// record. Times and CRC-32 fields are written as 0, so archives from here cannot exercise a
// checksum comparison. Another dir_sig spoils each directory record while the local headers stay
// valid.
std::string make_zip(const std::vector<ZipEntry>& entries, const std::string& comment = {},
                     std::uint32_t dir_sig = 0x02014b50) {
    std::string zip, dir;
    for (const auto& e : entries) {
        const std::string stored = e.method == 8 ? deflate_raw(e.data) : e.data;
        // Taken before the local header is appended, because the directory must point at the
        // header's first byte.
        const auto offset = static_cast<std::uint32_t>(zip.size());
        put32(zip, 0x04034b50);
        put16(zip, 20), put16(zip, 0), put16(zip, e.method), put32(zip, 0), put32(zip, 0);
        put32(zip, static_cast<std::uint32_t>(stored.size())), put32(zip, static_cast<std::uint32_t>(e.data.size()));
        // The local extra field has 3 bytes while the directory's has 2. A reader has to use the
        // local length to find the data: for platform-tools/adb that is 30 + 18 + 3 = 51, and the
        // directory's length would land one byte early, on the "z".
        put16(zip, static_cast<std::uint16_t>(e.name.size())), put16(zip, 3);
        zip += e.name + "xyz" + stored;
        put32(dir, dir_sig);
        put16(dir, 20), put16(dir, 20), put16(dir, 0), put16(dir, e.method), put32(dir, 0), put32(dir, 0);
        put32(dir, static_cast<std::uint32_t>(stored.size()));
        // A false size goes in here alone, so a test that sets one shows how the reader treats the
        // directory's figure.
        put32(dir, e.claimed_size.value_or(static_cast<std::uint32_t>(e.data.size())));
        put16(dir, static_cast<std::uint16_t>(e.name.size())), put16(dir, 2), put16(dir, 1);
        put16(dir, 0), put16(dir, 0), put32(dir, 0), put32(dir, offset);
        // Two bytes of extra field and one of comment follow the name. A reader that skips just
        // the name would miss the start of the next record, which matters as soon as an archive
        // has two entries.
        dir += e.name + "ex" + "c";
    }
    const auto dir_offset = static_cast<std::uint32_t>(zip.size());
    zip += dir;
    put32(zip, 0x06054b50);
    // Both disk numbers are 0, and the entry count appears twice: for this disk and for the whole
    // archive.
    put16(zip, 0), put16(zip, 0), put16(zip, static_cast<std::uint16_t>(entries.size()));
    put16(zip, static_cast<std::uint16_t>(entries.size()));
    put32(zip, static_cast<std::uint32_t>(dir.size())), put32(zip, dir_offset);
    // The length field has 16 bits, so a comment of more than 65535 bytes would no longer match
    // its stated length.
    put16(zip, static_cast<std::uint16_t>(comment.size()));
    return zip + comment;
}

// Turns the extracted bytes into a string so that tests can compare them with literals; an error
// passes through unchanged.
Result<std::string> extract(const std::string& zip, const std::string& name) {
    auto r = extract_zip_entry(ByteView(reinterpret_cast<const std::uint8_t*>(zip.data()), zip.size()), name);
    if (!r) return std::unexpected(r.error());
    return std::string(r->begin(), r->end());
}

// The literal is split because a hex escape takes in every hex digit that follows, and the E of
// ELF is one. The total is 4 + 70000 + 3 = 70007 bytes, and the distinct ending exposes output
// that was cut short.
const std::string adb_binary = std::string(
                                   "\x7f"
                                   "ELF") +
                               std::string(70000, 'b') + "end";

TEST(PlatformToolsZip, StoredAndDeflatedEntries) {
    const std::string zip =
        make_zip({{"platform-tools/NOTICE.txt", "notice", 0}, {"platform-tools/adb", adb_binary, 8}});
    // The wanted entry is the second one, so the lookup must step over the first directory record,
    // with its extra field and comment.
    EXPECT_EQ(extract(zip, "platform-tools/adb"), adb_binary);
    EXPECT_EQ(extract(zip, "platform-tools/NOTICE.txt"), "notice");
    EXPECT_EQ(extract(zip, "platform-tools/fastboot").error().display(),
              "platform-tools/fastboot is missing from the zip");
    // Names are compared as they stand: a backslash is not taken for a slash.
    EXPECT_EQ(extract(make_zip({{"platform-tools\\adb", "x", 0}}), "platform-tools/adb").error().display(),
              "platform-tools/adb is missing from the zip");
}

TEST(PlatformToolsZip, CommentsAndRecordPlacement) {
    // 65535 is the longest comment the format can state, which puts the 22-byte end record as far
    // from the end of the file as it can lie.
    const std::string max_comment = make_zip({{"platform-tools/adb", "a", 0}}, std::string(65535, 'c'));
    EXPECT_EQ(extract(max_comment, "platform-tools/adb"), "a");
    // One more byte leaves the record outside that reach, and its comment length no longer leads
    // to the end of the file.
    EXPECT_EQ(extract(max_comment + "!", "platform-tools/adb").error().display(), "not a zip file");
    EXPECT_EQ(extract("PK", "platform-tools/adb").error().display(), "not a zip file");
    EXPECT_EQ(extract(std::string(5000, '\0'), "platform-tools/adb").error().display(), "not a zip file");
}

TEST(PlatformToolsZip, BrokenArchives) {
    struct Case {
        std::string zip;
        std::string error;
    } cases[] = {
        {make_zip({{"platform-tools/adb", "x", 12}}), "platform-tools/adb: zip method 12"},
        {make_zip({{"platform-tools/adb", "x", 0}}, {}, 0x12345678), "bad zip directory"},
        {make_zip({{"platform-tools/adb", "abc", 0, 5}}), "platform-tools/adb: size mismatch"},
        {make_zip({{"platform-tools/adb", "abcdef", 8, 3}}), "platform-tools/adb: size mismatch"},
    };
    // The two size cases err in opposite directions: 3 stored bytes claimed as 5, and 6 inflated
    // bytes claimed as 3. Both must give the same error.
    for (const auto& c : cases) EXPECT_EQ(extract(c.zip, "platform-tools/adb").error().display(), c.error);

    // Central directory said to lie beyond the end.
    std::string beyond = make_zip({{"platform-tools/adb", "x", 0}});
    // The record ends with a four-byte directory offset and a two-byte comment length, so this is
    // the offset's low byte. It turns 52 into 127; with 67 bytes of directory that reaches 194,
    // beyond the 141 bytes of the archive.
    beyond[beyond.size() - 6] = '\x7f';
    EXPECT_EQ(extract(beyond, "platform-tools/adb").error().display(), "bad zip");
    // Deflate data that is not deflate data.
    std::string garbled = make_zip({{"platform-tools/adb", adb_binary, 8}});
    // Index 51 is the first byte of the compressed data. Its low three bits are now all set, which
    // announces a final block of the reserved type 3, and zlib rejects that at once.
    garbled[30 + std::string("platform-tools/adb").size() + 3] = '\xff';
    const auto inflated = extract(garbled, "platform-tools/adb");
    ASSERT_FALSE(inflated);
    EXPECT_TRUE(inflated.error().display().starts_with("platform-tools/adb: inflate ")) << inflated.error().display();
}

// The directory's claimed size is never allocated up front: a claim above
// the cap is refused, and inflating stops just past the claim.
TEST(PlatformToolsZip, ClaimedSizesAreCappedAndNotTrusted) {
    const std::string bomb = make_zip({{"platform-tools/adb", "tiny", 8, 0xFFFFFFFFu}});
    // A small archive is enough to make the claim: about 57 bytes of local entry, 67 of directory
    // and 22 of end record.
    EXPECT_LT(bomb.size(), 160u);
    const auto refused = extract(bomb, "platform-tools/adb");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "platform-tools/adb: 4294967295 bytes is more than an entry may hold");
    // One byte above the cap, on a stored entry: the limit holds for both methods, not just where
    // something is inflated.
    const auto stored =
        extract(make_zip({{"platform-tools/adb", "x", 0, zip_entry_max_size + 1}}), "platform-tools/adb");
    ASSERT_FALSE(stored);
    EXPECT_NE(stored.error().display().find("more than an entry may hold"), std::string::npos);

    // 64 MiB of zeros claimed as 1000 bytes: inflating ends at 1001.
    const auto zeros =
        extract(make_zip({{"platform-tools/adb", std::string(64 << 20, '\0'), 8, 1000}}), "platform-tools/adb");
    ASSERT_FALSE(zeros);
    // The extra byte is what tells data that is too long from data that fits exactly; 1001 does
    // not equal 1000.
    EXPECT_EQ(zeros.error().display(), "platform-tools/adb: size mismatch");
    // A claim under the cap that the data does not fill.
    const auto short_data = extract(make_zip({{"platform-tools/adb", "abc", 8, 60u << 20}}), "platform-tools/adb");
    // 60 MiB passes the cap, so the refusal has to come from comparing the 3 inflated bytes with
    // the claim.
    ASSERT_FALSE(short_data);
    EXPECT_EQ(short_data.error().display(), "platform-tools/adb: size mismatch");
    // The same archive with its real size still reads.
    EXPECT_EQ(extract(make_zip({{"platform-tools/adb", adb_binary, 8}}), "platform-tools/adb"), adb_binary);
}

// Serves an archive from a local HTTPS server and points the download code and the data folder at
// this test's own surroundings. Tests change archive_ and source_ between runs to provoke each
// outcome.
class PlatformToolsDownload : public ::testing::Test {
protected:
    void SetUp() override {
        const auto pki = testbed::make_test_pki(dir_.path(), {"dl.test"});
        // The handler ignores the path and reads archive_ at the time of the request, so
        // use_archive can swap the content while the server runs.
        server_ = std::make_unique<testbed::HttpsTestServer>(pki, [this](const testbed::HttpsRequest&) {
            testbed::HttpsReply r;
            r.body = archive_;
            return r;
        });
        // Needs the server's port, so the server is created first. The entry sends connections for
        // dl.test port 443 to the loopback port, which lets the source URL keep its ordinary form.
        core::set_download_test_overrides(
            core::DownloadTestOverrides{pki.ca_file.string(),
                                        {"dl.test:443:127.0.0.1:" + std::to_string(server_->port())},
                                        std::chrono::seconds(2)});
        use_archive(make_zip({{"platform-tools/adb", adb_binary, 8},
                              {"platform-tools/NOTICE.txt", "notice", 0},
                              {"platform-tools/fastboot", "fb", 0}}));
    }
    // The overrides are process-wide and would otherwise still apply to later tests.
    void TearDown() override { core::set_download_test_overrides(std::nullopt); }
    // Size and digest are computed from the member after the move, so the source matches what the
    // server sends. A test that wants a mismatch alters source_ afterwards.
    void use_archive(std::string zip) {
        archive_ = std::move(zip);
        source_ = {"https://dl.test/platform-tools_r37.0.1-linux.zip", archive_.size(), testbed::sha256_hex(archive_)};
    }
    fs::path folder() const { return dir_.path() / "data" / "Quillet" / "platform-tools"; }
    // Sorted because directory iteration has no fixed order. The iterator throws when the folder
    // does not exist, so an empty result also means that the folder was created.
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(folder())) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    TempDir dir_;
    // Declared after dir_ because its initializer reads that path; members are built in the order
    // of declaration.
    ScopedEnv xdg_{"XDG_DATA_HOME", (dir_.path() / "data").c_str()};
    std::unique_ptr<testbed::HttpsTestServer> server_;
    std::string archive_;
    PlatformToolsSource source_;
};

TEST_F(PlatformToolsDownload, InstallsAdbWithItsExecuteBit) {
    ::umask(0077);
    auto adb = download_platform_tools(source_, {});
    ASSERT_TRUE(adb) << adb.error().display();
    EXPECT_EQ(*adb, folder() / "adb");
    EXPECT_EQ(pavoret::testing::read_file(*adb), adb_binary);
    EXPECT_EQ(pavoret::testing::read_file(folder() / "NOTICE.txt"), "notice");
    // Under the umask 0077 set above, a file created with mode 0755 would end up as 0700. Finding
    // 0755 means that the mode was set explicitly.
    EXPECT_EQ(fs::status(*adb).permissions() & fs::perms::all, fs::perms(0755));
    // The archive also holds fastboot, which is not taken out. Capital letters sort before small
    // ones, hence NOTICE.txt first.
    EXPECT_EQ(files(), (std::vector<std::string>{"NOTICE.txt", "adb"})) << "archive and temporary files are gone";

    // A second run replaces what the first left.
    pavoret::testing::write_file(folder() / "adb", "old");
    ASSERT_TRUE(download_platform_tools(source_, {}));
    EXPECT_EQ(pavoret::testing::read_file(folder() / "adb"), adb_binary);
}

TEST_F(PlatformToolsDownload, FailuresLeaveNoArchive) {
    // Well-formed in length but wrong, so the refusal comes after the download, and its text can
    // name the digest that was computed.
    source_.sha256 = std::string(64, '0');
    auto r = download_platform_tools(source_, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "SHA-256 mismatch (" + testbed::sha256_hex(archive_) + ")");
    EXPECT_TRUE(files().empty());

    use_archive(make_zip({{"platform-tools/adb", adb_binary, 8}}));
    r = download_platform_tools(source_, {});
    EXPECT_EQ(r.error().display(), "platform-tools/NOTICE.txt is missing from the zip");
    // adb is extracted before the notice, so it is already in place when the second entry turns
    // out to be missing.
    EXPECT_EQ(files(), std::vector<std::string>{"adb"}) << "what was taken out stays; the archive goes";

    fs::remove(folder() / "adb");
    // A directory with something in it stands where the file should go, so putting adb in place
    // fails in the file system and not in the archive code.
    fs::create_directories(folder() / "adb" / "inside");
    use_archive(make_zip({{"platform-tools/adb", adb_binary, 8}, {"platform-tools/NOTICE.txt", "n", 0}}));
    r = download_platform_tools(source_, {});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().display().starts_with((folder() / "adb").string() + ": ")) << r.error().display();
    EXPECT_EQ(r.error().kind, Error::Kind::Io) << "a file's failure keeps its errno";
    EXPECT_NE(r.error().os_error, 0);
    // The name left here is that directory; neither the archive nor a temporary file remains
    // beside it.
    EXPECT_EQ(files(), std::vector<std::string>{"adb"});
}

TEST_F(PlatformToolsDownload, AnEmptyDigestIsRefusedAtOnce) {
    source_.sha256.clear();
    auto r = download_platform_tools(source_, {});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().display().find("no SHA-256 digest"), std::string::npos) << r.error().display();
    // Without a digest nothing could be verified, so the refusal comes before any connection is
    // made.
    EXPECT_TRUE(server_->requests().empty());
    EXPECT_EQ(platform_tools_source().url, "https://dl.google.com/android/repository/platform-tools_r37.0.1-linux.zip");
}

TEST_F(PlatformToolsDownload, NoDataFolder) {
    // Both must be absent, since the data folder falls back from XDG_DATA_HOME to a place under
    // HOME.
    ScopedEnv xdg("XDG_DATA_HOME", nullptr), home("HOME", nullptr);
    EXPECT_EQ(download_platform_tools(source_, {}).error().display(), "no local data folder");
}

TEST_F(PlatformToolsDownload, WorkerReportsAndAsksForARescan) {
    // The counter is global, and a value left by an earlier test would make the first callback
    // report a rescan too early.
    adb_rescan_requested = 0;
    std::vector<float> fractions;
    std::vector<std::string> order;
    std::optional<Result<fs::path>> outcome;
    PlatformToolsJob job;
    job.source = source_;
    job.post_progress = [&](float f) { fractions.push_back(f); };
    // Each callback notes whether the rescan was already asked for, which turns the relative order
    // of three events into two strings.
    job.clear_busy = [&] { order.push_back(adb_rescan_requested.load() ? "busy after rescan" : "busy"); };
    job.post_outcome = [&](Result<fs::path> r) {
        order.push_back(adb_rescan_requested.load() ? "outcome after rescan" : "outcome");
        outcome = std::move(r);
    };
    // Called directly, not on a thread of its own, so the callbacks have run when it returns and
    // the captured locals need no lock.
    platform_tools_download_thread(job);
    ASSERT_TRUE(outcome && *outcome);
    EXPECT_EQ(**outcome, folder() / "adb");
    // The busy mark is cleared first, then the rescan is requested, and the outcome comes last,
    // when a rescan is already under way to find the new adb.
    EXPECT_EQ(order, (std::vector<std::string>{"busy", "outcome after rescan"}));
    ASSERT_FALSE(fractions.empty());
    EXPECT_FLOAT_EQ(fractions.back(), 1.0f);
    for (float f : fractions) EXPECT_TRUE(f >= 0.0f && f <= 1.0f);
}

}  // namespace
}  // namespace pavoret::android
