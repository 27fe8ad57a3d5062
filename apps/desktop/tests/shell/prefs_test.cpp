/*
 * Checks how the preference record is read from text, written back, and kept on disk when files
 * are damaged, writers are killed or saves fail. The text tests go through prefs_from_text() and
 * prefs_to_text(); the disk tests work in a TempDir, choose the file by TQ_PREFS or the config
 * folder, and compare it with the exact text of a known record. Two tests start this same binary
 * again as a separate writer process, so their first statement has to be the call that turns the
 * child into a writer. The notice callbacks are shared by the whole process, so a test that sets
 * them clears them before it ends.
 */
#include "shell/prefs.h"
#include "shell/settings_qjson.h"
#include "shell/window_prefs.h"
#include "startup/temp_files.h"
#include "../scoped_switch.h"

#include <gtest/gtest.h>
#include <pavoret-testing/env.h>
#include <pavoret-testing/log_capture.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <functional>

namespace fs = std::filesystem;
using namespace quillet;
using namespace pavoret::testing;
using quillet::testing::ScopedSwitch;

namespace {
// Read from the source tree, so a deliberate change of the saved format means updating these files
// together with the code.
const fs::path fixtures = fs::path(PAVORET_SOURCE_DIR) / "apps/desktop/tests/shell/fixtures";

// The second known record beside the defaults. The writer tests recognise a file by its full text,
// so this one has to differ from default_prefs(). The 0.7f has no exact binary form, which makes
// it a useful check of how floats are printed and read back.
Prefs changed_prefs() {
    Prefs p;
    p.androidProfile = "custom";
    p.androidEncoder = "c2.qti.avc.encoder";
    p.closeAction = "tray";
    p.cropL = 12.5f;
    p.cropT = 0.7f;
    p.volume = 37;
    p.glassThick = 82;
    p.lang = "ja";
    p.platform = "android";
    p.theme = "system";
    p.updateChannel = "beta";
    p.onTop = true;
    return p;
}
}  // namespace

// One input text and a test on the record it loads to. A predicate rather than an expected record
// lets a row look at just the fields it is about.
struct LoadCase {
    const char* text;
    std::function<bool(const Prefs&)> check;
    const char* what;
};

