// The real program installing, updating and removing itself in a temporary
// home, and handing over to a new copy. Interactive runs show their dialogs
// on a private Xvfb, where xdotool answers them.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>

#include <pavoret-platform/single_instance.h>
#include <pavoret-testing/env.h>
#include <pavoret-testing/process.h>
#include <pavoret-testing/x_display.h>

#include "shell/translations.h"
#include "shell/tray.h"

namespace fs = std::filesystem;
using namespace pavoret::testing;
using namespace std::chrono_literals;

namespace {

// Binding to port 0 on loopback, the value `a` is left with, makes the kernel pick an unused port;
// getsockname then reads back which one. The socket is closed before returning, so nothing of this
// process listens there.
int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    // getsockname fills in the port in network byte order, while the caller prints it as a decimal
    // number.
    return ntohs(a.sin_port);
}

// Gives the permission bits along with setuid, setgid and sticky (the 07777 mask), without the
// file type. A path that cannot be read gives 0, which matches none of the modes the tests expect.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Both files must exist: file_size throws for a missing one, and it is called outside the try, so
// the test then ends with an exception instead of a false.
bool same_bytes(const fs::path& a, const fs::path& b) {
    // The sizes settle most mismatches without starting cmp. A copy made with "a newer build"
    // appended, for instance, is 13 bytes longer than the plain program.
    if (fs::file_size(a) != fs::file_size(b)) return false;
    try {
        // cmp -s prints nothing and answers through its exit status alone; a difference reaches
        // this function as the exception caught below.
        run_capture({"/usr/bin/cmp", "-s", a.string(), b.string()}, {"PATH=/usr/bin:/bin"});
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Processes of this user running exactly `program`.
std::vector<pid_t> processes_running(const fs::path& program) {
    std::vector<pid_t> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        // Process folders in /proc have purely numeric names: "1234" is looked at, "self" and
        // "meminfo" are passed over. This also keeps std::stoi below from meeting anything but
        // digits.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ec;
        // The error code overload matters: a process may end during the walk, and other users'
        // links cannot be read, and neither may throw. Linux appends " (deleted)" to the link once
        // the file is unlinked or replaced, so a process still running a replaced file no longer
        // counts as running `program`.
        if (fs::read_symlink(e.path() / "exe", ec) == program && !ec) out.push_back(std::stoi(name));
    }
    return out;
}

// SIGKILL cannot be caught or delayed by the program, but the process still takes a moment to
// vanish, hence the wait until no exe link names the path.
void stop_all_running(const fs::path& program) {
    for (pid_t pid : processes_running(program)) ::kill(pid, SIGKILL);
    eventually([&] { return processes_running(program).empty(); });
}

// One user's home inside a temporary folder.
struct Home {
    // Declared before the display, so it is destroyed after it: the folder outlives the X server
    // that tests may start.
    TempDir tmp;
    // Empty unless a test emplaces it. env() and xdotool() read it, so an interactive test must
    // set it before starting setup.
    std::optional<PrivateDisplay> display;
    Home() {
        fs::create_directories(home());
        // The runtime folder is for its owner alone, as the XDG base directory rules demand. The
        // mode is set explicitly since create_directories leaves it to the umask.
        fs::create_directories(runtime());
        ::chmod(runtime().c_str(), 0700);
    }
    // Interactive and relaunching setups start the installed program on their own, so no
    // ChildProcess here owns it. It is killed in the destructor's body, which runs before the
    // members go, so it is no longer running when the temporary folder is removed.
    ~Home() { stop_all_running(installed()); }
    fs::path home() const { return tmp.path() / "home"; }
    fs::path runtime() const { return tmp.path() / "run"; }
    fs::path folder() const { return home() / ".local/lib/quillet"; }
    // The default place. After a test moves the folder, this still names the old path, and the
    // test has to build the new one itself.
    fs::path installed() const { return folder() / "quillet"; }
    fs::path entry() const { return home() / ".local/share/applications/quillet.desktop"; }
    fs::path icon() const { return home() / ".local/share/icons/hicolor/256x256/apps/quillet.png"; }
    fs::path desktop_copy() const { return home() / "Desktop/quillet.desktop"; }
    fs::path data() const { return home() / ".local/share/Quillet"; }
    fs::path setup_log() const { return data() / "logs/setup.log"; }

    // Points the program at the temporary home and away from the real session: both D-Bus
    // addresses and the adb path name things that do not exist, and the adb server port is a
    // freshly picked free one on each call.
    std::vector<std::string> env(std::vector<std::string> extra = {}) const {
        std::vector<std::string> e{"HOME=" + home().string(),
                                   "XDG_RUNTIME_DIR=" + runtime().string(),
                                   "PATH=/usr/bin:/bin",
                                   "LANG=C.UTF-8",
                                   "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent",
                                   "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent",
                                   "TQ_ADB=" + (tmp.path() / "no-adb").string(),
                                   "ANDROID_ADB_SERVER_PORT=" + std::to_string(free_port())};
        // With a private display the dialogs become real X windows that xdotool can find; without
        // one Qt draws offscreen and needs no X server.
        if (display) e.push_back("DISPLAY=" + display->name());
        else e.push_back("QT_QPA_PLATFORM=offscreen");
        for (auto& x : extra) e.push_back(std::move(x));
        return e;
    }
    // A copy of the program under another name; `extra` bytes make it another build.
    fs::path program_copy(const std::string& name, const std::string& extra = "") const {
        // Kept in "dl", outside the home, so a downloaded file and its neighbours can be told from
        // what setup installs.
        const fs::path p = tmp.path() / "dl" / name;
        fs::create_directories(p.parent_path());
        fs::copy_file(QUILLET_BINARY, p, fs::copy_options::overwrite_existing);
        // Bytes after the end of an ELF image are ignored when it is loaded, so the copy runs
        // exactly as before yet differs in size and content.
        if (!extra.empty()) std::ofstream(p, std::ios::binary | std::ios::app) << extra;
        ::chmod(p.c_str(), 0755);
        return p;
    }
    // Starts the program and blocks until it ends or the limit passes. It suits silent runs; a run
    // that shows dialogs needs its own ChildProcess, so the test can answer them meanwhile.
    int run(const fs::path& program, std::vector<std::string> args, std::chrono::milliseconds limit = 60s) const {
        args.insert(args.begin(), program.string());
        ChildProcess p(args, env());
        return exit_code(p.wait_for(limit));
    }
    // Needs `display` to be set, as it is dereferenced unchecked. A failing command gives an empty
    // string, the same as a command that prints nothing.
    std::string xdotool(const std::vector<std::string>& args) const {
        std::vector<std::string> argv{"/usr/bin/xdotool"};
        argv.insert(argv.end(), args.begin(), args.end());
        try {
            return run_capture(argv, {"DISPLAY=" + display->name(), "PATH=/usr/bin:/bin"});
        } catch (const std::exception&) {
            return {};  // "search" without a match exits 1
        }
    }
    // The visible windows titled "Quillet".
    std::set<std::string> dialogs() const {
        std::set<std::string> ids;
        // The name is a regular expression; its anchors keep out windows whose title merely
        // contains "Quillet". The ids come back separated by whitespace and stay strings, since
        // they are only compared and handed back to xdotool.
        std::istringstream out(xdotool({"search", "--onlyvisible", "--name", "^Quillet$"}));
        for (std::string id; out >> id;) ids.insert(id);
        return ids;
    }
    // Waits for a dialog that was not there before, and answers it with a key.
    std::string answer_new_dialog(std::set<std::string>& seen, const std::string& key) const {
        // Stays empty when no new dialog shows up within the 30 s, and that empty id is what
        // callers assert against.
        std::string id;
        eventually(
            [&] {
                // The comma expression stores the id and then returns true, which ends the wait.
                for (const auto& d : dialogs())
                    if (!seen.contains(d)) return id = d, true;
                return false;
            },
            30s);
        if (id.empty()) return id;
        // Recorded so that the next call with the same set passes over this window, even if it is
        // still closing, and waits for the dialog that follows.
        seen.insert(id);
        // Without a window argument xdotool types into whatever has the focus, so --sync holds the
        // key back until the dialog has it.
        xdotool({"windowfocus", "--sync", id, "key", key});
        return id;
    }
    // A copy of /bin/sleep at the installed path, running: the program "in use".
    std::unique_ptr<ChildProcess> run_fake_installed_copy() const {
        fs::create_directories(folder());
        fs::copy_file("/bin/sleep", installed(), fs::copy_options::overwrite_existing);
        // 120 s outlasts the 60 s that run() gives setup, so the copy does not end by itself in
        // the middle of a test.
        auto p = std::make_unique<ChildProcess>(std::vector<std::string>{installed().string(), "120"}, env());
        // Right after the fork the child may still show the test's own executable; only once the
        // exec is done does its link name the installed path, and only then is the program really
        // in use.
        eventually([&] { return !processes_running(installed()).empty(); });
        return p;
    }
    std::string entry_text() const { return read_file(entry()); }
};

// Splits the log at its newlines and drops them, so a text that contains a newline can never be
// found in a single line.
std::vector<std::string> log_lines(const fs::path& log) {
    std::vector<std::string> out;
    std::istringstream in(read_file(log));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Finds `text` anywhere within one line, so callers can leave out what stands before it, such as a
// time stamp.
bool log_has(const fs::path& log, const std::string& text) {
    for (const auto& l : log_lines(log))
        if (l.find(text) != std::string::npos) return true;
    return false;
}

}  // namespace

TEST(SetupBinary, SilentInstallAndRemoval) {
    Home h;
    // The desktop folder exists on purpose: a missing desktop copy further down is then due to the
    // silent run and not to the lack of a place for it.
    fs::create_directories(h.home() / "Desktop");
    const fs::path source = h.program_copy("Quillet-2.6.0-linux-x86_64");
    ASSERT_EQ(h.run(source, {"--install", "/SILENT"}), 0);

    EXPECT_TRUE(same_bytes(h.installed(), source));
    EXPECT_EQ(mode_of(h.installed()), 0755u);
    EXPECT_EQ(mode_of(h.folder()), 0755u);
    ASSERT_TRUE(fs::exists(h.entry()));
    EXPECT_EQ(mode_of(h.entry()), 0644u);
    // The validator prints its complaints, so empty output means an entry it has nothing to say
    // about.
    EXPECT_EQ(run_capture({"/usr/bin/desktop-file-validate", h.entry().string()}, {"PATH=/usr/bin:/bin"}), "");
    // Each expected line is searched with its newline attached, so a longer value does not pass:
    // "X-Quillet-Version=1.30" would not satisfy the check for 1.3.
    const std::string entry = h.entry_text();
    for (const std::string& line :
         std::vector<std::string>{"Exec=\"" + h.installed().string() + "\"", "Icon=quillet",
                                  "X-Quillet-InstallLocation=" + h.folder().string(), "X-Quillet-Version=1.3"})
        EXPECT_NE(entry.find(line + "\n"), std::string::npos) << line;
    // The eight bytes are the fixed signature every PNG file starts with, which shows that image
    // data was written and not just an empty file.
    EXPECT_EQ(read_file(h.icon()).substr(0, 8), "\x89PNG\r\n\x1a\n");
    // The licences travel with the program, whatever lies beside the file that installed it.
    ASSERT_FALSE(fs::exists(source.parent_path() / "NOTICES"));
    EXPECT_EQ(read_file(h.folder() / "NOTICES"), read_file(fs::path(PAVORET_SOURCE_DIR) / "NOTICES"));
    EXPECT_EQ(mode_of(h.folder() / "NOTICES"), 0644u);
    for (const char* named : {"Asio", "libusb-0.1"})
        EXPECT_NE(read_file(h.folder() / "NOTICES").find(named), std::string::npos) << named;
    EXPECT_FALSE(fs::exists(h.desktop_copy())) << "silent: no desktop copy";
    EXPECT_FALSE(fs::exists(h.folder() / "quillet.old"));
    EXPECT_FALSE(fs::exists(h.folder() / "quillet.new"));
    EXPECT_TRUE(
        log_has(h.setup_log(), "setup: installing 1.3 to " + h.folder().string() + " (silent true, elevated false)"));
    EXPECT_TRUE(log_has(h.setup_log(), "[INFO] Quillet::install: setup: done"));
    EXPECT_TRUE(processes_running(h.installed()).empty()) << "silent without /TQRELAUNCH=1 starts nothing";

    // Removal keeps the settings and nothing else.
    fs::create_directories(h.home() / ".config/Quillet");
    write_file(h.home() / ".config/Quillet/vell-prefs.json", "{}");
    fs::create_directories(h.home() / ".config/autostart");
    // The autostart entry runs the installed program, so it would point at nothing after the
    // removal and has to go with it.
    write_file(
        h.home() / ".config/autostart/quillet.desktop",
        "[Desktop Entry]\nType=Application\nName=Quillet\nExec=\"" + h.installed().string() + "\" --background\n");
    fs::create_directories(h.data() / "platform-tools");
    fs::remove(h.setup_log());
    ASSERT_EQ(h.run(h.installed(), {"--uninstall", "/SILENT"}), 0);
    for (const fs::path& gone :
         {h.folder(), h.entry(), h.icon(), h.data(), h.home() / ".config/autostart/quillet.desktop"})
        EXPECT_FALSE(fs::exists(gone)) << gone;
    EXPECT_EQ(read_file(h.home() / ".config/Quillet/vell-prefs.json"), "{}");
    EXPECT_FALSE(fs::exists(h.runtime() / "Quillet/setup.log")) << "removal opens no log";
    EXPECT_TRUE(fs::exists(h.home() / ".local/lib")) << "only the program's own folder goes";
}

// An update follows the menu entry to a folder the user moved, and keeps it.
TEST(SetupBinary, UpdateFromAnotherPathKeepsTheFolder) {
    Home h;
    ASSERT_EQ(h.run(h.program_copy("Quillet-2.6.0-linux-x86_64"), {"--install", "/SILENT"}), 0);
    // The space in the name tests the quoting in the Exec line as well as the move.
    const fs::path moved = h.tmp.path() / "apps" / "my quillet";
    fs::create_directories(moved.parent_path());
    fs::rename(h.folder(), moved);
    std::string entry = h.entry_text();
    const std::string key = "X-Quillet-InstallLocation=";
    const auto at = entry.find(key);
    ASSERT_NE(at, std::string::npos);
    // Replaces only the value: the key is 26 characters long, so the value starts at `at` + 26 and
    // runs to the next newline. The new one ends in a slash and a space, and the checks below
    // expect the path back without either.
    entry.replace(at + key.size(), entry.find('\n', at) - at - key.size(), moved.string() + "/ ");
    write_file(h.entry(), entry);

    fs::create_directories(h.home() / "Desktop");
    // The added bytes do not touch the version, which the log line below still gives as 1.3.
    // Comparing bytes is what tells whether the file was really replaced.
    const fs::path newer = h.program_copy("Quillet-2.6.1-linux-x86_64", "a newer build");
    ASSERT_EQ(h.run(newer, {"--install", "/SILENT"}), 0);
    EXPECT_TRUE(same_bytes(moved / "quillet", newer));
    EXPECT_FALSE(fs::exists(h.folder())) << "the default folder is not made again";
    EXPECT_NE(h.entry_text().find("X-Quillet-InstallLocation=" + moved.string() + "\n"), std::string::npos);
    EXPECT_NE(h.entry_text().find("Exec=\"" + (moved / "quillet").string() + "\"\n"), std::string::npos);
    EXPECT_EQ(run_capture({"/usr/bin/desktop-file-validate", h.entry().string()}, {"PATH=/usr/bin:/bin"}), "")
        << "a folder with a space";
    EXPECT_FALSE(fs::exists(h.desktop_copy()));
    EXPECT_TRUE(log_has(h.setup_log(), "setup: updating 1.3 to " + moved.string()));

    // The installed program run with --install itself only writes the entry again.
    fs::remove(h.entry());
    // Leaves only the folder in the entry, so the Icon line found afterwards must have been
    // written by this run.
    write_file(h.entry(), "[Desktop Entry]\nX-Quillet-InstallLocation=" + moved.string() + "\n");
    ASSERT_EQ(h.run(moved / "quillet", {"--install", "/SILENT"}), 0);
    // Source and target are the same file in this run, so it must come through with its content
    // intact.
    EXPECT_TRUE(same_bytes(moved / "quillet", newer));
    EXPECT_NE(h.entry_text().find("Icon=quillet\n"), std::string::npos);
}

TEST(SetupBinary, SilentInstallGivesUpOnARunningCopy) {
    Home h;
    auto running = h.run_fake_installed_copy();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(h.run(h.program_copy("Quillet-2.6.0-linux-x86_64"), {"--install", "/SILENT"}, 60s), 1);
    // Only a lower bound: setup has to give the running copy at least 15 s to quit. The upper
    // bound is the 60 s limit passed to run().
    EXPECT_GE(std::chrono::steady_clock::now() - started, 15s);
    EXPECT_TRUE(same_bytes(h.installed(), "/bin/sleep")) << "the running copy is left alone";
    EXPECT_TRUE(log_has(h.setup_log(), "[WARN] Quillet::install: setup: "));
}

// The question setup asked, as its log records it: setup speaks Simplified Chinese.
std::string asked(const std::string& english, const fs::path& folder) {
    // The catalogue is a setting of the whole test process, so it is switched just for this lookup
    // and put back to "en" afterwards.
    quillet::select_catalogue("zh_CN");
    std::string text = quillet::fill(quillet::tr(english), {{"{v}", "1.3"}, {"{dir}", folder.string()}});
    quillet::select_catalogue("en");
    // The log keeps the question on one line, with a backslash and an "n" for each newline. The
    // search resumes behind the two characters just written: a newline at 5 becomes positions 5
    // and 6, and the next look starts at 7.
    for (std::size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at += 2) text.replace(at, 1, "\\n");
    return "setup: asks \"" + text + "\"";
}

// These texts are also the keys that asked() passes to the translation lookup, with the
// placeholders still unfilled, so they have to match the program's own wording to the letter.
const std::string menu_and_desktop =
    "Install Quillet {v} on this PC?\n\nFolder: {dir}\nQuillet is added to the applications menu and the desktop.";
const std::string menu_only =
    "Install Quillet {v} on this PC?\n\nFolder: {dir}\nQuillet is added to the applications menu.";

// The desktop copy goes to the desktop folder the user has, here the one
// user-dirs.dirs names, and the question promises it.
TEST(SetupBinary, InteractiveInstallAddsTheDesktopCopy) {
    Home h;
    h.display.emplace();
    if (h.display->name().empty()) GTEST_SKIP() << "no Xvfb";
    fs::create_directories(h.home() / ".config");
    // $HOME is written literally, as such files have it, so the program has to expand it to find
    // the folder.
    write_file(h.home() / ".config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
    fs::create_directories(h.home() / "Schreibtisch");
    const fs::path copy = h.home() / "Schreibtisch/quillet.desktop";
    const fs::path source = h.program_copy("Quillet-2.6.0-linux-x86_64");
    // Started directly, not through run(), because the test must answer the dialog while setup is
    // waiting. The environment is built after the display is set, so it carries DISPLAY.
    ChildProcess setup({source.string(), "--install"}, h.env());
    std::set<std::string> seen;
    ASSERT_FALSE(h.answer_new_dialog(seen, "Return").empty()) << "the confirmation; " << h.display->state();
    ASSERT_EQ(exit_code(setup.wait_for(60s)), 0);
    EXPECT_TRUE(same_bytes(h.installed(), source));
    EXPECT_TRUE(log_has(h.setup_log(), asked(menu_and_desktop, h.folder()))) << read_file(h.setup_log());
    ASSERT_TRUE(fs::exists(copy));
    // Unlike the menu entry with its 0644, the copy on the desktop is executable.
    EXPECT_EQ(mode_of(copy), 0755u);
    EXPECT_EQ(read_file(copy), h.entry_text());
    // Not silent: the installed program is started.
    EXPECT_TRUE(eventually([&] { return !processes_running(h.installed()).empty(); }));
}

// A home without a desktop folder: the question promises the menu alone,
// and no desktop folder is made.
TEST(SetupBinary, InteractiveInstallWithoutADesktopPromisesTheMenuOnly) {
    Home h;
    h.display.emplace();
    if (h.display->name().empty()) GTEST_SKIP() << "no Xvfb";
    ChildProcess setup({h.program_copy("Quillet-2.6.0-linux-x86_64").string(), "--install"}, h.env());
    std::set<std::string> seen;
    ASSERT_FALSE(h.answer_new_dialog(seen, "Return").empty()) << "the confirmation; " << h.display->state();
    ASSERT_EQ(exit_code(setup.wait_for(60s)), 0);
    EXPECT_TRUE(log_has(h.setup_log(), asked(menu_only, h.folder()))) << read_file(h.setup_log());
    EXPECT_TRUE(fs::exists(h.entry()));
    EXPECT_FALSE(fs::exists(h.home() / "Desktop"));
    EXPECT_TRUE(eventually([&] { return !processes_running(h.installed()).empty(); }));
}

// Removal run from a downloaded copy takes the installed program out of the
// folder the menu entry records and leaves the downloaded file (and what
// lies beside it) alone, saying so; with nothing installed it removes no
// program file at all.
TEST(SetupBinary, RemovalFromADownloadedCopyKeepsThatCopy) {
    Home h;
    const fs::path source = h.program_copy("Quillet-2.6.0-linux-x86_64");
    ASSERT_EQ(h.run(source, {"--install", "/SILENT"}), 0);
    write_file(source.parent_path() / "NOTICES", "the download's own notices");
    write_file(h.folder() / "my-notes.txt", "the user's");
    const auto remove_silently = [&](const fs::path& program) {
        // Through a shell, for what the removal says on standard error.
        return run_capture({"/bin/sh", "-c", "exec \"$0\" --uninstall /SILENT 2>&1", program.string()}, h.env());
    };
    std::string said = remove_silently(source);
    EXPECT_TRUE(fs::exists(source)) << "the downloaded copy stays";
    EXPECT_EQ(read_file(source.parent_path() / "NOTICES"), "the download's own notices");
    EXPECT_FALSE(fs::exists(h.installed())) << "the installed program goes";
    EXPECT_FALSE(fs::exists(h.folder() / "NOTICES"));
    EXPECT_EQ(read_file(h.folder() / "my-notes.txt"), "the user's") << "a folder with the user's file in it stays";
    EXPECT_FALSE(fs::exists(h.entry()));
    EXPECT_FALSE(fs::exists(h.icon()));
    // The removal speaks Simplified Chinese here, so both expected texts are looked up in that
    // catalogue before switching back.
    quillet::select_catalogue("zh_CN");
    const std::string stays = quillet::fill(
        quillet::tr("This file is not the installed copy and stays: {file}\nQuillet is removed from {dir}."),
        {{"{file}", source.string()}, {"{dir}", h.folder().string()}});
    const std::string nothing_installed = quillet::fill(
        quillet::tr(
            "No installed copy of Quillet was found for this user. This file stays: {file}\nOnly the menu entry, logs and downloaded tools are removed."),
        {{"{file}", source.string()}});
    quillet::select_catalogue("en");
    EXPECT_NE(said.find(stays), std::string::npos) << said;

    // Nothing installed any more: the same removal deletes no program file.
    said = remove_silently(source);
    EXPECT_TRUE(fs::exists(source));
    EXPECT_EQ(read_file(source.parent_path() / "NOTICES"), "the download's own notices");
    EXPECT_NE(said.find(nothing_installed), std::string::npos) << said;

    // An entry that names a folder without the installed program in it (the
    // download folder here): nothing of that folder goes.
    fs::create_directories(h.entry().parent_path());
    // The named folder does hold a NOTICES file and a Quillet program, but under its download name
    // and not as "quillet". Only the entry itself may go.
    write_file(h.entry(), "[Desktop Entry]\nX-Quillet-InstallLocation=" + source.parent_path().string() + "\n");
    remove_silently(source);
    EXPECT_TRUE(fs::exists(source));
    EXPECT_EQ(read_file(source.parent_path() / "NOTICES"), "the download's own notices");
    EXPECT_FALSE(fs::exists(h.entry()));
}

TEST(SetupBinary, InteractiveInstallAsksAfterThreeSecondsWhileACopyRuns) {
    Home h;
    h.display.emplace();
    if (h.display->name().empty()) GTEST_SKIP() << "no Xvfb";
    auto running = h.run_fake_installed_copy();
    ChildProcess setup({h.program_copy("Quillet-2.6.0-linux-x86_64").string(), "--install"}, h.env());
    std::set<std::string> seen;
    ASSERT_FALSE(h.answer_new_dialog(seen, "Return").empty()) << "the confirmation; " << h.display->state();
    // Taken after xdotool has returned, so setup may have begun its three seconds slightly
    // earlier; the 2900 ms below leaves 100 ms for that.
    const auto answered = std::chrono::steady_clock::now();
    // This dialog can only be the question about the running copy, as the first one is already in
    // `seen`. Cancelling it leads to a third dialog, and setup exits with 1 only after that is
    // answered.
    ASSERT_FALSE(h.answer_new_dialog(seen, "Escape").empty()) << "still running: Cancel";
    EXPECT_GE(std::chrono::steady_clock::now() - answered, 2900ms);
    ASSERT_FALSE(h.answer_new_dialog(seen, "Return").empty()) << "the failure";
    EXPECT_EQ(exit_code(setup.wait_for(30s)), 1);
    EXPECT_TRUE(same_bytes(h.installed(), "/bin/sleep"));
    EXPECT_FALSE(fs::exists(h.desktop_copy()));
}

// What the updater starts for an installed copy: setup waits until the
// running program quits, puts the new file in place and starts it.
TEST(SetupBinary, HandOverReplacesTheRunningInstalledCopy) {
    Home h;
    ASSERT_EQ(h.run(h.program_copy("Quillet-2.6.0-linux-x86_64"), {"--install", "/SILENT"}), 0);
    ChildProcess app({h.installed().string()}, h.env());
    // The tray window is looked up from within the test process, which therefore needs the same
    // runtime folder as the programs it started.
    ScopedEnv runtime("XDG_RUNTIME_DIR", h.runtime().c_str());
    // The tray window shows that the program is up, so the signal sent later meets a running
    // application and not one still starting.
    ASSERT_TRUE(eventually([&] { return pavoret::platform::find_tray_window(quillet::tray_class_name); }, 30s));

    const fs::path update = h.program_copy("Quillet-2.6.1-linux-x86_64", "the new build");
    // /TQRELAUNCH=1 is what makes this silent run start the program afterwards; the first test
    // shows that a silent run without it starts nothing.
    ChildProcess setup({update.string(), "--install", "/SILENT", "/SP-", "/SUPPRESSMSGBOXES", "/NORESTART",
                        "/MERGETASKS=!firewall", "/TQRELAUNCH=1"},
                       h.env());
    app.signal(SIGTERM);  // the program quits once the updater has started
    EXPECT_EQ(exit_code(app.wait_for(30s)), 0);
    ASSERT_EQ(exit_code(setup.wait_for(30s)), 0);
    EXPECT_TRUE(same_bytes(h.installed(), update));
    // The path is the same for old and new, but the old process has been waited for by now, so a
    // match here is one that setup started.
    ASSERT_TRUE(eventually([&] { return processes_running(h.installed()).size() == 1; }, 30s));
    EXPECT_TRUE(eventually([&] { return pavoret::platform::find_tray_window(quillet::tray_class_name); }, 30s));
    // Counted again once the tray window is there, to catch a second process that appeared during
    // startup.
    EXPECT_EQ(processes_running(h.installed()).size(), 1u) << "one process, of the new file";
}

// A portable successor lets the old copy quit first, then runs alone.
TEST(SetupBinary, PortableSuccessorWaitsThenRunsAlone) {
    Home h;
    const fs::path old = h.program_copy("Quillet-2.6.0-linux-x86_64");
    const fs::path successor = h.program_copy("Quillet-2.6.1-linux-x86_64", "the new build");
    ScopedEnv runtime("XDG_RUNTIME_DIR", h.runtime().c_str());
    auto old_app = std::make_unique<ChildProcess>(std::vector<std::string>{old.string()}, h.env());
    ASSERT_TRUE(eventually([&] { return pavoret::platform::find_tray_window(quillet::tray_class_name); }, 30s));

    ChildProcess next({successor.string(), "--replace-old=" + old.string()}, h.env());
    // It waits (asleep between looks) instead of handing over to the old copy and ending.
    const auto wchan = fs::path("/proc") / std::to_string(next.pid()) / "wchan";
    // wchan names the kernel function a process sleeps in, here the one behind a timed sleep. The
    // second condition ends the wait at once if the successor exits, so the next assertion reports
    // that instead of a timeout.
    ASSERT_TRUE(eventually([&] { return read_file(wchan) == "hrtimer_nanosleep" || next.wait_for(0ms); }, 30s));
    ASSERT_FALSE(next.wait_for(0ms)) << "the successor ended while the old copy ran";

    old_app->signal(SIGTERM);
    EXPECT_EQ(exit_code(old_app->wait_for(30s)), 0);
    old_app.reset();
    // The old copy has ended, so a tray window found now belongs to the successor. An early exit
    // ends this wait too and is told apart by the check after it.
    ASSERT_TRUE(eventually(
        [&] { return pavoret::platform::find_tray_window(quillet::tray_class_name) || next.wait_for(0ms); }, 30s));
    EXPECT_FALSE(next.wait_for(0ms)) << "the successor runs";
    EXPECT_TRUE(processes_running(old).empty());
    EXPECT_EQ(processes_running(successor).size(), 1u);
    // Ends the successor through its normal way out, and the exit code of 0 shows that it shut
    // down in order.
    next.signal(SIGTERM);
    EXPECT_EQ(exit_code(next.wait_for(30s)), 0);
}
