// Files, folders, APK installs and uploads through Debian's real adb server
// to the fake device.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <pavoret-testing/peak_memory.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <future>
#include <thread>

#include <pavoret-android/browse.h>
#include <pavoret-android/install.h>
#include <pavoret-android/monitor.h>
#include <pavoret-testing/env.h>

#include "phone_bench.h"

namespace pavoret::android {
namespace {

namespace fs = std::filesystem;
using pavoret::testing::TempDir;

// Turns file contents into text, so that a failed comparison prints readably.
std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Pushes a file, checks what the phone stored, then pulls it back and compares. The size doubles
// as the seed, so each size has its own repeatable contents. A failed ASSERT leaves only this
// helper, and the calling test goes on with its next size.
void round_trip(PhoneBench& bench, std::size_t size) {
    const Bytes data = random_bytes(size, static_cast<std::uint32_t>(size));
    const std::string path = "/sdcard/sync/" + std::to_string(size) + ".bin";
    {
        // The push has a connection of its own, which is gone by the end of this block; the pull
        // below therefore starts from a fresh one.
        auto conn = open_sync_service(bench.addr, bench.selector);
        ASSERT_TRUE(conn) << conn.error().display();
        MemorySource source(data);
        // The mode is a regular file (0100000) that only its owner may read and write (0600). An
        // mtime far in the past shows that the given time is stored and not the time of the push.
        auto pushed = sync_push_file(*conn, source, path, 0100600, 1600000000, {});
        ASSERT_TRUE(pushed) << pushed.error().display();
    }
    const auto stored = bench.fake.file(path);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->contents() == data) << size;
    EXPECT_EQ(stored->mode, 0100600u);
    EXPECT_EQ(stored->mtime, 1600000000u);
    // The bench is shared between sizes, so the last send is the one made above. 65536 bytes is
    // the most that one DATA chunk of the sync protocol may carry.
    const auto sends = bench.fake.sends();
    for (auto n : sends.back().chunk_sizes) EXPECT_LE(n, 65536u);

    auto conn = open_sync_service(bench.addr, bench.selector);
    ASSERT_TRUE(conn);
    MemorySink sink;
    const SyncOutcome pulled = sync_recv_file(*conn, path, sink, {}, nullptr, {size});
    ASSERT_TRUE(pulled.ok()) << pulled.error.display();
    EXPECT_EQ(pulled.bytes, size);
    EXPECT_TRUE(sink.data == data) << size;
    // The stat goes over the connection that just finished a pull, which shows that the pull read
    // its reply to the end and left nothing behind for the next request.
    auto mode = sync_stat(*conn, path);
    ASSERT_TRUE(mode);
    EXPECT_EQ(*mode, 0100600u);
    sync_quit(*conn);
}

TEST(PhoneFiles, SyncRoundTripsAreByteIdentical) {
    PhoneBench bench;
    // The sizes sit around the chunk limit: no data at all, a single byte, one byte under, exactly
    // one chunk, and one byte over, which needs a second chunk. The last is 48 full chunks and 5
    // bytes.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65535}, std::size_t{65536}, std::size_t{65537},
                             std::size_t{3 * 1024 * 1024 + 5}})
        round_trip(bench, size);
}

TEST(PhoneFiles, SyncRoundTrip64MiB) {
    PhoneBench bench;
    round_trip(bench, 64u * 1024 * 1024);
}

// A missing file is an ordinary answer to stat, a success holding nullopt, but a failure for a
// pull, which carries the phone's own message. Both requests share one connection.
TEST(PhoneFiles, StatAndReadingMissingFiles) {
    PhoneBench bench;
    auto conn = open_sync_service(bench.addr, bench.selector);
    ASSERT_TRUE(conn);
    auto mode = sync_stat(*conn, "/sdcard/nothing.here");
    ASSERT_TRUE(mode);
    EXPECT_EQ(*mode, std::nullopt);
    MemorySink sink;
    const SyncOutcome out = sync_recv_file(*conn, "/sdcard/nothing.here", sink, {}, nullptr, {});
    ASSERT_EQ(out.kind, SyncOutcome::Kind::Failed);
    EXPECT_EQ(out.error.kind, Error::Kind::AdbFail);
    EXPECT_NE(out.error.message.find("No such file"), std::string::npos);
}

TEST(PhoneFiles, ListingOrderAndHiddenEntries) {
    PhoneBench bench;
    bench.fake.make_dir("/sdcard/x/DCIM");
    bench.fake.make_dir("/sdcard/x/.thumbnails");
    bench.fake.put_file("/sdcard/x/b.txt", {'b'});
    bench.fake.put_file("/sdcard/x/A.jpg", {'a', 'a'});
    bench.fake.put_file("/sdcard/x/.nomedia", {});
    // The checks inside are EXPECT, since ASSERT cannot be used in a function that returns a
    // value. An error therefore gives an empty list, which then fails the comparison as well.
    auto names = [&](bool hidden) {
        std::vector<std::string> out;
        auto list = list_remote_dir(bench.addr, bench.selector, "/sdcard/x", hidden);
        EXPECT_TRUE(list) << list.error().display();
        EXPECT_TRUE(list && list->cut == ListCut::None);
        for (const auto& e : list.value_or(RemoteListing{}).entries) out.push_back(e.name);
        return out;
    };
    // Folders come before files, and each group is sorted by name. Hidden entries are sorted
    // within their group, so ".nomedia" follows "DCIM".
    EXPECT_EQ(names(false), (std::vector<std::string>{"DCIM", "A.jpg", "b.txt"}));
    EXPECT_EQ(names(true), (std::vector<std::string>{".thumbnails", "DCIM", ".nomedia", "A.jpg", "b.txt"}));
    auto list = list_remote_dir(bench.addr, bench.selector, "/sdcard/x", false);
    // In the order checked above, index 1 is "A.jpg" with its two bytes and index 0 is the folder
    // "DCIM".
    EXPECT_EQ(list->entries[1].size, 2u);
    EXPECT_FALSE(list->entries[1].is_dir());
    EXPECT_TRUE(list->entries[0].is_dir());
}

