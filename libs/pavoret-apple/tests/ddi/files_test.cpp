// Which disk image a version takes, the file sets, the folders searched and
// what counts as a complete set, and reading a set.
#include <gtest/gtest.h>

#include <pavoret-testing/env.h>

#include "pavoret-apple/ddi.h"

using namespace pavoret::apple;
namespace fs = std::filesystem;
using pavoret::testing::ScopedEnv;
using pavoret::testing::TempDir;
using pavoret::testing::write_file;

namespace {

// Each file holds the prefix and its own name. That keeps it from being empty, which would make
// the set incomplete, and lets a reader's result be traced back to the file it came from.
void place_set(const fs::path& folder, DdiKind kind, const std::string& prefix = "") {
    fs::create_directories(folder);
    for (auto name : ddi_file_set(kind)) write_file(folder / name, prefix + std::string(name));
}

}  // namespace

// Only the part before the first dot decides: 17, 18 and 26 take the personalised image, 27 and
// above the cryptex, 16 nothing. Spaces around the number and a single plus are accepted, so " 18
// .1" counts as 18, but "1 7" and "++17" do not. 4294967295 is the largest 32-bit value; one more
// is refused and does not wrap round to 0.
TEST(DdiFiles, KindForVersion) {
    const struct {
        const char* version;
        DdiKind kind;
    } cases[] = {
        {"17.4.1", DdiKind::Personalized},
        {"26", DdiKind::Personalized},
        {"26.1", DdiKind::Personalized},
        {"17.0", DdiKind::Personalized},
        {"27.0", DdiKind::Cryptex},
        {"31", DdiKind::Cryptex},
        {" 18 .1", DdiKind::Personalized},
        {"+17.0", DdiKind::Personalized},
        {"16.7", DdiKind::Unsupported},
        {"16.7.2", DdiKind::Unsupported},
        {"", DdiKind::Unsupported},
        {"x.1", DdiKind::Unsupported},
        {"99999999999.0", DdiKind::Unsupported},
        {"4294967295", DdiKind::Cryptex},
        {"4294967296", DdiKind::Unsupported},
        {"+", DdiKind::Unsupported},
        {"-17", DdiKind::Unsupported},
        {"++17", DdiKind::Unsupported},
        {"17a", DdiKind::Unsupported},
        {"1 7", DdiKind::Unsupported},
        {".17", DdiKind::Unsupported},
    };
    // The quotes in the message make spaces and an empty version visible.
    for (const auto& c : cases) EXPECT_EQ(ddi_kind_for_version(c.version), c.kind) << '"' << c.version << '"';
}

TEST(DdiFiles, SetsAndKindFolders) {
    EXPECT_EQ(ddi_file_set(DdiKind::Personalized),
              (std::vector<std::string_view>{"BuildManifest.plist", "Image.dmg", "Image.dmg.trustcache"}));
    // Begins with the same three files as the personalised set, so a complete cryptex folder also
    // serves as a personalised one.
    EXPECT_EQ(ddi_file_set(DdiKind::Cryptex),
              (std::vector<std::string_view>{"BuildManifest.plist", "Image.dmg", "Image.dmg.trustcache",
                                             "Image.dmg.cryptex_info", "Image.dmg.root_hash"}));
    EXPECT_TRUE(ddi_file_set(DdiKind::Unsupported).empty());
    EXPECT_EQ(*ddi_kind_folder(DdiKind::Personalized), "Xcode_iOS_DDI_Personalized");
    EXPECT_EQ(*ddi_kind_folder(DdiKind::Cryptex), "Xcode_iOS_DDI_Cryptex");
    EXPECT_FALSE(ddi_kind_folder(DdiKind::Unsupported));
}

TEST(DdiFiles, SearchFolders) {
    TempDir t;
    {
        ScopedEnv data("XDG_DATA_HOME", (t.path() / "data").c_str());
        ScopedEnv home("HOME", (t.path() / "home").c_str());
        // The order is the order of the search: the data folder, which is also where downloads go,
        // comes before the one under the home folder.
        const std::vector<fs::path> expected = {t.path() / "data/Quillet/ddi/Xcode_iOS_DDI_Cryptex",
                                                t.path() / "home/.pymobiledevice3/Xcode_iOS_DDI_Cryptex"};
        EXPECT_EQ(ddi_search_dirs(DdiKind::Cryptex), expected);
        EXPECT_EQ(local_ddi_folder(DdiKind::Cryptex), expected[0]);
        EXPECT_TRUE(ddi_search_dirs(DdiKind::Unsupported).empty());
    }
    {
        // No data folder and no home: nothing to search, nowhere to download to.
        ScopedEnv data("XDG_DATA_HOME", nullptr);
        ScopedEnv home("HOME", nullptr);
        EXPECT_TRUE(ddi_search_dirs(DdiKind::Personalized).empty());
        EXPECT_FALSE(local_ddi_folder(DdiKind::Personalized));
        EXPECT_EQ(ddi_files_missing_error(), "Developer Disk Image files not found (no data folder)");
    }
}

