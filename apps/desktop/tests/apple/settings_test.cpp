/*
 * Checks where the back end puts its data folder and how it reads, updates and repairs the two
 * JSON files in it, settings.json and devices.json. The first test steers the folder choice
 * through environment variables. The others run on the BackendTest fixture: they put raw bytes on
 * disk, call the function under test, then look at the file again, so a right return value with a
 * wrong file still fails. Several tests also drive supervisor passes or the state request, because
 * the back end keeps what it has read in memory between calls.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <thread>

#include <pavoret-platform/folders.h>
#include <pavoret-testing/env.h>
#include <pavoret-testing/log_capture.h>
#include <pavoret-core/files.h>

#include "apple/settings.h"
#include "apple_fixture.h"

namespace fs = std::filesystem;
using namespace quillet;
using pavoret::testing::ScopedEnv;
using pavoret::testing::TempDir;
using pavoret::testing::write_file;

namespace {

// Builds the smallest folder that passes for a source tree: apps/desktop/CMakeLists.txt has to
// exist, and an empty one is enough. The "plain" folder of the test below lacks it and is refused.
void make_tree(const fs::path& dir) {
    fs::create_directories(dir / "apps" / "desktop");
    write_file(dir / "apps" / "desktop" / "CMakeLists.txt", "");
}

}  // namespace

// Runs one table of environment settings against the folder rule. A source tree yields the
// override or its own "data" folder, a folder holding portable.txt yields its "data" folder, and
// the other cases end in the per-user fallback.
TEST(BackendFolder, FolderRule) {
    TempDir tmp;
    const fs::path tree = tmp.path() / "src", plain = tmp.path() / "plain", portable = tmp.path() / "portable",
                   xdg = tmp.path() / "xdg";
    make_tree(tree);
    fs::create_directories(plain);
    // The subfolder lets one case name a folder whose parent holds portable.txt, which shows that
    // parents are not searched.
    fs::create_directories(portable / "nested");
    write_file(portable / "portable.txt", "");
    // A tree two levels above the executable is not looked for any more.
    const auto exe = pavoret::platform::executable_path();
    ASSERT_TRUE(exe);
    // Points the per-user location into the temporary folder, so the fallback is a known path and
    // the user's own data is not touched.
    ScopedEnv data_home("XDG_DATA_HOME", xdg.c_str());
    const fs::path fallback = xdg / "Quillet";

    struct Case {
        const char* what;
        // nullopt leaves the variable unset, while "" sets it to an empty value. The table holds
        // both because the rule has to treat them alike.
        std::optional<std::string> source, override_dir;
        fs::path expected;
    } cases[] = {
        {"tree with override", tree.string(), (tmp.path() / "ov").string(), tmp.path() / "ov"},
        {"tree without override", tree.string(), std::nullopt, tree / "data"},
        {"empty override counts as unset", tree.string(), "", tree / "data"},
        {"override without a tree is ignored", plain.string(), (tmp.path() / "ov").string(), fallback},
        {"empty source counts as unset", "", std::nullopt, fallback},
        {"portable copy named by the source", portable.string(), std::nullopt, portable / "data"},
        {"a portable.txt above the named folder does not count", (portable / "nested").string(), std::nullopt,
         fallback},
        {"nothing set", std::nullopt, std::nullopt, fallback},
    };
    for (const auto& c : cases) {
        // Both variables are set afresh for each case and put back at the end of the round, so no
        // case inherits the one before it.
        ScopedEnv s("PAVORET_SOURCE", c.source ? c.source->c_str() : nullptr);
        ScopedEnv o("PAVORET_DATA_DIR", c.override_dir ? c.override_dir->c_str() : nullptr);
        auto dir = backend_data_dir();
        ASSERT_TRUE(dir) << c.what;
        EXPECT_EQ(*dir, c.expected) << c.what;
    }
    {
        // With the source, XDG_DATA_HOME and HOME all unset there is no place for a folder.
        // Loading then gives an empty object and saving reports false; neither may throw.
        ScopedEnv s("PAVORET_SOURCE", nullptr), d("XDG_DATA_HOME", nullptr), h("HOME", nullptr);
        EXPECT_FALSE(backend_data_dir()) << "no local data folder";
        EXPECT_EQ(load_settings(), json::object());
        EXPECT_FALSE(save_apple_link("wired"));
    }
}

using SettingsFiles = quillet::testing::BackendTest;

// Whatever is wrong with the file, a reader gets an empty object and no error. A byte-order mark
// is not a problem: the object behind it is read as usual.
TEST_F(SettingsFiles, LoadTreatsEveryProblemAsEmpty) {
    struct Case {
        const char* what;
        std::string text;
        json expected;
    } cases[] = {
        {"object", R"({"appleLink":"wireless"})", {{"appleLink", "wireless"}}},
        {"byte-order mark", "\xEF\xBB\xBF{\"appleLink\":\"wireless\"}", {{"appleLink", "wireless"}}},
        {"array", "[1,2]", json::object()},
        {"invalid JSON", "{\"appleLink\":", json::object()},
        {"empty file", "", json::object()},
    };
    // Has to come before the loop, whose first write creates the file.
    EXPECT_EQ(load_settings(), json::object()) << "missing file";
    for (const auto& c : cases) {
        write_settings(c.text);
        EXPECT_EQ(load_settings(), c.expected) << c.what;
    }
}

// Follows one settings file through a chain of saves. Each writer reads the current object,
// changes its own keys and writes the whole object back, so each block checks both the new keys
// and the ones that must survive.
TEST_F(SettingsFiles, WritersKeepUnknownKeysAndReplaceBadFiles) {
    EXPECT_TRUE(save_connection_mode(true, "usbdirect"));
    EXPECT_TRUE(fs::exists(data())) << "the folder is created";
    struct stat st {};
    ASSERT_EQ(::stat(data().c_str(), &st), 0);
    // The mask strips the file-type bits, leaving the permissions: the owner has full access,
    // group and others have none.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(settings_file(), (json{{"connectionMode", "usbdirect"}, {"rememberConnectionMode", true}}));
    EXPECT_TRUE(read_connection_mode());

    write_settings(R"({"other": {"x": 1}, "connectionMode": "apple", "rememberConnectionMode": true})");
    // Saving with false drops the stored mode and keeps the flag as false. The unrelated "other"
    // key stays.
    EXPECT_TRUE(save_connection_mode(false, "apple"));
    EXPECT_EQ(settings_file(), (json{{"other", {{"x", 1}}}, {"rememberConnectionMode", false}}));
    EXPECT_FALSE(read_connection_mode());

    const std::string written = pavoret::testing::read_file(data() / "settings.json");
    // Compares the exact bytes: parsing the file and printing it again with an indent of two must
    // give the same text, so extra bytes such as a final newline would fail.
    EXPECT_EQ(written, settings_file().dump(2)) << "two-space pretty JSON";
    EXPECT_NE(written.substr(0, 3), "\xEF\xBB\xBF");

    // The mark in front of the text must not make a writer take the file for damaged, since it
    // would then start from an empty object and lose the devices.
    write_settings("\xEF\xBB\xBF{\"appleDevices\": {\"A\": {\"name\": \"x\"}}, \"connectionMode\": \"apple\"}");
    EXPECT_TRUE(save_apple_link("wireless"));
    EXPECT_EQ(settings_file()["appleDevices"]["A"]["name"], "x") << "a BOM does not drop the devices";
    EXPECT_EQ(settings_file()["connectionMode"], "apple");

    write_settings("not json");
    EXPECT_TRUE(save_apple_link("wired"));
    EXPECT_EQ(settings_file(), (json{{"appleLink", "wired"}}));

    // Looks at what all the saves above left in the folder. One damaged copy is expected, from
    // "not json"; the file with the byte-order mark must not have produced another.
    int kept = 0;
    for (const auto& e : fs::directory_iterator(data())) {
        // The damaged file went aside before the write.
        if (e.path().filename().string().starts_with("settings.json.damaged-")) {
            ++kept;
            EXPECT_EQ(pavoret::testing::read_file(e.path()), "not json");
            continue;
        }
        // Besides the damaged copy, the lock file and .json files may remain. A temporary file
        // left by a save would show up here through its different extension.
        EXPECT_EQ(e.path().extension(), e.path().filename() == ".settings.json.lock" ? ".lock" : ".json")
            << "no temporary file is left: " << e.path();
    }
    EXPECT_EQ(kept, 1);
}

TEST_F(SettingsFiles, AnUnreadableFileIsKept) {
    // A folder where the file should be reads with an error, unlike a missing file.
    fs::create_directories(data() / "settings.json");
    // The save must fail here: the present content could not be read, so writing would replace
    // something unknown.
    EXPECT_FALSE(save_connection_mode(true, "apple"));
    EXPECT_TRUE(fs::is_directory(data() / "settings.json"));
    EXPECT_EQ(load_settings(), json::object());
    EXPECT_FALSE(read_connection_mode());
}

// A mode counts as remembered when the flag is the JSON boolean true and the mode is "apple" or
// "usbdirect". The string "true", an unknown mode or a missing flag each turn it off.
TEST_F(SettingsFiles, RememberedModeRules) {
    struct Case {
        const char* text;
        bool remembered;
    } cases[] = {
        {R"({"rememberConnectionMode": true, "connectionMode": "apple"})", true},
        {R"({"rememberConnectionMode": true, "connectionMode": "usbdirect"})", true},
        {R"({"rememberConnectionMode": true, "connectionMode": "android"})", false},
        {R"({"rememberConnectionMode": "true", "connectionMode": "apple"})", false},
        {R"({"connectionMode": "apple"})", false},
    };
    for (const auto& c : cases) {
        write_settings(c.text);
        EXPECT_EQ(read_connection_mode(), c.remembered) << c.text;
    }
}

// The first argument picks the action: true forgets the device, false selects it. The steps build
// on each other, each starting from the file the last one left.
TEST_F(SettingsFiles, SelectAndForget) {
    write_settings(R"({"appleDevice": "AAAA0000", "appleDevices": {"AAAA0000": {}, "BBBB0000": {}}})");
    EXPECT_TRUE(select_apple_device(true, "BBBB0000"));
    EXPECT_EQ(settings_file(), (json{{"appleDevice", "AAAA0000"}, {"appleDevices", {{"AAAA0000", json::object()}}}}))
        << "forgetting another device keeps the selection";
    // This id is not among the remembered devices; a selection does not need an entry there.
    EXPECT_TRUE(select_apple_device(false, "CCCC0000"));
    EXPECT_EQ(settings_file()["appleDevice"], "CCCC0000");
    // An empty id clears the selection by removing the key, not by storing an empty string.
    EXPECT_TRUE(select_apple_device(false, ""));
    EXPECT_FALSE(settings_file().contains("appleDevice"));
    EXPECT_TRUE(select_apple_device(false, "AAAA0000"));
    // Forgetting the selected device clears the selection as well. The device list stays as an
    // empty object.
    EXPECT_TRUE(select_apple_device(true, "AAAA0000"));
    EXPECT_FALSE(settings_file().contains("appleDevice"));
    EXPECT_EQ(settings_file()["appleDevices"], json::object());
}

// Two threads update the same file while a third reads it. An update is a read, a change and a
// write; if two of them overlapped, the later write would drop the other's key.
TEST_F(SettingsFiles, ConcurrentUpdatesLoseNothing) {
    constexpr int per_thread = 80;
    // The prefixes give each thread its own keys, a0 to a79 and b0 to b79, so a missing key means
    // a lost update and not an overwritten one.
    auto writer = [](const char* prefix) {
        for (int i = 0; i < per_thread; ++i)
            ASSERT_TRUE(
                update_settings([&](json& s) { s["appleDevices"][std::string(prefix) + std::to_string(i)] = i; }));
    };
    std::thread a(writer, "a"), b(writer, "b");
    // A reader never sees a half-written file.
    for (int i = 0; i < 200; ++i) {
        // The file does not exist until the first update lands, so an empty object stands in for
        // it until then.
        const std::string text = fs::exists(data() / "settings.json")
                                     ? pavoret::testing::read_file(data() / "settings.json")
                                     : std::string("{}");
        // With exceptions switched off, parse returns a discarded value for broken text, which
        // lets the check report it and go on.
        EXPECT_FALSE(json::parse(text, nullptr, false).is_discarded());
    }
    a.join();
    b.join();
    // 2 × 80 = 160 keys must be there. The joins above make sure that both writers are done before
    // the count.
    EXPECT_EQ(settings_file()["appleDevices"].size(), 2u * per_thread);
}

// Covers both sides of devices.json: how a model name is found, from a stored entry, the id or the
// family, and when saving a product type writes the file.
TEST_F(SettingsFiles, DeviceModels) {
    // Nothing stored: the chip number of a newer id, else the family.
    EXPECT_EQ(read_device_model("00008030-001A2D3E0C38802E", "iPhone"), "iPhone 11 series");
    EXPECT_EQ(read_device_model("00008132-001A2D3E0C38802E", "iPad"), "iPad Pro (M4)");
    // The same chip number as in the first check, but this family has no model for it, so the
    // family text comes back unchanged.
    EXPECT_EQ(read_device_model("00008030-001A2D3E0C38802E", "iOS device"), "iOS device");
    // An id of 40 hex digits without a dash carries no chip number, which leaves the family.
    EXPECT_EQ(read_device_model("0123456789abcdef0123456789abcdef01234567", "iPhone"), "iPhone");

    const std::string id = "00008030-001A2D3E0C38802E";
    save_device_model(id, "iPhone99,1");
    EXPECT_FALSE(fs::exists(data() / "devices.json")) << "unknown product type: nothing written";
    save_device_model(id, "iPhone14,4");
    EXPECT_EQ(read_device_model(id, "iPhone"), "iPhone 13 mini");
    // Time and text are taken before the same type is saved again. Equal text alone would not show
    // that the write was skipped.
    const auto stamp = fs::last_write_time(data() / "devices.json");
    const auto text = pavoret::testing::read_file(data() / "devices.json");
    save_device_model(id, "iPhone14,4");
    EXPECT_EQ(pavoret::testing::read_file(data() / "devices.json"), text);
    EXPECT_EQ(fs::last_write_time(data() / "devices.json"), stamp) << "already stored: not written again";

    // Top-level keys are the user's own names and come before the saved "_models". The first one
    // is empty here, so it must not hide the saved "m".
    pavoret::testing::write_file(data() / "devices.json",
                                 R"({")" + id + R"(": "", "X": "Anna's phone", "_models": {")" + id + R"(": "m"}})");
    EXPECT_EQ(read_device_model(id, "iPhone"), "m") << "an empty override falls back to _models";
    EXPECT_EQ(read_device_model("X", "iPhone"), "Anna's phone");

    // "_models" has the wrong type. The save has to replace it with an object and still keep the
    // unrelated key.
    pavoret::testing::write_file(data() / "devices.json", R"({"keep": "me", "_models": "broken"})");
    save_device_model(id, "iPad16,6");
    const json d = json::parse(pavoret::testing::read_file(data() / "devices.json"));
    EXPECT_EQ(d["keep"], "me");
    EXPECT_EQ(d["_models"][id], "iPad Pro 13-inch (M4)");
}

namespace {

std::vector<fs::path> kept_copies(const fs::path& path) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(path.parent_path()))
        if (e.path().filename().string().starts_with(path.filename().string() + ".damaged-")) out.push_back(e.path());
    return out;
}

// The closing brace is left out on purpose. Used alone this is a truncated file; cases that need
// valid JSON add more fields and the brace themselves.
const std::string remembered =
    R"({"connectionMode": "usbdirect", "rememberConnectionMode": true, "appleLink": "wireless", )"
    R"("appleDevices": {"00008030-001A2D3E0C38802E": {"name": "Anna's iPhone"}})";

}  // namespace

// A settings file that is there but cannot be used is kept aside and named
// in the log before anything writes a new one; the back end starts empty
// and the following save leaves the kept copy alone. An unreadable file
// stays where it is and is not replaced.
TEST_F(SettingsFiles, DamagedFilesAreKeptAsideBeforeAnyWrite) {
    const fs::path path = data() / "settings.json";
    // Each text fails for one reason of its own. The array, the padded text and the nested one are
    // well-formed JSON, so they fail by their type, by 5 << 20 = 5,242,880 bytes of padding, and
    // by 100,000 levels of brackets.
    struct Case {
        const char* what;
        std::string bytes;
        bool folder = false;
    } cases[] = {
        {"empty", ""},
        {"truncated", remembered},
        {"array", "[" + remembered + "}]"},
        {"invalid UTF-8", R"({"appleLink": "wireless", "appleDevice": ")"
                          "\xFF\xFE"
                          R"("})"},
        {"unreadable (a folder in its place)", "", true},
        {"over the size cap", remembered + R"(, "pad": ")" + std::string(5 << 20, 'x') + "\"}"},
        {"deeply nested", remembered + R"(, "x": )" + std::string(100000, '[') + std::string(100000, ']') + "}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the copies kept by the case before, so that the count of one below belongs to
        // this case.
        fs::remove_all(data());
        fs::create_directories(data());
        if (c.folder) {
            fs::create_directory(path);
            write_file(path / "inside", "user data");
        } else {
            write_settings(c.bytes);
        }
        // Drops what the back end remembers of the previous case's file; this case then begins
        // like a fresh start.
        reset_backend_state();
        pavoret::testing::LogCapture log;
        // The program's start and its status loop.
        EXPECT_FALSE(read_connection_mode());
        const auto state = get("/api/state").body;
        EXPECT_EQ(state["connection"]["needsChoice"], true);
        EXPECT_EQ(state["connection"]["link"], "wired");
        EXPECT_EQ(state["known"], json::array());
        // The file is looked at by the mode check and again by the state request, yet the user
        // gets one warning and not one per reader.
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_TRUE(log.lines()[0].starts_with("[warning] Quillet::backend: ")) << log.lines()[0];
        EXPECT_NE(log.lines()[0].find(path.string()), std::string::npos) << log.lines()[0];
        if (c.folder) {
            EXPECT_TRUE(kept_copies(path).empty());
            EXPECT_EQ(log.count("it is left as it is"), 1u);
            EXPECT_FALSE(save_apple_link("wired")) << "a file that cannot be read is not replaced";
            EXPECT_EQ(pavoret::testing::read_file(path / "inside"), "user data");
            continue;
        }
        const auto kept = kept_copies(path);
        ASSERT_EQ(kept.size(), 1u);
        // The copy must match byte for byte, since it is all that is left of the user's data.
        EXPECT_EQ(pavoret::testing::read_file(kept[0]), c.bytes);
        EXPECT_EQ(log.count("kept it as " + kept[0].string()), 1u);
        EXPECT_TRUE(save_connection_mode(true, "apple"));
        // The new file holds the two saved keys alone: nothing is salvaged from the damaged text,
        // not even where its beginning was readable.
        EXPECT_EQ(settings_file(), (json{{"connectionMode", "apple"}, {"rememberConnectionMode", true}}));
        // The save found no damaged file any more, so it must add no second copy and leave the
        // first as it was.
        EXPECT_EQ(kept_copies(path), kept);
        EXPECT_EQ(pavoret::testing::read_file(kept[0]), c.bytes);
    }
}

// A writer that finds the file damaged keeps it aside itself, also when no
// reader has seen it yet (another process damaged it).
TEST_F(SettingsFiles, AWriterKeepsADamagedFileAside) {
    // Without its closing brace this text does not parse. No reader runs before the save, so the
    // writer itself has to notice the damage.
    write_settings(remembered);
    EXPECT_TRUE(save_apple_link("wired"));
    EXPECT_TRUE(kept_copies(data() / "settings.json").size() == 1);
    EXPECT_EQ(settings_file(), (json{{"appleLink", "wired"}}));

    // devices.json gets the same treatment when a model is saved over a truncated file.
    write_file(data() / "devices.json", R"({"X": "Anna's phone", "_models": )");
    save_device_model("00008030-001A2D3E0C38802E", "iPhone14,4");
    const auto kept = kept_copies(data() / "devices.json");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(pavoret::testing::read_file(kept[0]), R"({"X": "Anna's phone", "_models": )");
}

// The status loop asks for the state every 400 ms; an unchanged settings
// file is read once, and a change is seen at the next pass.
TEST_F(SettingsFiles, TheStatusLoopReadsAnUnchangedFileOnce) {
    write_settings(
        R"({"appleDevice": "00008030-001A2D3E0C38802E", "connectionMode": "apple", "rememberConnectionMode": true})");
    // Saved a while ago, as at any normal start.
    fs::last_write_time(data() / "settings.json", fs::file_time_type::clock::now() - std::chrono::seconds(5));
    // The counter goes on across calls, so the difference is what these ten passes cost.
    const auto before = pavoret::core::capped_file_reads();
    for (int pass = 0; pass < 10; ++pass) {
        auto state = airplay_supervisor_pass();
        ASSERT_TRUE(state);
        EXPECT_EQ((*state)["selected"], "00008030-001A2D3E0C38802E");
    }
    EXPECT_LE(pavoret::core::capped_file_reads() - before, 1u);

    // A save made by the back end itself has to reach the next pass too, in spite of the
    // remembered content.
    EXPECT_TRUE(select_apple_device(false, "00008030-001A2D3E0C38802F"));
    EXPECT_EQ((*airplay_supervisor_pass())["selected"], "00008030-001A2D3E0C38802F");
    // Another process saves the file: seen at once.
    write_settings(R"({"appleDevice": "00008030-001A2D3E0C388030"})");
    EXPECT_EQ((*airplay_supervisor_pass())["selected"], "00008030-001A2D3E0C388030");

    // Rewritten in place with the same size at once after each read, within
    // one step of the file times where they are coarse: each is seen.
    for (const char last : std::string("12345678")) {
        // The ids differ in their last character, from ...388031 to ...388038. The file size
        // therefore stays the same and cannot give the change away.
        const std::string id = std::string("00008030-001A2D3E0C38803") + last;
        write_settings(R"({"appleDevice": ")" + id + R"("})");
        EXPECT_EQ((*airplay_supervisor_pass())["selected"], id);
    }
}

// Remembered devices stay at 100: a new one pushes out the entry written
// longest ago, never the selected device; a device written again is young.
// The entries' age does not reach the state's "known" rows.
TEST_F(SettingsFiles, RememberedDevicesAreCappedAt100) {
    // Builds a state document with the devices dev-<from> up to, but not including, dev-<to>.
    auto rows = [](int from, int to, const char* name) {
        json devices = json::array();
        for (int i = from; i < to; ++i)
            devices.push_back({{"id", "dev-" + std::to_string(i)}, {"name", name}, {"family", "iPhone"}});
        return json{{"devices", devices}};
    };
    write_settings(R"({"appleDevice": "dev-0"})");
    remember_devices(rows(0, 100, "first"));
    ASSERT_EQ(settings_file()["appleDevices"].size(), 100u);
    remember_devices(rows(1, 2, "renamed"));  // dev-1 is now the youngest
    // 50 new devices on top of 100 make 150, so 50 must go. dev-0 is selected and dev-1 was just
    // renewed, which leaves dev-2 to dev-51 as the oldest.
    remember_devices(rows(100, 150, "second"));
    const json stored = settings_file()["appleDevices"];
    EXPECT_EQ(stored.size(), max_remembered_devices);
    EXPECT_TRUE(stored.contains("dev-0")) << "the selected device stays";
    EXPECT_EQ(stored["dev-0"]["name"], "first");
    EXPECT_TRUE(stored.contains("dev-1"));
    EXPECT_EQ(stored["dev-1"]["name"], "renamed");
    for (int i = 2; i < 52; ++i) EXPECT_FALSE(stored.contains("dev-" + std::to_string(i))) << i;
    // dev-52 to dev-149 are 98 entries; with dev-0 and dev-1 that makes the 100.
    for (int i = 52; i < 150; ++i) EXPECT_TRUE(stored.contains("dev-" + std::to_string(i))) << i;
    EXPECT_EQ(settings_file()["appleDevice"], "dev-0");

    // 10,000 rows at once: still 100 entries.
    remember_devices(rows(1000, 11000, "many"));
    EXPECT_EQ(settings_file()["appleDevices"].size(), max_remembered_devices);
    for (const json& row : get("/api/state").body["known"]) EXPECT_FALSE(row.contains("written")) << row.dump();

    // A file that already holds more than 100 is cut down when it is read,
    // before any device arrives: the oldest go, the selected one stays.
    json many = {{"appleDevice", "old-0"}, {"appleDevices", json::object()}};
    // "written" orders the entries by age, so old-0 is the oldest of all and stays just because it
    // is selected.
    for (int i = 0; i < 150; ++i) many["appleDevices"]["old-" + std::to_string(i)] = {{"name", "x"}, {"written", i}};
    write_settings(many.dump());
    EXPECT_TRUE(trim_remembered_devices());
    const json trimmed = settings_file()["appleDevices"];
    EXPECT_EQ(trimmed.size(), max_remembered_devices);
    EXPECT_TRUE(trimmed.contains("old-0"));
    // Cutting 150 down to 100 removes old-1 to old-50, the 50 oldest apart from the selected one.
    EXPECT_FALSE(trimmed.contains("old-1"));
    EXPECT_TRUE(trimmed.contains("old-149"));
    EXPECT_FALSE(trim_remembered_devices()) << "a file within the cap is not written again";
}
