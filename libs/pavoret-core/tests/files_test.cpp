/*
 * Tests the file helpers on real files in temporary folders. Atomic writing is checked for its
 * result, for its cleanup after failures and under several threads; the removal of stray
 * temporaries relies on the names that such writing produces. The other tests cover reading with a
 * size limit, setting damaged files aside and creating private folders. They are tied to POSIX
 * through fork, lstat and chmod.
 */
#include "pavoret-core/files.h"

#include <gtest/gtest.h>
#include <pavoret-testing/env.h>

#include <atomic>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace pavoret::core;
using pavoret::testing::read_file;
using pavoret::testing::TempDir;
using pavoret::testing::write_file;

namespace {
// Lists what lies directly in dir apart from keep. An empty result means that no temporary was
// left beside the target.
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

// Asking twice for the same target must give two names, or two writers would share one temporary.
// Both lie in the target's own folder, because a rename is atomic only within one file system.
TEST(WriteFileAtomic, TemporaryNamesAreUniquePerWriter) {
    const fs::path a = atomic_temp_path("/x/vell-prefs.json");
    const fs::path b = atomic_temp_path("/x/vell-prefs.json");
    EXPECT_NE(a, b);
    EXPECT_EQ(a.parent_path(), fs::path("/x"));
    // The full target name stays in front and ".tmp" at the end; the stray file test relies on
    // this form.
    EXPECT_TRUE(a.filename().string().starts_with("vell-prefs.json."));
    EXPECT_EQ(a.extension(), ".tmp");
}

TEST(WriteFileAtomic, FailuresKeepTheTargetAndRemoveTheTemporary) {
    TempDir dir;
    // Missing folder: nothing can be created.
    auto missing = write_file_atomic(dir.path() / "no" / "such" / "file.json", "x");
    ASSERT_FALSE(missing);
    // The error has to name the file that could not be written.
    EXPECT_NE(missing.error().find("file.json"), std::string::npos);
    // The target is a folder: the rename fails after the temporary was written.
    fs::create_directory(dir.path() / "taken");
    // The file inside shows that a failed write leaves the folder's content alone.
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
    // Each version has its own letter and length, from 20000 "a" to 23000 "d". A mixed or
    // shortened read therefore matches none of them.
    for (int w = 0; w < 4; ++w) versions.insert(std::string(20000 + w * 1000, static_cast<char>('a' + w)));
    // The file exists before the threads start, so the reader cannot count a missing file as torn.
    ASSERT_TRUE(write_file_atomic(target, *versions.begin()));
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0}, torn{0};
    std::vector<std::thread> writers;
    // Each of the four threads writes its own version 60 times, 240 replacements in all.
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
    // The reader is stopped only after the writers have ended, so it reads during all their work.
    // The counters are checked once no thread is left.
    for (auto& t : writers) t.join();
    stop = true;
    reader.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(torn, 0);
    EXPECT_TRUE(leftovers(dir.path(), "shared.json").empty());
}

// A writer killed between write and rename leaves "<name>.<pid>.<n>.tmp";
// only the ones whose writer is gone are removed.
TEST(StrayTempFiles, OnlyThoseOfGoneWritersAreRemoved) {
    TempDir dir;
    const fs::path target = dir.path() / "settings.json";
    write_file(target, "{}");
    // A child that has ended: its pid is free (until reused, which would only keep the file).
    pid_t gone = ::fork();
    ASSERT_GE(gone, 0);
    // _exit ends the child at once, without running the exit handlers it inherited from the test
    // program.
    if (gone == 0) ::_exit(0);
    // Until it is waited for, an ended child keeps its pid as a zombie and would still seem to
    // exist.
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    // Taking a name from atomic_temp_path marks it as in use by this process, although no file has
    // been written under it yet.
    const fs::path in_flight = atomic_temp_path(target);  // handed out by this process
    const std::string self = std::to_string(::getpid());
    // A name is removed only if it has the target's name, a pid, a number and ".tmp", and its
    // writer is gone. The entries after the pid 1 case each break one part of that form.
    struct Entry {
        std::string name;
        bool stays;
    } entries[] = {
        {"settings.json." + std::to_string(gone) + ".0.tmp", false},
        {"settings.json." + std::to_string(gone) + ".17.tmp", false},
        {"settings.json." + self + ".999999.tmp", false},  // not handed out yet: an earlier process of this pid
        {in_flight.filename().string(), true},
        {"settings.json.1.0.tmp", true},  // pid 1 runs
        {"settings.json.tmp", true},      // not a writer's name
        {"settings.json.x.0.tmp", true},
        {"settings.json." + std::to_string(gone) + ".tmp", true},
        {"other.json." + std::to_string(gone) + ".0.tmp", true},
    };
    for (const auto& e : entries) write_file(dir.path() / e.name, "half");
    // The three are the two files of the ended child and the one with this process's pid and a
    // number it has not given out.
    EXPECT_EQ(remove_stray_temp_files(target), 3u);
    for (const auto& e : entries) EXPECT_EQ(fs::exists(dir.path() / e.name), e.stays) << e.name;
    EXPECT_EQ(read_file(target), "{}");
    // A missing folder counts as nothing to remove, not as an error.
    EXPECT_EQ(remove_stray_temp_files(dir.path() / "missing" / "x.json"), 0u);
}