// The profile rows show an order of precedence. Without an androidProfile key the profile is
// derived from the other android fields: fps 120, bitrate 24 and h264 give "fast-120". A key that
// is present but unknown stops that, so h264 with "bogus" stays "balanced" where h264 alone gives
// "low-latency". An encoder name rules out the presets and gives "custom".
TEST(Prefs, LoadEdgeCases) {
    // One character over the longest encoder name that is accepted; substr(1) below cuts it to
    // exactly 128.
    const std::string encoder129(129, 'a');
    // The glass rows depend on the version. Version 2 values are migrated, so 30 becomes 82, and a
    // missing or non-numeric value ends at 82 too. From version 3 the number is taken as it is and
    // clamped, 130 to 100. A version that is missing, 1, negative or written as 2.0 counts as 1,
    // where the value is ignored and the default 75 stays.
    const LoadCase cases[] = {
        {"", [](const Prefs& p) { return p == default_prefs(); }, "empty file gives defaults"},
        {"not json", [](const Prefs& p) { return p == default_prefs(); }, "invalid JSON gives defaults"},
        {"[1,2]", [](const Prefs& p) { return p == default_prefs(); }, "non-object gives defaults"},
        {"\xEF\xBB\xBF{\"theme\":\"light\"}", [](const Prefs& p) { return p.theme == "light"; }, "BOM is skipped"},
        {R"({"theme":"Light"})", [](const Prefs& p) { return p.theme == "dark"; }, "case matters"},
        {R"({"theme":"system"})", [](const Prefs& p) { return p.theme == "system"; }, "system theme"},
        {R"({"volume":250})", [](const Prefs& p) { return p.volume == 100; }, "volume clamped"},
        {R"({"volume":"80"})", [](const Prefs& p) { return p.volume == 100; }, "string is not a number"},
        {R"({"volume":42.5})", [](const Prefs& p) { return p.volume == 42.5f; }, "fractional number"},
        {R"({"ghostOpacity":5})", [](const Prefs& p) { return p.ghostOpacity == 20; }, "ghost opacity floor"},
        {R"({"cropL":-3})", [](const Prefs& p) { return p.cropL == 0; }, "crop floor"},
        {R"({"cropB":1e9})", [](const Prefs& p) { return p.cropB == 400; }, "crop ceiling"},
        {R"({"version":2,"glassThick":30})", [](const Prefs& p) { return p.glassThick == 82; }, "v2 migration"},
        {R"({"version":2})", [](const Prefs& p) { return p.glassThick == 82; }, "v2 without value"},
        {R"({"version":2,"glassThick":"x"})", [](const Prefs& p) { return p.glassThick == 82; }, "v2 non-number"},
        {R"({"glassThick":30})", [](const Prefs& p) { return p.glassThick == 75; }, "no version ignores glass"},
        {R"({"version":1,"glassThick":30})", [](const Prefs& p) { return p.glassThick == 75; }, "v1 ignores glass"},
        {R"({"version":2.0,"glassThick":30})", [](const Prefs& p) { return p.glassThick == 75; },
         "fractional version is 1"},
        {R"({"version":-2,"glassThick":30})", [](const Prefs& p) { return p.glassThick == 75; },
         "negative version is 1"},
        {R"({"version":3,"glassThick":30})", [](const Prefs& p) { return p.glassThick == 30; }, "v3 reads glass"},
        {R"({"version":7,"glassThick":130})", [](const Prefs& p) { return p.glassThick == 100; }, "v7 clamps glass"},
        {R"({"version":2,"glassThick":100})", [](const Prefs& p) { return p.glassThick == 99; }, "v2 opaque is 99"},
        {R"({"closeToTray":true})", [](const Prefs& p) { return p.closeAction == "tray"; }, "old close flag"},
        {R"({"closeToTray":true,"closeAction":"quit"})", [](const Prefs& p) { return p.closeAction == "quit"; },
         "closeAction wins"},
        {R"({"closeToTray":false,"closeAction":"bogus"})", [](const Prefs& p) { return p.closeAction == "ask"; },
         "bad closeAction"},
        {R"({"androidMaxSize":"1280","androidFps":"120"})", [](const Prefs& p) { return p.androidProfile == "custom"; },
         "no preset matches"},
        {R"({"androidFps":"120","androidBitrate":"24","androidCodec":"h264"})",
         [](const Prefs& p) { return p.androidProfile == "fast-120"; }, "derives fast-120"},
        {R"({"androidMaxSize":"0","androidBitrate":"24","androidCodec":"h265"})",
         [](const Prefs& p) { return p.androidProfile == "high-quality"; }, "derives high-quality"},
        {R"({"androidCodec":"h264"})", [](const Prefs& p) { return p.androidProfile == "low-latency"; },
         "derives low-latency"},
        {R"({"androidCodec":"h264","androidProfile":"bogus"})",
         [](const Prefs& p) { return p.androidProfile == "balanced"; }, "present but unknown profile keeps default"},
        {R"({"androidCodec":"h264","androidEncoder":"c2.x"})",
         [](const Prefs& p) { return p.androidProfile == "custom"; }, "an encoder matches no preset"},
        {R"({"androidEncoder":"OMX.qcom.video.encoder.avc"})",
         [](const Prefs& p) { return p.androidEncoder == "OMX.qcom.video.encoder.avc"; }, "encoder name"},
        {R"({"androidEncoder":"has space"})", [](const Prefs& p) { return p.androidEncoder.empty(); },
         "encoder with space"},
        {R"({"androidEncoder":"a/b"})", [](const Prefs& p) { return p.androidEncoder.empty(); }, "encoder with slash"},
        {R"({"lang":"ja"})", [](const Prefs& p) { return p.lang == "ja"; }, "built-in language"},
        {R"({"lang":"en"})", [](const Prefs& p) { return p.lang == "en"; }, "English"},
        {R"({"lang":"xx"})", [](const Prefs& p) { return p.lang == "zh_CN"; }, "unknown language"},
        {R"({"lang":"JA"})", [](const Prefs& p) { return p.lang == "zh_CN"; }, "language code is exact"},
        {R"({"touch":"false","dots":true,"stats":1})", [](const Prefs& p) { return p.touch && p.dots && !p.stats; },
         "flags only from booleans"},
        {R"({"platform":"apple","rotation":"90","fit":"cover","updateChannel":"stable"})",
         [](const Prefs& p) {
             // Four independent choices share this row; they do not influence each other.
             return p.platform == "apple" && p.rotation == "90" && p.fit == "cover" && p.updateChannel == "stable";
         },
         "choices"},
    };
    for (const auto& c : cases) {
        // Names the row in a failure message, since the EXPECT line is the same for the whole
        // table.
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(c.check(prefs_from_text(c.text))) << c.text;
    }
    // A name that is too long is dropped whole, not cut to the limit: 129 characters load as
    // empty, 128 load unchanged.
    const std::string long_encoder = "{\"androidEncoder\":\"" + encoder129 + "\"}";
    EXPECT_TRUE(prefs_from_text(long_encoder).androidEncoder.empty());
    const std::string max_encoder = "{\"androidEncoder\":\"" + encoder129.substr(1) + "\"}";
    EXPECT_EQ(prefs_from_text(max_encoder).androidEncoder, encoder129.substr(1));
}

TEST(Prefs, GlassMigrationIsTheInverseOfTheOpacityCurve) {
    // Pairs of old value and wanted new one. Negative input is treated like 0. The steep part lies
    // between 3 and 5, where the result goes 1, 38, 75, and the top stops at 99, so a migrated 100
    // does not become the new scale's 100.
    const std::pair<double, float> table[] = {{0, 0},  {-5, 0},  {1, 1},    {3, 1},   {4, 38},
                                              {5, 75}, {30, 82}, {100, 99}, {97, 99}, {90, 97}};
    for (auto [old, want] : table) EXPECT_EQ(migrate_glass_thick(old), want) << old;
}

