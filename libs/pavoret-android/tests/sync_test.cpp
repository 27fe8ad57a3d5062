// The sync protocol against a scripted device end on a socket pair, for the
// replies a real device does not give on request.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include <pavoret-android/sync.h>
#include <pavoret-testing/env.h>

namespace pavoret::android {
namespace {

std::string u32le(std::uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
    return s;
}
std::uint32_t u32_of(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>(s[at + i]);
    return v;
}

// The device end: reads and writes raw bytes on its half of a socket pair.
struct Device {
    int fd;
    std::optional<std::string> read(std::size_t n) {
        std::string out(n, '\0');
        for (std::size_t done = 0; done < n;) {
            const ssize_t got = ::recv(fd, out.data() + done, n - done, 0);
            if (got <= 0) return std::nullopt;
            done += static_cast<std::size_t>(got);
        }
        return out;
    }
    // A request: id, length and payload.
    std::pair<std::string, std::string> request() {
        auto head = read(8);
        if (!head) return {};
        return {head->substr(0, 4), *read(u32_of(*head, 4))};
    }
    void send(const std::string& bytes) { ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    std::string rest() {
        std::string out;
        char buf[4096];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
        return out;
    }
};

// Runs `script` as the device while the test body talks through `conn`.
struct Pair {
    AdbConnection conn;
    int device_fd = -1;
    std::thread device;
    explicit Pair(std::function<void(Device&)> script) {
        int fds[2];
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
        conn = AdbConnection(fds[0]);
        (void)conn.set_timeout(std::chrono::seconds(10));
        device_fd = fds[1];
        device = std::thread([fd = fds[1], script] {
            Device d{fd};
            script(d);
        });
    }
    // Closes our end so a device that reads to the end finishes.
    void finish() {
        conn.close();
        if (device.joinable()) device.join();
    }
    ~Pair() {
        finish();
        ::close(device_fd);
    }
};

TEST(Sync, PushCutsTheSourceInto64KiBChunks) {
    struct Case {
        std::size_t size;
        std::vector<std::uint32_t> chunks;
    } cases[] = {{0, {}}, {65536, {65536}}, {65537, {65536, 1}}, {200000, {65536, 65536, 65536, 3392}}};
    for (const auto& c : cases) {
        std::vector<std::uint32_t> chunks;
        std::string payload, done, after;
        Pair pair([&](Device& d) {
            payload = d.request().second;
            for (;;) {
                auto head = *d.read(8);
                if (head.substr(0, 4) == "DONE") {
                    done = head;
                    break;
                }
                chunks.push_back(u32_of(head, 4));
                d.read(u32_of(head, 4));
            }
            d.send("OKAY" + u32le(0));
            after = d.rest();
        });
        Bytes data(c.size, 7);
        MemorySource source(data);
        std::vector<std::uint64_t> progress;
        auto r = sync_push_file(pair.conn, source, "/sdcard/x.bin", 33188, 1234,
                                [&](std::uint64_t n) { progress.push_back(n); });
        pair.finish();
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(payload, "/sdcard/x.bin,33188");
        EXPECT_EQ(chunks, c.chunks) << c.size;
        EXPECT_EQ(done, "DONE" + u32le(1234));
        EXPECT_EQ(after, "QUIT" + u32le(0));
        // Progress counts what the device has taken: it rises, never past
        // what was sent, and ends at the whole file.
        EXPECT_TRUE(std::ranges::adjacent_find(progress, std::greater_equal<>()) == progress.end()) << c.size;
        EXPECT_LE(progress.size(), c.chunks.size() + 1) << c.size;
        EXPECT_EQ(progress.empty() ? 0 : progress.back(), c.size);
    }
}

TEST(Sync, PushStatusReplies) {
    struct Case {
        std::string reply;
        std::string error;
    } cases[] = {{"FAIL" + u32le(9) + "disk full", "adb: disk full"},
                 {"OKAZ" + u32le(0), "adb protocol: sync: expected OKAY/FAIL, got OKAZ"}};
    for (const auto& c : cases) {
        std::string after;
        Pair pair([&](Device& d) {
            d.request();
            d.read(8);  // DONE of the empty source
            d.send(c.reply);
            after = d.rest();
        });
        Bytes none;
        MemorySource source(none);
        auto r = sync_push_file(pair.conn, source, "/p", 33188, 0, {});
        pair.finish();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), c.error);
        EXPECT_EQ(after, "QUIT" + u32le(0)) << "QUIT follows any status";
    }
}

TEST(Sync, PathLimitIsTestedBeforeAnythingIsSent) {
    const std::string ok_path(1024 - std::string(",33188").size(), 'p');
    std::string got;
    {
        Pair pair([&](Device& d) {
            got = d.request().second;
            d.read(8);
            d.send("OKAY" + u32le(0));
            d.rest();
        });
        Bytes none;
        MemorySource source(none);
        EXPECT_TRUE(sync_push_file(pair.conn, source, ok_path, 33188, 0, {}));
    }
    EXPECT_EQ(got.size(), 1024u);

    std::string seen = "unset";
    Pair pair([&](Device& d) { seen = d.rest(); });
    Bytes none;
    MemorySource source(none);
    auto r = sync_push_file(pair.conn, source, ok_path + "p", 33188, 0, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "adb protocol: remote path too long");
    EXPECT_FALSE(sync_stat(pair.conn, std::string(1025, 'x')));
    pair.finish();
    EXPECT_EQ(seen, "");
}

TEST(Sync, ReceiveRepliesAndLimits) {
    struct Case {
        std::string reply;
        std::string error;  // empty: success with "abc"
    } cases[] = {
        {"DATA" + u32le(3) + "abc" + "DONE" + u32le(0), ""},
        {"DATA" + u32le(65537), "adb protocol: sync: chunk too large"},
        {"FAIL" + u32le(14) + "No such file!!", "adb: No such file!!"},
        {"DENT" + u32le(0), "adb protocol: sync: expected DATA/DONE, got DENT"},
    };
    for (const auto& c : cases) {
        std::string path;
        Pair pair([&](Device& d) {
            path = d.request().second;
            d.send(c.reply);
        });
        MemorySink sink;
        const SyncOutcome out = sync_recv_file(pair.conn, "/sdcard/a", sink, {}, nullptr, {3});
        EXPECT_EQ(path, "/sdcard/a");
        if (c.error.empty()) {
            EXPECT_TRUE(out.ok());
            EXPECT_EQ(out.bytes, 3u);
            EXPECT_EQ(std::string(sink.data.begin(), sink.data.end()), "abc");
        } else {
            ASSERT_EQ(out.kind, SyncOutcome::Kind::Failed);
            EXPECT_EQ(out.error.display(), c.error);
        }
    }
}

TEST(Sync, CancellingEndsAfterTheCurrentChunk) {
    CancelFlag cancel{false};
    Pair pair([&](Device& d) {
        d.request();
        const std::string chunk = "DATA" + u32le(65536) + std::string(65536, 'z');
        for (int i = 0; i < 4; ++i) d.send(chunk);
        d.send("DONE" + u32le(0));
    });
    MemorySink sink;
    int calls = 0;
    const SyncOutcome out = sync_recv_file(pair.conn, "/big", sink,
                                           [&](std::uint64_t) {
                                               ++calls;
                                               cancel = true;
                                           },
                                           &cancel, {4 * 65536});
    EXPECT_EQ(out.kind, SyncOutcome::Kind::Cancelled);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(sink.data.size(), 65536u);

    // A flag set before a send stops it before the first chunk.
    std::string seen;
    Pair send_pair([&](Device& d) { seen = d.rest(); });
    Bytes data(10, 1);
    MemorySource source(data);
    EXPECT_EQ(sync_send_file(send_pair.conn, source, "/x", 33200, 0, {}, &cancel).kind, SyncOutcome::Kind::Cancelled);
    send_pair.finish();
    EXPECT_EQ(seen.substr(0, 4), "SEND");
    EXPECT_EQ(seen.find("DATA"), std::string::npos);
}

std::string dent(const std::string& name, std::uint32_t mode) {
    return "DENT" + u32le(mode) + u32le(5) + u32le(99) + u32le(static_cast<std::uint32_t>(name.size())) + name;
}

TEST(Sync, ListingSkipsDotEntries) {
    Pair pair([&](Device& d) {
        d.request();
        d.send(dent(".", 040755) + dent("..", 040755) + dent("DCIM", 040771) + "DONE" + std::string(16, '\0'));
    });
    auto list = sync_list_dir(pair.conn, "/sdcard");
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0], (RemoteEntry{"DCIM", 5, 040771, 99}));
}

