/*
 * Plays the device end of the adb transport for a real adb server, with files, shell answers and
 * sync transfers kept in memory. A connection's reading thread parses packets in run(), hands
 * stream data to a Service and lets pump() send the next payload, one unacknowledged WRTE per
 * stream. Threads on the device side reach the same streams through wakers. Locks nest in one
 * order: the connection's `m`, then FakeAdbd's mutex_, then the Hostility mutex. The file map,
 * logs and Hostility settings are shared by the connections, and the test changes them while
 * transfers run.
 */
#include "adb-testbed/fake_adbd.h"

#include "adb-testbed/scripted_host.h"
#include "pipe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <stop_token>
#include <thread>

namespace pavoret::testbed {
namespace {

// The four letters of each command, read as a little-endian number: put_u32 turns 0x4e584e43 into
// the bytes 43 4e 58 4e, "CNXN".
constexpr std::uint32_t A_CNXN = 0x4e584e43, A_OPEN = 0x4e45504f, A_OKAY = 0x59414b4f, A_CLSE = 0x45534c43,
                        A_WRTE = 0x45545257, A_AUTH = 0x48545541;
// From this protocol version on, adb does not check the payload checksum, so send_packet can leave
// that field 0.
constexpr std::uint32_t device_version = 0x01000001;

// Lowest byte first, the order of both the transport headers and the sync protocol, whatever the
// machine's own order is.
void put_u32(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Reads byte by byte, so `p` needs no alignment; four bytes must be there.
std::uint32_t get_u32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
// Copies exactly four characters and leaves out the terminator, so `id` must have at least four.
void put_id(Bytes& out, const char* id) { out.insert(out.end(), id, id + 4); }

// Keys of the file map have no trailing slash: "/sdcard/" and "/sdcard//" both become "/sdcard".
// The root keeps its one slash. Paths must come through here before a lookup or they miss their
// entry.
std::string normalize(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}
// "/sdcard/a" gives "/sdcard", and "/sdcard" gives "/". The root is its own parent, which loops
// and listings over parents have to allow for.
std::string parent_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

// Splits a command line the way the phone's shell would for the commands
// the program sends: ';' separates commands, single quotes are literal,
// redirections are dropped.
std::vector<std::vector<std::string>> parse_shell(const std::string& line) {
    // Starts with one open command; each ';' adds another. A line that ends in ';' therefore
    // leaves an empty last command, which run_shell skips.
    std::vector<std::vector<std::string>> commands(1);
    std::string word;
    // Kept apart from word.empty() so that '' still makes an argument: echo '' gives the two words
    // "echo" and "".
    bool in_word = false;
    auto end_word = [&] {
        if (!in_word) return;
        // A redirection is optional digits and then '>': "2>/dev/null" and ">out" are dropped,
        // while "a>b" stays a word because a letter comes first.
        const bool redirect =
            word.find('>') != std::string::npos && word.find_first_not_of("0123456789") == word.find('>');
        if (!redirect) commands.back().push_back(word);
        word.clear();
        in_word = false;
    };
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '\'') {
            // Quoted text joins the word being built, so a'b c'd is the single word "ab cd".
            // Without a closing quote the rest of the line is taken and the loop ends.
            const std::size_t end = line.find('\'', i + 1);
            word += line.substr(i + 1, end == std::string::npos ? std::string::npos : end - i - 1);
            in_word = true;
            if (end == std::string::npos) break;
            // Stands on the closing quote; the loop's own step moves past it.
            i = end;
        } else if (c == '\\' && i + 1 < line.size()) {
            word += line[++i];
            in_word = true;
        } else if (c == ';') {
            end_word();
            commands.emplace_back();
        } else if (c == ' ' || c == '\t') {
            end_word();
        } else {
            word += c;
            in_word = true;
        }
    }
    // The last word has no separator after it to end it.
    end_word();
    return commands;
}

// What answers one stream. The connection calls these methods with its `m` held. Input may come in
// pieces of any size, because on_data gets whatever part of a WRTE is in the receive buffer.
// pump() asks next_out first and finished only when that gave nothing, so remaining output leaves
// before the stream is closed.
struct Service {
    virtual ~Service() = default;
    virtual void on_data(const std::uint8_t* data, std::size_t n) = 0;
    // The next payload to send, at most max bytes; empty when nothing is ready.
    virtual Bytes next_out(std::size_t max) = 0;
    virtual bool finished() const = 0;
    // The host closed the stream.
    virtual void on_close() {}
};

// A stream served by device-side code on its own threads.
class PipeService final : public Service {
public:
    explicit PipeService(std::shared_ptr<Pipe> pipe) : pipe_(std::move(pipe)) {}
    void on_data(const std::uint8_t* data, std::size_t n) override { pipe_->push_in(data, n); }
    Bytes next_out(std::size_t max) override { return pipe_->take_out(max); }
    bool finished() const override { return pipe_->finished(); }
    void on_close() override { pipe_->on_host_closed(); }
    const std::shared_ptr<Pipe>& pipe() const { return pipe_; }

private:
    std::shared_ptr<Pipe> pipe_;
};

// A reply known in full when the stream opens. It goes out in payloads of at most `max` bytes and
// the stream is closed after the last one; an empty text is finished from the start. Input is
// ignored.
class FixedOutput final : public Service {
public:
    explicit FixedOutput(std::string text) : out_(text.begin(), text.end()) {}
    void on_data(const std::uint8_t*, std::size_t) override {}
    Bytes next_out(std::size_t max) override {
        const std::size_t n = std::min(max, out_.size() - pos_);
        Bytes r(out_.begin() + static_cast<long>(pos_), out_.begin() + static_cast<long>(pos_ + n));
        pos_ += n;
        return r;
    }
    bool finished() const override { return pos_ == out_.size(); }

private:
    Bytes out_;
    std::size_t pos_ = 0;
};

}  // namespace

// The sync service of one stream, over the fake's file system. File data
// goes straight from the connection's buffer into fixed-size blocks.
class SyncService final : public Service {
public:
    // The mutex, files and sends stay references into FakeAdbd, which stops its server threads
    // before those members are destroyed.
    SyncService(std::mutex& mutex, std::map<std::string, FakeFile>& files, std::vector<SyncSendRecord>& sends,
                std::function<void(const std::string&)> make_parents, std::shared_ptr<PullGate> gate,
                std::shared_ptr<Hostility> hostility)
        : mutex_(mutex),
          files_(files),
          sends_(sends),
          make_parents_(std::move(make_parents)),
          gate_(std::move(gate)),
          hostility_(std::move(hostility)) {}
    // Takes back the count list() added. The connection destroys the service when it drops the
    // stream, so live_listings falls as soon as the host's CLSE is handled or the connection ends.
    ~SyncService() override {
        if (!endless_listing_) return;
        std::lock_guard lock(hostility_->mutex);
        --hostility_->live_listings;
    }