TEST(ReadFileCapped, ReadsSmallFilesAndRefusesTheRest) {
    TempDir dir;
    write_file(dir.path() / "small", "abc");
    // One byte over the limit of 100 used below.
    write_file(dir.path() / "large", std::string(101, 'x'));
    fs::create_directory(dir.path() / "folder");
    // The counter may already have moved, so only the difference is checked.
    const auto before = capped_file_reads();
    const auto small = read_file_capped(dir.path() / "small", 100);
    EXPECT_EQ(small.status, FileReadStatus::read);
    EXPECT_EQ(small.bytes, "abc");
    EXPECT_EQ(read_file_capped(dir.path() / "large", 100).status, FileReadStatus::too_large);
    EXPECT_EQ(read_file_capped(dir.path() / "folder", 100).status, FileReadStatus::unreadable);
    EXPECT_EQ(read_file_capped(dir.path() / "missing", 100).status, FileReadStatus::missing);
    // The three are the small file, the large one and the folder; refused reads count as well.
    EXPECT_EQ(capped_file_reads() - before, 3u) << "a missing file is not a read";
}

TEST(KeepDamagedFile, RenamesBesideAndKeepsAFew) {
    TempDir dir;
    const fs::path target = dir.path() / "vell-prefs.json";
    std::vector<fs::path> kept;
    // Five rounds with a limit of three: copies 2, 3 and 4 remain at the end. Each round writes
    // its own number, so a copy that overwrote another would show.
    for (int i = 0; i < 5; ++i) {
        write_file(target, "damaged " + std::to_string(i));
        auto k = keep_damaged_file(target, 3);
        ASSERT_TRUE(k) << k.error();
        EXPECT_FALSE(fs::exists(target));
        EXPECT_EQ(k->parent_path(), dir.path());
        EXPECT_TRUE(k->filename().string().starts_with("vell-prefs.json.damaged-")) << *k;
        EXPECT_EQ(read_file(*k), "damaged " + std::to_string(i));
        kept.push_back(*k);
    }
    // The two oldest copies went; the newest three hold their bytes.
    EXPECT_FALSE(fs::exists(kept[0]));
    EXPECT_FALSE(fs::exists(kept[1]));
    for (int i = 2; i < 5; ++i) EXPECT_EQ(read_file(kept[i]), "damaged " + std::to_string(i));
    // The last round moved the target away, so there is no file left to set aside.
    EXPECT_FALSE(keep_damaged_file(target)) << "nothing to keep";
}

// New folders are made 0700; an existing folder of ours is tightened, a
// folder reached through a link is left as it is.
TEST(CreatePrivateDirs, MakesAndTightensOurOwnFolders) {
    TempDir dir;
    // lstat describes a link itself, not what it points to. The fallback 07777 equals none of the
    // expected modes, so a missing path fails the comparison.
    auto mode = [](const fs::path& p) {
        struct stat st {};
        return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777u;
    };
    // Neither level exists yet, and both have to come out private, not just the last one.
    const fs::path fresh = dir.path() / "a" / "b";
    ASSERT_TRUE(create_private_dirs(fresh));
    EXPECT_EQ(mode(dir.path() / "a"), 0700u);
    EXPECT_EQ(mode(fresh), 0700u);

    const fs::path loose = dir.path() / "loose";
    // The umask affects the mode create_directories gives, so chmod sets the starting mode
    // explicitly.
    fs::create_directories(loose);
    ::chmod(loose.c_str(), 0755);
    ASSERT_TRUE(create_private_dirs(loose / "logs"));
    EXPECT_EQ(mode(loose), 0755u) << "a parent that was there stays";
    ::chmod((loose / "logs").c_str(), 0775);
    // Now the last folder already exists with a looser mode, and the same call has to tighten it.
    ASSERT_TRUE(create_private_dirs(loose / "logs"));
    EXPECT_EQ(mode(loose / "logs"), 0700u);

    const fs::path shared = dir.path() / "shared";
    fs::create_directories(shared);
    ::chmod(shared.c_str(), 0755);
    fs::create_directory_symlink(shared, dir.path() / "link");
    ASSERT_TRUE(create_private_dirs(dir.path() / "link"));
    // Looks at the folder itself, not at the link, to see that its mode is unchanged.
    EXPECT_EQ(mode(shared), 0755u);
}
