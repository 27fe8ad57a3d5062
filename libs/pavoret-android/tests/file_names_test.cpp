/*
 * Checks the text rules that sit between file names on this computer and on the phone: quoting for
 * the shell, cleaning and shortening names, finding a free name, joining remote paths and reading
 * the answer of an install. Most cases are plain input and output pairs. The last test touches
 * real files, in a temporary directory, to check time stamps.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <set>

#include <pavoret-android/browse.h>
#include <pavoret-android/install.h>
#include <pavoret-testing/env.h>

namespace pavoret::android {
namespace {

TEST(FileNames, ShellQuoting) {
    // A single quote cannot be escaped inside single quotes, so the text is closed, an escaped
    // quote is added and the text is opened again. Everything else, such as $ or a backtick, stays
    // as it is.
    EXPECT_EQ(shell_quote("/sdcard/Download/it's.txt"), "'/sdcard/Download/it'\\''s.txt'");
    EXPECT_EQ(shell_quote(""), "''");
    EXPECT_EQ(shell_quote("$(rm -rf /) `x` \"y\""), "'$(rm -rf /) `x` \"y\"'");
}

TEST(FileNames, PhoneSafeNames) {
    // Unsuitable characters become underscores, and outer dots and blanks go. A name with nothing
    // but underscores and dots left, as "::" turned into "__", gives no name at all.
    struct Case {
        std::string in;
        std::optional<std::string> out;
    } cases[] = {
        {"a:b?.txt", "a_b_.txt"}, {"...", std::nullopt},      {" .hidden. ", "hidden"},  {"_._", std::nullopt},
        {"::", std::nullopt},     {"photo.jpg", "photo.jpg"}, {"tab\tname", "tab_name"}, {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(safe_phone_file_name(c.in), c.out) << c.in;

    // The input has 300 bytes and the limit is 200: the stem is cut to 196 so that the extension
    // survives.
    const auto long_pdf = safe_phone_file_name(std::string(296, 'x') + ".pdf");
    ASSERT_TRUE(long_pdf);
    EXPECT_EQ(long_pdf->size(), 200u);
    EXPECT_TRUE(long_pdf->ends_with(".pdf"));
    // Shortening never cuts a character in half.
    std::string wide = "a";
    for (int i = 0; i < 120; ++i) wide += "\xC3\xA9";  // é, two bytes each
    // 196 bytes remain for the stem. The "a" and 97 two-byte letters take 195, and half a letter
    // may not fill the last one, so the result is 195 + 4 = 199 bytes.
    const auto cut = safe_phone_file_name(wide + ".txt");
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->size(), 199u);
    EXPECT_TRUE(cut->ends_with("\xC3\xA9.txt"));
}

TEST(FileNames, ExtensionsAndFreeNames) {
    EXPECT_EQ(split_extension("photo.jpg"), std::make_pair(std::string("photo"), std::string(".jpg")));
    // A leading dot starts a hidden name, not an extension, and a very long ending is treated as
    // part of the stem.
    EXPECT_EQ(split_extension(".bashrc"), std::make_pair(std::string(".bashrc"), std::string()));
    EXPECT_EQ(split_extension("a.verylongext"), std::make_pair(std::string("a.verylongext"), std::string()));
    EXPECT_EQ(split_extension("arch.tar.gz"), std::make_pair(std::string("arch.tar"), std::string(".gz")));

    std::set<std::string> taken = {"photo.jpg", "photo (1).jpg", "a.verylongext"};
    const ExistsTest exists = [&](std::string_view n) -> Result<bool> { return taken.contains(std::string(n)); };
    EXPECT_EQ(free_file_name("new.jpg", exists), "new.jpg");
    EXPECT_EQ(free_file_name("photo.jpg", exists), "photo (2).jpg");
    EXPECT_EQ(free_file_name("a.verylongext", exists), "a.verylongext (1)");
    const ExistsTest all = [](std::string_view) -> Result<bool> { return true; };
    // The search gives up with an error when no candidate is free, instead of running on.
    EXPECT_EQ(free_file_name("x", all).error().display(), "adb protocol: no free file name");
    const ExistsTest broken = [](std::string_view) -> Result<bool> { return std::unexpected(Error::adb_fail("gone")); };
    // A failing check ends the search with its own error; it does not count as "free".
    EXPECT_EQ(free_file_name("x", broken).error(), Error::adb_fail("gone"));
}

TEST(FileNames, ReservedWindowsNames) {
    // The part before the first dot decides, in any case of letters, so "Aux.tar.gz" is reserved
    // too.
    for (const char* n : {"CON", "con.txt", "Aux.tar.gz", "nul", "COM1.log", "lpt9"})
        EXPECT_EQ(safe_windows_file_name(n), "_" + std::string(n)) << n;
    for (const char* n : {"COM0", "console.txt", "COM10", "LPT", "x.con"}) EXPECT_EQ(safe_windows_file_name(n), n) << n;
}

TEST(FileNames, PmInstallOutput) {
    EXPECT_EQ(parse_pm_install_output("Performing Streamed Install\r\nSuccess\r\n"), std::nullopt);
    // A Success line wins even after a failure line. An empty optional means success.
    EXPECT_EQ(parse_pm_install_output("Failure [X]\nSuccess\n"), std::nullopt);
    EXPECT_EQ(parse_pm_install_output("Failure [INSTALL_FAILED_OLDER_SDK]\n"), "INSTALL_FAILED_OLDER_SDK");
    EXPECT_EQ(parse_pm_install_output("noise\nError: Unable to open file: /x\n"), "Unable to open file: /x");
    // Without a known line the trimmed output itself is the reason, cut to 200 bytes.
    EXPECT_EQ(parse_pm_install_output("  " + std::string(300, 'e') + "  "), std::string(200, 'e'));
    // Silence is a failure with an empty reason, not a success.
    EXPECT_EQ(parse_pm_install_output(""), "");
}

TEST(FileNames, RemotePaths) {
    EXPECT_EQ(join_remote_path("/sdcard/", "a.txt"), "/sdcard/a.txt");
    EXPECT_EQ(join_remote_path("/sdcard", "a.txt"), "/sdcard/a.txt");
    EXPECT_EQ(remote_parent_dir("/sdcard/DCIM/"), "/sdcard");
    EXPECT_EQ(remote_parent_dir("/sdcard"), "/");
    EXPECT_EQ(remote_parent_dir("/"), std::nullopt);
    EXPECT_EQ(remote_parent_dir("plain"), std::nullopt);
}

TEST(FileNames, LocalFiles) {
    EXPECT_TRUE(is_apk_path("/x/App.APK"));
    EXPECT_FALSE(is_apk_path("/x/app.apk.txt"));
    pavoret::testing::TempDir dir;
    const auto file = dir.path() / "f";
    pavoret::testing::write_file(file, "x");
    utimbuf times{1700000000, 1700000000};
    ::utime(file.c_str(), &times);
    EXPECT_EQ(file_mtime_secs(file), 1700000000u);
    // A time before 1970 reads as 0, the same as a missing file, because the result is unsigned.
    times.modtime = -5;
    ::utime(file.c_str(), &times);
    EXPECT_EQ(file_mtime_secs(file), 0u);
    EXPECT_EQ(file_mtime_secs(dir.path() / "missing"), 0u);
}

}  // namespace
}  // namespace pavoret::android
