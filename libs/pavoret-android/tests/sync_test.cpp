// The sync protocol against a scripted device end on a socket pair, for the
// replies a real device does not give on request.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include <pavoret-android/sync.h>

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
        std::vector<std::uint64_t> expected;
        std::uint64_t total = 0;
        for (auto n : c.chunks) expected.push_back(total += n);
        EXPECT_EQ(progress, expected);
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
        const SyncOutcome out = sync_recv_file(pair.conn, "/sdcard/a", sink, {}, nullptr);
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
    const SyncOutcome out = sync_recv_file(pair.conn, "/big", sink, [&](std::uint64_t) {
        ++calls;
        cancel = true;
    }, &cancel);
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
        EXPECT_EQ(list.error(), AdbError::fail(c.message));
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
