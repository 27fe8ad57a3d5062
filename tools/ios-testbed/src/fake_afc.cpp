/*
 * Answers file-service packets from an in-memory map of path to bytes. serve_stream is the loop
 * behind each connection: it reads a header, the header payload and the payload, gets a reply from
 * the test's script or else from files_answer, logs the packet and writes the reply. serve runs
 * that loop on a plain socket, while other callers pass their own read and write functions. Files,
 * open handles, the script and the log belong to the object and are shared by its connections
 * under one mutex. wait_for lets a test block until the state it polls is reached.
 */
#include "ios-testbed/fake_afc.h"

#include <sys/socket.h>
#include <unistd.h>

#include <pavoret-testing/loopback_server.h>

namespace pavoret::testbed {
using namespace ostrel;

namespace {

// recv may return fewer bytes than asked, so this loops until all n are there; false means the
// peer closed or the read failed. With n = 0 it succeeds without touching the socket, which
// packets with an empty payload rely on.
bool read_all(int fd, std::uint8_t* at, std::size_t n) {
    while (n > 0) {
        const auto got = ::recv(fd, at, n, 0);
        if (got <= 0) return false;
        at += got;
        n -= std::size_t(got);
    }
    return true;
}

// MSG_NOSIGNAL turns a write to a client that has hung up into a false result; without it SIGPIPE
// would end the test process.
bool write_all(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        const auto put = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (put <= 0) return false;
        at += std::size_t(put);
    }
    return true;
}

// Little-endian, taken from the top byte down: 01 02 00 00 00 00 00 00 gives 0x0201. The caller
// must make sure that b holds at least 8 bytes.
std::uint64_t le64(const std::vector<std::uint8_t>& b) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | b[std::size_t(i)];
    return v;
}

// The inverse of le64: the lowest byte comes first, so 0x0201 becomes 01 02 and six zeros.
std::vector<std::uint8_t> u64(std::uint64_t v) {
    std::vector<std::uint8_t> out(8);
    for (int i = 0; i < 8; ++i) out[std::size_t(i)] = std::uint8_t(v >> (8 * i));
    return out;
}

}  // namespace

std::vector<std::uint8_t> afc_reply(AfcOpcode operation, std::vector<std::uint8_t> header_payload,
                                    std::vector<std::uint8_t> payload, std::uint64_t packet_num) {
    AfcPacket p;
    // Both lengths include the header itself. A status reply has an 8-byte header payload and no
    // payload, so both are afc_header_size + 8. They must be computed before the moves below empty
    // the vectors.
    p.header.entire_len = afc_header_size + header_payload.size() + payload.size();
    p.header.header_payload_len = afc_header_size + header_payload.size();
    p.header.packet_num = packet_num;
    p.header.operation = std::uint64_t(operation);
    p.header_payload = std::move(header_payload);
    p.payload = std::move(payload);
    return serialize_afc_packet(p);
}

std::vector<std::uint8_t> afc_status(std::uint64_t code) { return afc_reply(AfcOpcode::Status, u64(code)); }

FakeAfc::FakeAfc() : server_(std::make_unique<pavoret::testing::LoopbackServer>([this](int fd) { serve(fd); })) {}
// The connection handler uses this object's members, so the server is stopped while they still
// exist.
FakeAfc::~FakeAfc() { server_->stop(); }

std::uint16_t FakeAfc::port() const { return server_->port(); }

void FakeAfc::set_script(Script script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
}

// The bytes go out once, at the start of the next connection, before any packet is read.
void FakeAfc::greet(std::vector<std::uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    greeting_ = std::move(bytes);
}

std::vector<AfcReceived> FakeAfc::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

std::map<std::string, std::vector<std::uint8_t>> FakeAfc::files() const {
    std::lock_guard lock(mutex_);
    return files_;
}

void FakeAfc::add_file(std::string path, std::vector<std::uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    files_[std::move(path)] = std::move(bytes);
}