TEST(Sync, ListingFailureReadsOnlyTheAnnouncedMessage) {
    struct Case {
        std::string reply;
        std::string message;
    } cases[] = {
        // Length 5: the message is inside the 12 header bytes; nothing more is read.
        {"FAIL" + u32le(5) + "error" + std::string(7, '#') + "NEXT", "error"},
        {"FAIL" + u32le(24) + "permission denied: /data" + "NEXT", "permission denied: /data"},
    };
    for (const auto& c : cases) {
        Pair pair([&](Device& d) {
            d.request();
            d.send(c.reply);
        });
        auto list = sync_list_dir(pair.conn, "/data");
        ASSERT_FALSE(list);
        EXPECT_EQ(list.error(), Error::adb_fail(c.message));
        std::uint8_t next[4];
        ASSERT_TRUE(pair.conn.read_exact(next));
        EXPECT_EQ(std::string(next, next + 4), "NEXT");
    }
    Pair pair([&](Device& d) {
        d.request();
        d.send("DENT" + u32le(0) + u32le(0) + u32le(0) + u32le(4097));
    });
    EXPECT_EQ(sync_list_dir(pair.conn, "/x").error().display(), "adb protocol: sync: name too long");
}

// Counts what reaches it and keeps nothing.
struct CountingSink final : ByteSink {
    std::uint64_t bytes = 0;
    // A copy that takes more than this has lost its budget: the test fails
    // instead of running for ever.
    static constexpr std::uint64_t most = 512u << 20;
    Result<void> write(ByteView chunk) override {
        if (bytes + chunk.size() > most) return std::unexpected(Error::adb_io(ENOSPC));
        bytes += chunk.size();
        return {};
    }
};