// A folder of 200,000 entries: the listing keeps the first 10,000 the phone
// sends (hidden ones not counted while hidden), says that it was cut, and
// stays within a memory bound; the phone answers the next request as usual.
TEST(PhoneFiles, AHugeFolderIsCutAtTheCap) {
    PhoneBench bench;
    for (int i = 0; i < 200000; ++i) bench.fake.put_file(fmt::format("/sdcard/big/IMG_{:06}.jpg", i), {});
    for (int i = 0; i < 5; ++i) bench.fake.put_file(fmt::format("/sdcard/small/.h{}", i), {});
    for (int i = 0; i < 12; ++i) bench.fake.put_file(fmt::format("/sdcard/small/f{:02}", i), {});
    // The listing runs under measurement and hands back a single bool, so all its conditions are
    // folded into one; the memory growth is checked afterwards.
    const auto run = pavoret::testing::run_measured([&] {
        auto list = list_remote_dir(bench.addr, bench.selector, "/sdcard/big", false);
        return list && list->cut == ListCut::Kept && list->entries.size() == max_listed_entries;
    });
    ASSERT_TRUE(run.completed) << run.failure;
    EXPECT_TRUE(run.result);
    // The bound is 32 MiB.
    EXPECT_LT(run.growth, 32u << 20);
    // The small folder has 5 hidden and 12 visible files. With hidden files off, a cap of 12 fits
    // exactly and is not a cut, while 11 drops one. With them on there are 17 entries, so 12 cuts
    // and 17 does not.
    const struct {
        bool hidden;
        std::size_t cap, kept;
        bool cut;
    } cases[] = {{false, 12, 12, false}, {false, 11, 11, true}, {true, 12, 12, true}, {true, 17, 17, false}};
    for (const auto& c : cases) {
        auto list = list_remote_dir(bench.addr, bench.selector, "/sdcard/small", c.hidden, c.cap);
        ASSERT_TRUE(list) << list.error().display();
        EXPECT_EQ(list->entries.size(), c.kept) << c.hidden << " " << c.cap;
        EXPECT_EQ(list->cut, c.cut ? ListCut::Kept : ListCut::None) << c.hidden << " " << c.cap;
    }
}

TEST(PhoneFiles, PushIntoAFolderPicksAFreeNameAndTellsTheScanner) {
    PhoneBench bench;
    TempDir dir;
    const Bytes data = random_bytes(200000, 1);
    pavoret::testing::write_file(dir.path() / "photo.jpg", str(data));
    bench.fake.put_file("/sdcard/DCIM/photo.jpg", {'o', 'l', 'd'});
    // Reports must rise strictly: the search below looks for a neighbouring pair where the first
    // is greater than or equal to the second, so even a repeated value fails.
    std::vector<std::uint64_t> progress;
    const PushOutcome out = push_files_to_phone(
        bench.addr, bench.selector, dir.path() / "photo.jpg", "/sdcard/DCIM/",
        [&](std::uint64_t n) { progress.push_back(n); }, nullptr);
    ASSERT_TRUE(out.outcome.ok()) << out.outcome.error.display();
    // The trailing slash of the target folder is not doubled, and the taken name gets a number
    // before its extension.
    EXPECT_EQ(out.remote_path, "/sdcard/DCIM/photo (1).jpg");
    EXPECT_TRUE(bench.fake.file("/sdcard/DCIM/photo (1).jpg")->contents() == data);
    // 33200 is octal 0100660: a regular file that owner and group may read and write.
    EXPECT_EQ(bench.fake.file("/sdcard/DCIM/photo (1).jpg")->mode, 33200u);
    EXPECT_EQ(str(bench.fake.file("/sdcard/DCIM/photo.jpg")->contents()), "old");
    // What the phone has taken: rising, and the whole file at the end.
    EXPECT_TRUE(std::ranges::adjacent_find(progress, std::greater_equal<>()) == progress.end());
    // 200000 bytes fill three chunks of 65536 and leave 3392 bytes for a fourth, so five reports
    // leave room for one more at the end.
    EXPECT_LE(progress.size(), 5u);
    EXPECT_EQ(progress.empty() ? 0 : progress.back(), 200000u);
    // The scan request is the only shell command of a successful push. It names the file actually
    // written, quoted because the numbered name contains a space and brackets.
    EXPECT_EQ(bench.fake.shell_commands(),
              std::vector<std::string>{"am broadcast -a android.intent.action.MEDIA_SCANNER_SCAN_FILE -d "
                                       "'file:///sdcard/DCIM/photo (1).jpg' >/dev/null 2>&1"});
}