    // Cuts the byte stream into sync messages, which need not line up with WRTE packets. A message
    // starts with 8 bytes, an id and a number. For a request the number is the payload length:
    // STAT of "/sdcard" is collected to 8 bytes and then to 15. Chunk data of a SEND skips
    // pending_ and goes straight to the blocks.
    void on_data(const std::uint8_t* p, std::size_t n) override {
        // Requests behind a RECV wait until its DONE is written; answering them at once would mix
        // their replies into the file data.
        if (recv_active() || quit_) {
            backlog_.insert(backlog_.end(), p, p + n);
            return;
        }
        while (n > 0 && !recv_active() && !quit_) {
            if (data_left_ > 0) {
                const std::size_t take = std::min(n, data_left_);
                append_data(p, take);
                p += take, n -= take, data_left_ -= take;
                continue;
            }
            const std::size_t want = (pending_.size() < 8 ? 8 : 8 + payload_len_) - pending_.size();
            const std::size_t take = std::min(n, want);
            pending_.insert(pending_.end(), p, p + take);
            p += take, n -= take;
            if (pending_.size() == 8) header_complete();
            else if (pending_.size() == 8 + payload_len_) request_complete();
        }
        // A request in this input started a pull or quit, so the bytes after it are kept in their
        // order.
        if (n > 0) backlog_.insert(backlog_.end(), p, p + n);
    }

    // Replies already in out_ go first, then file data fills what room is left in the same
    // payload. The order matters: out_ holds answers to requests that came before the RECV or LIST
    // now being served.
    Bytes next_out(std::size_t max) override {
        Bytes r;
        if (out_pos_ < out_.size()) {
            const std::size_t n = std::min(max, out_.size() - out_pos_);
            r.assign(out_.begin() + static_cast<long>(out_pos_), out_.begin() + static_cast<long>(out_pos_ + n));
            out_pos_ += n;
            if (out_pos_ == out_.size()) out_.clear(), out_pos_ = 0;
        }
        if (endless_pull_) {
            std::uint64_t data = 0;
            // Asks for more than 8 free bytes, so a DATA header has at least one byte behind it.
            // With max 1,048,576 and nothing before it, 15 chunks of 65,536 take 983,160 bytes and
            // a last chunk of 65,408 fills the payload exactly.
            while (r.size() + 8 < max) {
                const std::size_t chunk = std::min<std::size_t>(65536, max - r.size() - 8);
                put_id(r, "DATA");
                put_u32(r, static_cast<std::uint32_t>(chunk));
                r.resize(r.size() + chunk, 'x');
                data += chunk;
            }
            std::lock_guard lock(hostility_->mutex);
            hostility_->endless_bytes_sent += data;
            return r;
        }
        if (endless_listing_) return endless_entries(r, max);
        // Asked when part of the pull has gone out, so a test sees a copy that has begun. A
        // non-empty file that fits in one payload with its DONE does not come here a second time.
        // The wait happens with the connection's `m` held, so its other streams stand still too.
        if (recv_active() && (recv_block_ > 0 || recv_pos_ > 0) && r.empty()) gate_->pass();
        while (recv_active() && r.size() + 8 < max) {
            // The pull is complete. recv_ is cleared before resume(), or the replayed requests
            // would go straight back to the backlog. Their replies land in out_ and leave with the
            // next payload, after this DONE.
            if (recv_block_ == recv_.size()) {
                put_id(r, "DONE");
                put_u32(r, 0);
                recv_.clear();
                recv_block_ = 0;
                resume();
                break;
            }
            const Bytes& block = *recv_[recv_block_];
            // The smallest of three limits: the rest of the block, 64 KiB as the sync protocol's
            // largest chunk, and the room left after the 8-byte header. A chunk does not cross
            // from one block to the next.
            const std::size_t chunk = std::min({block.size() - recv_pos_, std::size_t{65536}, max - r.size() - 8});
            put_id(r, "DATA");
            put_u32(r, static_cast<std::uint32_t>(chunk));
            r.insert(r.end(), block.begin() + static_cast<long>(recv_pos_),
                     block.begin() + static_cast<long>(recv_pos_ + chunk));
            recv_pos_ += chunk;
            if (recv_pos_ == block.size()) ++recv_block_, recv_pos_ = 0;
        }
        return r;
    }

    // QUIT alone is not enough: replies, a pull or a delayed send answer may still be due, and
    // closing the stream before them would lose them. An endless pull or listing keeps it open
    // until the host closes.
    bool finished() const override {
        return quit_ && out_pos_ == out_.size() && !recv_active() && !endless_pull_ && !endless_listing_ &&
               !answer_due_;
    }

    // How the connection wakes this stream from another thread; false when
    // the connection is busy (try again).
    void set_waker(std::function<bool()> try_wake) { try_wake_ = std::move(try_wake); }
    // Under the connection's lock: the delayed answer of a send is due.
    void release_answer() {
        // Nothing to do unless a send is waiting, so a wake cannot produce a second OKAY.
        if (!answer_due_) return;
        answer_due_ = false;
        put_id(out_, "OKAY");
        put_u32(out_, 0);
        std::lock_guard lock(hostility_->mutex);
        ++hostility_->sends_answered;
    }
    // The storage's speed, for the connection's pace of taking data.
    std::uint64_t write_rate() const {
        std::lock_guard lock(hostility_->mutex);
        return hostility_->sync_write_rate;
    }

private:
    Bytes endless_entries(Bytes& r, std::size_t max) {
        const EndlessListing how = *endless_listing_;
        // One entry and then nothing. As finished() stays false, pump() neither sends nor closes,
        // and the host is left waiting on an open stream.
        if (how == EndlessListing::Stalled) {
            if (stalled_sent_) return r;
            stalled_sent_ = true;
            put_dent(r, "first", 0100644);
            return r;
        }
        // An entry is 20 fixed bytes and its name. 32 bytes of room cover the longest name here,
        // ".h" and the up to 20 digits of a 64-bit number, so the payload cannot grow past max.
        while (r.size() + 20 + 32 <= max)
            put_dent(r, how == EndlessListing::DotEntries ? "." : ".h" + std::to_string(next_name_++), 0100644);
        return r;
    }

