// Setup's pieces in-process: the program file swap, the menu entry, the
// install kinds, where updates are downloaded, the driver kit and the
// firewall check.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <mutex>
#include <sstream>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVirtualObject>
#include <QProcess>
#include <QThread>
#include <pavoret-core/update.h>
#include <pavoret-testing/env.h>
#include <pavoret-testing/process.h>

#include "apple/connection.h"
#include "apple/drivers.h"
#include "apple/firewall.h"
#include "setup/install.h"
#include "setup/updater.h"
#include "shell/translations.h"

using namespace quillet;
namespace fs = std::filesystem;
using pavoret::testing::read_file;
using pavoret::testing::ScopedEnv;
using pavoret::testing::TempDir;
using pavoret::testing::write_file;

namespace {

// Runs the setup, driver kit and firewall code in the test's own process against throwaway
// folders, a private message bus and a fixed network, and compares what it answers and what it
// leaves on disk. The code under test takes its paths from environment variables, so a test sets
// those before the first call that depends on them. The firewall tests also replace process-wide
// settings, namely the etc root, the local network and the language, and put them back at their
// end for the tests that follow. In the firewalld test a fake service on a second thread answers
// while the test thread waits inside the firewall call.
mode_t mode_of(const fs::path& p) {
    // Zeroed first, because the result of stat is ignored: a path that does not exist then gives
    // mode 0 and fails the comparison instead of comparing stack garbage.
    struct stat st {};
    ::stat(p.c_str(), &st);
    // The mask drops the file type bits, so a regular file of 0100755 compares as 0755, while
    // setuid, setgid and sticky bits would still show as a difference.
    return st.st_mode & 07777;
}

// A home of its own: HOME and the XDG data folder inside a temporary folder.
struct TempHome {
    // Has to stay the first member: the initializer of HOME below takes its path. Members go in
    // reverse order, so the variables are given up before the folder is.
    TempDir dir;
    ScopedEnv home{"HOME", dir.path().c_str()};
    // Null means no value. The expected paths are the defaults below HOME, such as .local/share,
    // and a value inherited from the developer's session would move them elsewhere.
    ScopedEnv data{"XDG_DATA_HOME", nullptr};
    ScopedEnv config{"XDG_CONFIG_HOME", nullptr};
    fs::path path() const { return dir.path(); }
};

}  // namespace

// Three swaps share one source file: a failing one, a good one and one into a new folder. The
// source is needed again after each, so the swap has to copy it and may not move it away.
TEST(Setup, SwapKeepsTheOldProgramWhenTheFinalRenameFails) {
    TempDir dir;
    const fs::path target = dir.path() / "quillet", source = dir.path() / "new-build";
    write_file(target, "old program");
    write_file(source, "new program");
    const RenameFn failing_last = [](const fs::path& from, const fs::path& to, std::error_code& ec) {
        // Fails just the rename whose origin is quillet.new, the step that puts the new program in
        // place. Other renames go through, so setting the old program aside and bringing it back
        // both really happen on disk.
        if (from.filename() == "quillet.new") ec = std::make_error_code(std::errc::io_error);
        else fs::rename(from, to, ec);
    };
    auto failed = swap_program_file(source, target, failing_last);
    ASSERT_FALSE(failed);
    // The error names the target, the path the caller knows, and not the quillet.new file whose
    // rename failed.
    EXPECT_EQ(failed.error(), target.string() + ": " + std::make_error_code(std::errc::io_error).message());
    EXPECT_EQ(read_file(target), "old program");
    // After the rollback neither helper file may remain: quillet.old has become the target again
    // and quillet.new is removed.
    EXPECT_FALSE(fs::exists(dir.path() / "quillet.old"));
    EXPECT_FALSE(fs::exists(dir.path() / "quillet.new"));

    const RenameFn plain = [](const fs::path& a, const fs::path& b, std::error_code& ec) { fs::rename(a, b, ec); };
    // A quillet.old that is already there must neither stop the swap nor survive it.
    write_file(dir.path() / "quillet.old", "leftover");
    ASSERT_TRUE(swap_program_file(source, target, plain));
    EXPECT_EQ(read_file(target), "new program");
    // Exactly 0755: executable for everyone, writable for the owner alone.
    EXPECT_EQ(mode_of(target), 0755u);
    EXPECT_FALSE(fs::exists(dir.path() / "quillet.old"));
    // A fresh folder: no old file to keep.
    ASSERT_TRUE(swap_program_file(source, dir.path() / "sub" / "quillet", plain)
                    .error()
                    .ends_with("No such file or directory"));
    // The swap does not create the parent folder. The same call that failed just above succeeds
    // once the folder exists, and there it has no earlier program to set aside.
    fs::create_directories(dir.path() / "sub");
    ASSERT_TRUE(swap_program_file(source, dir.path() / "sub" / "quillet", plain));
}

