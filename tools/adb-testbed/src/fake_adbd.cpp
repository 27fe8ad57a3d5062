#include "adb-testbed/fake_adbd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <stdexcept>

namespace pavoret::testbed {
namespace {

constexpr std::uint32_t A_CNXN = 0x4e584e43, A_OPEN = 0x4e45504f, A_OKAY = 0x59414b4f, A_CLSE = 0x45534c43,
                        A_WRTE = 0x45545257, A_AUTH = 0x48545541;
constexpr std::uint32_t device_version = 0x01000001;

void put_u32(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
std::uint32_t get_u32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
void put_id(Bytes& out, const char* id) { out.insert(out.end(), id, id + 4); }

std::string normalize(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}
std::string parent_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

// Splits a command line the way the phone's shell would for the commands
// the program sends: ';' separates commands, single quotes are literal,
// redirections are dropped.
std::vector<std::vector<std::string>> parse_shell(const std::string& line) {
    std::vector<std::vector<std::string>> commands(1);
    std::string word;
    bool in_word = false;
    auto end_word = [&] {
        if (!in_word) return;
        const bool redirect = word.find('>') != std::string::npos && word.find_first_not_of("0123456789") == word.find('>');
        if (!redirect) commands.back().push_back(word);
        word.clear();
        in_word = false;
    };
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '\'') {
            const std::size_t end = line.find('\'', i + 1);
            word += line.substr(i + 1, end == std::string::npos ? std::string::npos : end - i - 1);
            in_word = true;
            if (end == std::string::npos) break;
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
    end_word();
    return commands;
}

struct Service {
    virtual ~Service() = default;
    virtual void on_data(const std::uint8_t* data, std::size_t n) = 0;
    // The next payload to send, at most max bytes; empty when nothing is ready.
    virtual Bytes next_out(std::size_t max) = 0;
    virtual bool finished() const = 0;
};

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
    SyncService(std::mutex& mutex, std::map<std::string, FakeFile>& files, std::vector<SyncSendRecord>& sends,
                std::function<void(const std::string&)> make_parents)
        : mutex_(mutex), files_(files), sends_(sends), make_parents_(std::move(make_parents)) {}

    void on_data(const std::uint8_t* p, std::size_t n) override {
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
        if (n > 0) backlog_.insert(backlog_.end(), p, p + n);
    }

    Bytes next_out(std::size_t max) override {
        Bytes r;
        if (out_pos_ < out_.size()) {
            const std::size_t n = std::min(max, out_.size() - out_pos_);
            r.assign(out_.begin() + static_cast<long>(out_pos_), out_.begin() + static_cast<long>(out_pos_ + n));
            out_pos_ += n;
            if (out_pos_ == out_.size()) out_.clear(), out_pos_ = 0;
        }
        while (recv_active() && r.size() + 8 < max) {
            if (recv_block_ == recv_.size()) {
                put_id(r, "DONE");
                put_u32(r, 0);
                recv_.clear();
                recv_block_ = 0;
                resume();
                break;
            }
            const Bytes& block = *recv_[recv_block_];
            const std::size_t chunk = std::min({block.size() - recv_pos_, std::size_t{65536}, max - r.size() - 8});
            put_id(r, "DATA");
            put_u32(r, static_cast<std::uint32_t>(chunk));
            r.insert(r.end(), block.begin() + static_cast<long>(recv_pos_), block.begin() + static_cast<long>(recv_pos_ + chunk));
            recv_pos_ += chunk;
            if (recv_pos_ == block.size()) ++recv_block_, recv_pos_ = 0;
        }
        return r;
    }

    bool finished() const override { return quit_ && out_pos_ == out_.size() && !recv_active(); }

private:
    static constexpr std::size_t block_size = 4 * 1024 * 1024;

    bool recv_active() const { return !recv_.empty(); }

    void resume() {
        Bytes waiting = std::move(backlog_);
        backlog_.clear();
        if (!waiting.empty()) on_data(waiting.data(), waiting.size());
    }

    void fail(const std::string& message) {
        put_id(out_, "FAIL");
        put_u32(out_, static_cast<std::uint32_t>(message.size()));
        out_.insert(out_.end(), message.begin(), message.end());
    }

    void append_data(const std::uint8_t* p, std::size_t n) {
        while (n > 0) {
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
        if (len == 0) request_complete();
    }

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
        if (it == files_.end()) {
            for (int i = 0; i < 3; ++i) put_u32(out_, 0);
            return;
        }
        put_u32(out_, it->second.mode);
        put_u32(out_, it->second.is_dir() ? 4096 : static_cast<std::uint32_t>(it->second.size()));
        put_u32(out_, it->second.mtime);
    }

    void list(const std::string& path) {
        std::lock_guard lock(mutex_);
        auto dir = files_.find(path);
        auto done = [&] {
            put_id(out_, "DONE");
            for (int i = 0; i < 4; ++i) put_u32(out_, 0);
        };
        // A real device ends an unreadable listing with DONE as well.
        if (dir == files_.end() || !dir->second.is_dir()) return done();
        auto dent = [&](const std::string& name, const FakeFile& f) {
            put_id(out_, "DENT");
            put_u32(out_, f.mode);
            put_u32(out_, f.is_dir() ? 4096 : static_cast<std::uint32_t>(f.size()));
            put_u32(out_, f.mtime);
            put_u32(out_, static_cast<std::uint32_t>(name.size()));
            out_.insert(out_.end(), name.begin(), name.end());
        };
        dent(".", dir->second);
        dent("..", dir->second);
        for (const auto& [p, f] : files_)
            if (p != path && parent_of(p) == path) dent(p.substr(p.rfind('/') + 1), f);
        done();
    }

    void recv(const std::string& path) {
        std::lock_guard lock(mutex_);
        auto it = files_.find(path);
        if (it == files_.end() || it->second.is_dir()) return fail("open failed: No such file or directory");
        recv_ = it->second.blocks;
        // An empty file still needs its DONE: one empty block stands for it.
        if (recv_.empty()) recv_.push_back(std::make_shared<const Bytes>());
        recv_block_ = 0;
        recv_pos_ = 0;
        if (recv_.size() == 1 && recv_[0]->empty()) recv_block_ = 1;
    }

    void start_send(const std::string& payload) {
        const std::size_t comma = payload.rfind(',');
        record_ = {};
        record_.path = normalize(payload.substr(0, comma));
        record_.mode = comma == std::string::npos ? 0100644 : static_cast<std::uint32_t>(std::stoul(payload.substr(comma + 1)));
        blocks_.clear();
        receiving_ = true;
    }

    void finish_send() {
        std::lock_guard lock(mutex_);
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
        files_[record_.path] = std::move(f);
        put_id(out_, "OKAY");
        put_u32(out_, 0);
    }

    std::mutex& mutex_;
    std::map<std::string, FakeFile>& files_;
    std::vector<SyncSendRecord>& sends_;
    std::function<void(const std::string&)> make_parents_;
    Bytes pending_;               // the header (and a request's payload) being collected
    std::size_t payload_len_ = 0;
    std::size_t data_left_ = 0;   // bytes of the current DATA chunk still to come
    Bytes backlog_;               // input held back while a RECV is answered
    Bytes out_;
    std::size_t out_pos_ = 0;
    std::vector<std::shared_ptr<const Bytes>> recv_;
    std::size_t recv_block_ = 0, recv_pos_ = 0;
    bool receiving_ = false;
    SyncSendRecord record_;
    std::vector<std::shared_ptr<Bytes>> blocks_;
    bool quit_ = false;
};

struct FakeAdbd::Connection {
    Connection(FakeAdbd& o, int f) : owner(o), fd(f) {}
    FakeAdbd& owner;
    int fd;
    std::uint32_t max_payload = 4096;
    std::uint32_t next_id = 1;
    struct Stream {
        std::uint32_t remote = 0;
        std::unique_ptr<Service> service;
        bool awaiting_ack = false;
        bool closed_by_us = false;
    };
    std::map<std::uint32_t, Stream> streams;
    Bytes rbuf = Bytes(4 * 1024 * 1024);
    std::size_t rpos = 0, rlen = 0;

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

