// The real quillet binary in temporary XDG folders.
#include <gtest/gtest.h>
#include <pavoret-testing/env.h>
#include <pavoret-testing/process.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <optional>
#include <regex>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace pavoret::testing;
using namespace std::chrono_literals;

namespace {

const std::regex header_line(
    R"(^Quillet 2\.5\.17 \| started \d{4}-\d\d-\d\d \d\d:\d\d:\d\d \| [^|]* \(kernel [^|)]*\) \| pid (\d+)$)");
const std::regex record_line(R"(^ *\d+\.\d{3}s \[(ERROR|WARN|INFO)\] [A-Za-z_:]+: .*$)");

// One user's folders, all inside a temporary folder.
struct UserDirs {
    TempDir tmp;
    fs::path data() const { return tmp.path() / "data"; }
    fs::path config() const { return tmp.path() / "config"; }
    fs::path runtime() const { return tmp.path() / "run"; }
    fs::path logs() const { return data() / "Quillet" / "logs"; }
    UserDirs() {
        fs::create_directories(data());
        fs::create_directories(config());
        fs::create_directories(runtime());
        ::chmod(runtime().c_str(), 0700);
    }
    std::vector<std::string> env(bool with_display, std::vector<std::string> extra = {}) const {
        std::vector<std::string> e{"HOME=" + tmp.path().string(),
                                   "XDG_DATA_HOME=" + data().string(),
                                   "XDG_CONFIG_HOME=" + config().string(),
                                   "XDG_RUNTIME_DIR=" + runtime().string(),
                                   "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent",
                                   "LANG=C.UTF-8"};
        if (const char* d = std::getenv("DISPLAY"); d && with_display) e.push_back(std::string("DISPLAY=") + d);
        // The run's shader cache (see scripts/test).
        if (const char* c = std::getenv("XDG_CACHE_HOME")) e.push_back(std::string("XDG_CACHE_HOME=") + c);
        for (auto& x : extra) e.push_back(std::move(x));
        return e;
    }
};

std::vector<std::string> lines_of(const fs::path& p) {
    std::vector<std::string> out;
    std::string text = read_file(p), line;
    std::istringstream in(text);
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

bool has_header(const fs::path& log) {
    auto lines = lines_of(log);
    return !lines.empty() && std::regex_match(lines[0], header_line);
}

}  // namespace

TEST(ShellBinary, EachRoleFromItsArguments) {
    struct Case {
        std::vector<std::string> args;
        const char* log;  // the log the role writes, or nullptr
        std::vector<std::string> absent;
    };
    // Setup runs on a copy: removal deletes the program file it runs from.
    const Case cases[] = {
        {{"--install"}, "setup.log", {"quillet.log"}},  // no display to ask on: fails
        {{"--uninstall", "/VERYSILENT"}, nullptr, {"setup.log", "quillet.log"}},
        {{"--android-app", "serial=bad serial", "package=com.x.y"},
         "pavoret-vell-v25-apps.log",
         {"quillet.log", "setup.log"}},
        {{"/SILENT"}, "quillet.log", {"setup.log"}},  // qualifies setup, selects nothing: the application
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        UserDirs dirs;
        const bool setup = c.args[0] == "--install" || c.args[0] == "--uninstall";
        const fs::path program = setup ? dirs.tmp.path() / "copy" / "quillet" : fs::path(QUILLET_BINARY);
        if (setup) {
            fs::create_directories(program.parent_path());
            fs::copy_file(QUILLET_BINARY, program);
        }
        std::vector<std::string> argv{program.string()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // Without a display the application role ends right after its log opened.
        ChildProcess p(argv, dirs.env(false, {"TQ_PREFS=" + (dirs.tmp.path() / "p.json").string()}));
        const int code = exit_code(p.wait_for(20s));
        EXPECT_EQ(code, c.args[0] == "/SILENT" || c.args[0] == "--install" ? 1 : 0);
        if (c.log) {
            EXPECT_TRUE(has_header(dirs.logs() / c.log)) << c.log;
        }
        for (const auto& name : c.absent) EXPECT_FALSE(fs::exists(dirs.logs() / name)) << name;
    }
}

TEST(ShellBinary, BadAppWindowArgumentsLeaveOneWarning) {
    UserDirs dirs;
    ChildProcess p({QUILLET_BINARY, "--android-app", "serial=a", "package=single"}, dirs.env(false));
    EXPECT_EQ(exit_code(p.wait_for(20s)), 0);
    auto lines = lines_of(dirs.logs() / "pavoret-vell-v25-apps.log");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(lines[1], record_line)) << lines[1];
    EXPECT_TRUE(lines[1].ends_with(
        R"(s [WARN] Quillet: app window: bad arguments ["--android-app", "serial=a", "package=single"])"))
        << lines[1];
}

// Each start keeps the previous run's log as ".prev.log"; the first line
// names this process.
TEST(ShellBinary, LogHeaderAndRotation) {
    UserDirs dirs;
    pid_t pids[2];
    for (pid_t& pid : pids) {
        ChildProcess p({QUILLET_BINARY}, dirs.env(false, {"TQ_PREFS=" + (dirs.tmp.path() / "p.json").string()}));
        pid = p.pid();
        EXPECT_EQ(exit_code(p.wait_for(20s)), 1);
    }
    std::smatch m;
    auto current = lines_of(dirs.logs() / "quillet.log");
    auto previous = lines_of(dirs.logs() / "quillet.prev.log");
    ASSERT_FALSE(current.empty());
    ASSERT_FALSE(previous.empty());
    ASSERT_TRUE(std::regex_match(current[0], m, header_line)) << current[0];
    EXPECT_EQ(m[1].str(), std::to_string(pids[1]));
    ASSERT_TRUE(std::regex_match(previous[0], m, header_line)) << previous[0];
    EXPECT_EQ(m[1].str(), std::to_string(pids[0]));
    for (std::size_t i = 1; i < current.size(); ++i)
        EXPECT_TRUE(std::regex_match(current[i], record_line)) << current[i];
}

// The data folder and its logs are this user's alone, also when an older
// version made them open to others; so is the log.
TEST(ShellBinary, DataFolderAndLogArePrivate) {
    UserDirs dirs;
    const fs::path data = dirs.data() / "Quillet";
    fs::create_directories(dirs.logs());
    ::chmod(data.c_str(), 0755);
    ::chmod(dirs.logs().c_str(), 0755);
    write_file(dirs.logs() / "quillet.log", "an older run's log\n");
    ::chmod((dirs.logs() / "quillet.log").c_str(), 0644);
    ChildProcess p({QUILLET_BINARY}, dirs.env(false, {"TQ_PREFS=" + (dirs.tmp.path() / "p.json").string()}));
    EXPECT_EQ(exit_code(p.wait_for(20s)), 1);
    const auto mode = [](const fs::path& f) {
        struct stat st {};
        return ::stat(f.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777u;
    };
    EXPECT_EQ(mode(data), 0700u);
    EXPECT_EQ(mode(dirs.logs()), 0700u);
    EXPECT_TRUE(has_header(dirs.logs() / "quillet.log"));
    EXPECT_EQ(mode(dirs.logs() / "quillet.log"), 0600u);
    EXPECT_EQ(read_file(dirs.logs() / "quillet.prev.log"), "an older run's log\n");
    EXPECT_EQ(mode(dirs.logs() / "quillet.prev.log"), 0600u);
}

namespace {

// The id of the first thread of process `pid` whose kernel name is `comm`.
std::optional<pid_t> thread_named(pid_t pid, const std::string& comm) {
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
        std::ifstream in(task.path() / "comm");
        std::string name;
        if (std::getline(in, name) && name == comm)
            return static_cast<pid_t>(std::stol(task.path().filename().string()));
    }
    return std::nullopt;
}

}  // namespace

// A fatal signal on any thread leaves one crash line naming the thread
// (its full name when it is ours, the kernel's name for Qt's, "main" for
// the first), then the thread's raw frames, which a field log carries to be
// placed off-line with the build's debug info.
TEST(ShellBinary, ACrashingThreadLeavesItsCrashLine) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
    struct Case {
        std::string comm;  // the kernel's name of the thread that gets the signal; empty: the main thread
        std::string shown;
    };
    const Case cases[] = {
        {"", "main"},
        {"airplay-supervi", "airplay-supervisor"},  // ours: the full name, past the kernel's 15 bytes
        {"QXcbEventQueue", "QXcbEventQueue"},       // Qt's, named by the kernel only
    };
    // "module(symbol+offset)[address]"; code compiled at run time, in no
    // module (QML's JavaScript, the software renderer's shaders), is the
    // bare "[address]".
    const std::regex frame(R"(^(.+)?\[0x[0-9a-f]+\]$)");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        UserDirs dirs;
        ChildProcess p({QUILLET_BINARY}, dirs.env(true, {"TQ_PREFS=" + (dirs.tmp.path() / "p.json").string()}));
        const fs::path log = dirs.logs() / "quillet.log";
        ASSERT_TRUE(eventually([&] { return has_header(log) && fs::exists(dirs.runtime() / "QuilletTrayV1"); }));
        std::optional<pid_t> tid = p.pid();
        if (!c.comm.empty()) {
            ASSERT_TRUE(eventually([&] { return (tid = thread_named(p.pid(), c.comm)).has_value(); }))
                << "no thread " << c.comm;
        }
        ::syscall(SYS_tgkill, p.pid(), *tid, SIGSEGV);
        EXPECT_EQ(exit_code(p.wait_for(20s)), -SIGSEGV);
        const auto lines = lines_of(log);
        const auto crash = std::find_if(lines.begin(), lines.end(),
                                        [](const std::string& l) { return l.find(": crash: ") != std::string::npos; });
        ASSERT_NE(crash, lines.end()) << "no crash line";
        EXPECT_TRUE(std::regex_match(*crash, record_line)) << *crash;
        EXPECT_TRUE(std::regex_search(
            *crash, std::regex("s \\[ERROR\\] Quillet: crash: thread '" + c.shown + "' panicked: SIGSEGV")))
            << *crash;
        // The frames follow the line, the handler's own first; the main
        // thread's run down through the program's main().
        const std::vector<std::string> frames(crash + 1, lines.end());
        EXPECT_GE(frames.size(), 3u) << "no frames after the crash line";
        for (const auto& f : frames) EXPECT_TRUE(std::regex_match(f, frame)) << f;
        if (c.comm.empty()) {
            EXPECT_TRUE(std::any_of(frames.begin(), frames.end(),
                                    [](const std::string& f) { return f.find("/quillet(") != std::string::npos; }));
        }
    }
}

