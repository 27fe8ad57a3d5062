#include "pavoret-core/files.h"

#include <gtest/gtest.h>
#include <pavoret-testing/env.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace pavoret::core;
using pavoret::testing::read_file;
using pavoret::testing::TempDir;
using pavoret::testing::write_file;

namespace {
std::vector<std::string> leftovers(const fs::path& dir, const std::string& keep) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename() != keep) out.push_back(e.path().filename().string());
    return out;
}
}  // namespace

TEST(WriteFileAtomic, ReplacesTheFileAndLeavesNoTemporary) {
    TempDir dir;
    const fs::path target = dir.path() / "vell-prefs.json";
    write_file(target, "old");
    ASSERT_TRUE(write_file_atomic(target, "new contents"));
    EXPECT_EQ(read_file(target), "new contents");
    EXPECT_TRUE(leftovers(dir.path(), "vell-prefs.json").empty());
}

TEST(WriteFileAtomic, TemporaryNamesAreUniquePerWriter) {
    const fs::path a = atomic_temp_path("/x/vell-prefs.json");
    const fs::path b = atomic_temp_path("/x/vell-prefs.json");
    EXPECT_NE(a, b);
    EXPECT_EQ(a.parent_path(), fs::path("/x"));
    EXPECT_TRUE(a.filename().string().starts_with("vell-prefs.json."));
    EXPECT_EQ(a.extension(), ".tmp");
}

TEST(WriteFileAtomic, FailuresKeepTheTargetAndRemoveTheTemporary) {
    TempDir dir;
    // Missing folder: nothing can be created.
    auto missing = write_file_atomic(dir.path() / "no" / "such" / "file.json", "x");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("file.json"), std::string::npos);
    // The target is a folder: the rename fails after the temporary was written.
    fs::create_directory(dir.path() / "taken");
    write_file(dir.path() / "taken" / "inside", "keep");
    auto blocked = write_file_atomic(dir.path() / "taken", "x");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(read_file(dir.path() / "taken" / "inside"), "keep");
    EXPECT_TRUE(leftovers(dir.path(), "taken").empty());
}

// Several writers save the same file at once while a reader keeps reading:
// every read sees one whole version, never a mix or a truncated file.
TEST(WriteFileAtomic, ConcurrentWritersAlwaysLeaveAWholeVersion) {
    TempDir dir;
    const fs::path target = dir.path() / "shared.json";
    std::set<std::string> versions;
    for (int w = 0; w < 4; ++w) versions.insert(std::string(20000 + w * 1000, static_cast<char>('a' + w)));
    ASSERT_TRUE(write_file_atomic(target, *versions.begin()));
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0}, torn{0};
    std::vector<std::thread> writers;
    for (const auto& v : versions)
        writers.emplace_back([&, v] {
            for (int i = 0; i < 60; ++i)
                if (!write_file_atomic(target, v)) ++failures;
        });
    std::thread reader([&] {
        while (!stop) {
            std::string got = read_file(target);
            if (!versions.contains(got)) ++torn;
        }
    });
    for (auto& t : writers) t.join();
    stop = true;
    reader.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(torn, 0);
    EXPECT_TRUE(leftovers(dir.path(), "shared.json").empty());
}