TEST(Prefs, SavedFilesAreByteExact) {
    // Compares bytes and not parsed values, so a change in key order, indentation or number format
    // fails here even if the file would still load.
    EXPECT_EQ(prefs_to_text(default_prefs()), read_file(fixtures / "prefs-default.json"));
    EXPECT_EQ(prefs_to_text(changed_prefs()), read_file(fixtures / "prefs-changed.json"));
    // What is saved loads back as the same record.
    EXPECT_EQ(prefs_from_text(prefs_to_text(changed_prefs())), changed_prefs());
    // JSON has no NaN, and the library writes null in its place. The file stays parseable, and a
    // null number falls back to its default on the next load.
    Prefs nan = default_prefs();
    nan.volume = std::numeric_limits<float>::quiet_NaN();
    EXPECT_NE(prefs_to_text(nan).find("\"volume\": null"), std::string::npos);
}

namespace {
// Every setting away from its default (written by the code before the table).
Prefs every_setting_changed() {
    // The values have to be ones the loader accepts unchanged, because the record is compared with
    // what the fixture loads to. Some sit right on a limit: cropL 400 is the crop ceiling and
    // ghostOpacity 20 its floor, so clamping must leave them alone. A setting added to Prefs needs
    // a line here and in the fixture.
    Prefs p;
    p.androidBitrate = "24";
    p.androidCodec = "h265";
    p.androidEncoder = "c2.exynos.hevc.encoder";
    p.androidFps = "120";
    p.androidMaxSize = "2560";
    p.androidProfile = "streaming";
    p.audioBuffer = "high";
    p.audioOut = "both";
    p.closeAction = "quit";
    p.fit = "cover";
    p.ghostKey = "F9";
    p.lang = "ja";
    p.platform = "apple";
    p.rotation = "270";
    p.theme = "light";
    p.updateChannel = "stable";
    p.cropB = 3.25f;
    p.cropL = 400;
    p.cropR = 1.5f;
    p.cropT = 0.7f;
    p.ghostOpacity = 20;
    p.glassThick = 0;
    p.volume = 0.5f;
    p.autoUnlock = true;
    p.dots = true;
    p.fitWindow = false;
    p.gestures = false;
    p.glassOn = false;
    p.keyboard = false;
    p.lens = true;
    p.lipSync = false;
    p.onTop = true;
    p.rememberPlatform = true;
    p.startWithWindows = true;
    p.stats = true;
    p.touch = false;
    p.unlockLimit = false;
    p.unlockOnLock = true;
    p.updateCheck = true;
    return p;
}
}  // namespace

// Files saved before the settings became one table read and save back to
// the same bytes.
TEST(Prefs, FilesOfTheEarlierFormatReadAndSaveBackUnchanged) {
    const std::pair<const char*, Prefs> files[] = {
        {"prefs-default.json", default_prefs()},
        {"prefs-every-setting.json", every_setting_changed()},
    };
    for (const auto& [name, record] : files) {
        SCOPED_TRACE(name);
        const std::string bytes = read_file(fixtures / name);
        // Checked apart from the save below: a key that is misread would show here, while one
        // written differently shows in the byte comparison.
        EXPECT_EQ(prefs_from_text(bytes), record);
        EXPECT_EQ(prefs_to_text(prefs_from_text(bytes)), bytes);
    }
    // Keeps the second fixture meaningful; with equal records it would test the defaults twice.
    EXPECT_NE(every_setting_changed(), default_prefs());
}

// The preferences with two more lines, as a new setting would add them.
#define QUILLET_TEST_PREFS_TABLE(X)                         \
    QUILLET_PREFS_TABLE(X)                                  \
    X(std::string, accent, "blue", one_of("blue", "green")) \
    X(bool, zLowBattery, true, flag())
namespace quillet::settings {
// Builds a second record type from the shipped table plus two lines, in the namespace where the
// settings code lives. The names are chosen for their place in the output: "accent" is followed by
// another key and "zLowBattery" closes the object, so both comma cases are covered.
QUILLET_SETTINGS_RECORD(PrefsWithMore, QUILLET_TEST_PREFS_TABLE);
}

