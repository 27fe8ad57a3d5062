#include "pavoret-core/folders.h"

#include <gtest/gtest.h>
#include <pavoret-testing/env.h>
#include <pavoret-testing/process.h>

namespace fs = std::filesystem;
using namespace pavoret::core;
using namespace pavoret::testing;

TEST(DataDir, WithoutMarkerJoinsTheProductName) { EXPECT_EQ(data_dir("/base"), fs::path("/base/Quillet")); }

TEST(LocalDataDir, FollowsTheXdgDataHome) {
    {
        ScopedEnv d("XDG_DATA_HOME", "/xdg"), h("HOME", "/home/u");
        EXPECT_EQ(local_data_dir(), fs::path("/xdg/Quillet"));
        EXPECT_EQ(log_dir(), fs::path("/xdg/Quillet/logs"));
    }
    {
        ScopedEnv d("XDG_DATA_HOME", nullptr), h("HOME", nullptr), rt("XDG_RUNTIME_DIR", "/run/user/5");
        EXPECT_FALSE(local_data_dir());
        EXPECT_EQ(log_dir(), fs::path("/run/user/5/Quillet"));
    }
}

// The portable marker is looked for beside the running executable, so this
// runs a copy of a small program placed beside "portable.txt".
TEST(DataDir, PortableMarkerBesideTheExecutable) {
    TempDir tmp;
    const fs::path exe = tmp.path() / "print-dirs";
    fs::copy_file(PAVORET_PRINT_DIRS, exe);

    auto plain = run_capture({exe.string()}, {"XDG_DATA_HOME=/xdg", "HOME=/home/u"});
    EXPECT_EQ(plain, "/base/Quillet\n/xdg/Quillet\n");

    write_file(tmp.path() / "portable.txt", "");
    auto portable = run_capture({exe.string()}, {"XDG_DATA_HOME=/xdg", "HOME=/home/u"});
    const std::string data = (tmp.path() / "data").string();
    EXPECT_EQ(portable, data + "\n" + data + "\n");

    // Unset data home: still absent, even in portable mode.
    auto unset = run_capture({exe.string()}, {});
    EXPECT_EQ(unset, data + "\n<absent>\n");

    fs::remove(tmp.path() / "portable.txt");
    fs::create_directory(tmp.path() / "portable.txt");  // a folder does not count
    EXPECT_EQ(run_capture({exe.string()}, {"XDG_DATA_HOME=/xdg"}), "/base/Quillet\n/xdg/Quillet\n");
}
