/*
 * Tests the autostart desktop entry: how a program path becomes an Exec value and back, how an
 * existing file is edited, when it counts as enabled, and where it lives. Entries are parsed from
 * literal text and compared as text again, so no test here writes a file.
 */
#include "pavoret-platform/autostart.h"

#include <gtest/gtest.h>
#include <pavoret-testing/env.h>

using namespace pavoret::platform;

TEST(Autostart, ExecQuotingFollowsTheDesktopEntryRules) {
    struct Case {
        const char* path;
        const char* exec;
    };
    // The expected values are raw strings, so each backslash shown is really in the output. Two
    // layers of escaping apply: quoting puts one backslash before $, ` , " and \, and the string
    // value then doubles every backslash. A single backslash in the path thus becomes two, then
    // four. A percent sign is doubled because Exec uses it for field codes.
    const Case cases[] = {
        {"/opt/Quillet/quillet", R"("/opt/Quillet/quillet" --background)"},
        {"/home/a b/quillet", R"("/home/a b/quillet" --background)"},
        {"/x/100%/quillet", R"("/x/100%%/quillet" --background)"},
        {"/x/$HOME/`q`", R"("/x/\\$HOME/\\`q\\`" --background)"},
        {"/x/say\"hi\"", R"("/x/say\\"hi\\"" --background)"},
        {"/x/back\\slash", R"("/x/back\\\\slash" --background)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string exec = exec_value_for(c.path, "--background");
        EXPECT_EQ(exec, c.exec);
        // Read back, the value compares equal with the wanted command text.
        EXPECT_EQ(exec_command_text(exec), "\"" + std::string(c.path) + "\" --background");
    }
}

TEST(Autostart, RewritesKeepOtherKeysAndGroups) {
    auto e = DesktopEntry::parse(
        "# made by the user\n[Desktop Entry]\nType=Application\nName=Quillet\nName[de]=Quillet DE\n"
        "Exec=\"/old/quillet\" --background\nX-GNOME-Autostart-enabled=false\n\n[Desktop Action x]\nExec=other\n");
    EXPECT_FALSE(e.autostart_enabled());
    EXPECT_EQ(e.get("Exec"), std::optional<std::string>("\"/old/quillet\" --background"));
    e.set("Exec", exec_value_for("/new/quillet", "--background"));
    // Removing a key that isn't there must leave the entry unchanged; "Hidden" doesn't occur in
    // the text above.
    e.remove("Hidden");
    e.remove("X-GNOME-Autostart-enabled");
    EXPECT_TRUE(e.autostart_enabled());
    // Exec is replaced in its old place, and the comment, the translated name, the blank line and
    // the other group's own Exec survive.
    EXPECT_EQ(e.text(),
              "# made by the user\n[Desktop Entry]\nType=Application\nName=Quillet\nName[de]=Quillet DE\n"
              "Exec=\"/new/quillet\" --background\n\n[Desktop Action x]\nExec=other\n");
    // A key of another group is not the entry's key.
    auto only_action = DesktopEntry::parse("[Desktop Action x]\nHidden=true\n");
    EXPECT_TRUE(only_action.autostart_enabled());
    // With no main group present, set has to create one, and it goes ahead of the existing group.
    only_action.set("Exec", "q");
    EXPECT_EQ(only_action.text(), "[Desktop Entry]\nExec=q\n[Desktop Action x]\nHidden=true\n");
}

// The two keys have opposite senses: Hidden=true switches off, X-GNOME-Autostart-enabled=false
// switches off. With neither present the entry is enabled. The third case has spaces around the
// equals sign, which must not change the meaning.
TEST(Autostart, SwitchedOffByEitherKey) {
    struct Case {
        const char* text;
        bool enabled;
    };
    const Case cases[] = {
        {"[Desktop Entry]\nExec=q\n", true},
        {"[Desktop Entry]\nHidden=true\n", false},
        {"[Desktop Entry]\nHidden = true\n", false},
        {"[Desktop Entry]\nHidden=false\n", true},
        {"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", false},
        {"[Desktop Entry]\nX-GNOME-Autostart-enabled=true\n", true},
    };
    for (const auto& c : cases) EXPECT_EQ(DesktopEntry::parse(c.text).autostart_enabled(), c.enabled) << c.text;
}

TEST(Autostart, EntryLivesInTheConfigFolder) {
    pavoret::testing::ScopedEnv x("XDG_CONFIG_HOME", "/cfg");
    EXPECT_EQ(autostart_entry_path(), std::filesystem::path("/cfg/autostart/quillet.desktop"));
}