// A setting added by its table line alone is read, written and in the
// window's form of the record.
TEST(Prefs, ASettingAddedToTheTableIsReadWrittenAndShown) {
    using settings::PrefsWithMore;
    const PrefsWithMore defaults;
    EXPECT_EQ(defaults.accent, "blue");
    EXPECT_TRUE(defaults.zLowBattery);
    const std::string saved = settings::settings_to_text(defaults);
    EXPECT_NE(saved.find("\"accent\": \"blue\","), std::string::npos) << saved;
    // The last key has no comma after it, so the text runs straight on to the closing brace.
    EXPECT_NE(saved.find("\"zLowBattery\": true\n}"), std::string::npos) << saved;
    // The other keys' bytes are today's.
    std::string without = saved;
    // Takes out the whole line, with its indentation, comma and line break, so the lines around it
    // join up as if the key had never been there.
    without.erase(without.find("  \"accent\""), std::string("  \"accent\": \"blue\",\n").size());
    // For the last key the comma to remove is the one ending the line before it, so the cut starts
    // there and not at the key's own line.
    without.replace(without.find(",\n  \"zLowBattery\": true"), std::string(",\n  \"zLowBattery\": true").size(), "");
    EXPECT_EQ(without, prefs_to_text(default_prefs()));

    // The expected values show that a bad value falls back to its own default: "red" is not among
    // the allowed words, 0 is not a boolean, 7 is not a string. An array instead of an object
    // gives the defaults for both.
    const struct {
        const char* text;
        const char* accent;
        bool low_battery;
    } cases[] = {
        {R"({"accent":"green","zLowBattery":false})", "green", false},
        {R"({"accent":"red","zLowBattery":0})", "blue", true},
        {R"({"accent":7})", "blue", true},
        {"[]", "blue", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto r = settings::settings_from_object<PrefsWithMore>(nlohmann::json::parse(c.text));
        EXPECT_EQ(r.accent, c.accent);
        EXPECT_EQ(r.zLowBattery, c.low_battery);
    }

    // Changes a shipped setting along with the two new ones, so the round trips below cover both
    // parts of the table.
    PrefsWithMore changed;
    changed.accent = "green";
    changed.zLowBattery = false;
    changed.theme = "light";
    EXPECT_EQ(settings::settings_from_object<PrefsWithMore>(nlohmann::json::parse(settings::settings_to_text(changed))),
              changed);
    const QJsonObject shown = settings_to_qjson(changed);
    EXPECT_EQ(shown.value("accent").toString(), "green");
    // The fallback is true on purpose: if the key were missing, toBool would return true and the
    // check would fail instead of passing by accident.
    EXPECT_EQ(shown.value("zLowBattery").toBool(true), false);
    // The version belongs to the saved file; the window's form carries settings alone, and reading
    // it back must work without one.
    EXPECT_FALSE(shown.contains("version"));
    EXPECT_EQ(settings_from_qjson<PrefsWithMore>(shown), changed);
    QJsonObject edited = shown;  // as the settings screen hands a row's change back
    edited.insert("accent", "blue");
    EXPECT_EQ(settings_from_qjson<PrefsWithMore>(edited).accent, "blue");
}

TEST(Prefs, SaveAndLoadThroughTheFile) {
    TempDir dir;
    {
        ScopedSwitch e("TQ_PREFS", (dir.path() / "p.json").c_str());
        // prefs_path() returns an optional, empty when there is no place for the file, as the last
        // block shows.
        EXPECT_EQ(prefs_path(), dir.path() / "p.json");
        save_prefs(changed_prefs());
        // Saving the same record again must not change a byte, so nothing that varies from save to
        // save may get into the file.
        const std::string first = read_file(dir.path() / "p.json");
        save_prefs(changed_prefs());
        EXPECT_EQ(read_file(dir.path() / "p.json"), first);
        EXPECT_EQ(load_prefs(), changed_prefs());
    }
    {
        // Without TQ_PREFS: the data folder of the config folder, created.
        ScopedSwitch e("TQ_PREFS", nullptr);
        ScopedEnv c("XDG_CONFIG_HOME", (dir.path() / "cfg").c_str());
        EXPECT_EQ(prefs_path(), dir.path() / "cfg/Quillet/vell-prefs.json");
        // Nothing has been saved in this block yet, so it is the path lookup itself that creates
        // the folder.
        EXPECT_TRUE(fs::is_directory(dir.path() / "cfg/Quillet"));
        // The file of the block above lies in another folder, so there is none here and the
        // defaults come back.
        EXPECT_EQ(load_prefs(), default_prefs());
    }
    {
        ScopedSwitch e("TQ_PREFS", nullptr);
        // With both variables unset there is nothing to derive a folder from. Callers have to cope
        // with an empty path, and the save and load below do.
        ScopedEnv c("XDG_CONFIG_HOME", nullptr), h("HOME", nullptr);
        EXPECT_FALSE(prefs_path());
        save_prefs(changed_prefs());  // nowhere to write: nothing happens
        EXPECT_EQ(load_prefs(), default_prefs());
    }
}

TEST(Prefs, SavingIntoAMissingFolderLogsAndKeepsDefaults) {
    TempDir dir;
    const fs::path path = dir.path() / "missing" / "p.json";
    ScopedSwitch e("TQ_PREFS", path.c_str());
    LogCapture log;
    // A file that does not exist is the normal first start, so this load logs nothing; the single
    // line expected below comes from the save.
    EXPECT_EQ(load_prefs(), default_prefs());
    save_prefs(changed_prefs());
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[warning] Quillet::prefs: could not save " + path.string()});
    // A path given by TQ_PREFS is used as it stands: its parent folder is not created, unlike the
    // default data folder.
    EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

namespace {

// The writers are this test binary started again by exec (the test's own
// filter, the job in QUILLET_PREFS_WRITER), not forks of a process that runs
// threads: such a child may not start one of its own, and the thread
// sanitizer ends it, which would leave the test with no writer.
//   "kill:<round>" saves until killed, telling fd 3 after `round % 5` saves;
//   "save:<k>" saves 150 times (k 0 the defaults, 1 the changed ones) and ends.
void run_prefs_writer_job() {
    const char* job = std::getenv("QUILLET_PREFS_WRITER");
    // In the process that runs the tests the variable is not set, so the call returns and the test
    // goes on. In a writer the function never returns.
    if (!job) return;
    const std::string j = job;
    // Takes the number after the colon: "kill:7" gives 7.
    const int n = std::atoi(j.c_str() + j.find(':') + 1);
    if (j.starts_with("save:")) {
        const Prefs p = n == 0 ? default_prefs() : changed_prefs();
        for (int i = 0; i < 150; ++i) save_prefs(p);
        std::exit(0);  // through exit, where the sanitizers report
    }
    // Alternates the two records, defaults on even turns and changed ones on odd turns, so a save
    // always replaces different content and a mix of old and new would be noticed.
    for (int i = 0;; ++i) {
        save_prefs(i % 2 ? changed_prefs() : default_prefs());
        // For "kill:7", 7 % 5 is 2, so the byte goes out once the save with i = 2 has returned,
        // the third one.
        if (i == n % 5) (void)!::write(3, "r", 1);  // the kill lands in a later save
    }
}

// The writer for `job`; `ready_fd` becomes its fd 3 when given.
pid_t start_prefs_writer(const std::string& job, int ready_fd = -1) {
    // Works just inside a running test. The filter makes the child run that same test, so the test
    // has to call run_prefs_writer_job() first; otherwise the child would run the body and start
    // writers of its own.
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    // The vector below keeps a pointer into this string, so it has to live until posix_spawn has
    // returned.
    const std::string mode = "QUILLET_PREFS_WRITER=" + job;
    std::vector<char*> env;
    // The child gets a copy of the current environment plus the job. Putting the job in this
    // process's own environment would turn the parent into a writer at its next check.
    for (char** e = environ; *e; ++e) env.push_back(*e);
    env.push_back(const_cast<char*>(mode.c_str()));
    env.push_back(nullptr);
    // On Linux this link leads to the running executable, so the child is the same build whatever
    // the working directory is.
    char* argv[] = {const_cast<char*>("/proc/self/exe"), const_cast<char*>(filter.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy made by dup2 does not carry close-on-exec, so fd 3 survives the exec while the
    // pipe's original ends, opened with O_CLOEXEC, are closed by it.
    if (ready_fd >= 0) posix_spawn_file_actions_adddup2(&actions, ready_fd, 3);
    // Keeps the child's test runner output out of this run's report; stderr stays connected for
    // errors.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // posix_spawn returns an error number instead of setting errno. Failure is turned into -1,
    // which callers rule out before they use the pid.
    if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv, env.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

}  // namespace

// Two processes save the same file over and over while this one reads it:
// every read is a whole, valid file and no temporary file is left behind.
TEST(Prefs, TwoProcessesSavingAtOnceLeaveValidJson) {
    // Has to stay the first statement: a writer must not get as far as making its own TempDir and
    // starting further children.
    run_prefs_writer_job();
    TempDir dir;
    const fs::path path = dir.path() / "vell-prefs.json";
    ScopedSwitch e("TQ_PREFS", path.c_str());
    // Puts a whole file in place before the writers start, so even the first read has valid
    // content to find.
    save_prefs(default_prefs());
    pid_t kids[2];
    // -1 means not collected yet and -2 that waitpid failed. A collected child that ended well has
    // 0, so the loop does not wait for it again.
    int status[2] = {-1, -1};
    for (int k = 0; k < 2; ++k) {
        kids[k] = start_prefs_writer("save:" + std::to_string(k));
        ASSERT_GT(kids[k], 0) << "the writer could not be started";
    }
    int reads = 0, bad = 0;
    for (bool running = true; running;) {
        const std::string text = read_file(path);
        ++reads;
        // Compares with the two full texts and not just for valid JSON, so an empty, cut or mixed
        // file counts as bad.
        if (text != prefs_to_text(default_prefs()) && text != prefs_to_text(changed_prefs())) ++bad;
        running = false;
        for (int k = 0; k < 2; ++k) {
            if (status[k] != -1) continue;
            // Polls without blocking, so reading goes on while the writers work. A result of 0
            // means the child still runs, and the loop takes another turn.
            const pid_t r = ::waitpid(kids[k], &status[k], WNOHANG);
            if (r == 0) status[k] = -1;
            if (r == 0) running = true;
            else if (r < 0) status[k] = -2;
        }
    }
    // The -2 marker fails here as well: its low seven bits are 126, not 0, so WIFEXITED is false.
    for (int k = 0; k < 2; ++k)
        EXPECT_TRUE(WIFEXITED(status[k]) && WEXITSTATUS(status[k]) == 0)
            << "writer " << k << ": wait status " << status[k];
    EXPECT_EQ(bad, 0) << "of " << reads << " reads";
    EXPECT_TRUE(nlohmann::json::accept(read_file(path)));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"vell-prefs.json"});
}

TEST(Prefs, JsonStringAt) {
    const auto doc = nlohmann::json::parse(R"({"a":{"b":{"c":"x","n":1}},"s":"top"})");
    EXPECT_EQ(json_string_at(doc, {"a", "b", "c"}), std::optional<std::string>("x"));
    EXPECT_EQ(json_string_at(doc, {"s"}), std::optional<std::string>("top"));
    // The full path has to exist and end in a string. A number, a missing key, a step into a
    // string and a path that stops at an object all give nullopt, with no exception.
    EXPECT_EQ(json_string_at(doc, {"a", "b", "n"}), std::nullopt);
    EXPECT_EQ(json_string_at(doc, {"a", "missing"}), std::nullopt);
    EXPECT_EQ(json_string_at(doc, {"s", "deeper"}), std::nullopt);
    EXPECT_EQ(json_string_at(doc, {"a"}), std::nullopt);
}

namespace {

// The copies "<name>.damaged-…" kept beside `path`.
std::vector<fs::path> kept_copies(const fs::path& path) {
    // The folder has to exist, or the iterator throws. Its order is unspecified, so callers expect
    // at most one copy.
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(path.parent_path()))
        if (e.path().filename().string().starts_with(path.filename().string() + ".damaged-")) out.push_back(e.path());
    return out;
}

// One kind of unusable settings file. Rows leave out the last field unless the path is to be a
// folder.
struct DamagedFile {
    const char* what;
    std::string bytes;  // the user's bytes; a folder for "unreadable"
    bool folder = false;
};

// The array is valid JSON but not an object. In the UTF-8 row, C3 announces a second byte that 28
// cannot be. The large row pads with 5 << 20, or 5,242,880, characters. The nested row has 200,000
// levels in about 400 KB, enough to exhaust the stack of a parser that recurses without a limit.
std::vector<DamagedFile> damaged_files() {
    return {
        {"empty", ""},
        {"truncated", R"({"theme": "light", "volume": 4)"},
        {"array", R"([{"theme": "light"}])"},
        {"invalid UTF-8", "{\"theme\": \"light\", \"lang\": \"\xC3\x28\"}"},
        {"unreadable (a folder in its place)", "", true},
        {"over the size cap", "{\"theme\": \"light\", \"pad\": \"" + std::string(5 << 20, 'x') + "\"}"},
        {"deeply nested", "{\"theme\": \"light\", \"x\": " + std::string(200000, '[') + std::string(200000, ']') + "}"},
    };
}

}  // namespace

// A file that is there but cannot be used is never replaced silently: the
// user's bytes stay in a kept copy, the log names it, the program goes on
// with the defaults, and the following save leaves the copy alone.
TEST(Prefs, DamagedFilesAreKeptAside) {
    for (const auto& c : damaged_files()) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path path = dir.path() / "vell-prefs.json";
        ScopedSwitch e("TQ_PREFS", path.c_str());
        // The file inside shows later that the folder was moved with its contents, not replaced by
        // an empty one.
        if (c.folder) {
            fs::create_directory(path);
            write_file(path / "inside", "user data");
        } else {
            write_file(path, c.bytes);
        }
        LogCapture log;
        EXPECT_EQ(load_prefs(), default_prefs());
        const auto kept = kept_copies(path);
        // Has to be an ASSERT, because kept[0] is read below.
        ASSERT_EQ(kept.size(), 1u);
        if (c.folder) EXPECT_EQ(read_file(kept[0] / "inside"), "user data");
        else EXPECT_EQ(read_file(kept[0]), c.bytes);
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_NE(log.lines()[0].find("[warning] Quillet::prefs: " + path.string() + " cannot be used ("),
                  std::string::npos)
            << log.lines()[0];
        EXPECT_NE(log.lines()[0].find("kept it as " + kept[0].string()), std::string::npos) << log.lines()[0];

        save_prefs(changed_prefs());
        // Loading moved the damaged file out of the way, so the save finds the path free and this
        // load reads a good file.
        EXPECT_EQ(load_prefs(), changed_prefs());
        EXPECT_EQ(kept_copies(path), kept) << "the save leaves the kept copy alone";
        if (!c.folder) {
            EXPECT_EQ(read_file(kept[0]), c.bytes);
        }
        // Still the one line from the first load: neither the save nor the second load added to
        // it.
        EXPECT_EQ(log.lines().size(), 1u) << "a good file is not reported";
    }
}

TEST(Prefs, WrongTypedKeysStillFallBackOneByOne) {
    TempDir dir;
    const fs::path path = dir.path() / "vell-prefs.json";
    ScopedSwitch e("TQ_PREFS", path.c_str());
    write_file(path, R"({"theme": "light", "volume": "80", "onTop": 1, "fit": "cover", "cropL": null})");
    LogCapture log;
    // The text is a valid object, so a wrong type costs just its own key: volume "80", onTop 1 and
    // cropL null stay at their defaults, while theme and fit are taken. No copy is kept and
    // nothing is logged, since the file as a whole was usable.
    Prefs expected = default_prefs();
    expected.theme = "light";
    expected.fit = "cover";
    EXPECT_EQ(load_prefs(), expected);
    EXPECT_TRUE(kept_copies(path).empty());
    EXPECT_TRUE(log.lines().empty());
}

// A writer killed at any moment of a save leaves the old or the new file,
// never a broken one; the temporary files of killed writers go at the
// following start.
TEST(Prefs, KilledWritersLeaveAValidFileAndNoStrayAfterTheNextStart) {
    run_prefs_writer_job();
    TempDir dir;
    const fs::path path = dir.path() / "vell-prefs.json";
    ScopedSwitch e("TQ_PREFS", path.c_str());
    // Whatever is looked up through these two variables, in this process or a writer, lands inside
    // the temporary folder.
    ScopedEnv config("XDG_CONFIG_HOME", (dir.path() / "config").c_str());
    ScopedEnv data("XDG_DATA_HOME", (dir.path() / "data").c_str());
    save_prefs(default_prefs());
    int strays_seen = 0;
    // round % 5 runs through 0 to 4 eight times, so the kill comes after differing numbers of
    // saves.
    for (int round = 0; round < 40; ++round) {
        int ready[2];
        // Close-on-exec keeps both ends out of the child except for its fd 3. With the parent's
        // write end closed after the start, a writer that dies early ends the read with 0 instead
        // of blocking it for good.
        ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        const pid_t kid = start_prefs_writer("kill:" + std::to_string(round), ready[1]);
        ::close(ready[1]);
        // Must come before the kill: with a pid of -1, kill() would signal every process this user
        // may signal.
        ASSERT_GT(kid, 0) << "the writer could not be started";
        char byte = 0;
        // Blocks until the writer reports or ends, so at least one save is complete before the
        // kill.
        const ssize_t got = ::read(ready[0], &byte, 1);
        ::kill(kid, SIGKILL);
        int status = 0;
        ::waitpid(kid, &status, 0);
        ::close(ready[0]);
        // Checked after the child is collected and the pipe closed, so a failure here leaves
        // neither behind, and the message can show the wait status.
        ASSERT_EQ(got, 1) << "round " << round << ": the writer ended before it saved (wait status " << status << ")";
        // The writer loops without end, so any ending but SIGKILL means it failed by itself.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "round " << round << ": wait status " << status;
        const std::string text = read_file(path);
        EXPECT_TRUE(text == prefs_to_text(default_prefs()) || text == prefs_to_text(changed_prefs()))
            << "round " << round << ": " << text.size() << " bytes";
        // Adds 1 for an entry ending in .tmp. A stray that stays in the folder is counted again in
        // later rounds, so the sum is not a number of distinct files. It is reported, not checked,
        // because where the kill lands depends on timing.
        for (const auto& entry : fs::directory_iterator(dir.path())) strays_seen += entry.path().extension() == ".tmp";
    }
    std::printf("%d temporary files of killed writers seen over 40 rounds\n", strays_seen);
    // The next start: the program removes what the killed writers left.
    remove_stray_temp_files();
    // Looks at regular files alone, since config and data folders may have been created beside the
    // settings file.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path()))
        if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"vell-prefs.json"})
        << strays_seen << " strays were seen before the start";
    // Starts capturing here, so the check covers this last load and not the rounds before it.
    LogCapture log;
    load_prefs();
    EXPECT_TRUE(log.lines().empty()) << "the file was whole: nothing kept aside";
}