    // Layout of an entry: id, mode, size, mtime and name length, four bytes each, then the name
    // without a terminator. endless_entries counts on those 20 bytes.
    static void put_dent(Bytes& r, const std::string& name, std::uint32_t mode) {
        put_id(r, "DENT");
        put_u32(r, mode);
        put_u32(r, 11);
        put_u32(r, 1700000000);
        put_u32(r, static_cast<std::uint32_t>(name.size()));
        r.insert(r.end(), name.begin(), name.end());
    }

    // A 10 MiB upload is kept as blocks of 4, 4 and 2 MiB.
    static constexpr std::size_t block_size = 4 * 1024 * 1024;

    // recv() puts at least one block into recv_, even for an empty file, so "not empty" can stand
    // for "a pull is being answered".
    bool recv_active() const { return !recv_.empty(); }

    void resume() {
        // Moved out before the replay: if the waiting input holds another RECV, on_data fills
        // backlog_ again with what follows it.
        Bytes waiting = std::move(backlog_);
        backlog_.clear();
        if (!waiting.empty()) on_data(waiting.data(), waiting.size());
    }

    // Queues the message and leaves the stream open, so the host can go on after a missing file.
    // Callers that have lost track of the message boundaries set quit_ as well.
    void fail(const std::string& message) {
        put_id(out_, "FAIL");
        put_u32(out_, static_cast<std::uint32_t>(message.size()));
        out_.insert(out_.end(), message.begin(), message.end());
    }

    void append_data(const std::uint8_t* p, std::size_t n) {
        {
            std::lock_guard lock(hostility_->mutex);
            hostility_->sync_bytes_received += n;
        }
        while (n > 0) {
            // A new block is reserved at full size, so filling it does not move the bytes already
            // there. Blocks depend on block_size alone and not on how the host cut its chunks;
            // those sizes are kept in the record.
            if (blocks_.empty() || blocks_.back()->size() == block_size) {
                blocks_.push_back(std::make_shared<Bytes>());
                blocks_.back()->reserve(block_size);
            }
            Bytes& block = *blocks_.back();
            const std::size_t take = std::min(n, block_size - block.size());
            block.insert(block.end(), p, p + take);
            p += take, n -= take;
        }
    }

    void header_complete() {
        const std::string id(reinterpret_cast<const char*>(pending_.data()), 4);
        const std::uint32_t len = get_u32(pending_.data() + 4);
        // Between SEND and DONE the second number has other meanings: the chunk's length after
        // DATA, the file's mtime after DONE. pending_ is cleared here because neither has a
        // payload to collect there.
        if (receiving_) {
            pending_.clear();
            if (id == "DATA") {
                record_.chunk_sizes.push_back(len);
                data_left_ = len;
            } else if (id == "DONE") {
                receiving_ = false;
                record_.mtime = len;
                finish_send();
            } else {
                fail("bad sync data");
                quit_ = true;
            }
            return;
        }
        payload_len_ = len;
        // A request without payload, such as QUIT, is complete with its header. on_data would
        // otherwise be waiting for zero more bytes.
        if (len == 0) request_complete();
    }

    // Id and payload are copied out before pending_ is cleared for the next header. SEND gets its
    // payload as it came, because the mode is still attached to the path.
    void request_complete() {
        const std::string id(reinterpret_cast<const char*>(pending_.data()), 4);
        const std::string payload(reinterpret_cast<const char*>(pending_.data() + 8), payload_len_);
        pending_.clear();
        payload_len_ = 0;
        if (id == "STAT") stat(normalize(payload));
        else if (id == "LIST") list(normalize(payload));
        else if (id == "RECV") recv(normalize(payload));
        else if (id == "SEND") start_send(payload);
        else if (id == "QUIT") quit_ = true;
        else fail("unknown sync command"), quit_ = true;
    }

    void stat(const std::string& path) {
        std::lock_guard lock(mutex_);
        put_id(out_, "STAT");
        auto it = files_.find(path);
        // Three zero words are how this protocol says there is no such file; no FAIL is sent and
        // the stream goes on.
        if (it == files_.end()) {
            for (int i = 0; i < 3; ++i) put_u32(out_, 0);
            return;
        }
        put_u32(out_, it->second.mode);
        put_u32(out_, listed_size(path, it->second));
        put_u32(out_, it->second.mtime);
    }

    // Called with mutex_ held and takes the Hostility mutex inside it. Code that holds the
    // Hostility mutex must therefore not go on to take mutex_.
    std::uint32_t listed_size(const std::string& path, const FakeFile& f) {
        std::lock_guard lock(hostility_->mutex);
        if (auto it = hostility_->listed_sizes.find(path); it != hostility_->listed_sizes.end()) return it->second;
        return f.is_dir() ? 4096 : static_cast<std::uint32_t>(f.size());
    }

    void list(const std::string& path) {
        {
            // Looked up before the file map, so the folder need not exist. The lock ends with this
            // block, which keeps the order described at listed_size.
            std::lock_guard lock(hostility_->mutex);
            if (auto it = hostility_->endless_listings.find(path); it != hostility_->endless_listings.end()) {
                endless_listing_ = it->second;
                ++hostility_->live_listings;
                return;
            }
        }
        std::lock_guard lock(mutex_);
        auto dir = files_.find(path);
        // The closing record has the size of an entry's fixed part, 20 bytes, with its numbers 0.
        auto done = [&] {
            put_id(out_, "DONE");
            for (int i = 0; i < 4; ++i) put_u32(out_, 0);
        };
        // A real device ends an unreadable listing with DONE as well.
        if (dir == files_.end() || !dir->second.is_dir()) return done();
        auto dent = [&](const std::string& name, const FakeFile& f) {
            put_id(out_, "DENT");
            put_u32(out_, f.mode);
            put_u32(out_, listed_size(path == "/" ? "/" + name : path + "/" + name, f));
            put_u32(out_, f.mtime);
            put_u32(out_, static_cast<std::uint32_t>(name.size()));
            out_.insert(out_.end(), name.begin(), name.end());
        };
        dent(".", dir->second);
        dent("..", dir->second);
        // The map is flat, so children are found by their parent path. The root is its own parent
        // and would list itself without the first test.
        for (const auto& [p, f] : files_)
            if (p != path && parent_of(p) == path) dent(p.substr(p.rfind('/') + 1), f);
        // Copied out of the lock, because dent() calls listed_size, which takes the same mutex,
        // and std::mutex cannot be locked twice by one thread.
        std::vector<std::string> extra;
        {
            std::lock_guard hlock(hostility_->mutex);
            if (auto it = hostility_->extra_entries.find(path); it != hostility_->extra_entries.end())
                extra = it->second;
        }
        // Sent without any check of the name. They have no blocks, so their size is 0 unless
        // listed_sizes gives one for the joined path.
        for (const auto& name : extra) dent(name, FakeFile{0100644, 1700000000, {}});
        done();
    }