// Gives bytes for ever while claiming `listed` (a file on a phone's own mount
// that never ends).
struct EndlessSource final : ByteSource {
    std::uint64_t listed = 0;
    std::uint64_t given = 0;
    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        std::fill(out.begin(), out.end(), 'z');
        given += out.size();
        return out.size();
    }
    std::uint64_t listed_size() const override { return listed; }
};

// The device sends `chunk` until the other end goes, then reports how many
// DATA bytes went out.
std::uint64_t send_for_ever(Device& d, const std::string& chunk) {
    d.request();
    std::uint64_t sent = 0;
    while (::send(d.fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(chunk.size()))
        sent += chunk.size();
    return sent;
}

TEST(Sync, AFetchStopsPastTheListedSizeAndItsAllowance) {
    const std::string data_chunk = "DATA" + u32le(65536) + std::string(65536, 'x');
    // A phone that lists 11 bytes and sends DATA for ever; a recheck that
    // finds nothing larger, a larger size of a link that is then held too,
    // or a larger size that neither a wrap nor a link explains.
    struct Case {
        const char* name;
        std::uint64_t listed;
        std::optional<std::uint64_t> rechecked;
        bool link;
        std::uint64_t held_to;
    } cases[] = {{"no recheck", 11, std::nullopt, false, 11},
                 {"recheck finds the same", 11, 11, false, 11},
                 {"a link, recheck finds 8 MiB", 11, 8u << 20, true, 8u << 20},
                 {"recheck finds 8 MiB", 11, 8u << 20, false, 11},
                 {"recheck claims a huge size", 11, 9999999999999999999u, false, 11}};
    for (const auto& c : cases) {
        Pair pair([&](Device& d) { send_for_ever(d, data_chunk); });
        CountingSink sink;
        int rechecks = 0;
        RecvBudget budget{c.listed};
        budget.link = c.link;
        if (c.rechecked)
            budget.recheck = [&] {
                ++rechecks;
                return c.rechecked;
            };
        const SyncOutcome out = sync_recv_file(pair.conn, "/sdcard/e", sink, {}, nullptr, budget);
        ASSERT_EQ(out.kind, SyncOutcome::Kind::Failed) << c.name;
        EXPECT_TRUE(is_oversize_error(out.error)) << c.name << ": " << out.error.display();
        const std::uint64_t allowed = sync_size_budget(c.held_to);
        EXPECT_LE(sink.bytes, allowed) << c.name;
        EXPECT_GT(sink.bytes + 65536, allowed) << c.name << ": it takes what it may, then stops";
        EXPECT_EQ(rechecks, c.rechecked ? 1 : 0) << c.name;
        pair.finish();
    }
    // A link listed with its own 100 bytes passes once the recheck gives the
    // size of what it points to, 70 MiB.
    const std::uint64_t real = 70u << 20;
    Pair pair([&](Device& d) {
        d.request();
        for (std::uint64_t n = 0; n < real; n += 65536) d.send(data_chunk);
        d.send("DONE" + u32le(0));
    });
    CountingSink sink;
    const SyncOutcome out =
        sync_recv_file(pair.conn, "/sdcard/big", sink, {}, nullptr, {100, [&] { return std::optional(real); }, true});
    ASSERT_TRUE(out.ok()) << out.error.display();
    EXPECT_EQ(sink.bytes, real);
}

// A file past 4 GiB is listed with the low 32 bits of its size; a link with
// its own. Only those explain a larger recheck.
TEST(Sync, ARecheckedSizeIsTakenOnlyForAWrapOrALink) {
    struct Case {
        std::uint64_t listed, rechecked;
        bool link, taken;
    } cases[] = {
        {100, (std::uint64_t{1} << 32) + 100, false, true},  // 4 GiB + 100 bytes
        {100, (std::uint64_t{3} << 32) + 100, false, true},
        {0, std::uint64_t{1} << 32, false, true},
        {100, (std::uint64_t{1} << 32) + 101, false, false},
        {100, 70u << 20, false, false},
        {11, 9999999999999999999u, false, false},
        {100, 70u << 20, true, true},
        {100, 100, false, false},  // nothing larger
        {100, 50, true, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(recheck_explains(c.listed, c.rechecked, c.link), c.taken)
            << c.listed << " " << c.rechecked << " " << c.link;
}

// A recheck that answers a larger size: taken only while the PC can hold
// it and a phone could, told at once, and the copy is then held to it.
TEST(Sync, ARecheckedSizeIsTakenOnlyUpToTheRoomAndToldAtOnce) {
    const std::string data_chunk = "DATA" + u32le(65536) + std::string(65536, 'x');
    const std::uint64_t wrap = (std::uint64_t{1} << 32) + 11;
    enum class End { Taken, DiskFull, Oversize };
    struct Case {
        const char* name;
        std::uint64_t rechecked;
        bool link;
        std::optional<std::uint64_t> room;
        End end;
    } cases[] = {
        {"the 32-bit wrap, room for it", wrap, false, std::uint64_t{8} << 30, End::Taken},
        {"the 32-bit wrap, a disk of 1 GiB", wrap, false, std::uint64_t{1} << 30, End::DiskFull},
        {"a link, a disk that does not say", 70u << 20, true, std::nullopt, End::Taken},
        {"a link answering any size, a disk that does not say", std::uint64_t{1} << 50, true, std::nullopt,
         End::Oversize},
        {"a link answering any size, room for it", std::uint64_t{1} << 50, true, std::uint64_t{1} << 60, End::Oversize},
        {"a link answering past the disk", std::uint64_t{100} << 30, true, std::uint64_t{50} << 30, End::DiskFull},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pair pair([&](Device& d) { send_for_ever(d, data_chunk); });
        CountingSink sink;
        CancelFlag cancel{false};
        std::vector<std::pair<std::uint64_t, std::uint64_t>> told;  // size, bytes written when told
        RecvBudget budget{11, [&] { return std::optional(c.rechecked); }, c.link};
        if (c.room) budget.room = [&] { return c.room; };
        budget.resized = [&](std::uint64_t size) { told.emplace_back(size, sink.bytes); };
        // Once the new size is told the test has seen what it needs.
        const SyncOutcome out = sync_recv_file(
            pair.conn, "/sdcard/v.mp4", sink, [&](std::uint64_t) { cancel = !told.empty(); }, &cancel, budget);
        pair.finish();
        EXPECT_LE(sink.bytes, sync_size_budget(11) + 65536) << "written before the size was taken or refused";
        switch (c.end) {
        case End::Taken:
            EXPECT_EQ(out.kind, SyncOutcome::Kind::Cancelled) << out.error.display();
            ASSERT_EQ(told.size(), 1u);
            EXPECT_EQ(told[0].first, c.rechecked);
            EXPECT_LE(told[0].second, sync_size_budget(11)) << "told only after its data was written";
            break;
        case End::DiskFull:
            ASSERT_EQ(out.kind, SyncOutcome::Kind::Failed);
            EXPECT_EQ(out.error, disk_reserve_error()) << out.error.display();
            EXPECT_TRUE(told.empty());
            break;
        case End::Oversize:
            ASSERT_EQ(out.kind, SyncOutcome::Kind::Failed);
            EXPECT_TRUE(is_oversize_error(out.error)) << out.error.display();
            EXPECT_TRUE(told.empty());
            break;
        }
    }
}

// A phone lists names as bytes: they are kept as they came (not always
// UTF-8), and a name that cannot be one entry of the folder is left out and
// counted.
TEST(Sync, ListingKeepsTheNamesBytesAndRefusesSlashAndNul) {
    const std::string bad = "bad\xff\xfename.txt";
    Pair pair([&](Device& d) {
        d.request();
        d.send(dent(bad, 0100644) + dent("a/b.txt", 0100644) + dent(std::string("nul\0.txt", 8), 0100644) +
               dent("/", 040755) + dent("", 0100644) + dent("ok.txt", 0100644) + "DONE" + std::string(16, '\0'));
    });
    auto list = sync_list_dir(pair.conn, "/sdcard", ListBudget{}, nullptr);
    ASSERT_TRUE(list) << list.error().display();
    std::vector<std::string> names;
    for (const auto& e : list->entries) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{bad, "ok.txt"}));
    EXPECT_EQ(list->refused, 4u);
    EXPECT_EQ(list->cut, ListCut::None);
}

// The phone answers DONE once it has written the file, which a slow phone
// may take long to do: Cancel ends that wait at once.
TEST(Sync, CancelEndsTheWaitForTheFinalAnswer) {
    std::atomic<bool> done_read{false};
    Pair pair([&](Device& d) {
        d.request();
        for (;;) {
            auto head = d.read(8);
            if (!head) return;
            if (head->substr(0, 4) == "DONE") break;
            d.read(u32_of(*head, 4));
        }
        done_read = true;
        d.rest();  // never answers
    });
    Bytes data(200000, 3);
    MemorySource source(data);
    CancelFlag cancel{false};
    std::thread canceller([&] {
        while (!done_read) std::this_thread::yield();
        cancel = true;
    });
    const auto start = std::chrono::steady_clock::now();
    const SyncOutcome out = sync_send_file(pair.conn, source, "/sdcard/x", 33200, 0, {}, &cancel);
    const auto took = std::chrono::steady_clock::now() - start;
    canceller.join();
    EXPECT_EQ(out.kind, SyncOutcome::Kind::Cancelled) << out.error.display();
    EXPECT_LT(took, std::chrono::seconds(5)) << "the wait did not see the cancel";
}

TEST(Sync, ASendStopsWhenItsSourceGivesMoreThanItsSize) {
    for (std::uint64_t listed : {std::uint64_t{0}, std::uint64_t{11}, std::uint64_t{3} << 20}) {
        std::uint64_t data_bytes = 0;
        Pair pair([&](Device& d) {
            d.request();
            for (;;) {
                auto head = d.read(8);
                if (!head || head->substr(0, 4) != "DATA") break;
                const std::uint32_t n = u32_of(*head, 4);
                if (!d.read(n)) break;
                data_bytes += n;
            }
        });
        EndlessSource source;
        source.listed = listed;
        const SyncOutcome out = sync_send_file(pair.conn, source, "/sdcard/x", 33200, 0, {}, nullptr);
        pair.finish();
        ASSERT_EQ(out.kind, SyncOutcome::Kind::Failed) << listed;
        EXPECT_TRUE(is_oversize_error(out.error)) << out.error.display();
        EXPECT_LE(data_bytes, sync_size_budget(listed)) << listed;
        EXPECT_GT(data_bytes + 65536, sync_size_budget(listed)) << listed;
    }
}

TEST(Sync, AFileSinkKeepsTheDiskReserveFree) {
    pavoret::testing::TempDir dir;
    const auto path = dir.path() / "part";
    const Bytes chunk(65536, 'd');
    // A disk of its own for each case: what was free when the copy began,
    // less what the copy has written.
    struct Case {
        const char* name;
        std::optional<std::uint64_t> free_at_start;
        std::uint64_t keep_free;
        std::uint64_t written;
    } cases[] = {
        {"2 MiB above the reserve", disk_free_reserve + (2u << 20), disk_free_reserve, 2u << 20},
        {"half a chunk above it", disk_free_reserve + 32768, disk_free_reserve, 0},
        {"below it", disk_free_reserve - 1, disk_free_reserve, 0},
        {"a disk that does not say", std::nullopt, disk_free_reserve, 16u << 20},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(path);
        auto sink = FileSink::create(path, c.keep_free, [&](int fd) -> std::optional<std::uint64_t> {
            struct stat st {};
            if (!c.free_at_start || ::fstat(fd, &st) != 0) return std::nullopt;
            return *c.free_at_start - static_cast<std::uint64_t>(st.st_size);
        });
        ASSERT_TRUE(sink) << c.name;
        Result<void> r;
        int i = 0;
        for (; i < 256 && r; ++i) r = sink->write(chunk);  // up to 16 MiB
        ASSERT_TRUE(sink->finish());
        EXPECT_EQ(std::filesystem::file_size(path), c.written) << c.name;
        if (c.free_at_start) {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), disk_reserve_error());
            EXPECT_EQ(r.error().display(), "adb: the disk would have less than 256 MiB free");
        } else {
            EXPECT_TRUE(r) << c.name;
        }
    }
    // The real disk: no disk keeps a reserve this large free.
    std::filesystem::remove(path);
    auto sink = FileSink::create(path, std::uint64_t{1} << 62);
    ASSERT_TRUE(sink);
    EXPECT_EQ(sink->write(chunk).error(), disk_reserve_error());
    ASSERT_TRUE(sink->finish());
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
}

