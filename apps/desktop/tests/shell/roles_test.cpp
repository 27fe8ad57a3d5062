/*
 * Feeds fixed command lines and values to the functions that decide what a process is to do, and
 * to those that build log text. The role tests keep their inputs in tables and compare whole
 * records, so a field set by mistake fails a row just as a missing one does. The logging test
 * compares exact strings, padding and line ends included.
 */
#include "shell/app_window_process.h"
#include "shell/logging.h"
#include "shell/roles.h"

#include <gtest/gtest.h>
#include <pavoret-testing/locale.h>

#include <cctype>

using namespace quillet;

TEST(Roles, SetupModeFromArgumentsAndExecutableName) {
    struct Case {
        std::vector<std::string> args;
        const char* exe;  // nullptr: unknown
        // The flags after the kind follow the rows below: a silent switch sets the first,
        // /TQRELAUNCH=1 the second and --setup-elevated the third.
        SetupMode want;
    };
    // A setup switch or the exact file name Quillet-Setup.exe, in either letter case, selects
    // setup; the silent and relaunch switches alone do not. --install /SILENT /TQRELAUNCH=1 gives
    // {Install, true, true, false}. With no known path, or a path without a file name, even
    // --install stays Normal.
    const Case cases[] = {
        {{}, "/opt/q/quillet", {SetupKind::Normal}},
        {{"/SILENT"}, "/opt/q/quillet", {SetupKind::Normal}},
        {{"/VERYSILENT", "/TQRELAUNCH=1"}, "/opt/q/quillet", {SetupKind::Normal}},
        {{"--uninstall"}, "/opt/q/quillet", {SetupKind::Uninstall, false, false, false}},
        {{"--UNINSTALL", "/verysilent"}, "/opt/q/quillet", {SetupKind::Uninstall, true, false, false}},
        {{"--uninstall", "--setup-elevated"}, "/opt/q/quillet", {SetupKind::Uninstall, false, false, true}},
        {{"--install"}, "/opt/q/quillet", {SetupKind::Install, false, false, false}},
        {{"--install", "/SILENT", "/TQRELAUNCH=1"}, "/opt/q/quillet", {SetupKind::Install, true, true, false}},
        {{"--setup-elevated"}, "/opt/q/quillet", {SetupKind::Install, false, false, true}},
        {{}, "/dl/Quillet-Setup.exe", {SetupKind::Install, false, false, false}},
        {{"/SILENT"}, "/dl/QUILLET-SETUP.EXE", {SetupKind::Install, true, false, false}},
        {{}, "/dl/quillet-setup", {SetupKind::Normal}},
        {{}, "/dl/quillet.exe", {SetupKind::Normal}},
        {{"--install"}, nullptr, {SetupKind::Normal}},
        {{"--uninstall"}, "/", {SetupKind::Normal}},
        {{"--installs"}, "/opt/q/quillet", {SetupKind::Normal}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exe ? c.exe : "<none>");
        std::optional<std::filesystem::path> exe;
        // For nullptr the optional stays empty, since a path must not be built from a null
        // pointer.
        if (c.exe) exe = c.exe;
        EXPECT_EQ(detect_setup_mode(c.args, exe), c.want) << (c.args.empty() ? "" : c.args[0]);
    }
}

TEST(Roles, ParsePlatform) {
    EXPECT_EQ(parse_platform("apple"), PlatformCode::apple);
    EXPECT_EQ(parse_platform("android"), PlatformCode::android);
    // The match is exact: another letter case or an empty text falls to other.
    EXPECT_EQ(parse_platform("Apple"), PlatformCode::other);
    EXPECT_EQ(parse_platform(""), PlatformCode::other);
}