// The menu entry doubles as the record of where the program is installed: desktop_entry_text
// writes the folder into it and read_install_location reads it back. The path functions look at
// the environment on each call, which is why desktop_copy_path can give another answer at the end
// of this test than at its start.
TEST(Setup, MenuEntryRecordsTheInstallFolder) {
    TempHome home;
    EXPECT_EQ(default_install_folder(), home.path() / ".local/lib/quillet");
    EXPECT_EQ(apps_entry_path(), home.path() / ".local/share/applications/quillet.desktop");
    EXPECT_EQ(icon_path(), home.path() / ".local/share/icons/hicolor/256x256/apps/quillet.png");
    // With no user-dirs.dirs in the home, the desktop falls back to the plain name Desktop,
    // although no such folder exists yet.
    EXPECT_EQ(desktop_copy_path(), home.path() / "Desktop/quillet.desktop");
    EXPECT_FALSE(read_install_location()) << "no entry";

    fs::create_directories(apps_entry_path()->parent_path());
    // Folders that a careless writer or reader would damage: one with a space, one with a
    // backslash, quote, dollar and percent sign, and one that begins with a space. Each must come
    // back unchanged, so the leading space has to be escaped on writing to survive the trimming of
    // blanks.
    for (const char* folder : {"/opt/my apps/quillet", "/home/a\\b/q\"u$ote%", " /lead"}) {
        SCOPED_TRACE(folder);
        write_file(*apps_entry_path(), desktop_entry_text(folder));
        EXPECT_EQ(read_install_location(), fs::path(folder));
    }
    const std::string text = desktop_entry_text("/opt/q");
    // The program path in Exec is quoted, so that a folder with a space in it stays one argument.
    // The icon is given by name and is looked up in the icon theme, where icon_path places the
    // picture.
    for (const char* line : {"[Desktop Entry]\n", "Type=Application\n", "Name=Quillet\n", "Exec=\"/opt/q/quillet\"\n",
                             "Icon=quillet\n", "X-Quillet-InstallLocation=/opt/q\n", "X-Quillet-Version=1.3\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;

    struct Case {
        const char* value;
        // Empty when the entry counts as having no install folder. Trailing blanks and slashes are
        // dropped, so "/opt/q///  " reads as /opt/q, a value of blanks alone reads as none, and
        // "/" keeps its slash because nothing would be left without it.
        std::optional<const char*> read;
    } cases[] = {{"/opt/q///  ", "/opt/q"}, {"", std::nullopt}, {"   ", std::nullopt}, {"/", "/"}};
    for (const auto& c : cases) {
        // Written by hand and not through desktop_entry_text, whose escaping would change the very
        // blanks this loop is about.
        write_file(*apps_entry_path(), std::string("[Desktop Entry]\nX-Quillet-InstallLocation=") + c.value + "\n");
        auto read = read_install_location();
        // Stops the test on a mismatch, because the comparison below dereferences the expected
        // value whenever something was read.
        ASSERT_EQ(read.has_value(), c.read.has_value()) << c.value;
        if (read) {
            EXPECT_EQ(*read, fs::path(*c.read));
        }
    }
    // Lies on top of the value TempHome set for the same variable. Locals are destroyed in reverse
    // order, so this one ends first and the outer one after it.
    ScopedEnv user_dirs("XDG_CONFIG_HOME", (home.path() / "cfg").c_str());
    fs::create_directories(home.path() / "cfg");
    // A desktop folder with a localised name. The $HOME in the value is literal text in the file
    // and has to be expanded by the reader.
    write_file(home.path() / "cfg/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
    EXPECT_EQ(desktop_copy_path(), home.path() / "Schreibtisch/quillet.desktop");
}

// The desktop folder is the one xdg-user-dir names for the same settings
// (the real tool, run in the same home); a desktop set to the home folder
// itself is none.
TEST(Setup, DesktopFolderAsXdgUserDirNamesIt) {
    TempHome home;
    const fs::path config = home.path() / "cfg";
    // Set for the code under test. The tool gets the same folder through its own environment list
    // below, and the comparison means something only while the two agree.
    ScopedEnv user_dirs("XDG_CONFIG_HOME", config.c_str());
    fs::create_directories(config);
    const auto xdg_user_dir = [&] {
        std::string out = pavoret::testing::run_capture(
            {"/usr/bin/xdg-user-dir", "DESKTOP"},
            {"HOME=" + home.path().string(), "XDG_CONFIG_HOME=" + config.string(), "PATH=/usr/bin:/bin"});
        while (!out.empty() && out.back() == '\n') out.pop_back();
        // The newline the tool prints has been stripped by now. It would otherwise be part of the
        // file name and no path could match.
        return fs::path(out);
    };
    struct Case {
        // Empty for a home without a user-dirs.dirs.
        std::optional<std::string> file;
    } cases[] = {
        {std::nullopt},
        {"XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"},
        {"# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\nXDG_DESKTOP_DIR=\"$HOME/Bureau\"\n"},
        {"XDG_DESKTOP_DIR=\"/srv/desk\"\n"},
        {"XDG_DESKTOP_DIR=\"$HOME/Old\"\nXDG_DESKTOP_DIR=\"$HOME/New\"\n"},
    };
    // No expected path is written down, the tool's answer is the expectation. That also settles
    // the doubled setting: the tool reads the file as a shell script, where the later line, New,
    // replaces Old.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.value_or("no file"));
        // Clears the file of the round before. For a file that does not exist this returns false
        // without an error, so the first round passes as well.
        fs::remove(config / "user-dirs.dirs");
        if (c.file) write_file(config / "user-dirs.dirs", *c.file);
        ASSERT_TRUE(desktop_copy_path());
        EXPECT_EQ(desktop_copy_path()->parent_path(), xdg_user_dir());
    }
    // In xdg-user-dirs a folder set to the home folder counts as switched off. The tool still
    // prints the home folder, so here the two answers differ on purpose.
    write_file(config / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/\"\n");
    // The slash matters: as paths, "/h/" and "/h" are not equal, because the first has an empty
    // last element.
    EXPECT_EQ(xdg_user_dir(), home.path().string() + "/");
    EXPECT_FALSE(desktop_copy_path()) << "the home folder is no desktop";
}

TEST(Setup, InstallKinds) {
    TempHome home;
    fs::create_directories(apps_entry_path()->parent_path());
    // Records /opt/q as the install folder, the fact most of the cases below are measured against.
    write_file(*apps_entry_path(), desktop_entry_text("/opt/q"));
    struct Case {
        std::optional<fs::path> exe;
        InstallKind kind;
    } cases[] = {
        {std::nullopt, InstallKind::NoExecutablePath},
        {"/usr/bin/quillet", InstallKind::Store},
        {"/opt/q/quillet", InstallKind::Installed},
        {"/opt/Q/quillet", InstallKind::Portable},  // paths compare exactly
        {"/opt/q/sub/quillet", InstallKind::Portable},
        {"/home/u/Downloads/quillet", InstallKind::Portable},
    };
    // An installed program lies directly in the recorded folder: /opt/q/quillet matches, while
    // /opt/q/sub/quillet has the parent /opt/q/sub and counts as portable. /usr/bin/quillet is
    // recognised by its path, although the entry names another folder.
    for (const auto& c : cases) EXPECT_EQ(detect_install_kind(c.exe), c.kind) << (c.exe ? c.exe->string() : "none");
    // The same path as above turns portable once the entry is gone, so it is the record that makes
    // an install and not the location.
    fs::remove(*apps_entry_path());
    EXPECT_EQ(detect_install_kind(fs::path("/opt/q/quillet")), InstallKind::Portable) << "no entry";

    pavoret::core::ReleaseInfo release;
    release.installer = pavoret::core::ReleaseAsset{"a-linux-x", "u", "d", 1};
    release.portable = pavoret::core::ReleaseAsset{"b-linux-x", "u", "d", 1};
    EXPECT_EQ(choose_update_asset(InstallKind::Installed, release)->name, "a-linux-x");
    EXPECT_EQ(choose_update_asset(InstallKind::Portable, release)->name, "b-linux-x");
    // Both assets are on offer, yet these two kinds get none.
    EXPECT_FALSE(choose_update_asset(InstallKind::Store, release));
    EXPECT_FALSE(choose_update_asset(InstallKind::NoExecutablePath, release));
    // Once a release has a direct installer, an installed copy takes it in preference to the plain
    // installer, which is still set here.
    release.direct_installer = pavoret::core::ReleaseAsset{"c", "u", "d", 1};
    EXPECT_EQ(choose_update_asset(InstallKind::Installed, release)->name, "c");
}

TEST(Setup, UpdateDownloadPaths) {
    TempDir runtime;
    ScopedEnv rt("XDG_RUNTIME_DIR", runtime.path().c_str());
    const auto asset = [](std::string name) { return pavoret::core::ReleaseAsset{std::move(name), "u", "d", 1}; };
    const fs::path exe = "/opt/p/Quillet-2.5.17-linux-x86_64";

    // For a portable copy the path is worked out from the folder of the running program, here
    // /opt/p, and the asset's name.
    auto portable = update_download_path(InstallKind::Portable, asset("Quillet-2.6.0-linux-x86_64"), exe);
    EXPECT_EQ(portable.value(), fs::path("/opt/p/Quillet-2.6.0-linux-x86_64"));
    // The running file's own name: refused before anything is downloaded.
    auto same = update_download_path(InstallKind::Portable, asset("Quillet-2.5.17-linux-x86_64"), exe);
    ASSERT_FALSE(same);
    EXPECT_EQ(same.error(), "already this file");

    // For an installed copy the call does more than compute a path: it creates the folders below
    // the runtime folder, as the mode checks show.
    auto installed = update_download_path(InstallKind::Installed, asset("Quillet-2.6.0-linux-x86_64"), exe);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(*installed, runtime.path() / "Quillet/update/Quillet-2.6.0-linux-x86_64");
    // Both levels it made are closed to other users, so nobody else can put a file in place of the
    // download.
    EXPECT_EQ(mode_of(installed->parent_path()), 0700u);
    EXPECT_EQ(mode_of(installed->parent_path().parent_path()), 0700u);

    // Asset names come from the release feed and are joined to a folder. With std::filesystem,
    // joining "/x/y" gives /x/y itself, and ".." or a slash leads out of the folder or into
    // another one, so such names are refused for both kinds, as are hidden names and backslashes.
    for (const char* bad : {"/x/y", "a/b", "..", "../evil", ".hidden", "a\\b"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(update_download_path(InstallKind::Portable, asset(bad), exe));
        EXPECT_FALSE(update_download_path(InstallKind::Installed, asset(bad), exe));
    }
    // A folder of someone else's making is not used.
    fs::permissions(runtime.path() / "Quillet/update", fs::perms::others_read, fs::perm_options::add);
    // The name is fine this time. The added read bit turns 0700 into 0704, and that alone makes
    // the call refuse the folder.
    EXPECT_FALSE(update_download_path(InstallKind::Installed, asset("x-linux-x86_64"), exe));
}

TEST(DriverKit, Lookup) {
    TempDir dir;
    const fs::path tree = dir.path() / "tree", data = dir.path() / "data";
    fs::create_directories(tree / "resources/linux");
    fs::create_directories(dir.path() / "bin");
    write_file(tree / "resources/linux" / udev_rule_name, "tree rule");
    ScopedEnv data_env("XDG_DATA_HOME", data.c_str());
    // The program sits in a sibling of the tree and not below it, so a search upwards from here
    // does not meet the tree unless PAVORET_SOURCE names it.
    const fs::path exe = dir.path() / "bin/quillet";

    {
        // The blocks build on one another: first neither a tree nor a file beside the program,
        // then the named tree and the file that beats it, and last no place at all. Files left by
        // one block are used or removed by the next.
        ScopedEnv source("PAVORET_SOURCE", nullptr);
        // No tree: the rule is written to the data folder's driver kit.
        const fs::path written = driver_kit_path(exe);
        EXPECT_EQ(written, data / "Quillet/driver-kit" / udev_rule_name);
        EXPECT_EQ(read_file(written), std::string(builtin_udev_rule()));
        // The two bracket groups match any hexadecimal digit, so the rule covers the product
        // numbers 1200 to 12ff. The uaccess tag is what makes systemd-logind give the user at the
        // machine access to the device.
        EXPECT_NE(
            builtin_udev_rule().find(
                R"(SUBSYSTEM=="usb", ATTR{idVendor}=="05ac", ATTR{idProduct}=="12[0-9a-f][0-9a-f]", TAG+="uaccess")"),
            std::string_view::npos);
        // An existing copy is not simply kept: an edited or outdated rule in the data folder is
        // replaced on the next call.
        write_file(written, "changed");
        EXPECT_EQ(read_file(driver_kit_path(exe)), std::string(builtin_udev_rule())) << "written again each time";
        // A tree above the program is found.
        EXPECT_EQ(driver_kit_path(tree / "build/quillet"), tree / "resources/linux" / udev_rule_name);
    }
    {
        ScopedEnv source("PAVORET_SOURCE", tree.c_str());
        // Removes what the first block wrote, so that the check for the missing folder can show
        // that finding the tree writes nothing.
        fs::remove_all(data);
        EXPECT_EQ(driver_kit_path(exe), tree / "resources/linux" / udev_rule_name);
        EXPECT_FALSE(fs::exists(data)) << "nothing written";
        write_file(exe.parent_path() / udev_rule_name, "beside");
        EXPECT_EQ(driver_kit_path(exe), exe.parent_path() / udev_rule_name) << "beside the program wins";
    }
    {
        ScopedEnv source("PAVORET_SOURCE", nullptr);
        // Must go before the last check, which expects this same path. With the file still there
        // the lookup would find it, and the check would pass without reaching the case it is for.
        fs::remove(exe.parent_path() / udev_rule_name);
        // HOME has to go too, since the data folder falls back to a place below it when
        // XDG_DATA_HOME is not set.
        ScopedEnv no_data("XDG_DATA_HOME", nullptr), no_home("HOME", nullptr);
        EXPECT_EQ(driver_kit_path(exe), exe.parent_path() / udev_rule_name) << "nowhere to write: the missing place";
    }
    // The built-in rule is the file of the source tree.
    EXPECT_EQ(std::string(builtin_udev_rule()),
              read_file(fs::path(PAVORET_SOURCE_DIR) / "resources/linux" / udev_rule_name));
}

// The network a phone on the same Wi-Fi comes from: the test's own.
const LocalNetwork wlan{"wlan0", (192u << 24) | (168u << 16) | (1u << 8) | 23u, 24};

// ufw's settings and rules files as the package writes them: on and off,
// each input policy, the rules "ufw allow" adds (the program's own advice
// among them), a rules file this user may not read, and one past its budget.
TEST(Firewall, UfwSettingsAndRules) {
    TempDir etc;
    set_firewall_etc_root(etc.path());
    set_local_network_for_tests(wlan);
    fs::create_directories(etc.path() / "ufw");
    fs::create_directories(etc.path() / "default");
    EXPECT_EQ(read_firewall().answer, FirewallAnswer::Open) << "no ufw";
    const std::string header = "*filter\n### RULES ###\n\n";
    // The rule line below the tuple comment is the same for each case, so different answers can
    // come only from the comment. Its fields are action, protocol, port and address of the
    // destination, port and address of the source, and direction.
    const auto tuple = [](const std::string& t) { return "### tuple ### " + t + "\n-A ufw-user-input -j ACCEPT\n\n"; };
    struct Case {
        // This and the policy are whole lines of their files, so a case can also comment them out
        // or quote them differently. A commented ENABLED line counts as off, and a commented
        // policy does not count as DROP.
        const char* enabled;
        const char* policy;
        std::optional<std::string> rules;
        FirewallAnswer answer;
    } cases[] = {
        {"ENABLED=yes", "DEFAULT_INPUT_POLICY=\"DROP\"", std::nullopt, FirewallAnswer::Blocked},
        {"ENABLED=yes", "DEFAULT_INPUT_POLICY=\"REJECT\"", std::nullopt, FirewallAnswer::Blocked},
        {"ENABLED=yes", "DEFAULT_INPUT_POLICY=\"ACCEPT\"", std::nullopt, FirewallAnswer::Open},
        {"ENABLED=no", "DEFAULT_INPUT_POLICY=\"DROP\"", std::nullopt, FirewallAnswer::Open},
        {"# ENABLED=yes", "DEFAULT_INPUT_POLICY=\"DROP\"", std::nullopt, FirewallAnswer::Open},
        {"ENABLED=yes", "# DEFAULT_INPUT_POLICY=\"DROP\"", std::nullopt, FirewallAnswer::Open},
        {"ENABLED='yes'", "DEFAULT_INPUT_POLICY=DROP", std::nullopt, FirewallAnswer::Blocked},
        // "sudo ufw allow from 192.168.1.0/24", as the program advises.
        {"ENABLED=yes", "DEFAULT_INPUT_POLICY=\"DROP\"",
         header + tuple("allow any any 0.0.0.0/0 any 192.168.1.0/24 in"), FirewallAnswer::Open},
        {"ENABLED=yes", "DEFAULT_INPUT_POLICY=\"DROP\"",
         header + tuple("allow any any 0.0.0.0/0 any 192.168.0.0/16 in"), FirewallAnswer::Open},
        {"ENABLED=yes", "DEFAULT_INPUT_POLICY=\"DROP\"", header + tuple("allow any any 0.0.0.0/0 any 10.0.0.0/8 in"),
         FirewallAnswer::Blocked},
        // One port only: the receiver's streams take other ports.
        {"ENABLED=yes", "DEFAULT_INPUT_POLICY=\"DROP\"", header + tuple("allow tcp 7000 0.0.0.0/0 any 0.0.0.0/0 in"),
         FirewallAnswer::Blocked},
        {"ENABLED=yes", "DEFAULT_INPUT_POLICY=\"DROP\"",
         header + tuple("allow any any 0.0.0.0/0 any 192.168.1.0/24 out"), FirewallAnswer::Blocked},
        // The first rule that covers the network decides.
        {"ENABLED=yes", "DEFAULT_INPUT_POLICY=\"ACCEPT\"",
         header + tuple("deny any any 0.0.0.0/0 any 192.168.1.0/24 in") +
             tuple("allow any any 0.0.0.0/0 any 0.0.0.0/0 in"),
         FirewallAnswer::Blocked},
        // Past the budget of 1 MiB: the rule after it is not read.
        {"ENABLED=yes", "DEFAULT_INPUT_POLICY=\"DROP\"",
         header + std::string(1024 * 1024, '#') + "\n" + tuple("allow any any 0.0.0.0/0 any 192.168.1.0/24 in"),
         FirewallAnswer::Blocked},
    };
    select_catalogue("en");
    for (const auto& c : cases) {
        // The rules are cut to 120 characters for the message, because one case carries more than
        // a mebibyte of them.
        SCOPED_TRACE(std::string(c.enabled) + " " + c.policy + " " + c.rules.value_or("").substr(0, 120));
        write_file(etc.path() / "ufw/ufw.conf", std::string("# /etc/ufw/ufw.conf\n") + c.enabled + "\nLOGLEVEL=low\n");
        // The output policy stands beside the input policy and is ACCEPT in every case, so a
        // reader that took the wrong one would report Open where Blocked is expected.
        write_file(etc.path() / "default/ufw",
                   std::string("IPV6=yes\n") + c.policy + "\nDEFAULT_OUTPUT_POLICY=\"ACCEPT\"\n");
        // Without this, a case that has no rules file would read the one left by the case before.
        fs::remove(etc.path() / "ufw/user.rules");
        if (c.rules) write_file(etc.path() / "ufw/user.rules", *c.rules);
        EXPECT_EQ(read_firewall().answer, c.answer);
        EXPECT_EQ(firewall_blocks_inbound(), c.answer == FirewallAnswer::Blocked);
        EXPECT_FALSE(firewall_rules_exist());
        // Succeeds just where the reading is Open. Otherwise its error carries the command the
        // user has to run, and firewall_rules_exist stays false even when the file has an allow
        // rule.
        auto allowed = allow_through_firewall();
        EXPECT_EQ(allowed.has_value(), c.answer == FirewallAnswer::Open);
        if (!allowed) {
            EXPECT_NE(allowed.error().find("ufw blocks connections from your network (192.168.1.0/24)"),
                      std::string::npos)
                << allowed.error();
            EXPECT_TRUE(allowed.error().ends_with("sudo ufw allow from 192.168.1.0/24")) << allowed.error();
        }
        // The firewall worker reports the same.
        EXPECT_EQ(run_firewall_worker().has_value(), c.answer != FirewallAnswer::Open);
    }
    // Rules this user cannot read (here: not a file): it cannot tell, and says so.
    fs::remove(etc.path() / "ufw/user.rules");
    // A folder under the file's name cannot be read as a file by anyone. Taking away the read
    // permission would not do, since root ignores it.
    fs::create_directories(etc.path() / "ufw/user.rules");
    write_file(etc.path() / "default/ufw", "DEFAULT_INPUT_POLICY=\"DROP\"\n");
    write_file(etc.path() / "ufw/ufw.conf", "ENABLED=yes\n");
    EXPECT_EQ(read_firewall().answer, FirewallAnswer::CannotTell);
    // The three answers collapse in two ways: for this question an unknown state counts as not
    // blocking, while allow_through_firewall below treats it as a failure and gives the advice.
    EXPECT_FALSE(firewall_blocks_inbound()) << "nothing known to block";
    ASSERT_FALSE(allow_through_firewall());
    EXPECT_NE(allow_through_firewall().error().find("cannot tell"), std::string::npos);
    select_catalogue("ja");
    // The command has to stay as it is in every language, with just the text around it translated.
    EXPECT_NE(allow_through_firewall().error().find("sudo ufw allow from 192.168.1.0/24"), std::string::npos);
    EXPECT_NE(allow_through_firewall().error().find("ufw が有効"), std::string::npos) << "translated";
    select_catalogue("en");
    // An empty value goes back to the PC's real network. Like the etc root and the language, the
    // setting belongs to the process and would otherwise reach the tests that follow.
    set_local_network_for_tests(std::nullopt);
    set_firewall_etc_root("/etc");
}

// The PC's network is the one `ip` lists first among the global IPv4
// addresses, private ranges first, and names its subnet.
TEST(Firewall, LocalNetworkAsIpListsIt) {
    set_local_network_for_tests(std::nullopt);
    std::string listed;
    try {
        // The option -o puts each address on one line, which the loop below relies on. The rest
        // limits the list to IPv4 addresses of global scope on interfaces that are up, so loopback
        // is left out.
        listed = pavoret::testing::run_capture({"/usr/sbin/ip", "-o", "-4", "addr", "show", "up", "scope", "global"},
                                               {"PATH=/usr/sbin:/usr/bin:/bin"});
    } catch (const std::exception&) {
        GTEST_SKIP() << "no ip tool";
    }
    std::istringstream lines(listed);
    std::vector<std::pair<std::string, std::string>> found;  // interface, address/prefix
    for (std::string line; std::getline(lines, line);) {
        std::istringstream f(line);
        std::string index, name, family, cidr;
        if (f >> index >> name >> family >> cidr && family == "inet") found.emplace_back(name, cidr);
    }
    const auto net = local_network();
    if (found.empty()) {
        // When ip lists nothing, either no network or the loopback interface is accepted.
        EXPECT_FALSE(net && net->interface != "lo");
        return;
    }
    ASSERT_TRUE(net);
    const auto is_private = [](const std::string& cidr) {
        return cidr.starts_with("10.") || cidr.starts_with("192.168.") ||
               (cidr.starts_with("172.") && std::stoi(cidr.substr(4)) >= 16 && std::stoi(cidr.substr(4)) < 32);
    };
    auto pick = std::find_if(found.begin(), found.end(), [&](const auto& e) { return is_private(e.second); });
    if (pick == found.end()) pick = found.begin();
    EXPECT_EQ(net->interface, pick->first);
    // With a prefix of 32 the mask keeps every bit, so subnet() serves here to turn the number
    // into dotted text: the address followed by /32.
    EXPECT_EQ((LocalNetwork{"", net->address, 32}.subnet()), pick->second.substr(0, pick->second.find('/')) + "/32");
    EXPECT_EQ(net->prefix, std::stoul(pick->second.substr(pick->second.find('/') + 1)));

    struct Case {
        LocalNetwork net;
        const char* subnet;
    } subnets[] = {
        {wlan, "192.168.1.0/24"}, {{"e", (10u << 24) | 77, 8}, "10.0.0.0/8"}, {{"e", 0x0A000001, 32}, "10.0.0.1/32"}};
    for (const auto& c : subnets) EXPECT_EQ(c.net.subnet(), c.subnet);
    EXPECT_TRUE(subnet_covers("0.0.0.0/0", wlan));
    EXPECT_TRUE(subnet_covers("192.168.1.0/24", wlan));
    EXPECT_FALSE(subnet_covers("192.168.1.0/25", wlan)) << "half the network";
    EXPECT_FALSE(subnet_covers("192.168.2.0/24", wlan));
    // Text that is no IPv4 subnet, be it empty, with a prefix above 32, three numbers, letters, a
    // missing prefix or IPv6, covers nothing, so a rule holding it cannot open the firewall by
    // mistake.
    for (const char* bad : {"", "192.168.1.0/33", "192.168.1/24", "x/24", "192.168.1.0/", "::/0"})
        EXPECT_FALSE(subnet_covers(bad, wlan)) << bad;
}

namespace {

using ZoneMembers = QMap<QString, QStringList>;
using ActiveZones = QMap<QString, ZoneMembers>;

// firewalld's zone calls, answered on a thread of their own from what the
// test sets; it can refuse (as polkit does) or never answer.
class FakeFirewalld : public QDBusVirtualObject {
public:
    // Guards the fields below: the test writes them on its own thread while handleMessage reads
    // them on the fake's.
    std::mutex mutex;
    // From a zone's name to its members, which are lists under the keys "interfaces" and
    // "sources".
    ActiveZones zones;
    QString default_zone = "public";
    // A zone missing here is answered with INVALID_ZONE, even when it is listed as active.
    std::map<QString, QVariantMap> settings;
    bool deny = false, silent = false;
    QStringList calls;

    QString introspect(const QString&) const override { return {}; }
    // Sees each call to the registered object and picks the answer by the method's name alone. The
    // lock is held throughout, so a call sees one consistent set of values.
    bool handleMessage(const QDBusMessage& m, const QDBusConnection& c) override {
        std::lock_guard lock(mutex);
        calls << m.member();
        // True tells Qt that the message has been dealt with, so no error goes out on its behalf
        // and the caller waits until its own timeout. Checked before the refusal, so silence wins
        // if both are set.
        if (silent) return true;
        if (deny) return c.send(m.createErrorReply("org.freedesktop.DBus.Error.AccessDenied", "Not authorized"));
        if (m.member() == "getActiveZones") return c.send(m.createReply(QVariant::fromValue(zones)));
        if (m.member() == "getDefaultZone") return c.send(m.createReply(default_zone));
        if (m.member() == "getZoneSettings2") {
            // With no argument, value(0) gives an invalid QVariant and so an empty name, which
            // ends in the error below and not in a read past the list.
            const QString zone = m.arguments().value(0).toString();
            if (!settings.count(zone))
                return c.send(m.createErrorReply("org.fedoraproject.FirewallD1.Exception", "INVALID_ZONE"));
            return c.send(m.createReply(QVariant(settings[zone])));
        }
        return c.send(m.createErrorReply(QDBusError::UnknownMethod, m.member()));
    }
};

// Each zone gets the services ssh and mdns, so the cases also show that a few open services do not
// make a zone count as open.
QVariantMap zone(const char* target, QStringList rich = {}) {
    return {{"target", QString(target)}, {"rules_str", rich}, {"services", QStringList{"ssh", "mdns"}}};
}

}  // namespace

// firewalld on a private system bus: its zones decide, as they stand
// before and after the user follows the advice; a refusal or a silent
// daemon answers "cannot tell" within the calls' budget.
TEST(Firewall, FirewalldZonesOverTheSystemBus) {
    TempDir dir, etc;
    // An empty folder, so there is no ufw to decide and the answers below come from firewalld
    // alone.
    set_firewall_etc_root(etc.path());
    set_local_network_for_tests(wlan);
    // QCoreApplication keeps a reference to argc and uses argv for as long as it lives, so they
    // are locals declared before it, and the name is a writable array.
    int argc = 1;
    char arg0[] = "test";
    char* argv[] = {arg0, nullptr};
    QCoreApplication app(argc, argv);
    // Qt can put these nested maps into a D-Bus message only after they are registered, the inner
    // type as well as the outer one. The reply to getActiveZones depends on it.
    qDBusRegisterMetaType<ZoneMembers>();
    qDBusRegisterMetaType<ActiveZones>();
    QProcess daemon;
    // The session configuration lets any client own a name, which the system one would refuse. The
    // daemon prints its address on standard output, and that line serves both as the sign that it
    // is listening and as the address to connect to.
    daemon.start("dbus-daemon", {"--session", "--nofork", "--print-address=1",
                                 "--address=unix:path=" + QString::fromStdString((dir.path() / "bus").string())});
    if (!daemon.waitForStarted(5000)) GTEST_SKIP() << "dbus-daemon is not available";
    ASSERT_TRUE(daemon.waitForReadyRead(5000));
    const QByteArray address = daemon.readLine().trimmed();
    // D-Bus takes the address of the system bus from this variable, so the calls below reach the
    // private daemon and not the machine's own.
    ScopedEnv system_bus("DBUS_SYSTEM_BUS_ADDRESS", address.constData());
    select_catalogue("en");

    EXPECT_FALSE(firewalld_running()) << "nobody owns the name";
    EXPECT_EQ(read_firewall().answer, FirewallAnswer::Open);
    EXPECT_TRUE(allow_through_firewall());

    // The firewall functions wait for their replies on the test's thread. A fake living on that
    // same thread could not answer until the wait had timed out.
    QThread thread;
    thread.start();
    auto fake = std::make_unique<FakeFirewalld>();
    fake->moveToThread(&thread);
    {
        // A named connection of the service's own. The block around it lets this handle go before
        // disconnectFromBus, since Qt keeps a connection open while a handle to it exists.
        QDBusConnection owner = QDBusConnection::connectToBus(QString::fromLatin1(address), "firewalld");
        ASSERT_TRUE(owner.isConnected());
        // The object comes before the name: as soon as the name has an owner, callers may send to
        // it and have to find something there.
        ASSERT_TRUE(owner.registerVirtualObject("/org/fedoraproject/FirewallD1", fake.get()));
        ASSERT_TRUE(owner.registerService("org.fedoraproject.FirewallD1"));
        EXPECT_TRUE(firewalld_running());
        // Replaces all three values under one lock, so that no call is answered from a mixture of
        // two cases.
        const auto set = [&](ActiveZones zones, std::map<QString, QVariantMap> settings, QString fallback = "public") {
            std::lock_guard lock(fake->mutex);
            fake->zones = std::move(zones);
            fake->settings = std::move(settings);
            fake->default_zone = std::move(fallback);
        };
        // Zones by what they do with traffic that no rule names: "default" and DROP turn it away,
        // ACCEPT lets it in. The zone home is given ACCEPT here, which is why the case using it
        // expects Open.
        const std::map<QString, QVariantMap> stock = {
            {"public", zone("default")}, {"trusted", zone("ACCEPT")}, {"drop", zone("DROP")}, {"home", zone("ACCEPT")}};
        struct Case {
            const char* what;
            ActiveZones zones;
            std::map<QString, QVariantMap> settings;
            QString fallback;
            FirewallAnswer answer;
            // The zone the reading must name. Empty when the zone's settings could not be fetched.
            std::string zone;
        } cases[] = {
            {"the interface in public",
             {{"public", {{"interfaces", {"wlan0"}}}}},
             stock,
             "public",
             FirewallAnswer::Blocked,
             "public"},
            {"the advice followed: the network is a source of trusted",
             {{"public", {{"interfaces", {"wlan0"}}}}, {"trusted", {{"sources", {"192.168.1.0/24"}}}}},
             stock,
             "public",
             FirewallAnswer::Open,
             "trusted"},
            {"a wider source",
             {{"public", {{"interfaces", {"wlan0"}}}}, {"trusted", {{"sources", {"192.168.0.0/16"}}}}},
             stock,
             "public",
             FirewallAnswer::Open,
             "trusted"},
            {"another network's source",
             {{"public", {{"interfaces", {"wlan0"}}}}, {"trusted", {{"sources", {"10.0.0.0/8"}}}}},
             stock,
             "public",
             FirewallAnswer::Blocked,
             "public"},
            {"the interface in home",
             {{"home", {{"interfaces", {"wlan0"}}}}},
             stock,
             "public",
             FirewallAnswer::Open,
             "home"},
            {"no zone names the interface: the default zone",
             {{"home", {{"interfaces", {"eth9"}}}}},
             stock,
             "drop",
             FirewallAnswer::Blocked,
             "drop"},
            {"a rich rule accepts the network",
             {{"public", {{"interfaces", {"wlan0"}}}}},
             {{"public", zone("default", {"rule family=\"ipv4\" source address=\"192.168.1.0/24\" accept"})}},
             "public",
             FirewallAnswer::Open,
             "public"},
            {"a rich rule for one port",
             {{"public", {{"interfaces", {"wlan0"}}}}},
             {{"public",
               zone(
                   "default",
                   {"rule family=\"ipv4\" source address=\"192.168.1.0/24\" port port=\"7000\" protocol=\"tcp\" accept"})}},
             "public",
             FirewallAnswer::Blocked,
             "public"},
            {"an unknown zone",
             {{"public", {{"interfaces", {"wlan0"}}}}},
             {},
             "public",
             FirewallAnswer::CannotTell,
             ""},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            set(c.zones, c.settings, c.fallback);
            const FirewallReading r = read_firewall();
            EXPECT_EQ(r.answer, c.answer) << r.why;
            EXPECT_EQ(r.firewall, "firewalld");
            EXPECT_EQ(r.zone, c.zone);
            EXPECT_EQ(firewall_blocks_inbound(), c.answer == FirewallAnswer::Blocked);
            auto allowed = allow_through_firewall();
            ASSERT_EQ(allowed.has_value(), c.answer == FirewallAnswer::Open);
            if (!allowed) {
                // The same advice is given whether the zone blocks or its state is unknown.
                EXPECT_NE(allowed.error().find("sudo firewall-cmd --zone=trusted --add-source=192.168.1.0/24"),
                          std::string::npos);
            }
            if (c.answer == FirewallAnswer::Blocked) {
                EXPECT_NE(allowed.error().find("in its zone \"" + c.zone + "\""), std::string::npos) << allowed.error();
            }
        }
        // polkit refuses the calls: cannot tell, and the text says why.
        set({{"public", {{"interfaces", {"wlan0"}}}}}, stock);
        {
            // In a block of its own, because the lock has to be free again before the next call:
            // handleMessage takes it on the other thread while this one waits for the reply.
            std::lock_guard lock(fake->mutex);
            fake->deny = true;
        }
        EXPECT_EQ(read_firewall().answer, FirewallAnswer::CannotTell);
        auto denied = allow_through_firewall();
        ASSERT_FALSE(denied);
        // The message of the D-Bus error has to come through to the user's text.
        EXPECT_NE(denied.error().find("Not authorized"), std::string::npos) << denied.error();
        // A daemon that never answers holds the check for one call's budget.
        {
            std::lock_guard lock(fake->mutex);
            fake->deny = false;
            fake->silent = true;
        }
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(read_firewall().answer, FirewallAnswer::CannotTell);
        // QtDBus waits 25 seconds by default, so the check needs a shorter limit of its own and
        // may not wait that long for several calls in turn.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
        owner.unregisterObject("/org/fedoraproject/FirewallD1");
        owner.unregisterService("org.fedoraproject.FirewallD1");
    }
    // Comes before the thread ends. Dropping the connection also gives up whatever it still held
    // on the bus.
    QDBusConnection::disconnectFromBus("firewalld");
    thread.quit();
    // Destroying a QThread that still runs aborts the program. Waiting here also means that the
    // fake, deleted when the test returns, no longer has a running thread.
    thread.wait();
    EXPECT_FALSE(firewalld_running()) << "the name is released";
    {
        // An address with no socket behind it, so the connection itself fails. That reads as no
        // firewalld, not as an unknown state.
        ScopedEnv no_bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus");
        EXPECT_FALSE(firewalld_running()) << "no bus: nothing known to block";
        EXPECT_EQ(read_firewall().answer, FirewallAnswer::Open);
    }
    daemon.terminate();
    // Waits for the daemon to exit before the folder holding its socket is removed.
    daemon.waitForFinished(5000);
    set_local_network_for_tests(std::nullopt);
    set_firewall_etc_root("/etc");
}
