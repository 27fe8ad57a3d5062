/*
 * Tests how the platform folders are derived from the environment and which folders count as
 * private. The path tests only compare values and need no real folders; the private folder test
 * works on real entries inside a temporary folder.
 */
#include "pavoret-platform/folders.h"

#include <gtest/gtest.h>
#include <pavoret-testing/env.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace pavoret::platform;
using pavoret::testing::ScopedEnv;
using pavoret::testing::TempDir;

// One environment and the folder it must give; nullopt in data means that no folder can be named.
struct XdgCase {
    const char* xdg;   // nullptr: unset
    const char* home;  // nullptr: unset
    std::optional<std::string> data;
};

// The XDG variable counts only if it is an absolute path; unset, empty and relative values fall
// back to HOME. An absolute value works without HOME, while an empty HOME is as good as none:
// "rel" with "" gives nothing.
TEST(Folders, XdgDataHomeRules) {
    const XdgCase cases[] = {
        {"/x/data", "/home/u", "/x/data"},
        {nullptr, "/home/u", "/home/u/.local/share"},
        {"", "/home/u", "/home/u/.local/share"},
        {"relative/dir", "/home/u", "/home/u/.local/share"},
        {"/x/data", nullptr, "/x/data"},
        {nullptr, nullptr, std::nullopt},
        {"", "", std::nullopt},
        {"rel", "", std::nullopt},
    };
    for (const auto& c : cases) {
        ScopedEnv a("XDG_DATA_HOME", c.xdg), b("HOME", c.home);
        auto got = local_app_data();
        SCOPED_TRACE(std::string(c.xdg ? c.xdg : "<unset>") + " / " + (c.home ? c.home : "<unset>"));
        // Stops here on a mismatch, so that c.data is not read when it is empty.
        ASSERT_EQ(got.has_value(), c.data.has_value());
        if (got) {
            EXPECT_EQ(got->string(), *c.data);
        }
    }
}

TEST(Folders, XdgConfigHomeRules) {
    {
        ScopedEnv a("XDG_CONFIG_HOME", "/c"), b("HOME", "/h");
        EXPECT_EQ(roaming_app_data()->string(), "/c");
    }
    {
        ScopedEnv a("XDG_CONFIG_HOME", nullptr), b("HOME", "/h");
        EXPECT_EQ(roaming_app_data()->string(), "/h/.config");
    }
    {
        ScopedEnv a("XDG_CONFIG_HOME", nullptr), b("HOME", nullptr);
        EXPECT_FALSE(roaming_app_data());
    }
}

TEST(Folders, ExecutablePathIsThisBinary) {
    auto exe = executable_path();
    ASSERT_TRUE(exe);
    EXPECT_TRUE(fs::is_regular_file(*exe));
    // Tied to the name of the test binary; renaming that target means changing this line.
    EXPECT_EQ(exe->filename(), "pavoret-platform-tests");
}

TEST(Folders, PrivateTempDir) {
    {
        ScopedEnv rt("XDG_RUNTIME_DIR", "/run/user/77");
        EXPECT_EQ(private_temp_dir(), fs::path("/run/user/77/Quillet"));
    }
    {
        ScopedEnv rt("XDG_RUNTIME_DIR", nullptr);
        // Without a runtime folder the path falls back to /tmp, which all users share, so the user
        // id keeps the names apart.
        EXPECT_EQ(private_temp_dir(), fs::path("/tmp/quillet-" + std::to_string(getuid())));
    }
}

TEST(Folders, EnsurePrivateDirAcceptsOnlyOwnMode0700Folders) {
    TempDir tmp;
    auto fresh = tmp.path() / "fresh";
    EXPECT_TRUE(ensure_private_dir(fresh));
    struct stat st {};
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    // The mask 07777 also covers the setuid, setgid and sticky bits, so none of them may be set.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_TRUE(ensure_private_dir(fresh));  // again: already fine

    auto open = tmp.path() / "open";
    fs::create_directory(open);
    // The mode is set explicitly because the one from create_directory depends on the umask. The
    // folder must be refused, not tightened.
    fs::permissions(open, fs::perms::all);
    EXPECT_FALSE(ensure_private_dir(open));

    auto link = tmp.path() / "link";
    // The link points at the folder accepted above, so the refusal is due to the link itself.
    fs::create_directory_symlink(fresh, link);
    EXPECT_FALSE(ensure_private_dir(link));

    auto file = tmp.path() / "file";
    { std::ofstream(file) << "x"; }
    EXPECT_FALSE(ensure_private_dir(file));

    // Only the last path component is created; a missing parent makes the call fail.
    EXPECT_FALSE(ensure_private_dir(tmp.path() / "missing-parent" / "x"));
}