    void recv(const std::string& path) {
        {
            std::lock_guard lock(hostility_->mutex);
            endless_pull_ = hostility_->endless_pulls.contains(path);
            if (endless_pull_) return;
        }
        std::lock_guard lock(mutex_);
        auto it = files_.find(path);
        if (it == files_.end() || it->second.is_dir()) return fail("open failed: No such file or directory");
        // Copies the pointers and not the data. The pull keeps its blocks alive, so next_out can
        // read them without mutex_ and a file replaced or removed meanwhile is still sent as it
        // was.
        recv_ = it->second.blocks;
        // An empty file still needs its DONE: one empty block stands for it.
        if (recv_.empty()) recv_.push_back(std::make_shared<const Bytes>());
        recv_block_ = 0;
        recv_pos_ = 0;
        // Points past the empty block, so that next_out writes DONE without an empty DATA chunk
        // before it.
        if (recv_.size() == 1 && recv_[0]->empty()) recv_block_ = 1;
    }

    void start_send(const std::string& payload) {
        // The payload is path, comma, mode in decimal. The last comma counts, as a path may
        // contain some: "/sdcard/a,b.txt,33188" gives "/sdcard/a,b.txt" and 33188, which is
        // 0100644.
        const std::size_t comma = payload.rfind(',');
        record_ = {};
        record_.path = normalize(payload.substr(0, comma));
        record_.mode =
            comma == std::string::npos ? 0100644 : static_cast<std::uint32_t>(std::stoul(payload.substr(comma + 1)));
        blocks_.clear();
        receiving_ = true;
    }