TEST(PhoneFiles, CancelledPushRemovesThePartialFile) {
    PhoneBench bench;
    TempDir dir;
    // The name holds an apostrophe to exercise shell quoting, and 1 MiB is 16 full chunks, so the
    // first progress report comes with a good part of the file still to send.
    pavoret::testing::write_file(dir.path() / "it's.bin", std::string(1 << 20, 'x'));
    CancelFlag cancel{false};
    const PushOutcome out = push_files_to_phone(
        bench.addr, bench.selector, dir.path() / "it's.bin", "/sdcard", [&](std::uint64_t) { cancel = true; }, &cancel);
    EXPECT_EQ(out.outcome.kind, SyncOutcome::Kind::Cancelled);
    // Within single quotes an apostrophe has to be written by closing the quote, adding an escaped
    // one and opening it again. The removal is the only command: a cancelled file is not announced
    // to the media scanner.
    EXPECT_EQ(bench.fake.shell_commands(), std::vector<std::string>{"rm -f '/sdcard/it'\\''s.bin'"});
    EXPECT_FALSE(bench.fake.exists("/sdcard/it's.bin"));

    // A name made only of dots leaves nothing usable after cleaning, so the push is refused.
    pavoret::testing::write_file(dir.path() / "...", "x");
    EXPECT_EQ(push_files_to_phone(bench.addr, bench.selector, dir.path() / "...", "/sdcard", {}, nullptr)
                  .outcome.error.display(),
              "adb protocol: unusable file name");
}

TEST(PhoneFiles, PullIntoAFreeNameLeavesNothingOnCancel) {
    PhoneBench bench;
    TempDir dir;
    // Five full chunks and 17 bytes make the pull long enough for the second run below to be
    // cancelled midway.
    const Bytes data = random_bytes(5 * 65536 + 17, 2);
    bench.fake.put_file("/sdcard/Documents/report.pdf", data);
    pavoret::testing::write_file(dir.path() / "report.pdf", "mine");
    const PullOutcome first =
        pull_file_from_phone(bench.addr, bench.selector, "/sdcard/Documents/report.pdf", dir.path(), {}, nullptr);
    ASSERT_TRUE(first.outcome.ok()) << first.outcome.error.display();
    // The user's own "report.pdf" is left alone and the copy takes the next free name.
    EXPECT_EQ(first.local_path, dir.path() / "report (1).pdf");
    EXPECT_EQ(pavoret::testing::read_file(first.local_path), str(data));
    EXPECT_EQ(pavoret::testing::read_file(dir.path() / "report.pdf"), "mine");

    CancelFlag cancel{false};
    const PullOutcome cancelled = pull_file_from_phone(
        bench.addr, bench.selector, "/sdcard/Documents/report.pdf", dir.path(), [&](std::uint64_t) { cancel = true; },
        &cancel);
    // The file that the cancelled pull had begun must be gone, so the folder holds just the two
    // files from before.
    EXPECT_EQ(cancelled.outcome.kind, SyncOutcome::Kind::Cancelled);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted before the comparison.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"report (1).pdf", "report.pdf"}));

    const PullOutcome missing =
        pull_file_from_phone(bench.addr, bench.selector, "/sdcard/none", dir.path(), {}, nullptr);
    EXPECT_EQ(missing.outcome.kind, SyncOutcome::Kind::Failed);
    // A pull that fails at once must not leave its temporary ".part" file either.
    EXPECT_FALSE(fs::exists(dir.path() / "none.part"));

    // Names that would be unsafe on the PC are made safe.
    bench.fake.put_file("/sdcard/CON.txt", {'c'});
    const PullOutcome con =
        pull_file_from_phone(bench.addr, bench.selector, "/sdcard/CON.txt", dir.path(), {}, nullptr);
    // CON is a reserved device name on Windows even with an extension, so the name gets an
    // underscore in front.
    EXPECT_EQ(con.local_path, dir.path() / "_CON.txt");
}

// A phone that lists a file as 11 bytes and answers its pull with DATA for
// ever: the copy stops once it passes the size and its allowance, asks the
// size once more, removes its part and leaves the folder as it was.
// A file that comes to the chosen name while a pull runs is not written
// over: the copy takes the next free name.
TEST(PhoneFiles, APullNeverReplacesAFileThatCameMeanwhile) {
    PhoneBench bench;
    TempDir dir;
    const Bytes data = random_bytes(5 * 65536 + 17, 3);
    bench.fake.put_file("/sdcard/Documents/notes.txt", data);
    // Makes the callback write the rival file at the first report only. The name is free when the
    // pull starts and taken by the time it finishes.
    bool once = false;
    const PullOutcome out = pull_file_from_phone(
        bench.addr, bench.selector, "/sdcard/Documents/notes.txt", dir.path(),
        [&](std::uint64_t) {
            if (!std::exchange(once, true)) pavoret::testing::write_file(dir.path() / "notes.txt", "theirs");
        },
        nullptr);
    ASSERT_TRUE(out.outcome.ok()) << out.outcome.error.display();
    // The final name is settled when the copy is complete. A name chosen at the start and simply
    // renamed to would have replaced the other file.
    EXPECT_EQ(out.local_path, dir.path() / "notes (1).txt");
    EXPECT_TRUE(pavoret::testing::read_file(dir.path() / "notes.txt") == "theirs") << "their file is kept";
    EXPECT_TRUE(pavoret::testing::read_file(out.local_path) == str(data)) << "the copy is whole";
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    // Exactly two files remain, so the temporary one was moved to its final name and not copied.
    EXPECT_EQ(left, (std::vector<std::string>{"notes (1).txt", "notes.txt"}));
}

