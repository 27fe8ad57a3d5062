// Setup's pieces in-process: the program file swap, the menu entry, the
// install kinds, where updates are downloaded, the driver kit and the
// firewall check.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QProcess>
#include <pavoret-core/update.h>
#include <pavoret-testing/env.h>
#include <pavoret-testing/process.h>

#include "backend/connection.h"
#include "backend/drivers.h"
#include "backend/firewall.h"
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

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// A home of its own: HOME and the XDG data folder inside a temporary folder.
struct TempHome {
    TempDir dir;
    ScopedEnv home{"HOME", dir.path().c_str()};
    ScopedEnv data{"XDG_DATA_HOME", nullptr};
    ScopedEnv config{"XDG_CONFIG_HOME", nullptr};
    fs::path path() const { return dir.path(); }
};

}  // namespace

TEST(Setup, SwapKeepsTheOldProgramWhenTheFinalRenameFails) {
    TempDir dir;
    const fs::path target = dir.path() / "quillet", source = dir.path() / "new-build";
    write_file(target, "old program");
    write_file(source, "new program");
    const RenameFn failing_last = [](const fs::path& from, const fs::path& to, std::error_code& ec) {
        if (from.filename() == "quillet.new") ec = std::make_error_code(std::errc::io_error);
        else fs::rename(from, to, ec);
    };
    auto failed = swap_program_file(source, target, failing_last);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), target.string() + ": " + std::make_error_code(std::errc::io_error).message());
    EXPECT_EQ(read_file(target), "old program");
    EXPECT_FALSE(fs::exists(dir.path() / "quillet.old"));
    EXPECT_FALSE(fs::exists(dir.path() / "quillet.new"));

    const RenameFn plain = [](const fs::path& a, const fs::path& b, std::error_code& ec) { fs::rename(a, b, ec); };
    write_file(dir.path() / "quillet.old", "leftover");
    ASSERT_TRUE(swap_program_file(source, target, plain));
    EXPECT_EQ(read_file(target), "new program");
    EXPECT_EQ(mode_of(target), 0755u);
    EXPECT_FALSE(fs::exists(dir.path() / "quillet.old"));
    // A fresh folder: no old file to keep.
    ASSERT_TRUE(swap_program_file(source, dir.path() / "sub" / "quillet", plain).error().ends_with("No such file or directory"));
    fs::create_directories(dir.path() / "sub");
    ASSERT_TRUE(swap_program_file(source, dir.path() / "sub" / "quillet", plain));
}