    bool send_packet(std::uint32_t cmd, std::uint32_t a0, std::uint32_t a1, const std::uint8_t* data, std::size_t len) {
        Bytes header;
        for (std::uint32_t v : {cmd, a0, a1, static_cast<std::uint32_t>(len), 0u, cmd ^ 0xffffffffu}) put_u32(header, v);
        iovec iov[2] = {{header.data(), header.size()}, {const_cast<std::uint8_t*>(data), len}};
        int count = len ? 2 : 1;
        iovec* v = iov;
        while (count > 0) {
            msghdr msg{};
            msg.msg_iov = v;
            msg.msg_iovlen = static_cast<std::size_t>(count);
            ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            while (count > 0 && static_cast<std::size_t>(n) >= v->iov_len) n -= static_cast<ssize_t>(v->iov_len), ++v, --count;
            if (count > 0) v->iov_base = static_cast<std::uint8_t*>(v->iov_base) + n, v->iov_len -= static_cast<std::size_t>(n);
        }
        return true;
    }

    bool pump(std::uint32_t local) {
        auto it = streams.find(local);
        if (it == streams.end()) return true;
        Stream& s = it->second;
        if (s.awaiting_ack || s.closed_by_us) return true;
        Bytes chunk = s.service->next_out(max_payload);
        if (!chunk.empty()) {
            s.awaiting_ack = true;
            return send_packet(A_WRTE, local, s.remote, chunk.data(), chunk.size());
        }
        if (s.service->finished()) {
            s.closed_by_us = true;
            return send_packet(A_CLSE, local, s.remote, nullptr, 0);
        }
        return true;
    }