namespace {

// Threads of `pid` that Mesa named "llvmpipe-N".
int llvmpipe_threads(pid_t pid) {
    int n = 0;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "comm");
        std::string name;
        if (std::getline(in, name) && name.starts_with("llvmpipe-")) ++n;
    }
    return n;
}

}  // namespace

// Mesa's software rasteriser draws with as many threads as LP_NUM_THREADS
// says (one per core without it): the program bounds them before its first
// GL context unless the environment chose, and says which in its log.
TEST(ShellBinary, SoftwareGlThreadsBoundUnlessChosen) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
    struct Case {
        std::vector<std::string> env;
        int threads;
        const char* logged;
    };
    const Case cases[] = {
        {{}, 4, "software GL: LP_NUM_THREADS=4 (set by the program)"},
        {{"LP_NUM_THREADS=5"}, 5, "software GL: LP_NUM_THREADS=5 (kept from the environment)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        UserDirs dirs;
        std::vector<std::string> extra = c.env;
        extra.push_back("TQ_PREFS=" + (dirs.tmp.path() / "p.json").string());
        // UserDirs passes nothing of this test's own environment (scripts/test sets LP_NUM_THREADS).
        const auto env = dirs.env(true, extra);
        ASSERT_EQ(std::count_if(env.begin(), env.end(),
                                [](const std::string& e) { return e.starts_with("LP_NUM_THREADS="); }),
                  static_cast<long>(c.env.size()));
        ChildProcess p({QUILLET_BINARY}, env);
        const fs::path log = dirs.logs() / "quillet.log";
        ASSERT_TRUE(eventually([&] { return has_header(log) && fs::exists(dirs.runtime() / "QuilletTrayV1"); }));
        int seen = 0;
        EXPECT_TRUE(eventually([&] { return (seen = llvmpipe_threads(p.pid())) == c.threads; }))
            << "llvmpipe threads: " << seen;
        const std::string text = read_file(log);
        std::size_t lines = 0;
        for (auto at = text.find("software GL: "); at != std::string::npos; at = text.find("software GL: ", at + 1))
            ++lines;
        EXPECT_EQ(lines, 1u) << text;
        EXPECT_NE(text.find(c.logged), std::string::npos) << text;
        p.signal(SIGTERM);
        EXPECT_EQ(exit_code(p.wait_for(20s)), 0);
    }
}