// A phone that answers the recheck with a huge size is held to the listed
// one all the same.
TEST(PhoneFiles, AnEndlessPullStopsAtItsBudgetAndLeavesNothing) {
    for (const char* stat_answer : {"", "9999999999999999999\n"}) {
        PhoneBench bench;
        TempDir dir;
        bench.fake.put_file("/sdcard/Download/notes.txt", Bytes(11, 'n'));
        bench.fake.serve_endless_pull("/sdcard/Download/notes.txt");
        // The reply is scripted only when this round supplies text; otherwise the fake answers the
        // stat in its own way.
        if (*stat_answer) bench.fake.set_shell_reply("stat -L -c %s '/sdcard/Download/notes.txt'", stat_answer);
        pavoret::testing::write_file(dir.path() / "mine.txt", "mine");
        std::uint64_t last = 0;
        // Cancelled well past the budget: a copy that lost it ends here.
        CancelFlag cancel{false};
        const PullOutcome out = pull_file_from_phone(
            bench.addr, bench.selector, "/sdcard/Download/notes.txt", dir.path(),
            [&](std::uint64_t n) {
                last = n;
                // This is a safety net against a hang. If it ever fired, the outcome would be
                // Cancelled instead of Failed, and the check below would report it.
                if (n > 2 * sync_size_budget(11)) cancel = true;
            },
            &cancel);
        ASSERT_EQ(out.outcome.kind, SyncOutcome::Kind::Failed) << stat_answer;
        EXPECT_TRUE(is_oversize_error(out.outcome.error)) << out.outcome.error.display();
        // What was reported as written stays within the budget for the listed 11 bytes, whatever
        // the recheck answered.
        EXPECT_LE(last, sync_size_budget(11));
        EXPECT_GT(bench.fake.endless_bytes_sent(), last) << "the phone kept sending";
        // The size is asked for exactly once, so a phone cannot stretch the copy by answering
        // again and again.
        EXPECT_EQ(bench.fake.shell_commands(), std::vector<std::string>{"stat -L -c %s '/sdcard/Download/notes.txt'"});
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{"mine.txt"});
        EXPECT_EQ(pavoret::testing::read_file(dir.path() / "mine.txt"), "mine");
    }
}