// The mutex is released around `ready` because the predicate usually calls received() or files(),
// which lock the same non-recursive mutex. On a timeout the result is that of one last check.
bool FakeAfc::wait_for(const std::function<bool()>& ready, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        lock.unlock();
        const bool ok = ready();
        lock.lock();
        return ok;
    });
}

namespace {

// A device refuses a path whose last name is longer than its file system takes.
bool name_too_long(std::string_view path) {
    // Only the part after the last slash counts: a last name of 255 bytes passes and one of 256 is
    // refused, however long the directories before it are.
    const auto slash = path.rfind('/');
    return (slash == std::string_view::npos ? path : path.substr(slash + 1)).size() > 255;
}

}  // namespace

// The status codes are used alike in every case: 0 for success, 7 for a malformed request, a name
// that is too long or a handle that is not open, 8 for a path not in the map, 15 for an operation
// or link type not offered, 16 for a link name already taken.
std::vector<std::uint8_t> FakeAfc::files_answer(const AfcReceived& p) {
    std::lock_guard lock(mutex_);
    const std::string text(p.header_payload.begin(), p.header_payload.end());
    switch (AfcOpcode(p.header.operation)) {
    case AfcOpcode::GetFileInfo: {
        auto it = files_.find(text);
        if (it == files_.end()) return afc_status(8);
        std::vector<std::uint8_t> kvs;
        // Only st_size depends on the file; the other values are fixed.
        const std::pair<std::string, std::string> entries[] = {{"st_size", std::to_string(it->second.size())},
                                                               {"st_blocks", "8"},
                                                               {"st_nlink", "1"},
                                                               {"st_ifmt", "S_IFREG"},
                                                               {"st_mtime", "1700000000000000000"},
                                                               {"st_birthtime", "-5"}};
        for (const auto& [k, v] : entries)
            for (const auto* part : {&k, &v}) {
                // Keys and values alternate, each ended by a NUL: a 3-byte file starts with
                // "st_size", NUL, "3", NUL.
                kvs.insert(kvs.end(), part->begin(), part->end());
                kvs.push_back(0);
            }
        return afc_reply(AfcOpcode::Data, {}, std::move(kvs));
    }
    case AfcOpcode::FileOpen: {
        // The size test must come first, since substr(8) throws on a shorter text. The 8 bytes
        // before the path are skipped, so whatever mode was asked for, the file is created or
        // emptied.
        if (p.header_payload.size() < 8 || name_too_long(text.substr(8))) return afc_status(7);
        const std::uint64_t fd = next_fd_++;
        open_[fd] = text.substr(8);
        files_[text.substr(8)].clear();
        return afc_reply(AfcOpcode::FileOpenRes, u64(fd));
    }
    case AfcOpcode::Write: {
        // A handle maps to a path and holds no position, so each write appends to the file.
        auto it = p.header_payload.size() >= 8 ? open_.find(le64(p.header_payload)) : open_.end();
        if (it == open_.end()) return afc_status(7);
        auto& f = files_[it->second];
        f.insert(f.end(), p.payload.begin(), p.payload.end());
        return afc_status(0);
    }
    case AfcOpcode::FileClose: {
        // erase returns 0 for a handle that is not open, so closing twice fails the second time.
        if (p.header_payload.size() < 8 || open_.erase(le64(p.header_payload)) == 0) return afc_status(7);
        return afc_status(0);
    }
    case AfcOpcode::RenamePath: {
        const auto nul = text.find('\0');
        if (nul == std::string::npos) return afc_status(7);
        // The payload is the old path, a NUL and the new path; a NUL at the end is optional, so
        // "a\0b" and "a\0b\0" both rename a to b.
        std::string to = text.substr(nul + 1);
        if (!to.empty() && to.back() == '\0') to.pop_back();
        if (name_too_long(to)) return afc_status(7);
        auto it = files_.find(text.substr(0, nul));
        if (it == files_.end()) return afc_status(8);
        // The bytes are taken out and the old entry erased before the new one is written, so
        // renaming a file to its own name keeps it. An existing target is replaced.
        auto bytes = std::move(it->second);
        files_.erase(it);
        files_[to] = std::move(bytes);
        return afc_status(0);
    }
    case AfcOpcode::MakeLink: {
        if (p.header_payload.size() < 8) return afc_status(7);
        const std::string paths = text.substr(8);
        const auto nul = paths.find('\0');
        if (nul == std::string::npos || paths.empty() || paths.back() != '\0') return afc_status(7);
        // Both NULs are left out of the names. For "a\0bc\0" the size is 5 and nul is 1, so the
        // link is the 2 bytes from index 2: "bc".
        const std::string target = paths.substr(0, nul), link = paths.substr(nul + 1, paths.size() - nul - 2);
        if (le64(p.header_payload) != 1) return afc_status(15);  // hard links only
        if (name_too_long(link)) return afc_status(7);
        auto it = files_.find(target);
        if (it == files_.end()) return afc_status(8);
        if (files_.contains(link)) return afc_status(16);
        // The link gets its own copy of the bytes; a later write to one name does not show under
        // the other.
        files_[link] = it->second;
        return afc_status(0);
    }
    case AfcOpcode::RemovePath: {
        std::string path = text;
        if (!path.empty() && path.back() == '\0') path.pop_back();
        return afc_status(files_.erase(path) ? 0 : 8);
    }
    default: return afc_status(15);
    }
}