TEST(Roles, AppWindowArguments) {
    using Args = std::vector<std::string>;
    struct Case {
        Args args;
        // nullopt means the whole command line is refused, not that one field is missing.
        std::optional<AppWindowArgs> want;
    };
    // A bad serial or package refuses everything, while a bad transport only leaves that field
    // empty: 18446744073709551616 is 2^64, one more than 64 bits hold. The name falls back to the
    // package, or to the serial when screen=1 drops the package. A repeated key takes its last
    // value, and unknown words are skipped.
    const Case cases[] = {
        {{"--android-app", "serial=R58M", "package=com.example.app", "name=Example", "device=Pixel", "transport=12"},
         AppWindowArgs{12, "R58M", "com.example.app", "Example", "Pixel", false}},
        {{"--android-app", "serial=R58M", "package=com.x.y", "screen=1", "name= "},
         AppWindowArgs{{}, "R58M", "", "R58M", "", true}},
        {{"--android-app", "serial=R58M", "package=com.x.y", "name="},
         AppWindowArgs{{}, "R58M", "com.x.y", "com.x.y", "", false}},
        {{"--android-app", "serial=a", "package=a.b", "transport=+7", "junk", "other=1"},
         AppWindowArgs{7, "a", "a.b", "a.b", "", false}},
        {{"--android-app", "serial=a", "package=a.b", "transport=18446744073709551616"},
         AppWindowArgs{{}, "a", "a.b", "a.b", "", false}},
        {{"--android-app", "serial=a", "package=a.b", "transport="}, AppWindowArgs{{}, "a", "a.b", "a.b", "", false}},
        {{"--android-app", "serial=a", "serial=b", "package=a.b", "screen=true"},
         AppWindowArgs{{}, "b", "a.b", "a.b", "", false}},
        {{"--android-app", "package=a.b"}, std::nullopt},
        {{"--android-app", "serial=has space", "package=a.b"}, std::nullopt},
        {{"--android-app", "serial=" + std::string(129, 'x'), "package=a.b"}, std::nullopt},
        {{"--android-app", "serial=a", "package=single"}, std::nullopt},
        {{"--android-app", "serial=a", "package=a..b"}, std::nullopt},
        {{"--android-app", "serial=a", "package=a.1b"}, std::nullopt},
        {{"--android-app", "serial=a", "package=a.b-c"}, std::nullopt},
        {{"--ANDROID-APP", "serial=a", "package=a.b"}, std::nullopt},
        // Letters are ASCII ones, in every locale.
        {{"--android-app", "serial=a", "package=caf\xE9.app"}, std::nullopt},
        {{"--android-app", "serial=a", "package=a.\xE9"}, std::nullopt},
    };
    // A lambda, so that the whole table runs under each locale. Byte 0xE9 is é in Latin-1, so a
    // check that asks the locale what a letter is could refuse it in one run and accept it in the
    // other.
    const auto check = [&] {
        for (const auto& c : cases) {
            // The trace reads args[1] and args[2], so the row with only two arguments gets an
            // empty one.
            SCOPED_TRACE(c.args.size() > 2 ? c.args[1] + " " + c.args[2] : "");
            EXPECT_EQ(parse_app_window_args(c.args), c.want);
        }
    };
    // And in a user's single-byte locale (Qt takes the user's).
    pavoret::testing::in_c_and_latin1_locales(check);
}

TEST(Logging, LineFormat) {
    // Seconds are right-aligned to nine characters with three decimals. 12.3456 rounds to 12.346,
    // and 123456.500 is wider than the column and is printed in full.
    EXPECT_EQ(format_log_line(1.25, spdlog::level::warn, "Quillet::tray", "x"), "    1.250s [WARN] Quillet::tray: x\n");
    EXPECT_EQ(format_log_line(0, spdlog::level::info, "Quillet", "started"), "    0.000s [INFO] Quillet: started\n");
    EXPECT_EQ(format_log_line(12.3456, spdlog::level::err, "pavoret_video::decoder", "e"),
              "   12.346s [ERROR] pavoret_video::decoder: e\n");
    EXPECT_EQ(format_log_line(123456.5, spdlog::level::info, "Quillet", "long run"),
              "123456.500s [INFO] Quillet: long run\n");
    // Time, system and process id are passed in, which keeps the result fixed; the version is not,
    // so this text must change along with it.
    EXPECT_EQ(
        log_header_line("2024-05-06 07:08:09", "Debian GNU/Linux 12 (bookworm) (kernel 6.1.0)", 4242),
        "Quillet 2.5.17 | started 2024-05-06 07:08:09 | Debian GNU/Linux 12 (bookworm) (kernel 6.1.0) | pid 4242");
    // The .prev part goes before the extension, and the rest of the name is kept.
    EXPECT_EQ(previous_log_name("quillet.log"), "quillet.prev.log");
    EXPECT_EQ(previous_log_name("setup.log"), "setup.prev.log");
    EXPECT_EQ(previous_log_name("pavoret-vell-v25-apps.log"), "pavoret-vell-v25-apps.prev.log");
}