// A pull whose size the phone's recheck (stat -L) makes larger: the 32-bit
// wrap of a 4 GiB video listed as 11 bytes is taken and told at once (the
// test cancels then); a link answering any size ends the copy at once;
// nothing is left on the PC either way.
TEST(PhoneFiles, ARecheckedSizeIsTakenUpToWhatThePcHoldsAndToldAtOnce) {
    // 4294967307 is 2^32 + 11, which a 32-bit size field shows as 11, so that answer agrees with
    // the listing. 1125899906842624 is 2^50, and mode 0120777 marks a symbolic link, whose listed
    // size says nothing about its target.
    struct Case {
        const char* name;
        std::uint32_t mode;
        const char* stat_answer;
        std::optional<std::uint64_t> taken;  // none: the copy fails at once
    } cases[] = {
        {"the 32-bit wrap", 0100644, "4294967307\n", std::uint64_t{4294967307}},
        {"a link answering any size", 0120777, "1125899906842624\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PhoneBench bench;
        TempDir dir;
        const std::string path = "/sdcard/Movies/trip.mp4";
        bench.fake.put_file(path, Bytes(11, 'v'), c.mode);
        bench.fake.serve_endless_pull(path);
        bench.fake.set_shell_reply("stat -L -c %s '" + path + "'", c.stat_answer);
        // The larger size is accepted only if the disk can hold it and still keep its reserve, so
        // on a small disk the first case could not pass.
        if (c.taken && fs::space(dir.path()).available < *c.taken + disk_free_reserve)
            GTEST_SKIP() << "the test folder's disk is too small";
        std::vector<std::uint64_t> told;
        // Keeps the progress as it stood when the new size was told, to show that the telling came
        // before any further data was written.
        std::uint64_t last = 0, at_told = 0;
        CancelFlag cancel{false};
        const PullOutcome out = pull_file_from_phone(
            bench.addr, bench.selector, path, dir.path(),
            [&](std::uint64_t n) {
                last = n;
                // Cancels at the first report after the new size was told. Without this the first
                // case would go on to write more than 4 GiB.
                cancel = !told.empty();
            },
            &cancel, [&](std::uint64_t size) { told.push_back(size), at_told = last; });
        // One more chunk of up to 65536 bytes may arrive between the telling and the cancel taking
        // effect.
        EXPECT_LE(last, sync_size_budget(11) + 65536);
        if (c.taken) {
            EXPECT_EQ(out.outcome.kind, SyncOutcome::Kind::Cancelled) << out.outcome.error.display();
            // The size is told once, not again with each chunk.
            EXPECT_EQ(told, std::vector<std::uint64_t>{*c.taken});
            EXPECT_LE(at_told, sync_size_budget(11)) << "told after more data was written";
        } else {
            ASSERT_EQ(out.outcome.kind, SyncOutcome::Kind::Failed);
            EXPECT_TRUE(is_oversize_error(out.outcome.error)) << out.outcome.error.display();
            // A refused size must not reach the caller, who would otherwise show a total that is
            // never copied.
            EXPECT_TRUE(told.empty());
        }
        EXPECT_TRUE(fs::is_empty(dir.path())) << "a part was left on the PC";
    }
}

// Names are the phone's bytes: one that is not UTF-8 is listed, copied and
// deleted by those bytes, shown and stored on the PC made safe; an entry
// named "a/b.txt" (or holding NUL) is left out and counted.
TEST(PhoneFiles, EntryNamesAreThePhonesBytes) {
    PhoneBench bench;
    TempDir dir;
    // The second hex escape ends at "n", which is not a hex digit, so the name holds exactly the
    // two bytes FF and FE. Neither can occur in UTF-8.
    const std::string bad = "bad\xff\xfename.txt";
    bench.fake.put_file("/sdcard/Documents/" + bad, {'r', 'a', 'w'});
    bench.fake.put_file("/sdcard/Documents/b.txt", {'o', 't', 'h', 'e', 'r'});
    // The length is given because a string built from the literal alone would end at the NUL.
    // These names are added to the listing only, as no real file could bear them.
    bench.fake.list_extra_entries("/sdcard/Documents", {"a/b.txt", std::string("x\0y", 3)});
    auto list = list_remote_dir(bench.addr, bench.selector, "/sdcard/Documents", false);
    ASSERT_TRUE(list) << list.error().display();
    std::vector<std::string> names;
    for (const auto& e : list->entries) names.push_back(e.name);
    // "b.txt" comes first because the dot sorts before the letter "a". The bad name comes back
    // with its bytes unchanged.
    EXPECT_EQ(names, (std::vector<std::string>{"b.txt", bad}));
    EXPECT_EQ(list->refused, 2u);

    // The path is joined from the raw bytes. A path made from the cleaned name would point to a
    // file the phone does not have.
    const std::string remote = join_remote_path("/sdcard/Documents", bad);
    const PullOutcome pulled = pull_file_from_phone(bench.addr, bench.selector, remote, dir.path(), {}, nullptr);
    ASSERT_TRUE(pulled.outcome.ok()) << pulled.outcome.error.display();
    // Each invalid byte becomes one replacement character, so two of them appear.
    EXPECT_EQ(pulled.local_path.filename().string(), "bad\uFFFD\uFFFDname.txt");
    EXPECT_EQ(pavoret::testing::read_file(pulled.local_path), "raw");
    ASSERT_TRUE(delete_on_phone(bench.addr, bench.selector, remote));
    EXPECT_FALSE(bench.fake.exists(remote));
    // The entry "a/b.txt" must not lead to its neighbour "b.txt", and the delete must hit only the
    // file that was named.
    EXPECT_TRUE(bench.fake.exists("/sdcard/Documents/b.txt"));
}

// A slow phone (its storage takes 8 MiB a second, and it answers a send
// only 20 s after the last byte while it writes its cache): the send waits
// for that answer, longer than any single read's time-out, and its progress
// never counts more than the phone has taken plus what the adb server holds
// on its way. Cancel during that wait ends it at once and removes the file.
TEST(PhoneFiles, ASendWaitsForASlowPhonesAnswerAndCancelEndsTheWait) {
    PhoneBench bench;
    TempDir dir;
    // 24 MiB at 8 MiB a second take about 3 s, and the answer comes 20 s later. The wait is thus
    // twice the 10 s time-out that the bench sets.
    const std::size_t size = 24u << 20;
    pavoret::testing::write_file(dir.path() / "video.mp4", std::string(size, 'v'));
    bench.fake.make_dir("/sdcard/Movies");
    bench.fake.slow_storage(8u << 20, std::chrono::seconds(20));
    std::uint64_t ahead = 0;  // the most progress ran ahead of the phone
    std::uint64_t last = 0;
    const auto start = std::chrono::steady_clock::now();
    const PushOutcome sent = push_files_to_phone(
        bench.addr, bench.selector, dir.path() / "video.mp4", "/sdcard/Movies",
        [&](std::uint64_t n) {
            last = n;
            // The phone's count is read after the report was made, so it may already have grown;
            // the lead measured here can come out too small, but not too large.
            const std::uint64_t taken = bench.fake.sync_bytes_received();
            // The values are unsigned, so the subtraction is done only when progress is ahead;
            // otherwise it would wrap to a huge number.
            if (n > taken) ahead = std::max(ahead, n - taken);
        },
        nullptr);
    ASSERT_TRUE(sent.outcome.ok()) << sent.outcome.error.display();
    // The send may not report success before the phone has answered.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(last, size);
    EXPECT_EQ(bench.fake.sends_answered(), 1);
    EXPECT_EQ(bench.fake.file("/sdcard/Movies/video.mp4")->size(), size);
    std::printf("progress ran at most %llu KiB ahead of the phone\n", static_cast<unsigned long long>(ahead >> 10));
    // The allowance of 4 MiB covers what is in flight through the adb server. Counting bytes as
    // soon as they are handed over could run ahead by much more of the 24 MiB.
    EXPECT_LE(ahead, 4u << 20) << "progress counted bytes still queued on the PC";

    // The answer now takes 90 s, so only the cancel can end the second send within the 3 s allowed
    // below.
    bench.fake.slow_storage(0, std::chrono::seconds(90));
    CancelFlag cancel{false};
    std::optional<std::chrono::steady_clock::time_point> cancelled_at;
    // The cancel comes from another thread because the push blocks this one, and no progress
    // callback runs while it waits for the answer.
    std::thread canceller([&] {
        // The phone has the whole file and is writing it out.
        while (bench.fake.sends().size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The time is stored before the flag is set, so the measured delay includes all of the
        // reaction to it.
        cancelled_at = std::chrono::steady_clock::now();
        cancel = true;
    });
    const PushOutcome cancelled =
        push_files_to_phone(bench.addr, bench.selector, dir.path() / "video.mp4", "/sdcard/Movies", {}, &cancel);
    const auto ended = std::chrono::steady_clock::now();
    // The join must come before cancelled_at is read, as the other thread writes it without a
    // lock.
    canceller.join();
    EXPECT_EQ(cancelled.outcome.kind, SyncOutcome::Kind::Cancelled) << cancelled.outcome.error.display();
    ASSERT_TRUE(cancelled_at);
    EXPECT_LT(ended - *cancelled_at, std::chrono::seconds(3)) << "Cancel waited for the phone";
    // The first send left "video.mp4" in place, so this one was written under the numbered name,
    // and only that may be removed.
    EXPECT_EQ(bench.fake.shell_commands().back(), "rm -f '/sdcard/Movies/video (1).mp4'");
    EXPECT_FALSE(bench.fake.exists("/sdcard/Movies/video (1).mp4"));
    // The count is still that of the first send: the cancelled one ended without its answer.
    EXPECT_EQ(bench.fake.sends_answered(), 1);
}

// Sends from a source without end (/dev/zero stands for a file on a phone's
// own mount that never ends): the panel's push and the drop stop at the
// budget of its size (0) and remove what reached the phone.
TEST(PhoneFiles, AnEndlessSendStopsAtItsBudgetAndRemovesItsPart) {
    PhoneBench bench;
    bench.fake.make_dir("/sdcard/Dest");
    // A device file reports size 0 but can be read for ever, so only the budget ends this send.
    // The remote name is the last part of the path, "zero".
    const PushOutcome pushed =
        push_files_to_phone(bench.addr, bench.selector, "/dev/zero", "/sdcard/Dest", {}, nullptr);
    ASSERT_EQ(pushed.outcome.kind, SyncOutcome::Kind::Failed);
    EXPECT_TRUE(is_oversize_error(pushed.outcome.error)) << pushed.outcome.error.display();
    auto dropped = push_to_downloads(bench.addr, bench.selector, "/dev/zero", {});
    ASSERT_FALSE(dropped);
    EXPECT_TRUE(is_oversize_error(dropped.error())) << dropped.error().display();
    // Each failed send removes its own file, and neither asks the media scanner to look at it.
    EXPECT_EQ(bench.fake.shell_commands(),
              (std::vector<std::string>{"rm -f '/sdcard/Dest/zero'", "rm -f '/sdcard/Download/zero'"}));
    EXPECT_FALSE(bench.fake.exists("/sdcard/Dest/zero"));
    EXPECT_FALSE(bench.fake.exists("/sdcard/Download/zero"));
}

// Folders of endless hidden names (hidden files off) or "." entries: every
// entry read counts, so the listing ends cut, in bounded memory and within
// a CPU-time budget of the child that lists (the phone and the adb server
// run elsewhere); the phone answers the next listing as usual.
TEST(PhoneFiles, EndlessFoldersAreCutByTheReadBudget) {
    PhoneBench bench;
    bench.fake.serve_endless_listing("/sdcard/hidden", testbed::EndlessListing::HiddenNames);
    bench.fake.serve_endless_listing("/sdcard/dots", testbed::EndlessListing::DotEntries);
    bench.fake.put_file("/sdcard/fine/a.txt", {'a'});
    // Measures the CPU time of the calling thread alone. Time spent waiting for the phone does not
    // count, which keeps the limit steady on a busy machine.
    const auto cpu_seconds = [] {
        timespec t{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
    };
    for (const char* folder : {"/sdcard/hidden", "/sdcard/dots"}) {
        const auto run = pavoret::testing::run_measured([&] {
            const double start = cpu_seconds();
            // The cut must be Budget and not Kept: no entry is kept from these folders, so the cap
            // on kept entries could not end the listing.
            auto list = list_remote_dir(bench.addr, bench.selector, folder, false);
            // About 0.3 s here; an uncut listing never ends.
            return list && list->cut == ListCut::Budget && list->entries.empty() && cpu_seconds() - start < 5.0;
        });
        ASSERT_TRUE(run.completed) << folder << ": " << run.failure;
        EXPECT_TRUE(run.result) << folder;
        EXPECT_LT(run.growth, 32u << 20) << folder;
    }
    // The same server and phone are used again, to show that breaking off an endless listing does
    // not block later requests.
    auto list = list_remote_dir(bench.addr, bench.selector, "/sdcard/fine", false);
    ASSERT_TRUE(list) << list.error().display();
    EXPECT_EQ(list->entries.size(), 1u);
}

TEST(PhoneFiles, FoldersAndGuardedDelete) {
    PhoneBench bench;
    ASSERT_TRUE(adb_mkdir(bench.addr, bench.selector, "/sdcard/New folder"));
    EXPECT_TRUE(bench.fake.file("/sdcard/New folder")->is_dir());
    // The command sends its errors to the normal output, and that text is how the failure is seen.
    // The error carries it without the final newline.
    bench.fake.set_shell_reply("mkdir -p '/sdcard/x' 2>&1", "mkdir: '/sdcard/x': Permission denied\n");
    EXPECT_EQ(adb_mkdir(bench.addr, bench.selector, "/sdcard/x").error(),
              Error::adb_fail("mkdir: '/sdcard/x': Permission denied"));

    // These are the storage roots themselves, a path outside the storage, and paths with "..", an
    // empty part or "." in them, which could reach further than they appear to.
    for (const char* refused : {"/sdcard/", "/sdcard", "/data/local/tmp/x", "/sdcard/../data", "/sdcard//x",
                                "/sdcard/./x", "/storage/emulated/0/"})
        EXPECT_EQ(delete_on_phone(bench.addr, bench.selector, refused).error().display(),
                  "adb protocol: only files in the phone's storage can be deleted")
            << refused;
    // The two commands are the mkdir calls above.
    EXPECT_EQ(bench.fake.shell_commands().size(), 2u) << "refusals never reach the phone";

    bench.fake.put_file("/storage/emulated/0/Download/old.apk", {'P', 'K'});
    // The trailing slash is dropped before the command is built. A path below a storage root is
    // accepted where the root itself was refused.
    ASSERT_TRUE(delete_on_phone(bench.addr, bench.selector, "/storage/emulated/0/Download/old.apk/"));
    EXPECT_EQ(bench.fake.shell_commands().back(), "rm -rf '/storage/emulated/0/Download/old.apk' 2>&1");
    EXPECT_FALSE(bench.fake.exists("/storage/emulated/0/Download/old.apk"));
}

TEST(PhoneFiles, ApkInstallSendsExactlyItsCommands) {
    // The options have to be filled in before the bench is built, because its constructor hands
    // them to the fake phone.
    testbed::FakeAdbdOptions options;
    options.pm_install_output = "Performing Streamed Install\nFailure [INSTALL_FAILED_OLDER_SDK]\n";
    PhoneBench bench(options);
    TempDir dir;
    // The contents begin with the four-byte zip signature, without which the file would be turned
    // down before any upload.
    const std::string apk = "PK\x03\x04" + std::string(100000, 'a');
    pavoret::testing::write_file(dir.path() / "app.apk", apk);
    std::uint64_t last = 0;
    const InstallOutcome out =
        install_apk(bench.addr, bench.selector, dir.path() / "app.apk", [&](std::uint64_t n) { last = n; });
    ASSERT_TRUE(out) << out.error().display();
    // An install that the package manager turns down is not an error of the connection: the result
    // succeeds and holds the reason taken from inside the brackets.
    EXPECT_EQ(*out, "INSTALL_FAILED_OLDER_SDK");
    EXPECT_EQ(last, apk.size());
    // The uploaded copy is removed after the install even though that failed. Its fixed name on
    // the phone keeps the PC's file name out of the command.
    EXPECT_EQ(bench.fake.shell_commands(),
              (std::vector<std::string>{"pm install -r '/data/local/tmp/pavoret-install.apk' 2>&1",
                                        "rm -f '/data/local/tmp/pavoret-install.apk'"}));
    const auto sends = bench.fake.sends();
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0].path, "/data/local/tmp/pavoret-install.apk");
    // 33188 is octal 0100644: a file that everyone may read, so the package manager can open it.
    EXPECT_EQ(sends[0].mode, 33188u);
    EXPECT_EQ(sends[0].mtime, file_mtime_secs(dir.path() / "app.apk"));
    EXPECT_FALSE(bench.fake.exists("/data/local/tmp/pavoret-install.apk"));
}

TEST(PhoneFiles, ApkInstallSuccessAndRefusals) {
    PhoneBench bench;
    TempDir dir;
    pavoret::testing::write_file(dir.path() / "ok.apk", "PK\x03\x04rest");
    const auto ok = install_apk(bench.addr, bench.selector, dir.path() / "ok.apk", {});
    ASSERT_TRUE(ok) << ok.error().display();
    // No reason means that the package was installed.
    EXPECT_EQ(*ok, std::nullopt);

    // Taken after the good install, so that any later growth would come from the files refused
    // below.
    const auto services_before = bench.fake.services().size();
    pavoret::testing::write_file(dir.path() / "fake.apk", "hello, not a zip");
    const auto refused = install_apk(bench.addr, bench.selector, dir.path() / "fake.apk", {});
    ASSERT_TRUE(refused);
    // A readable file of the wrong type gives a reason, like a refusal by the phone.
    EXPECT_EQ(*refused, "not an APK (zip) file");
    pavoret::testing::write_file(dir.path() / "short.apk", "P");
    // One byte is too short for the signature, so this counts as a read error, the same kind as
    // for a missing file.
    EXPECT_EQ(install_apk(bench.addr, bench.selector, dir.path() / "short.apk", {}).error().kind, Error::Kind::AdbIo);
    EXPECT_EQ(install_apk(bench.addr, bench.selector, dir.path() / "missing.apk", {}).error().kind, Error::Kind::AdbIo);
    EXPECT_EQ(bench.fake.services().size(), services_before) << "nothing was sent to the phone";
}

TEST(PhoneFiles, UploadsToDownloads) {
    PhoneBench bench;
    TempDir dir;
    pavoret::testing::write_file(dir.path() / "photo.jpg", "jpeg bytes");
    pavoret::testing::write_file(dir.path() / "a:b?.txt", "t");
    EXPECT_EQ(push_to_downloads(bench.addr, bench.selector, dir.path() / "photo.jpg", {}), "photo.jpg");
    // The second upload of the same file must not replace the first, so it gets a number.
    EXPECT_EQ(push_to_downloads(bench.addr, bench.selector, dir.path() / "photo.jpg", {}), "photo (1).jpg");
    // The colon and the question mark each become an underscore, and the cleaned name is what the
    // caller gets back.
    EXPECT_EQ(push_to_downloads(bench.addr, bench.selector, dir.path() / "a:b?.txt", {}), "a_b_.txt");
    EXPECT_EQ(str(bench.fake.file("/sdcard/Download/photo (1).jpg")->contents()), "jpeg bytes");
    EXPECT_EQ(bench.fake.file("/sdcard/Download/photo.jpg")->mode, 33200u);
    // Each upload asks for one scan, in order and under the name it finally got.
    EXPECT_EQ(
        bench.fake.shell_commands(),
        (std::vector<std::string>{
            "am broadcast -a android.intent.action.MEDIA_SCANNER_SCAN_FILE -d 'file:///sdcard/Download/photo.jpg' >/dev/null 2>&1",
            "am broadcast -a android.intent.action.MEDIA_SCANNER_SCAN_FILE -d 'file:///sdcard/Download/photo (1).jpg' >/dev/null 2>&1",
            "am broadcast -a android.intent.action.MEDIA_SCANNER_SCAN_FILE -d 'file:///sdcard/Download/a_b_.txt' >/dev/null 2>&1"}));
    pavoret::testing::write_file(dir.path() / "...", "x");
    EXPECT_EQ(push_to_downloads(bench.addr, bench.selector, dir.path() / "...", {}).error().display(),
              "adb protocol: unusable file name");
}

TEST(PhoneFiles, PropertiesAndShellOutput) {
    testbed::FakeAdbdOptions options;
    options.properties = {{"ro.product.model", "Pixel 8"}, {"ro.build.version.sdk", "34"}};
    PhoneBench bench(options);
    auto props = adb_getprop(bench.addr, bench.selector);
    ASSERT_TRUE(props) << props.error().display();
    EXPECT_EQ(*props, options.properties);
    EXPECT_EQ(str(*adb_shell_output(bench.addr, bench.selector, "echo hello", 100)), "hello\n");
    // The limit cuts the output after three bytes, and the call still succeeds.
    EXPECT_EQ(str(*adb_shell_output(bench.addr, bench.selector, "echo hello", 3)), "hel");
}

}  // namespace
}  // namespace pavoret::android