// A file that is there already is neither opened nor truncated.
TEST(Sync, AFileSinkNeverOpensAFileThatIsThere) {
    pavoret::testing::TempDir dir;
    const auto path = dir.path() / "x.part";
    pavoret::testing::write_file(path, "theirs");
    auto sink = FileSink::create(path);
    ASSERT_FALSE(sink);
    EXPECT_EQ(sink.error(), Error::adb_io(EEXIST));
    EXPECT_EQ(pavoret::testing::read_file(path), "theirs");
}

// Writes `entry` until the other end goes.
void list_for_ever(Device& d, const std::string& entry) {
    d.request();
    std::string batch;
    while (batch.size() < 65536) batch += entry;
    while (::send(d.fd, batch.data(), batch.size(), MSG_NOSIGNAL) > 0) {
    }
}

TEST(Sync, EveryEntryReadCountsTowardTheListingBudgets) {
    const auto hidden = [](const RemoteEntry& e) { return !e.name.starts_with('.'); };
    struct Case {
        const char* name;
        std::string entry;
    } cases[] = {
        {"endless dot entries", dent(".", 040755)},
        {"endless hidden names", dent(".thumb", 0100644)},
        {"endless long names (bytes)", dent(std::string(4096, 'n'), 0100644)},
    };
    for (const auto& c : cases) {
        Pair pair([&](Device& d) { list_for_ever(d, c.entry); });
        ListBudget budget;
        budget.kept = 10000;
        auto list = sync_list_dir(pair.conn, "/sdcard", budget, hidden);
        ASSERT_TRUE(list) << c.name << ": " << list.error().display();
        EXPECT_EQ(list->cut, ListCut::Budget) << c.name;
        EXPECT_LE(list->entries.size(), 10000u) << c.name;
        pair.finish();
    }
    // The plain form says so instead of handing back a cut list.
    Pair pair([&](Device& d) { list_for_ever(d, dent(".", 040755)); });
    EXPECT_EQ(sync_list_dir(pair.conn, "/x").error().display(), "adb protocol: sync: the listing is too large");
}