namespace {

// The main window's map state through xwininfo ("IsViewable", "IsUnMapped"),
// or empty when it does not exist yet.
// The map state of the main window of process `pid`: other tests may run
// their own Quillet windows on the same display at the same time.
std::string main_window_map_state(const std::string& display, pid_t pid) {
    const std::vector<std::string> env{"DISPLAY=" + display, "PATH=/usr/bin:/bin"};
    try {
        const std::string tree = run_capture({"/usr/bin/xwininfo", "-root", "-tree"}, env);
        const std::regex window(R"((0x[0-9a-f]+) "Quillet": \("quillet" "Quillet"\))");
        for (std::sregex_iterator it(tree.begin(), tree.end(), window), end; it != end; ++it) {
            const std::string id = (*it)[1].str();
            const std::string owner = run_capture({"/usr/bin/xprop", "-id", id, "_NET_WM_PID"}, env);
            if (owner.find("= " + std::to_string(pid) + "\n") == std::string::npos) continue;
            const std::string info = run_capture({"/usr/bin/xwininfo", "-id", id}, env);
            std::smatch m;
            if (std::regex_search(info, m, std::regex(R"(Map State: (\w+))"))) return m[1].str();
        }
    } catch (...) {
    }
    return {};
}

}  // namespace

// Started in the background it hides to the tray; a second start brings the
// window back and exits at once without touching the log; the quit signal
// ends the program through its shutdown, which removes the socket.
TEST(ShellBinary, SecondStartShowsTheFirstAndExits) {
    const char* display = std::getenv("DISPLAY");
    if (!display) GTEST_SKIP() << "needs a display";
    UserDirs dirs;
    fs::create_directories(dirs.config() / "Quillet");
    write_file(dirs.config() / "Quillet" / "vell-prefs.json", R"({"closeAction":"tray"})");
    ChildProcess first({QUILLET_BINARY, "--background"}, dirs.env(true));
    const fs::path log = dirs.logs() / "quillet.log";
    ASSERT_TRUE(eventually([&] { return main_window_map_state(display, first.pid()) == "IsUnMapped"; }));
    ASSERT_TRUE(fs::exists(dirs.runtime() / "QuilletTrayV1"));
    const std::string log_before = read_file(log);

    ChildProcess second({QUILLET_BINARY}, dirs.env(true));
    EXPECT_EQ(exit_code(second.wait_for(20s)), 0);
    EXPECT_TRUE(eventually([&] { return main_window_map_state(display, first.pid()) == "IsViewable"; }));
    // The second start writes nothing: the log still begins with what the
    // first wrote and holds one start line (the first may go on logging).
    const std::string log_after = read_file(log);
    EXPECT_TRUE(log_after.starts_with(log_before));
    auto starts = [](const std::string& text) {
        std::size_t n = 0;
        for (auto at = text.find("| started "); at != std::string::npos; at = text.find("| started ", at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(starts(log_after), 1u);
    EXPECT_FALSE(fs::exists(dirs.logs() / "quillet.prev.log"));
    EXPECT_FALSE(first.wait_for(0ms));

    first.signal(SIGTERM);
    EXPECT_EQ(exit_code(first.wait_for(20s)), 0);
    EXPECT_FALSE(fs::exists(dirs.runtime() / "QuilletTrayV1"));
}

// The QA snapshot: 2.6 s after start, with its own preference file, the
// window's image as a binary PPM.
TEST(ShellBinary, QaSnapshotWritesTheWindowImage) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
    UserDirs dirs;
    const fs::path snap = dirs.tmp.path() / "ui.ppm";
    ChildProcess p({QUILLET_BINARY}, dirs.env(true, {"TQ_PREFS=" + (dirs.tmp.path() / "p.json").string(),
                                                     "QUILLET_QA_SNAPSHOT=" + snap.string()}));
    ASSERT_TRUE(eventually([&] { return fs::exists(snap); }));
    const std::string ppm = read_file(snap);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(ppm, m, std::regex(R"(^P6\n(\d+) (\d+)\n255\n)")));
    const std::size_t w = std::stoul(m[1]), h = std::stoul(m[2]);
    EXPECT_GE(w, 470u);
    EXPECT_GE(h, 300u);
    EXPECT_EQ(ppm.size(), m[0].length() + w * h * 3);
    p.signal(SIGTERM);
    EXPECT_EQ(exit_code(p.wait_for(20s)), 0);
}

// The program opens the large CJK font files only for a language that needs
// them: an English window is drawn (the QA snapshot holds it) without mapping
// one; a Japanese one maps them.
TEST(ShellBinary, OpensTheCjkFontsOnlyForALanguageThatNeedsThem) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
    const struct {
        const char* lang;
        bool cjk;
    } cases[] = {{"en", false}, {"ja", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lang);
        UserDirs dirs;
        const fs::path prefs = dirs.tmp.path() / "p.json", snap = dirs.tmp.path() / "ui.ppm";
        write_file(prefs, std::string(R"({"lang":")") + c.lang + R"("})");
        ChildProcess p({QUILLET_BINARY},
                       dirs.env(true, {"TQ_PREFS=" + prefs.string(), "QUILLET_QA_SNAPSHOT=" + snap.string()}));
        const fs::path maps = "/proc/" + std::to_string(p.pid()) + "/maps";
        auto cjk_mapped = [&] { return read_file(maps).find("NotoSansCJK") != std::string::npos; };
        ASSERT_TRUE(eventually([&] { return fs::exists(snap) && (!c.cjk || cjk_mapped()); }))
            << "snapshot written: " << fs::exists(snap);
        EXPECT_EQ(cjk_mapped(), c.cjk);
        p.signal(SIGTERM);
        EXPECT_EQ(exit_code(p.wait_for(20s)), 0);
    }
}

// No usable log folder: the program runs on and writes no log; without a
// local data folder the log goes to the private runtime folder.
TEST(ShellBinary, LogFolderFallbacks) {
    {
        UserDirs dirs;
        fs::create_directories(dirs.data() / "Quillet");
        write_file(dirs.data() / "Quillet" / "logs", "a file where the folder should be");
        // Without a display setup has nobody to ask: it logs that and ends with 1.
        ChildProcess p({QUILLET_BINARY, "--install"}, dirs.env(false));
        EXPECT_EQ(exit_code(p.wait_for(20s)), 1);
        EXPECT_EQ(read_file(dirs.data() / "Quillet" / "logs"), "a file where the folder should be");
    }
    {
        UserDirs dirs;
        std::vector<std::string> env;
        for (auto& e : dirs.env(false))
            if (!e.starts_with("XDG_DATA_HOME=") && !e.starts_with("HOME=")) env.push_back(e);
        ChildProcess p({QUILLET_BINARY, "--install"}, env);
        EXPECT_EQ(exit_code(p.wait_for(20s)), 1);
        const fs::path private_logs = dirs.runtime() / "Quillet";
        EXPECT_TRUE(has_header(private_logs / "setup.log"));
        struct stat st {};
        ASSERT_EQ(::stat(private_logs.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
}

// The real program started on a damaged preference file and on temporary
// files that killed saves left: it keeps the user's bytes aside, says so in
// its log, removes the strays and runs on with the defaults.
TEST(ShellBinary, StartsOnDamagedFilesWithoutLosingThem) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
    UserDirs dirs;
    const fs::path prefs = dirs.tmp.path() / "p.json";
    const std::string damaged = R"({"theme": "light", "volume": 40)";
    write_file(prefs, damaged);
    // A writer that has ended: its pid is free.
    const pid_t gone = ::fork();
    ASSERT_GE(gone, 0);
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    const fs::path backend = dirs.data() / "Quillet";
    fs::create_directories(backend);
    const std::vector<fs::path> strays{prefs.string() + "." + std::to_string(gone) + ".3.tmp",
                                       (backend / "settings.json").string() + "." + std::to_string(gone) + ".0.tmp"};
    for (const auto& s : strays) write_file(s, "{\"half");
    ChildProcess p({QUILLET_BINARY}, dirs.env(true, {"TQ_PREFS=" + prefs.string()}));
    const fs::path log = dirs.logs() / "quillet.log";
    ASSERT_TRUE(eventually([&] { return read_file(log).find("kept it as") != std::string::npos; }));
    EXPECT_NE(read_file(log).find("[WARN] Quillet::prefs: " + prefs.string() + " cannot be used"), std::string::npos);
    std::vector<fs::path> kept;
    for (const auto& e : fs::directory_iterator(dirs.tmp.path()))
        if (e.path().filename().string().starts_with("p.json.damaged-")) kept.push_back(e.path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(read_file(kept[0]), damaged);
    for (const auto& s : strays) EXPECT_FALSE(fs::exists(s)) << s;
    EXPECT_FALSE(p.wait_for(0ms)) << "it runs on";
    p.signal(SIGTERM);
    EXPECT_EQ(exit_code(p.wait_for(20s)), 0);
    EXPECT_EQ(read_file(kept[0]), damaged);
}