// A drag hands over one record per step; the writer may skip superseded ones
// but the file always ends with the newest, also when a direct save follows.
TEST(Prefs, HandedOverRecordsEndWithTheNewestOnDisk) {
    TempDir dir;
    ScopedSwitch e("TQ_PREFS", (dir.path() / "p.json").c_str());
    Prefs p = changed_prefs();
    // Goes up to and including 100, so the newest record has volume 100 and a lost last step would
    // show as a smaller number.
    for (int step = 0; step <= 100; ++step) {
        p.volume = static_cast<float>(step);
        save_prefs_soon(p);
    }
    // Handed-over records are written later, so the file may be read only once this has returned.
    flush_prefs();
    EXPECT_EQ(load_prefs().volume, 100);
    EXPECT_EQ(read_file(dir.path() / "p.json"), prefs_to_text(p));

    // A direct save after handed-over ones is the one that stays.
    for (int step = 0; step < 50; ++step) {
        p.volume = static_cast<float>(step);
        save_prefs_soon(p);
    }
    p.volume = 7;
    // Read back below without a flush: a direct save has reached the disk by the time it returns.
    save_prefs(p);
    EXPECT_EQ(read_file(dir.path() / "p.json"), prefs_to_text(p));
    // Gives a late writer its chance. Were an older record still waiting, it would land now and
    // the volume would be 49 or less, but not the 7 just saved.
    flush_prefs();
    EXPECT_EQ(load_prefs().volume, 7);
    // Nothing but the file is left in the folder.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"p.json"});
}

