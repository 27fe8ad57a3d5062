#include "shell/switches.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include <pavoret-testing/env.h>

#include "shell/theme.h"

using namespace quillet;

namespace {

// The one variable the lookup answers, and its value.
const char* g_name = nullptr;
const char* g_value = nullptr;
const char* only_one(const char* name) { return g_name && std::string_view(name) == g_name ? g_value : nullptr; }

struct Case {
    const char* name;
    bool test_only;
    std::function<void(EnvSwitches&, std::string)> expect;  // sets what the variable sets
};

const Case cases[] = {
    {"TQ_STATS_LOG", false, [](EnvSwitches& s, std::string) { s.stats_log = true; }},
    {"TQ_PERF", false, [](EnvSwitches& s, std::string) { s.perf = true; }},
    {"TQ_ICON_FONT", false, [](EnvSwitches& s, std::string v) { s.icon_font = v; }},
    {"TQ_PREFS", true, [](EnvSwitches& s, std::string v) { s.prefs = v; }},
    {"TQ_ANDROID_FIXTURE", true, [](EnvSwitches& s, std::string v) { s.android_fixture = v; }},
    {"TQ_TOAST_TEST", true, [](EnvSwitches& s, std::string v) { s.toast_test = v; }},
    {"TQ_QR_TEST", true, [](EnvSwitches& s, std::string) { s.qr_test = true; }},
    {"TQ_USB_ROOT", true, [](EnvSwitches& s, std::string v) { s.usb_root = v; }},
    {"TQ_APP_WINDOW_EXE", true, [](EnvSwitches& s, std::string v) { s.app_window_exe = v; }},
    {"TQ_UPDATE_FEED", true, [](EnvSwitches& s, std::string) { s.update_feed = true; }},
    {"TQ_INFO_OPEN", true, [](EnvSwitches& s, std::string) { s.info_open = true; }},
    {"TQ_OPEN_SETTINGS", true, [](EnvSwitches& s, std::string) { s.open_settings = true; }},
    {"TQ_DEMO_SETTINGS", true, [](EnvSwitches& s, std::string) { s.demo_settings = true; }},
    {"TQ_SETTINGS_DEMO", true, [](EnvSwitches& s, std::string) { s.settings_demo = true; }},
    {"QUILLET_QA_GUIDE", true, [](EnvSwitches& s, std::string) { s.qa_guide = true; }},
    {"QUILLET_QA_CAPTIONS", true, [](EnvSwitches& s, std::string v) { s.qa_captions = v; }},
    {"QUILLET_QA_SNAPSHOT", true, [](EnvSwitches& s, std::string v) { s.qa_snapshot = v; }},
};

}  // namespace

// Each variable fills its own field and no other, set to a text or to
// nothing (a set variable counts even when empty); nothing set is the
// default record. The program's table has exactly these switches, marked
// test-only as here.
TEST(Switches, EachVariableFillsItsField) {
    g_name = nullptr;
    EXPECT_EQ(read_env_switches(only_one), EnvSwitches{});
    for (const Case& c : cases) {
        for (const char* value : {"/tmp/x.json", ""}) {
            SCOPED_TRACE(std::string(c.name) + "=" + value);
            g_name = c.name;
            g_value = value;
            EnvSwitches want;
            c.expect(want, value);
            EXPECT_NE(want, EnvSwitches{});
            EXPECT_EQ(read_env_switches(only_one), want);
        }
    }
    g_name = nullptr;
    std::set<std::pair<std::string, bool>> listed, tested;
    for (const SwitchEntry& e : switch_table()) listed.emplace(e.name, e.test_only);
    for (const Case& c : cases) tested.emplace(c.name, c.test_only);
    EXPECT_EQ(listed, tested);
}

// The program reads its switches once: one set after that changes nothing,
// neither in the record nor in what reads it, until a test reads again.
TEST(Switches, ASwitchSetAfterStartChangesNothing) {
    pavoret::testing::ScopedEnv stats("TQ_STATS_LOG", nullptr), font("TQ_ICON_FONT", nullptr);
    reread_env_switches_for_test();  // the start, without the two
    const EnvSwitches at_start = env_switches();
    {
        pavoret::testing::ScopedEnv stats_later("TQ_STATS_LOG", "1"), font_later("TQ_ICON_FONT", "mdl2");
        EXPECT_EQ(env_switches(), at_start);
        EXPECT_FALSE(env_switches().stats_log);
        EXPECT_EQ(icon_font_family(), "Segoe Fluent Icons");
        reread_env_switches_for_test();
        EXPECT_TRUE(env_switches().stats_log);
        EXPECT_EQ(icon_font_family(), "Segoe MDL2 Assets");
    }
    reread_env_switches_for_test();
    EXPECT_EQ(env_switches(), at_start);
}