void FakeAfc::serve(int fd) {
    serve_stream([fd](void* at, std::size_t n) { return read_all(fd, static_cast<std::uint8_t*>(at), n); },
                 [fd](const void* at, std::size_t n) {
                     const auto* p = static_cast<const std::uint8_t*>(at);
                     return write_all(fd, std::vector<std::uint8_t>(p, p + n));
                 });
}

void FakeAfc::serve_stream(const ReadExact& read, const WriteAll& write) {
    std::vector<std::uint8_t> greeting;
    {
        std::lock_guard lock(mutex_);
        // The swap empties greeting_ under the lock, so no second connection sends it again.
        greeting.swap(greeting_);
    }
    if (!greeting.empty() && !write(greeting.data(), greeting.size())) return;
    for (;;) {
        std::array<std::uint8_t, afc_header_size> head{};
        if (!read(head.data(), head.size())) return;
        AfcReceived p;
        p.header = read_afc_header(head);
        // The client is the program under test: its lengths are trusted
        // only as far as a test packet goes.
        if (p.header.header_payload_len < afc_header_size || p.header.entire_len < p.header.header_payload_len ||
            p.header.entire_len > (64u << 20))
            return;
        // The checks above keep these unsigned subtractions from wrapping. With header_payload_len
        // 8 and entire_len 12 above the header size, the parts are 8 and 4 bytes.
        p.header_payload.resize(p.header.header_payload_len - afc_header_size);
        p.payload.resize(p.header.entire_len - p.header.header_payload_len);
        if (!read(p.header_payload.data(), p.header_payload.size()) || !read(p.payload.data(), p.payload.size()))
            return;
        Script script;
        {
            std::lock_guard lock(mutex_);
            // The script is copied and called without the lock, so it may itself use add_file() or
            // received(); files_answer takes the lock on its own.
            script = script_;
        }
        auto reply = script ? script(p) : files_answer(p);
        {
            std::lock_guard lock(mutex_);
            // Logged before the reply is written, so a client that has its answer can count on
            // finding the packet in received(). The move must follow the call that makes the
            // reply.
            received_.push_back(std::move(p));
        }
        changed_.notify_all();
        // An empty reply sends nothing and keeps the connection open, which lets a script leave a
        // request unanswered.
        if (!reply.empty() && !write(reply.data(), reply.size())) return;
    }
}

}  // namespace pavoret::testbed