    std::unique_ptr<Service> open_service(const std::string& service) {
        if (service.starts_with("shell:") || service.starts_with("exec:")) {
            const std::string command = service.substr(service.find(':') + 1);
            {
                std::lock_guard lock(owner.mutex_);
                owner.shell_commands_.push_back(command);
            }
            return std::make_unique<FixedOutput>(owner.run_shell(command));
        }
        if (service == "sync:")
            return std::make_unique<SyncService>(owner.mutex_, owner.files_, owner.sends_,
                                                 [this](const std::string& p) { owner.make_parents(p); });
        return nullptr;
    }

    void run() {
        std::uint8_t header[24];
        Bytes payload;
        while (read_exact(header, sizeof header)) {
            const std::uint32_t cmd = get_u32(header), a0 = get_u32(header + 4), a1 = get_u32(header + 8),
                                len = get_u32(header + 12);
            bool ok = true;
            if (cmd == A_WRTE) {
                auto it = streams.find(a1);
                // Hand the payload over piece by piece as it sits in the buffer.
                for (std::size_t left = len; left > 0;) {
                    if (rpos == rlen && !fill()) return;
                    const std::size_t take = std::min(left, rlen - rpos);
                    if (it != streams.end()) it->second.service->on_data(rbuf.data() + rpos, take);
                    rpos += take, left -= take;
                }
                if (it != streams.end()) ok = send_packet(A_OKAY, a1, a0, nullptr, 0) && pump(a1);
                if (!ok) return;
                continue;
            }
            payload.resize(len);
            if (len && !read_exact(payload.data(), len)) return;
            if (cmd == A_CNXN) {
                max_payload = std::min(a1, owner.options_.max_data);
                const std::string banner = "device::ro.product.name=" + owner.options_.product +
                                           ";ro.product.model=" + owner.options_.model +
                                           ";ro.product.device=" + owner.options_.device +
                                           ";features=" + owner.options_.features;
                ok = send_packet(A_CNXN, device_version, owner.options_.max_data,
                                 reinterpret_cast<const std::uint8_t*>(banner.data()), banner.size());
                std::lock_guard lock(owner.mutex_);
                owner.connected_ = true;
                owner.connected_cv_.notify_all();
            } else if (cmd == A_OPEN) {
                std::string service(payload.begin(), payload.end());
                while (!service.empty() && service.back() == '\0') service.pop_back();
                {
                    std::lock_guard lock(owner.mutex_);
                    owner.services_.push_back(service);
                }
                auto handler = open_service(service);
                if (!handler) {
                    ok = send_packet(A_CLSE, 0, a0, nullptr, 0);
                } else {
                    const std::uint32_t local = next_id++;
                    streams[local] = Stream{a0, std::move(handler)};
                    ok = send_packet(A_OKAY, local, a0, nullptr, 0) && pump(local);
                }
            } else if (cmd == A_OKAY) {
                if (auto it = streams.find(a1); it != streams.end()) {
                    it->second.awaiting_ack = false;
                    ok = pump(a1);
                }
            } else if (cmd == A_CLSE) {
                if (auto it = streams.find(a1); it != streams.end()) {
                    if (!it->second.closed_by_us) ok = send_packet(A_CLSE, a1, a0, nullptr, 0);
                    streams.erase(it);
                }
            } else if (cmd == A_AUTH) {
                // Auth is started by a device; a fake that starts none gets none.
            }
            if (!ok) return;
        }
    }
};

std::size_t FakeFile::size() const {
    std::size_t n = 0;
    for (const auto& b : blocks) n += b->size();
    return n;
}

Bytes FakeFile::contents() const {
    Bytes out;
    out.reserve(size());
    for (const auto& b : blocks) out.insert(out.end(), b->begin(), b->end());
    return out;
}

FakeAdbd::FakeAdbd(FakeAdbdOptions options)
    : options_(std::move(options)),
      // Clear of the emulator ports the server probes (5555-5585).
      server_([this](int fd) { Connection(*this, fd).run(); },
              [](std::uint16_t port) { return port < 5555 || port > 5585; }) {
    std::lock_guard lock(mutex_);
    for (const char* dir : {"/", "/sdcard", "/sdcard/Download", "/sdcard/DCIM", "/data", "/data/local", "/data/local/tmp",
                            "/storage", "/storage/emulated", "/storage/emulated/0"})
        files_.try_emplace(dir, FakeFile{040771, 1700000000, {}});
}

FakeAdbd::~FakeAdbd() { server_.stop(); }

bool FakeAdbd::wait_connected(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return connected_cv_.wait_for(lock, timeout, [this] { return connected_; });
}

void FakeAdbd::set_shell_reply(const std::string& command, const std::string& output) {
    std::lock_guard lock(mutex_);
    shell_replies_[command] = output;
}

void FakeAdbd::make_parents(const std::string& path) {
    for (std::string p = parent_of(path); !files_.contains(p); p = parent_of(p)) files_[p] = FakeFile{040771, 1700000000, {}};
}

void FakeAdbd::put_file(const std::string& path, Bytes data, std::uint32_t mode, std::uint32_t mtime) {
    std::lock_guard lock(mutex_);
    make_parents(normalize(path));
    FakeFile f{mode, mtime, {}};
    if (!data.empty()) f.blocks.push_back(std::make_shared<const Bytes>(std::move(data)));
    files_[normalize(path)] = std::move(f);
}

void FakeAdbd::make_dir(const std::string& path) {
    std::lock_guard lock(mutex_);
    make_parents(normalize(path));
    files_.try_emplace(normalize(path), FakeFile{040771, 1700000000, {}});
}

std::optional<FakeFile> FakeAdbd::file(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = files_.find(normalize(path));
    if (it == files_.end()) return std::nullopt;
    return it->second;
}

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
    const std::string prefix = path == "/" ? "/" : path + "/";
    std::erase_if(files_, [&](const auto& e) { return e.first == path || e.first.starts_with(prefix); });
}

std::string FakeAdbd::run_shell(const std::string& command) {
    std::lock_guard lock(mutex_);
    if (auto it = shell_replies_.find(command); it != shell_replies_.end()) return it->second;
    std::string out;
    for (const auto& words : parse_shell(command))
        if (!words.empty()) out += run_one(words);
    return out;
}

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
            return (it == options_.properties.end() ? "" : it->second) + "\n";
        }
        std::string out;
        for (const auto& [k, v] : options_.properties) out += "[" + k + "]: [" + v + "]\n";
        return out;
    }
    if (cmd == "mkdir") {
        for (const auto& a : args) {
            make_parents(normalize(a));
            files_.try_emplace(normalize(a), FakeFile{040771, 1700000000, {}});
        }
        return {};
    }
    if (cmd == "rm") {
        for (const auto& a : args) {
            auto it = files_.find(normalize(a));
            if (it == files_.end()) {
                if (flags.find('f') == std::string::npos) return "rm: " + a + ": No such file or directory\n";
                continue;
            }
            if (it->second.is_dir() && flags.find('r') == std::string::npos) return "rm: " + a + ": Is a directory\n";
            remove_tree(normalize(a));
        }
        return {};
    }
    if (cmd == "pm" && !args.empty() && args[0] == "install") {
        if (args.size() > 1 && files_.contains(normalize(args.back()))) return options_.pm_install_output;
        return "Error: Unable to open file: " + (args.size() > 1 ? args.back() : std::string()) + "\n";
    }
    if (cmd == "am") return {};
    if (cmd == "echo") {
        std::string out;
        for (std::size_t i = 1; i < words.size(); ++i) out += (i > 1 ? " " : "") + words[i];
        return out + "\n";
    }
    return "/system/bin/sh: " + cmd + ": inaccessible or not found\n";
}

}  // namespace pavoret::testbed