// The window is told: a file kept aside names its copy (also when it was
// kept before anyone listened), a failed save once until a save works again.
TEST(Prefs, ResetsAndFailedSavesAreToldOnce) {
    TempDir dir;
    // The extra folder level lets the test make saves fail by removing it, and work again by
    // creating it.
    const fs::path path = dir.path() / "folder" / "vell-prefs.json";
    ScopedSwitch e("TQ_PREFS", path.c_str());
    set_settings_notices({}, {});  // drops what earlier tests noted
    fs::create_directories(path.parent_path());
    write_file(path, "{\"theme\": ");
    LogCapture log;
    // Runs before any callback is set, so the reset has to be remembered and handed over when the
    // callbacks are set below.
    EXPECT_EQ(load_prefs(), default_prefs());
    std::vector<std::string> resets, failures;
    // Both callbacks hold references to these local vectors, so they must be cleared before the
    // test returns.
    set_settings_notices([&](std::string name) { resets.push_back(std::move(name)); },
                         [&](std::string error) { failures.push_back(std::move(error)); });
    ASSERT_EQ(kept_copies(path).size(), 1u);
    // The notice carries the bare file name, while the log gives the full path.
    EXPECT_EQ(resets, std::vector<std::string>{kept_copies(path)[0].filename().string()});

    fs::remove_all(path.parent_path());
    save_prefs(changed_prefs());
    // Fails for the same reason as the save before it and stays quiet; the list below holds one
    // entry for the two.
    save_prefs(default_prefs());
    EXPECT_EQ(failures, std::vector<std::string>{"No such file or directory"}) << "told once";
    fs::create_directories(path.parent_path());
    // A save that works ends the quiet period, so the failure after the next removal is told as
    // the second entry.
    save_prefs(changed_prefs());
    EXPECT_EQ(load_prefs(), changed_prefs());
    fs::remove_all(path.parent_path());
    save_prefs(default_prefs());
    EXPECT_EQ(failures.size(), 2u) << "told again after a save that worked";
    set_settings_notices({}, {});
}