namespace pavoret::android {
namespace {

TEST(PhoneFiles, WorkerThreadsTagTheirResults) {
    PhoneBench bench;
    // The worker functions take no server address, so the private port reaches them through the
    // environment. The variable has to stay set until the last worker has answered.
    pavoret::testing::ScopedEnv port("ANDROID_ADB_SERVER_PORT", std::to_string(bench.server.port()).c_str());
    bench.fake.put_file("/sdcard/w/a.txt", {'a'});
    // The callback runs on the worker thread, and the promise carries its result back. Waiting on
    // the future also keeps the bench alive until the worker has delivered.
    std::promise<std::pair<std::uint64_t, Result<RemoteListing>>> listed;
    start_listing_thread(bench.selector, "/sdcard/w", false, 41, [&](std::uint64_t tag, Result<RemoteListing> r) {
        listed.set_value({tag, std::move(r)});
    });
    auto [tag, list] = listed.get_future().get();
    // The tag comes back unchanged, which lets a caller tell a late answer from the one it is
    // waiting for.
    EXPECT_EQ(tag, 41u);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->entries.size(), 1u);
    EXPECT_EQ(list->entries[0].name, "a.txt");

    std::promise<std::pair<std::uint64_t, Result<void>>> deleted;
    start_deletion_thread(bench.selector, "/sdcard/w/a.txt", 42, [&](std::uint64_t t, Result<void> r) {
        deleted.set_value({t, std::move(r)});
    });
    // The deletion reports success only once it is done, so the file can be checked right after.
    auto [dtag, result] = deleted.get_future().get();
    EXPECT_EQ(dtag, 42u);
    EXPECT_TRUE(result);
    EXPECT_FALSE(bench.fake.exists("/sdcard/w/a.txt"));
}

TEST(PhoneFiles, SingleCommandWorkers) {
    testbed::FakeAdbdOptions options;
    options.properties = {{"ro.miui.ui.version.name", "V140"}, {"persist.security.adbinput", "1"}};
    PhoneBench bench(options);
    pavoret::testing::ScopedEnv port("ANDROID_ADB_SERVER_PORT", std::to_string(bench.server.port()).c_str());
    // The second of the three properties is not set on this phone and prints an empty line. That
    // line must stay, since the values are told apart only by their position.
    EXPECT_EQ(str(*read_miui_input_props(bench.selector)), "V140\n\n1\n");
    EXPECT_TRUE(open_developer_options_on_phone(bench.selector));
    // All three properties are read by one shell command, so a single request to the phone is
    // enough.
    EXPECT_EQ(bench.fake.shell_commands(),
              (std::vector<std::string>{
                  "getprop ro.miui.ui.version.name; getprop ro.mi.os.version.name; getprop persist.security.adbinput",
                  "am start -a android.settings.APPLICATION_DEVELOPMENT_SETTINGS"}));
}

}  // namespace
}  // namespace pavoret::android