TEST(Sync, AListingEndsAtItsTimeLimitAndWhenCancelledWhileItWaits) {
    // One entry, then nothing: the phone stalls in the middle of the reply.
    std::atomic<bool> sent_first{false};
    auto stall = [&](Device& d) {
        d.request();
        d.send(dent("first", 0100644));
        sent_first = true;
        d.rest();  // until our end closes
    };
    {
        // The entry is there before the listing starts and the deadline has
        // passed: what has come is kept however slowly this machine runs.
        Pair pair([&](Device& d) {
            d.send(dent("first", 0100644));
            sent_first = true;
            d.request();
            d.rest();
        });
        while (!sent_first) std::this_thread::yield();
        ListBudget budget;
        budget.deadline = std::chrono::steady_clock::now();
        auto list = sync_list_dir(pair.conn, "/sdcard", budget, nullptr);
        ASSERT_TRUE(list) << list.error().display();
        EXPECT_EQ(list->cut, ListCut::Time);
        EXPECT_EQ(list->entries.size(), 1u);
    }
    // Cancelled while it runs: it ends with Cancelled, not with the stall's
    // time-out error (15 s) nor the time limit (30 s).
    sent_first = false;
    Pair pair(stall);
    CancelFlag cancel{false};
    ListBudget budget;
    budget.cancel = &cancel;
    std::optional<Result<SyncListing>> result;
    std::thread lister([&] { result = sync_list_dir(pair.conn, "/sdcard", budget, nullptr); });
    while (!sent_first) std::this_thread::yield();
    cancel = true;
    lister.join();
    ASSERT_TRUE(result && *result) << (result ? result->error().display() : "");
    EXPECT_EQ((*result)->cut, ListCut::Cancelled);
}

TEST(Sync, StatTellsWhetherAPathExists) {
    struct Case {
        std::string reply;
        std::optional<std::uint32_t> mode;
        std::string error;
    } cases[] = {
        {"STAT" + u32le(0) + u32le(0) + u32le(0), std::nullopt, ""},
        {"STAT" + u32le(0100644) + u32le(3) + u32le(9), 0100644, ""},
        {"FAIL" + u32le(3) + "bad" + std::string(5, '.'), std::nullopt, "adb protocol: sync: expected STAT"},
    };
    for (const auto& c : cases) {
        std::string req;
        Pair pair([&](Device& d) {
            auto r = d.request();
            req = r.first + r.second;
            d.send(c.reply);
        });
        auto mode = sync_stat(pair.conn, "/sdcard/a.txt");
        EXPECT_EQ(req, "STAT/sdcard/a.txt");
        if (c.error.empty()) {
            ASSERT_TRUE(mode);
            EXPECT_EQ(*mode, c.mode);
        } else {
            EXPECT_EQ(mode.error().display(), c.error);
        }
    }
}

}  // namespace
}  // namespace pavoret::android