// A damaged file that could not be kept aside (its folder read-only at
// start) is never saved over, even once the folder can be written again;
// the next start keeps it aside and saves go on.
TEST(Prefs, AFileThatCouldNotBeKeptAsideIsNotSavedOver) {
    TempDir dir;
    const fs::path mnt = dir.path() / "mnt";
    fs::create_directories(mnt);
    // Mounting needs privileges, so the test is skipped without them. A file system of its own is
    // used because a read-only mount stops root as well, which permission bits do not.
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
    const fs::path path = mnt / "vell-prefs.json";
    ScopedSwitch e("TQ_PREFS", path.c_str());
    const std::string damaged = R"({"theme": "light", "volume": 4)";
    write_file(path, damaged);
    // From here on the damaged file can be read but not renamed, so the load below cannot keep it
    // aside.
    ASSERT_EQ(::mount("tmpfs", mnt.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=64k"), 0);
    std::vector<std::string> failures;
    set_settings_notices({}, [&](std::string error) { failures.push_back(std::move(error)); });
    {
        // Lives just for this block, so the warning of the second load further down is not counted
        // with these lines.
        LogCapture log;
        EXPECT_EQ(load_prefs(), default_prefs());
        // Writable again before the save, so the refusal below comes from what the load remembered
        // and not from the file system.
        ASSERT_EQ(::mount("tmpfs", mnt.c_str(), "tmpfs", MS_REMOUNT, "size=64k"), 0);
        save_prefs(changed_prefs());
        EXPECT_EQ(read_file(path), damaged);
        EXPECT_TRUE(kept_copies(path).empty());
        // The reason told is the error from the attempt to keep the file aside; at the time of the
        // save the folder is writable.
        EXPECT_EQ(failures, std::vector<std::string>{"Read-only file system"});
        ASSERT_EQ(log.lines().size(), 2u);
        EXPECT_NE(log.lines()[0].find("could not be kept aside"), std::string::npos) << log.lines()[0];
        EXPECT_NE(log.lines()[1].find("not saving " + path.string()), std::string::npos) << log.lines()[1];
    }
    // Stands for the next start: the load tries again, now succeeds in moving the file, and so
    // lifts the block on saving.
    EXPECT_EQ(load_prefs(), default_prefs());
    ASSERT_EQ(kept_copies(path).size(), 1u);
    EXPECT_EQ(read_file(kept_copies(path)[0]), damaged);
    save_prefs(changed_prefs());
    EXPECT_EQ(load_prefs(), changed_prefs());
    // Drops the callback that refers to the local failures vector.
    set_settings_notices({}, {});
    ::umount2(mnt.c_str(), MNT_DETACH);
}