TEST(DdiFiles, CompleteSets) {
    TempDir t;
    const fs::path a = t.path() / "a", b = t.path() / "b", c = t.path() / "c";
    place_set(a, DdiKind::Personalized);
    place_set(b, DdiKind::Cryptex);
    EXPECT_EQ(find_ddi_folder(DdiKind::Personalized, {a, b}), a);
    // c does not exist yet, and a missing folder is passed over without an error. b wins over a
    // although it holds a cryptex set, because the three personalised files are all in it.
    EXPECT_EQ(find_ddi_folder(DdiKind::Personalized, {c, b, a}), b) << "first complete folder in the given order";
    EXPECT_EQ(find_ddi_folder(DdiKind::Cryptex, {a, b}), b) << "a personalised set is no cryptex set";

    // Without the root hash: still a personalised set, no cryptex set.
    fs::remove(b / "Image.dmg.root_hash");
    EXPECT_EQ(find_ddi_folder(DdiKind::Cryptex, {a, b}), std::nullopt);
    // The cryptex info file is still there; files beyond the set do no harm.
    EXPECT_EQ(find_ddi_folder(DdiKind::Personalized, {b}), b);

    // A folder in place of a file does not count, nor does an empty file:
    // an empty image could never mount, so it has to be fetched again.
    fs::remove(a / "Image.dmg.trustcache");
    // The name exists again, so a test for existence alone would accept this set.
    fs::create_directory(a / "Image.dmg.trustcache");
    EXPECT_EQ(find_ddi_folder(DdiKind::Personalized, {a}), std::nullopt);
    place_set(c, DdiKind::Personalized);
    write_file(c / "Image.dmg", "");
    EXPECT_EQ(find_ddi_folder(DdiKind::Personalized, {c}), std::nullopt);
    // The file set of this kind is empty, so a check that merely looks for missing files would
    // accept any folder; the kind has to be turned down by itself.
    EXPECT_EQ(find_ddi_folder(DdiKind::Unsupported, {a, b, c}), std::nullopt);
}

TEST(DdiFiles, ReadsTheSetOfItsKind) {
    TempDir t;
    // The prefix makes the content differ from the file name, so the checks below can pass only on
    // bytes that were read.
    place_set(t.path(), DdiKind::Cryptex, "x-");
    auto bytes = [](const std::string& s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
    // Reads from a folder that also holds the two cryptex files, so the empty fields come from the
    // kind asked for and not from missing files.
    auto personal = read_ddi_files(DdiKind::Personalized, t.path());
    ASSERT_TRUE(personal) << personal.error();
    EXPECT_EQ(personal->build_manifest, bytes("x-BuildManifest.plist"));
    EXPECT_EQ(personal->image, bytes("x-Image.dmg"));
    EXPECT_EQ(personal->trust_cache, bytes("x-Image.dmg.trustcache"));
    EXPECT_TRUE(personal->cryptex_info.empty()) << "not read for a personalised image";
    EXPECT_TRUE(personal->root_hash.empty());
    auto cryptex = read_ddi_files(DdiKind::Cryptex, t.path());
    ASSERT_TRUE(cryptex) << cryptex.error();
    EXPECT_EQ(cryptex->cryptex_info, bytes("x-Image.dmg.cryptex_info"));
    EXPECT_EQ(cryptex->root_hash, bytes("x-Image.dmg.root_hash"));

    fs::remove(t.path() / "Image.dmg.trustcache");
    auto missing = read_ddi_files(DdiKind::Personalized, t.path());
    ASSERT_FALSE(missing);
    // The error is the bare system text and names no file.
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
    fs::create_directory(t.path() / "Image.dmg.trustcache");
    // A folder under the file's name gets an error of its own and is not read as empty content.
    EXPECT_EQ(read_ddi_files(DdiKind::Personalized, t.path()).error(), "Is a directory (os error 21)");
}