TEST(Setup, MenuEntryRecordsTheInstallFolder) {
    TempHome home;
    EXPECT_EQ(default_install_folder(), home.path() / ".local/lib/quillet");
    EXPECT_EQ(apps_entry_path(), home.path() / ".local/share/applications/quillet.desktop");
    EXPECT_EQ(icon_path(), home.path() / ".local/share/icons/hicolor/256x256/apps/quillet.png");
    EXPECT_EQ(desktop_copy_path(), home.path() / "Desktop/quillet.desktop");
    EXPECT_FALSE(read_install_location()) << "no entry";

    fs::create_directories(apps_entry_path()->parent_path());
    for (const char* folder : {"/opt/my apps/quillet", "/home/a\\b/q\"u$ote%", " /lead"}) {
        SCOPED_TRACE(folder);
        write_file(*apps_entry_path(), desktop_entry_text(folder));
        EXPECT_EQ(read_install_location(), fs::path(folder));
    }
    const std::string text = desktop_entry_text("/opt/q");
    for (const char* line : {"[Desktop Entry]\n", "Type=Application\n", "Name=Quillet\n", "Exec=\"/opt/q/quillet\"\n",
                             "Icon=quillet\n", "X-Quillet-InstallLocation=/opt/q\n", "X-Quillet-Version=1.3\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;

    struct Case {
        const char* value;
        std::optional<const char*> read;
    } cases[] = {{"/opt/q///  ", "/opt/q"}, {"", std::nullopt}, {"   ", std::nullopt}, {"/", "/"}};
    for (const auto& c : cases) {
        write_file(*apps_entry_path(), std::string("[Desktop Entry]\nX-Quillet-InstallLocation=") + c.value + "\n");
        auto read = read_install_location();
        ASSERT_EQ(read.has_value(), c.read.has_value()) << c.value;
        if (read) {
            EXPECT_EQ(*read, fs::path(*c.read));
        }
    }
    ScopedEnv user_dirs("XDG_CONFIG_HOME", (home.path() / "cfg").c_str());
    fs::create_directories(home.path() / "cfg");
    write_file(home.path() / "cfg/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
    EXPECT_EQ(desktop_copy_path(), home.path() / "Schreibtisch/quillet.desktop");
}

// The desktop folder is the one xdg-user-dir names for the same settings
// (the real tool, run in the same home); a desktop set to the home folder
// itself is none.
TEST(Setup, DesktopFolderAsXdgUserDirNamesIt) {
    TempHome home;
    const fs::path config = home.path() / "cfg";
    ScopedEnv user_dirs("XDG_CONFIG_HOME", config.c_str());
    fs::create_directories(config);
    const auto xdg_user_dir = [&] {
        std::string out = pavoret::testing::run_capture(
            {"/usr/bin/xdg-user-dir", "DESKTOP"},
            {"HOME=" + home.path().string(), "XDG_CONFIG_HOME=" + config.string(), "PATH=/usr/bin:/bin"});
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return fs::path(out);
    };
    struct Case {
        std::optional<std::string> file;
    } cases[] = {
        {std::nullopt},
        {"XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"},
        {"# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\nXDG_DESKTOP_DIR=\"$HOME/Bureau\"\n"},
        {"XDG_DESKTOP_DIR=\"/srv/desk\"\n"},
        {"XDG_DESKTOP_DIR=\"$HOME/Old\"\nXDG_DESKTOP_DIR=\"$HOME/New\"\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.value_or("no file"));
        fs::remove(config / "user-dirs.dirs");
        if (c.file) write_file(config / "user-dirs.dirs", *c.file);
        ASSERT_TRUE(desktop_copy_path());
        EXPECT_EQ(desktop_copy_path()->parent_path(), xdg_user_dir());
    }
    write_file(config / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/\"\n");
    EXPECT_EQ(xdg_user_dir(), home.path().string() + "/");
    EXPECT_FALSE(desktop_copy_path()) << "the home folder is no desktop";
}

TEST(Setup, InstallKinds) {
    TempHome home;
    fs::create_directories(apps_entry_path()->parent_path());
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
    for (const auto& c : cases) EXPECT_EQ(detect_install_kind(c.exe), c.kind) << (c.exe ? c.exe->string() : "none");
    fs::remove(*apps_entry_path());
    EXPECT_EQ(detect_install_kind(fs::path("/opt/q/quillet")), InstallKind::Portable) << "no entry";

    pavoret::core::ReleaseInfo release;
    release.installer = pavoret::core::ReleaseAsset{"a-linux-x", "u", "d", 1};
    release.portable = pavoret::core::ReleaseAsset{"b-linux-x", "u", "d", 1};
    EXPECT_EQ(choose_update_asset(InstallKind::Installed, release)->name, "a-linux-x");
    EXPECT_EQ(choose_update_asset(InstallKind::Portable, release)->name, "b-linux-x");
    EXPECT_FALSE(choose_update_asset(InstallKind::Store, release));
    EXPECT_FALSE(choose_update_asset(InstallKind::NoExecutablePath, release));
    release.direct_installer = pavoret::core::ReleaseAsset{"c", "u", "d", 1};
    EXPECT_EQ(choose_update_asset(InstallKind::Installed, release)->name, "c");
}

TEST(Setup, UpdateDownloadPaths) {
    TempDir runtime;
    ScopedEnv rt("XDG_RUNTIME_DIR", runtime.path().c_str());
    const auto asset = [](std::string name) { return pavoret::core::ReleaseAsset{std::move(name), "u", "d", 1}; };
    const fs::path exe = "/opt/p/Quillet-2.5.17-linux-x86_64";

    auto portable = update_download_path(InstallKind::Portable, asset("Quillet-2.6.0-linux-x86_64"), exe);
    EXPECT_EQ(portable.value(), fs::path("/opt/p/Quillet-2.6.0-linux-x86_64"));
    // The running file's own name: refused before anything is downloaded.
    auto same = update_download_path(InstallKind::Portable, asset("Quillet-2.5.17-linux-x86_64"), exe);
    ASSERT_FALSE(same);
    EXPECT_EQ(same.error(), "already this file");

    auto installed = update_download_path(InstallKind::Installed, asset("Quillet-2.6.0-linux-x86_64"), exe);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(*installed, runtime.path() / "Quillet/update/Quillet-2.6.0-linux-x86_64");
    EXPECT_EQ(mode_of(installed->parent_path()), 0700u);
    EXPECT_EQ(mode_of(installed->parent_path().parent_path()), 0700u);

    for (const char* bad : {"/x/y", "a/b", "..", "../evil", ".hidden", "a\\b"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(update_download_path(InstallKind::Portable, asset(bad), exe));
        EXPECT_FALSE(update_download_path(InstallKind::Installed, asset(bad), exe));
    }
    // A folder of someone else's making is not used.
    fs::permissions(runtime.path() / "Quillet/update", fs::perms::others_read, fs::perm_options::add);
    EXPECT_FALSE(update_download_path(InstallKind::Installed, asset("x-linux-x86_64"), exe));
}

TEST(DriverKit, Lookup) {
    TempDir dir;
    const fs::path tree = dir.path() / "tree", data = dir.path() / "data";
    fs::create_directories(tree / "resources/linux");
    fs::create_directories(dir.path() / "bin");
    write_file(tree / "resources/linux" / udev_rule_name, "tree rule");
    ScopedEnv data_env("XDG_DATA_HOME", data.c_str());
    const fs::path exe = dir.path() / "bin/quillet";

    {
        ScopedEnv source("PAVORET_SOURCE", nullptr);
        // No tree: the rule is written to the data folder's driver kit.
        const fs::path written = driver_kit_path(exe);
        EXPECT_EQ(written, data / "Quillet/driver-kit" / udev_rule_name);
        EXPECT_EQ(read_file(written), std::string(builtin_udev_rule()));
        EXPECT_NE(builtin_udev_rule().find(
                      R"(SUBSYSTEM=="usb", ATTR{idVendor}=="05ac", ATTR{idProduct}=="12[0-9a-f][0-9a-f]", TAG+="uaccess")"),
                  std::string_view::npos);
        write_file(written, "changed");
        EXPECT_EQ(read_file(driver_kit_path(exe)), std::string(builtin_udev_rule())) << "written again each time";
        // A tree above the program is found.
        EXPECT_EQ(driver_kit_path(tree / "build/quillet"), tree / "resources/linux" / udev_rule_name);
    }
    {
        ScopedEnv source("PAVORET_SOURCE", tree.c_str());
        fs::remove_all(data);
        EXPECT_EQ(driver_kit_path(exe), tree / "resources/linux" / udev_rule_name);
        EXPECT_FALSE(fs::exists(data)) << "nothing written";
        write_file(exe.parent_path() / udev_rule_name, "beside");
        EXPECT_EQ(driver_kit_path(exe), exe.parent_path() / udev_rule_name) << "beside the program wins";
    }
    {
        ScopedEnv source("PAVORET_SOURCE", nullptr);
        fs::remove(exe.parent_path() / udev_rule_name);
        ScopedEnv no_data("XDG_DATA_HOME", nullptr), no_home("HOME", nullptr);
        EXPECT_EQ(driver_kit_path(exe), exe.parent_path() / udev_rule_name) << "nowhere to write: the missing place";
    }
    // The built-in rule is the file of the source tree.
    EXPECT_EQ(std::string(builtin_udev_rule()),
              read_file(fs::path(PAVORET_SOURCE_DIR) / "resources/linux" / udev_rule_name));
}

// ufw settings as the package writes them, on and off, with each input policy.
TEST(Firewall, UfwSettings) {
    TempDir etc;
    set_firewall_etc_root(etc.path());
    fs::create_directories(etc.path() / "ufw");
    fs::create_directories(etc.path() / "default");
    EXPECT_FALSE(ufw_blocks_inbound()) << "no ufw";
    struct Case {
        const char* enabled;
        const char* policy;
        bool blocked;
    } cases[] = {
        {"ENABLED=yes", "DEFAULT_INPUT_POLICY=\"DROP\"", true},
        {"ENABLED=yes", "DEFAULT_INPUT_POLICY=\"REJECT\"", true},
        {"ENABLED=yes", "DEFAULT_INPUT_POLICY=\"ACCEPT\"", false},
        {"ENABLED=no", "DEFAULT_INPUT_POLICY=\"DROP\"", false},
        {"ENABLED=no", "DEFAULT_INPUT_POLICY=\"REJECT\"", false},
        {"ENABLED=no", "DEFAULT_INPUT_POLICY=\"ACCEPT\"", false},
        {"# ENABLED=yes", "DEFAULT_INPUT_POLICY=\"DROP\"", false},
        {"ENABLED=yes", "# DEFAULT_INPUT_POLICY=\"DROP\"", false},
        {"ENABLED='yes'", "DEFAULT_INPUT_POLICY=DROP", true},
    };
    select_catalogue("en");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.enabled) + " " + c.policy);
        write_file(etc.path() / "ufw/ufw.conf", std::string("# /etc/ufw/ufw.conf\n") + c.enabled + "\nLOGLEVEL=low\n");
        write_file(etc.path() / "default/ufw", std::string("IPV6=yes\n") + c.policy + "\nDEFAULT_OUTPUT_POLICY=\"ACCEPT\"\n");
        EXPECT_EQ(ufw_blocks_inbound(), c.blocked);
        EXPECT_EQ(firewall_blocks_inbound(), c.blocked);
        EXPECT_FALSE(firewall_rules_exist());
        auto allowed = allow_through_firewall();
        EXPECT_EQ(allowed.has_value(), !c.blocked);
        if (!allowed) {
            EXPECT_NE(allowed.error().find("sudo ufw allow from"), std::string::npos) << allowed.error();
        }
        // The firewall worker reports the same.
        EXPECT_EQ(run_firewall_worker().has_value(), c.blocked);
    }
    set_firewall_etc_root("/etc");
}

// firewalld counts as running when its name has an owner on the system bus;
// a private bus stands in for it.
TEST(Firewall, FirewalldNameOnTheSystemBus) {
    TempDir dir, etc;
    set_firewall_etc_root(etc.path());
    int argc = 1;
    char arg0[] = "test";
    char* argv[] = {arg0, nullptr};
    QCoreApplication app(argc, argv);
    QProcess daemon;
    daemon.start("dbus-daemon", {"--session", "--nofork", "--print-address=1",
                                 "--address=unix:path=" + QString::fromStdString((dir.path() / "bus").string())});
    if (!daemon.waitForStarted(5000)) GTEST_SKIP() << "dbus-daemon is not available";
    ASSERT_TRUE(daemon.waitForReadyRead(5000));
    const QByteArray address = daemon.readLine().trimmed();
    ScopedEnv system_bus("DBUS_SYSTEM_BUS_ADDRESS", address.constData());

    EXPECT_FALSE(firewalld_running()) << "nobody owns the name";
    EXPECT_FALSE(firewall_blocks_inbound());
    EXPECT_TRUE(allow_through_firewall());
    {
        QDBusConnection owner = QDBusConnection::connectToBus(QString::fromLatin1(address), "firewalld");
        ASSERT_TRUE(owner.isConnected());
        ASSERT_TRUE(owner.registerService("org.fedoraproject.FirewallD1"));
        EXPECT_TRUE(firewalld_running());
        EXPECT_TRUE(firewall_blocks_inbound());
        select_catalogue("en");
        auto allowed = allow_through_firewall();
        ASSERT_FALSE(allowed);
        EXPECT_NE(allowed.error().find("firewall-cmd --zone=trusted --add-source="), std::string::npos);
        select_catalogue("ja");
        EXPECT_NE(allow_through_firewall().error().find("ファイアウォール"), std::string::npos) << "translated";
        select_catalogue("en");
        owner.unregisterService("org.fedoraproject.FirewallD1");
    }
    QDBusConnection::disconnectFromBus("firewalld");
    EXPECT_FALSE(firewalld_running()) << "the name is released";
    {
        ScopedEnv no_bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus");
        EXPECT_FALSE(firewalld_running()) << "no bus: nothing known to block";
    }
    daemon.terminate();
    daemon.waitForFinished(5000);
    set_firewall_etc_root("/etc");
}
