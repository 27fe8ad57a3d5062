#pragma once
// A fake device-side adbd on loopback: speaks the adb transport protocol
// (CNXN/OPEN/OKAY/WRTE/CLSE) to a real adb server that attached it with
// "host:connect:127.0.0.1:<port>". It answers "shell:" with canned outputs
// and a few built-in commands, serves "sync:" from an in-memory file system
// and records what it was asked. Test use only.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <pavoret-testing/loopback_server.h>

#include "adb-testbed/fake_scrcpy.h"

namespace pavoret::testbed {

using Bytes = std::vector<std::uint8_t>;

struct FakeFile {
    std::uint32_t mode = 0100644;
    std::uint32_t mtime = 0;
    // The content in blocks as it arrived (none for folders).
    std::vector<std::shared_ptr<const Bytes>> blocks;
    bool is_dir() const { return (mode & 0170000) == 0040000; }
    std::size_t size() const;
    Bytes contents() const;
};

// One SEND as the device saw it.
struct SyncSendRecord {
    std::string path;
    std::uint32_t mode = 0;
    std::uint32_t mtime = 0;
    std::vector<std::uint32_t> chunk_sizes;
};

// Holds pulls after their first data: a copy that stays under way while a
// test looks at it, until released.
struct PullGate {
    std::mutex mutex;
    std::condition_variable cv;
    bool hold = false;
    bool holding = false;
    // Blocks the caller (a connection's thread) while the gate is closed.
    void pass();
};

// A phone that does not stop: replies a broken or hostile device gives.
enum class EndlessListing {
    HiddenNames,  // ".h0", ".h1", ... for ever
    DotEntries,   // "." for ever
    Stalled,      // one entry, then nothing: no more bytes, no DONE
};
struct Hostility {
    std::mutex mutex;
    std::set<std::string> endless_pulls;  // RECV answers DATA for ever
    std::map<std::string, EndlessListing> endless_listings;
    std::uint64_t endless_bytes_sent = 0;  // data of endless pulls so far
    int live_listings = 0;                 // sync streams that answered an endless LIST and are still open
    std::map<std::string, std::vector<std::string>> extra_entries;  // names a listing adds, as they are
    std::map<std::string, std::uint32_t> listed_sizes;              // what STAT and LIST say instead
    // A slow phone: its storage takes this many bytes a second (0: no
    // limit), and its answer to a send's DONE comes this long after DONE.
    std::uint64_t sync_write_rate = 0;
    std::chrono::milliseconds send_answer_delay{0};
    std::uint64_t sync_bytes_received = 0;  // DATA bytes of sends so far
    int sends_answered = 0;
};

struct FakeAdbdOptions {
    std::string product = "fakeproduct";
    std::string model = "Fake_Phone";
    std::string device = "fakedevice";
    std::string features = "fixed_push_mkdir";
    std::uint32_t max_data = 1024 * 1024;
    // getprop's answer.
    std::map<std::string, std::string> properties;
    // Output of "pm install" when the APK is there.
    std::string pm_install_output = "Success\n";
    // The scrcpy server the device runs when asked to.
    FakeScrcpyOptions scrcpy;
};

class FakeAdbd {
public:
    explicit FakeAdbd(FakeAdbdOptions options = {});
    ~FakeAdbd();
    FakeAdbd(const FakeAdbd&) = delete;
    FakeAdbd& operator=(const FakeAdbd&) = delete;

    std::uint16_t port() const { return server_.port(); }
    // How the adb server lists this device.
    std::string serial() const { return "127.0.0.1:" + std::to_string(port()); }
    // True once a server connected and was answered with CNXN.
    bool wait_connected(std::chrono::milliseconds timeout);

    // An exact shell command and its output; checked before the built-ins.
    void set_shell_reply(const std::string& command, const std::string& output);
    void put_file(const std::string& path, Bytes data, std::uint32_t mode = 0100644, std::uint32_t mtime = 1700000000);
    void make_dir(const std::string& path);
    std::optional<FakeFile> file(const std::string& path) const;
    bool exists(const std::string& path) const;

    std::vector<std::string> services() const;        // every OPEN, in order
    std::vector<std::string> shell_commands() const;  // the text after "shell:"
    std::vector<SyncSendRecord> sends() const;
    FakeScrcpy& scrcpy() { return scrcpy_; }

    // A pull of `path` (listed with the size its file has) is answered
    // with DATA for ever; a listing of `path` never ends as `how` says.
    void serve_endless_pull(const std::string& path);
    void serve_endless_listing(const std::string& path, EndlessListing how);
    std::uint64_t endless_bytes_sent() const;
    // Sync streams that answered an endless listing and were not closed yet.
    int live_endless_listings() const;

    // A listing of `folder` also sends these names, bytes as given (a
    // hostile phone's "a/b.txt"); STAT and LIST give `size` for `path`.
    void list_extra_entries(const std::string& folder, std::vector<std::string> names);
    void list_with_size(const std::string& path, std::uint32_t size);
    // A slow phone: its storage takes `bytes_per_second` (0: no limit),
    // and a send's final answer comes `answer_delay` after its DONE (the
    // file is stored at DONE, as on a phone still writing its cache).
    void slow_storage(std::uint64_t bytes_per_second, std::chrono::milliseconds answer_delay);
    std::uint64_t sync_bytes_received() const;
    int sends_answered() const;

    // From now on a pull stops after its first data chunk (files larger than
    // one chunk) until `release_pulls`; the destructor releases too.
    void hold_pulls();
    void release_pulls();
    // A pull is stopped at the gate.
    bool wait_pull_held(std::chrono::milliseconds timeout);

private:
    struct Connection;
    friend struct Connection;

    std::string run_shell(const std::string& command);
    std::string run_one(const std::vector<std::string>& words);
    void remove_tree(const std::string& path);
    void make_parents(const std::string& path);

    FakeAdbdOptions options_;
    mutable std::mutex mutex_;
    std::condition_variable connected_cv_;
    bool connected_ = false;
    std::map<std::string, FakeFile> files_;
    std::map<std::string, std::string> shell_replies_;
    std::vector<std::string> services_;
    std::vector<std::string> shell_commands_;
    std::vector<SyncSendRecord> sends_;
    FakeScrcpy scrcpy_;
    std::shared_ptr<PullGate> pull_gate_ = std::make_shared<PullGate>();
    std::shared_ptr<Hostility> hostility_ = std::make_shared<Hostility>();
    // Last: stopped first, while everything its threads use still exists.
    pavoret::testing::LoopbackServer server_;
};

}  // namespace pavoret::testbed