    void finish_send() {
        std::lock_guard lock(mutex_);
        // Recorded before the checks, so a test also sees a send that is refused because its
        // target is a folder.
        sends_.push_back(record_);
        auto existing = files_.find(record_.path);
        if (existing != files_.end() && existing->second.is_dir()) {
            fail("couldn't create file: Is a directory");
            return;
        }
        make_parents_(record_.path);
        FakeFile f{record_.mode, record_.mtime, {}};
        for (auto& b : blocks_) f.blocks.push_back(std::move(b));
        blocks_.clear();
        // The file appears under its path only now, in one step; until DONE, readers see the old
        // content or none.
        files_[record_.path] = std::move(f);
        std::chrono::milliseconds delay{0};
        {
            std::lock_guard hlock(hostility_->mutex);
            delay = hostility_->send_answer_delay;
        }
        // Holds finished() back until the answer is out, even if the host has already sent QUIT.
        answer_due_ = true;
        if (delay.count() == 0 || !try_wake_) return release_answer();
        // The connection keeps serving other streams meanwhile.
        answer_timer_ = std::jthread([this, delay](std::stop_token stop) {
            // A mutex and condition of its own, which nothing notifies: they make a sleep that the
            // stop request can cut short when the service is destroyed.
            std::mutex m;
            std::condition_variable_any cv;
            std::unique_lock lock(m);
            // The predicate stays false, so the wait ends by timeout or by a stop; the second test
            // tells the two apart. After a stop the service is going away and no answer may be
            // sent.
            if (cv.wait_for(lock, stop, delay, [] { return false; }) || stop.stop_requested()) return;
            while (!stop.stop_requested() && !try_wake_()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    }

    // Guards files_ and sends_, which belong to FakeAdbd. The parser and output state below is
    // used under the connection's `m` instead.
    std::mutex& mutex_;
    std::map<std::string, FakeFile>& files_;
    std::vector<SyncSendRecord>& sends_;
    std::function<void(const std::string&)> make_parents_;
    std::shared_ptr<PullGate> gate_;
    std::shared_ptr<Hostility> hostility_;
    bool endless_pull_ = false;
    std::optional<EndlessListing> endless_listing_;
    bool stalled_sent_ = false;
    // Counts on over payloads, so an endless listing does not repeat a name.
    std::uint64_t next_name_ = 0;
    Bytes pending_;  // the header (and a request's payload) being collected
    std::size_t payload_len_ = 0;
    std::size_t data_left_ = 0;  // bytes of the current DATA chunk still to come
    Bytes backlog_;              // input held back while a RECV is answered
    Bytes out_;
    std::size_t out_pos_ = 0;
    std::vector<std::shared_ptr<const Bytes>> recv_;
    // The next byte to send: a block's index and the offset in it. An index equal to recv_.size()
    // means that DONE is still to come.
    std::size_t recv_block_ = 0, recv_pos_ = 0;
    // True from a SEND to its DONE; header_complete then reads chunk headers instead of requests.
    bool receiving_ = false;
    SyncSendRecord record_;
    std::vector<std::shared_ptr<Bytes>> blocks_;
    bool quit_ = false;
    bool answer_due_ = false;
    std::function<bool()> try_wake_;
    std::jthread answer_timer_;  // last: joined before the rest goes
};

// One connection of the adb server. Packets are handled on the reading
// thread; device-side code (the fake scrcpy server) writes from its own
// threads, so every stream and every send is under `m`.
struct FakeAdbd::Connection final : DeviceLink {
    Connection(FakeAdbd& o, int f) : owner(o), fd(f) {}
    FakeAdbd& owner;
    int fd;
    // Not recursive. Code that runs under it must call pump() and not wake(), which locks it
    // again.
    std::mutex m;
    // In force until the host's CNXN states its own limit.
    std::uint32_t max_payload = 4096;
    // Ids we give to streams, in both directions. They start at 1 because 0 stands for "no id" in
    // Stream::remote and in a refusal.
    std::uint32_t next_id = 1;
    struct Stream {
        std::uint32_t remote = 0;  // 0 while a stream we opened waits for the host
        std::unique_ptr<Service> service;
        // A WRTE is out and its OKAY has not come. pump() sends nothing more on the stream until
        // then.
        bool awaiting_ack = false;
        // Our CLSE is out. The entry stays until the host's CLSE arrives, which then gets no
        // second answer.
        bool closed_by_us = false;
    };
    std::map<std::uint32_t, Stream> streams;
    std::map<std::string, std::string> reverses;  // device-side name -> host-side target
    // Large enough to take many packets in one recv. Used by the reading thread alone, so it needs
    // no lock; rpos to rlen is the part not yet read.
    Bytes rbuf = Bytes(4 * 1024 * 1024);
    std::size_t rpos = 0, rlen = 0;

    // Overwrites the whole buffer, so it may be called only when rpos has reached rlen. False
    // means the connection ended or failed. TCP_QUICKACK does not last on Linux, which is why it
    // is set again after each receive.
    bool fill() {
        for (;;) {
            const ssize_t got = ::recv(fd, rbuf.data(), rbuf.size(), 0);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            // The server may hold the tail of a packet until it sees our
            // ACK (Nagle); a delayed ACK would stall every packet by 40 ms.
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
            rpos = 0;
            rlen = static_cast<std::size_t>(got);
            return true;
        }
    }

    bool read_exact(std::uint8_t* out, std::size_t n) {
        while (n > 0) {
            if (rpos == rlen && !fill()) return false;
            const std::size_t take = std::min(n, rlen - rpos);
            std::memcpy(out, rbuf.data() + rpos, take);
            rpos += take, out += take, n -= take;
        }
        return true;
    }

    // Called with `m` held, so packets from different threads do not mix on the socket. Header and
    // payload leave in one sendmsg without being copied together.
    bool send_packet(std::uint32_t cmd, std::uint32_t a0, std::uint32_t a1, const std::uint8_t* data, std::size_t len) {
        Bytes header;
        // The 24-byte header ends with the checksum, left 0, and the command with its bits
        // inverted: 0x4e584e43 for CNXN gives 0xb1a7b1bc.
        for (std::uint32_t v : {cmd, a0, a1, static_cast<std::uint32_t>(len), 0u, cmd ^ 0xffffffffu})
            put_u32(header, v);
        iovec iov[2] = {{header.data(), header.size()}, {const_cast<std::uint8_t*>(data), len}};
        int count = len ? 2 : 1;
        iovec* v = iov;
        while (count > 0) {
            msghdr msg{};
            msg.msg_iov = v;
            msg.msg_iovlen = static_cast<std::size_t>(count);
            // MSG_NOSIGNAL makes a closed connection an error here; a SIGPIPE would end the whole
            // test program.
            ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            // Carries on after a partial write. If 50 of 24 + 100 bytes went out, the header is
            // dropped from the list and the payload starts 26 bytes further, with 74 left.
            while (count > 0 && static_cast<std::size_t>(n) >= v->iov_len)
                n -= static_cast<ssize_t>(v->iov_len), ++v, --count;
            if (count > 0)
                v->iov_base = static_cast<std::uint8_t*>(v->iov_base) + n, v->iov_len -= static_cast<std::size_t>(n);
        }
        return true;
    }

    // Under `m`.
    bool pump(std::uint32_t local) {
        auto it = streams.find(local);
        if (it == streams.end()) return true;
        Stream& s = it->second;
        // Nothing may go out before the host has given its id, while a WRTE is unanswered, or
        // after our CLSE. The OKAY that lifts the first two calls pump() again, so no output is
        // forgotten.
        if (s.remote == 0 || s.awaiting_ack || s.closed_by_us) return true;
        Bytes chunk = s.service->next_out(max_payload);
        if (!chunk.empty()) {
            s.awaiting_ack = true;
            return send_packet(A_WRTE, local, s.remote, chunk.data(), chunk.size());
        }
        // Reached when next_out had nothing to give, so the CLSE cannot overtake data.
        if (s.service->finished()) {
            s.closed_by_us = true;
            return send_packet(A_CLSE, local, s.remote, nullptr, 0);
        }
        return true;
    }

    // For threads other than the reading one. On a send error the socket is shut down and not
    // closed: the reading thread's recv then returns, and run() does the cleaning up while fd is
    // still valid.
    void wake(std::uint32_t local) {
        std::lock_guard lock(m);
        if (!pump(local)) ::shutdown(fd, SHUT_RDWR);
    }

    void attach_pipe(std::uint32_t local, const std::shared_ptr<Pipe>& pipe) {
        pipe->set_waker([this, local] { wake(local); });
    }

    // Opens a stream from the device to the host, as a reverse connection needs. It must not run
    // on the reading thread, since that thread has to receive the OKAY it waits for. Null when the
    // send fails or the host does not accept in time.
    std::shared_ptr<Pipe> open_to_host(const std::string& destination, std::chrono::milliseconds timeout) override {
        auto pipe = std::make_shared<Pipe>();
        {
            std::lock_guard lock(m);
            const std::uint32_t local = next_id++;
            // Entered with remote 0 before OPEN is sent, so the host's answer finds the stream.
            streams[local] = Stream{0, std::make_unique<PipeService>(pipe)};
            attach_pipe(local, pipe);
            const std::string payload = destination + '\0';
            if (!send_packet(A_OPEN, local, 0, reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()))
                return nullptr;
        }
        // Waits after the lock is released; handle() needs `m` to take in the OKAY.
        return pipe->wait_open(timeout) ? pipe : nullptr;
    }

    std::optional<std::string> reverse_target(const std::string& remote) override {
        std::lock_guard lock(m);
        auto it = reverses.find(remote);
        if (it == reverses.end()) return std::nullopt;
        return it->second;
    }

    // "reverse:forward:<remote>;<local>", "reverse:killforward:<remote>",
    // "reverse:killforward-all": the answer the device writes after OKAY.
    std::string reverse_service(const std::string& request) {
        // Also called under `m`, which guards `reverses`. "forward:localabstract:x;tcp:27183"
        // makes "localabstract:x" lead to "tcp:27183"; a second request for the same name replaces
        // the target.
        if (request.starts_with("forward:")) {
            const std::string spec = request.substr(8);
            const std::size_t semi = spec.find(';');
            if (owner.scrcpy_.refuse_reverse() || semi == std::string::npos)
                return fail_reply("reverse refused by the device");
            reverses[spec.substr(0, semi)] = spec.substr(semi + 1);
            return "OKAY";
        }
        if (request.starts_with("killforward:")) {
            if (reverses.erase(request.substr(12)) == 0) return fail_reply("listener not found");
            return "OKAY";
        }
        if (request == "killforward-all") {
            reverses.clear();
            return "OKAY";
        }
        return fail_reply("unknown reverse service");
    }

    // Under `m`. Null: the service is refused.
    std::unique_ptr<Service> open_service(const std::string& service, std::uint32_t local) {
        if (service.starts_with("shell:") || service.starts_with("exec:")) {
            const std::string command = service.substr(service.find(':') + 1);
            {
                // Held for this block alone: exists() and run_shell() below lock mutex_
                // themselves.
                std::lock_guard lock(owner.mutex_);
                owner.shell_commands_.push_back(command);
            }
            if (FakeScrcpy::is_server_command(command)) {
                if (!owner.exists("/data/local/tmp/scrcpy-server.jar"))
                    return std::make_unique<FixedOutput>(
                        "Error: Could not find or load main class com.genymobile.scrcpy.Server\n");
                // Listing runs end by themselves and are answered with fixed text; other server
                // commands fall through and start a server.
                if (auto listing = owner.scrcpy_.listing_output(command)) {
                    if (owner.scrcpy_.refuses_listing()) return nullptr;
                    return std::make_unique<FixedOutput>(*listing);
                }
                auto shell = std::make_shared<Pipe>();
                // The waker is set before the server starts, as its threads may write at once.
                // Such a wake waits at `m` until handle() has entered the stream and sent its
                // OKAY.
                attach_pipe(local, shell);
                owner.scrcpy_.start(command, *this, shell);
                return std::make_unique<PipeService>(shell);
            }
            return std::make_unique<FixedOutput>(owner.run_shell(command));
        }
        if (service == "sync:") {
            auto sync = std::make_unique<SyncService>(
                owner.mutex_, owner.files_, owner.sends_, [this](const std::string& p) { owner.make_parents(p); },
                owner.pull_gate_, owner.hostility_);
            sync->set_waker([this, local] {
                // Must not block. A SyncService is destroyed under `m` and joins its timer thread
                // there; if that thread were waiting for `m`, neither could go on. The timer tries
                // again after a millisecond.
                std::unique_lock lock(m, std::try_to_lock);
                if (!lock) return false;
                if (auto it = streams.find(local); it != streams.end()) {
                    if (auto* s = dynamic_cast<SyncService*>(it->second.service.get())) s->release_answer();
                    if (!pump(local)) ::shutdown(fd, SHUT_RDWR);
                }
                return true;
            });
            return sync;
        }
        if (service.starts_with("reverse:")) return std::make_unique<FixedOutput>(reverse_service(service.substr(8)));
        if (service.starts_with("localabstract:")) {
            auto pipe = owner.scrcpy_.accept_forward(service.substr(14));
            // Nobody serves the name yet. The host sees the stream refused and may connect again.
            if (!pipe) return nullptr;
            attach_pipe(local, pipe);
            return std::make_unique<PipeService>(pipe);
        }
        return nullptr;
    }

    bool handle(std::uint32_t cmd, std::uint32_t a0, std::uint32_t a1, const Bytes& payload) {
        std::lock_guard lock(m);
        if (cmd == A_CNXN) {
            // The smaller of the two limits holds for what we send: a host that takes 256 KiB gets
            // no larger payload even if max_data is 1 MiB.
            max_payload = std::min(a1, owner.options_.max_data);
            const std::string banner =
                "device::ro.product.name=" + owner.options_.product + ";ro.product.model=" + owner.options_.model +
                ";ro.product.device=" + owner.options_.device + ";features=" + owner.options_.features;
            const bool ok = send_packet(A_CNXN, device_version, owner.options_.max_data,
                                        reinterpret_cast<const std::uint8_t*>(banner.data()), banner.size());
            // After the answer has been sent, so that wait_connected does not report a connection
            // before its CNXN.
            std::lock_guard olock(owner.mutex_);
            owner.connected_ = true;
            owner.connected_cv_.notify_all();
            return ok;
        }
        if (cmd == A_OPEN) {
            std::string service(payload.begin(), payload.end());
            while (!service.empty() && service.back() == '\0') service.pop_back();
            {
                // Recorded before the service is looked up, so refused ones are in the list too.
                std::lock_guard olock(owner.mutex_);
                owner.services_.push_back(service);
            }
            const std::uint32_t local = next_id++;
            auto handler = open_service(service, local);
            // A CLSE with 0 as our id is how an OPEN is refused. The local id taken for it stays
            // unused.
            if (!handler) return send_packet(A_CLSE, 0, a0, nullptr, 0);
            streams[local] = Stream{a0, std::move(handler)};
            // The OKAY has to come first, as it tells the host our id. The pump then sends what
            // the service has ready, since no later event might ask for it.
            return send_packet(A_OKAY, local, a0, nullptr, 0) && pump(local);
        }
        if (cmd == A_OKAY) {
            // a1 is our id and a0 the host's. An id we no longer know belongs to a stream that has
            // ended and is passed over.
            if (auto it = streams.find(a1); it != streams.end()) {
                if (it->second.remote == 0) {
                    // The host accepted a stream we opened.
                    it->second.remote = a0;
                    if (auto* p = dynamic_cast<PipeService*>(it->second.service.get())) p->pipe()->on_opened();
                }
                it->second.awaiting_ack = false;
                return pump(a1);
            }
            return true;
        }
        if (cmd == A_CLSE) {
            if (auto it = streams.find(a1); it != streams.end()) {
                bool ok = true;
                // The host closed first and gets our CLSE in return. With remote still 0 it
                // refused the stream we asked for, and there is no host id to answer to.
                if (!it->second.closed_by_us && it->second.remote != 0) ok = send_packet(A_CLSE, a1, a0, nullptr, 0);
                // Before the erase, while the service exists; for a pipe this passes the end on to
                // the device-side code.
                it->second.service->on_close();
                streams.erase(it);
                return ok;
            }
        }
        // AUTH is started by a device; a fake that starts none gets none.
        return true;
    }

    void run() {
        std::uint8_t header[24];
        Bytes payload;
        while (read_exact(header, sizeof header)) {
            const std::uint32_t cmd = get_u32(header), a0 = get_u32(header + 4), a1 = get_u32(header + 8),
                                len = get_u32(header + 12);
            // WRTE is handled here and not in handle(), so bulk data is not first gathered in
            // `payload`. Data for an unknown stream is still read and dropped, or the next header
            // would be read from the middle of it.
            if (cmd == A_WRTE) {
                // Hand the payload over piece by piece as it sits in the buffer.
                for (std::size_t left = len; left > 0;) {
                    if (rpos == rlen && !fill()) return finish();  // not under `m`
                    const std::size_t take = std::min(left, rlen - rpos);
                    {
                        std::lock_guard lock(m);
                        if (auto it = streams.find(a1); it != streams.end())
                            it->second.service->on_data(rbuf.data() + rpos, take);
                    }
                    rpos += take, left -= take;
                }
                // A slow phone's storage: the data is taken at its pace.
                std::uint64_t rate = 0;
                {
                    std::lock_guard lock(m);
                    if (auto it = streams.find(a1); it != streams.end())
                        if (auto* sync = dynamic_cast<SyncService*>(it->second.service.get()))
                            rate = sync->write_rate();
                }
                // 65,536 bytes at 1,000,000 a second take 65,536 microseconds. The product is made
                // in 64 bits, as 32 would overflow from 4,295 bytes on. The sleep is outside `m`,
                // so device-side threads can still send, but this connection reads nothing
                // meanwhile.
                if (rate > 0)
                    std::this_thread::sleep_for(std::chrono::microseconds(std::uint64_t{len} * 1000000 / rate));
                bool ok = true;
                {
                    std::lock_guard lock(m);
                    // The host sends its next WRTE on this stream after this OKAY, which is what
                    // makes the sleep above set the pace. The pump sends replies the data asked
                    // for.
                    if (streams.contains(a1)) ok = send_packet(A_OKAY, a1, a0, nullptr, 0) && pump(a1);
                }
                if (!ok) break;
                continue;
            }
            payload.resize(len);
            if (len && !read_exact(payload.data(), len)) break;
            if (!handle(cmd, a0, a1, payload)) break;
        }
        finish();
    }

    // The adb server is gone: every stream ends, and the servers that ran
    // on this connection stop before it goes away.
    void finish() {
        {
            std::lock_guard lock(m);
            for (auto& [id, stream] : streams) stream.service->on_close();
            streams.clear();
            reverses.clear();
        }
        // Outside `m`: the servers' threads are joined here, and one of them may be waiting for
        // `m` in wake().
        owner.scrcpy_.link_ended(*this);
    }
};

std::size_t FakeFile::size() const {
    std::size_t n = 0;
    for (const auto& b : blocks) n += b->size();
    return n;
}

// Copies the blocks into one buffer, for tests that compare whole files.
Bytes FakeFile::contents() const {
    Bytes out;
    out.reserve(size());
    for (const auto& b : blocks) out.insert(out.end(), b->begin(), b->end());
    return out;
}

// server_ is the last member, so the rest exists when the first connection arrives. Each
// connection is an object on its handler's stack and ends with run(). The second function turns
// down ports in the emulator range.
FakeAdbd::FakeAdbd(FakeAdbdOptions options)
    : options_(std::move(options)),
      scrcpy_(options_.scrcpy),
      // Clear of the emulator ports the server probes (5555-5585).
      server_([this](int fd) { Connection(*this, fd).run(); },
              [](std::uint16_t port) { return port < 5555 || port > 5585; }) {
    // Needed even in the constructor, because the server may already be accepting connections. The
    // folders are separate entries without links: a file put under /sdcard does not show up under
    // /storage/emulated/0.
    std::lock_guard lock(mutex_);
    for (const char* dir : {"/", "/sdcard", "/sdcard/Download", "/sdcard/DCIM", "/data", "/data/local",
                            "/data/local/tmp", "/storage", "/storage/emulated", "/storage/emulated/0"})
        files_.try_emplace(dir, FakeFile{040771, 1700000000, {}});
}

// The gate opens first. A connection thread held in PullGate::pass could not end, and stopping the
// server would wait for it.
FakeAdbd::~FakeAdbd() {
    release_pulls();
    server_.stop();
}

void PullGate::pass() {
    std::unique_lock lock(mutex);
    if (!hold) return;
    // Tells wait_pull_held that a pull has arrived. The one condition variable serves both
    // directions, hence notify_all.
    holding = true;
    cv.notify_all();
    cv.wait(lock, [this] { return !hold; });
    holding = false;
}

void FakeAdbd::serve_endless_pull(const std::string& path) {
    std::lock_guard lock(hostility_->mutex);
    // Stored in the form in which sync requests are looked up, so a trailing slash in the test's
    // path does no harm. The other settings below do the same.
    hostility_->endless_pulls.insert(normalize(path));
}

void FakeAdbd::serve_endless_listing(const std::string& path, EndlessListing how) {
    std::lock_guard lock(hostility_->mutex);
    hostility_->endless_listings[normalize(path)] = how;
}

std::uint64_t FakeAdbd::endless_bytes_sent() const {
    std::lock_guard lock(hostility_->mutex);
    return hostility_->endless_bytes_sent;
}

int FakeAdbd::live_endless_listings() const {
    std::lock_guard lock(hostility_->mutex);
    return hostility_->live_listings;
}

void FakeAdbd::list_extra_entries(const std::string& folder, std::vector<std::string> names) {
    std::lock_guard lock(hostility_->mutex);
    hostility_->extra_entries[normalize(folder)] = std::move(names);
}

void FakeAdbd::list_with_size(const std::string& path, std::uint32_t size) {
    std::lock_guard lock(hostility_->mutex);
    hostility_->listed_sizes[normalize(path)] = size;
}

void FakeAdbd::slow_storage(std::uint64_t bytes_per_second, std::chrono::milliseconds answer_delay) {
    std::lock_guard lock(hostility_->mutex);
    // Read after each WRTE, and the delay at each DONE, so a change also affects transfers under
    // way.
    hostility_->sync_write_rate = bytes_per_second;
    hostility_->send_answer_delay = answer_delay;
}

std::uint64_t FakeAdbd::sync_bytes_received() const {
    std::lock_guard lock(hostility_->mutex);
    return hostility_->sync_bytes_received;
}

int FakeAdbd::sends_answered() const {
    std::lock_guard lock(hostility_->mutex);
    return hostility_->sends_answered;
}

void FakeAdbd::hold_pulls() {
    std::lock_guard lock(pull_gate_->mutex);
    // A pull already under way stops before its next payload.
    pull_gate_->hold = true;
}

void FakeAdbd::release_pulls() {
    std::lock_guard lock(pull_gate_->mutex);
    pull_gate_->hold = false;
    pull_gate_->cv.notify_all();
}

bool FakeAdbd::wait_pull_held(std::chrono::milliseconds timeout) {
    std::unique_lock lock(pull_gate_->mutex);
    return pull_gate_->cv.wait_for(lock, timeout, [&] { return pull_gate_->holding; });
}

bool FakeAdbd::wait_connected(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return connected_cv_.wait_for(lock, timeout, [this] { return connected_; });
}

void FakeAdbd::set_shell_reply(const std::string& command, const std::string& output) {
    std::lock_guard lock(mutex_);
    // Compared with the whole command line as sent, quotes and redirections included, before it is
    // split.
    shell_replies_[command] = output;
}

void FakeAdbd::make_parents(const std::string& path) {
    // Called with mutex_ held. For "/sdcard/a/b/c.txt" it adds "/sdcard/a/b" and "/sdcard/a", then
    // stops at "/sdcard". It also ends if the root itself was removed, since the root is added
    // again and then found.
    for (std::string p = parent_of(path); !files_.contains(p); p = parent_of(p))
        files_[p] = FakeFile{040771, 1700000000, {}};
}

void FakeAdbd::put_file(const std::string& path, Bytes data, std::uint32_t mode, std::uint32_t mtime) {
    std::lock_guard lock(mutex_);
    make_parents(normalize(path));
    FakeFile f{mode, mtime, {}};
    // An empty file has no blocks, a case recv() provides for. Other data becomes one block
    // whatever its size.
    if (!data.empty()) f.blocks.push_back(std::make_shared<const Bytes>(std::move(data)));
    files_[normalize(path)] = std::move(f);
}

void FakeAdbd::make_dir(const std::string& path) {
    std::lock_guard lock(mutex_);
    make_parents(normalize(path));
    // Leaves an existing entry as it is, with its mode and time.
    files_.try_emplace(normalize(path), FakeFile{040771, 1700000000, {}});
}

std::optional<FakeFile> FakeAdbd::file(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = files_.find(normalize(path));
    if (it == files_.end()) return std::nullopt;
    // The copy shares the content blocks, which are const, so it is cheap and keeps showing the
    // file as it was at this moment.
    return it->second;
}

// Locks mutex_ through file(); code that already holds it looks in files_ directly.
bool FakeAdbd::exists(const std::string& path) const { return file(path).has_value(); }

std::vector<std::string> FakeAdbd::services() const {
    std::lock_guard lock(mutex_);
    return services_;
}

std::vector<std::string> FakeAdbd::shell_commands() const {
    std::lock_guard lock(mutex_);
    return shell_commands_;
}

std::vector<SyncSendRecord> FakeAdbd::sends() const {
    std::lock_guard lock(mutex_);
    return sends_;
}

void FakeAdbd::remove_tree(const std::string& path) {
    // The slash at the end keeps neighbours out: removing "/sdcard/a" takes "/sdcard/a/b" but not
    // "/sdcard/ab".
    const std::string prefix = path == "/" ? "/" : path + "/";
    std::erase_if(files_, [&](const auto& e) { return e.first == path || e.first.starts_with(prefix); });
}

std::string FakeAdbd::run_shell(const std::string& command) {
    // Held for the whole line, so run_one and its helpers work on files_ without locking, and
    // other connections do not see a half-done command line.
    std::lock_guard lock(mutex_);
    if (auto it = shell_replies_.find(command); it != shell_replies_.end()) return it->second;
    std::string out;
    // Outputs are joined in order, and a command that fails does not stop the ones after it.
    for (const auto& words : parse_shell(command))
        if (!words.empty()) out += run_one(words);
    return out;
}

// Needs at least one word and mutex_ held. Options are gathered into one string of letters
// wherever they stand, so "-r -f" and "-rf" both give "rf".
std::string FakeAdbd::run_one(const std::vector<std::string>& words) {
    const std::string& cmd = words[0];
    std::vector<std::string> args;
    std::string flags;
    for (std::size_t i = 1; i < words.size(); ++i) {
        if (words[i].starts_with('-')) flags += words[i].substr(1);
        else args.push_back(words[i]);
    }
    if (cmd == "getprop") {
        if (!args.empty()) {
            auto it = options_.properties.find(args[0]);
            // An unknown property prints an empty line and no error, as on a phone.
            return (it == options_.properties.end() ? "" : it->second) + "\n";
        }
        std::string out;
        for (const auto& [k, v] : options_.properties) out += "[" + k + "]: [" + v + "]\n";
        return out;
    }
    if (cmd == "mkdir") {
        for (const auto& a : args) {
            // Parents are made with or without -p, and a folder that exists is no error.
            make_parents(normalize(a));
            files_.try_emplace(normalize(a), FakeFile{040771, 1700000000, {}});
        }
        return {};
    }
    if (cmd == "rm") {
        for (const auto& a : args) {
            auto it = files_.find(normalize(a));
            if (it == files_.end()) {
                // The command ends at the first path it cannot remove; those before it are already
                // gone. With -f a missing path is skipped.
                if (flags.find('f') == std::string::npos) return "rm: " + a + ": No such file or directory\n";
                continue;
            }
            if (it->second.is_dir() && flags.find('r') == std::string::npos) return "rm: " + a + ": Is a directory\n";
            remove_tree(normalize(a));
        }
        return {};
    }
    if (cmd == "pm" && !args.empty() && args[0] == "install") {
        // The APK is the last argument and must have been stored before, by a push or put_file.
        // Its content is not looked at.
        if (args.size() > 1 && files_.contains(normalize(args.back()))) return options_.pm_install_output;
        return "Error: Unable to open file: " + (args.size() > 1 ? args.back() : std::string()) + "\n";
    }
    if (cmd == "am") return {};
    if (cmd == "echo") {
        std::string out;
        // Goes through `words` and not `args`, so that words beginning with '-' are printed in
        // their place.
        for (std::size_t i = 1; i < words.size(); ++i) out += (i > 1 ? " " : "") + words[i];
        return out + "\n";
    }
    return "/system/bin/sh: " + cmd + ": inaccessible or not found\n";
}

}  // namespace pavoret::testbed
