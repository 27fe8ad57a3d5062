/*
 * Plays a device's RemoteXPC service over HTTP/2 on a loopback port. Each connection's bytes are
 * read twice: Session cuts them into frames by hand to log them and decode XPC messages, then
 * nghttp2 gets the same bytes to run the protocol. Scripts turn messages into replies, which queue
 * per stream until nghttp2 can send them. Only the serving thread touches the nghttp2 session;
 * calls from a test are posted to it as commands. Logs and counters sit under the service's mutex,
 * where wait_for watches them. Ready-made scripts and a port-mapping tunnel network complete it.
 */
#include "ios-testbed/fake_coredevice.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <map>
#include <set>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <nghttp2/nghttp2.h>
#include <pavoret-testing/loopback_server.h>

namespace pavoret::testbed {
using namespace ostrel;

namespace {

// The fixed text an HTTP/2 client sends before its first frame.
constexpr std::size_t preface_size = 24;

// The table is indexed by the enum's value, so its order must follow XPCObject::Type.
const char* type_name(XPCObject::Type t) {
    static constexpr const char* names[] = {"Null",   "Bool", "Dictionary", "Array", "Double", "Int64",
                                            "UInt64", "Date", "String",     "Data",  "Uuid",   "FileTransfer"};
    return names[static_cast<int>(t)];
}

// Repeats after short writes and interrupted calls; false means that the connection can take no
// more.
bool write_fd(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= std::size_t(w);
    }
    return true;
}

}  // namespace

// A dictionary with a string "a" and an Int64 "b" gives "a:String,b:Int64". Nested dictionaries
// are not opened up, and anything but a dictionary gives an empty text.
std::string xpc_shape(const XPCObject& object) {
    std::string out;
    if (const auto* d = object.as_dictionary())
        for (const auto& [k, v] : *d) out += (out.empty() ? "" : ",") + k + ":" + type_name(v.type());
    return out;
}

// The encoder's result is used directly, so the body must be one that can be encoded.
XpcBytes xpc_message_bytes(std::uint32_t flags, std::optional<XPCObject> body, std::uint64_t msg_id) {
    return *encode_xpc_message({flags, std::nullopt, std::move(body)}, msg_id);
}

// Writes the 9-byte frame header in network order: 3 bytes of payload length, type, flags, 4 bytes
// of stream. Type 3 on stream 5 with 4 payload bytes starts 00 00 04 03 00 00 00 00 05. Nothing is
// checked against the protocol, so a test can also build frames that break it.
std::vector<std::uint8_t> raw_h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                                       std::span<const std::uint8_t> payload) {
    const std::size_t n = payload.size();
    std::vector<std::uint8_t> out = {std::uint8_t(n >> 16),
                                     std::uint8_t(n >> 8),
                                     std::uint8_t(n),
                                     type,
                                     flags,
                                     std::uint8_t(stream >> 24),
                                     std::uint8_t(stream >> 16),
                                     std::uint8_t(stream >> 8),
                                     std::uint8_t(stream)};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// The state of one connection. It belongs to the thread running serve, except for `commands`,
// which other threads fill under `mutex`, and the write end of `wake`, which gets that thread out
// of poll.
struct FakeXpcService::Session {
    FakeXpcService* owner = nullptr;
    int fd = -1;
    int wake[2] = {-1, -1};
    nghttp2_session* ng = nullptr;
    std::mutex mutex;
    std::vector<std::function<void(Session&)>> commands;
    bool holding = false;
    // Received DATA bytes not yet credited back to the client, per stream: `held` waits for
    // release_window_updates, `to_consume` only until nghttp2 has finished with the current read.
    std::map<std::int32_t, std::size_t> held, to_consume;
    std::map<std::uint32_t, std::deque<std::uint8_t>> out;
    // `opened` has the streams on which the client's HEADERS came, `streams_answered` those on
    // which this side has already sent its own HEADERS and attached a data source.
    std::set<std::uint32_t> streams_answered, opened;
    std::vector<std::uint8_t> in;
    bool preface_seen = false;
    std::map<std::uint32_t, std::vector<std::uint8_t>> xpc_in;
    // Streams other than 1 and 3 whose first message has been decoded; whatever follows on them is
    // file content.
    std::set<std::uint32_t> file_streams;
    bool write_closed = false;

    // nghttp2 hands out its queued frames piece by piece and returns 0 when none is left.
    void flush() {
        for (;;) {
            const std::uint8_t* p = nullptr;
            const ssize_t n = nghttp2_session_mem_send(ng, &p);
            if (n <= 0 || !write_fd(fd, p, std::size_t(n))) return;
        }
    }

    // Bytes for a stream wait until the client has opened it.
    void send(std::uint32_t stream, std::span<const std::uint8_t> bytes) {
        auto& q = out[stream];
        q.insert(q.end(), bytes.begin(), bytes.end());
        pump(stream);
    }

    void pump(std::uint32_t stream) {
        if (!opened.contains(stream) || out[stream].empty()) return;
        // The data source is attached once per stream. When the insert finds the stream already
        // there, the source may be sleeping on an empty queue and only needs to be resumed.
        if (!streams_answered.insert(stream).second) {
            nghttp2_session_resume_data(ng, std::int32_t(stream));
            return;
        }
        nghttp2_submit_headers(ng, NGHTTP2_FLAG_NONE, std::int32_t(stream), nullptr, nullptr, 0, nullptr);
        nghttp2_data_provider provider{};
        provider.source.ptr = this;
        provider.read_callback = [](nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                                    std::uint32_t*, nghttp2_data_source* source, void*) -> ssize_t {
            auto* s = static_cast<Session*>(source->ptr);
            auto& queue = s->out[std::uint32_t(id)];
            // Deferring keeps the stream open with its source attached until pump resumes it. The
            // end-of-data flag is not set here, so this side does not end the stream.
            if (queue.empty()) return NGHTTP2_ERR_DEFERRED;
            const std::size_t n = std::min(length, queue.size());
            std::copy_n(queue.begin(), n, buf);
            queue.erase(queue.begin(), queue.begin() + std::ptrdiff_t(n));
            return ssize_t(n);
        };
        nghttp2_submit_data(ng, NGHTTP2_FLAG_NONE, std::int32_t(stream), &provider);
    }

    void consume(std::int32_t stream, std::size_t n) {
        // A successful call credits the stream and the connection; if it is refused, the
        // connection's window is still credited, because all streams share it and would otherwise
        // stall.
        if (nghttp2_session_consume(ng, stream, n) != 0) nghttp2_session_consume_connection(ng, n);
    }

    // The client's messages, cut from its DATA payloads per stream; a file
    // stream's bytes after its first message are counted, not parsed.
    void client_data(std::uint32_t stream, std::span<const std::uint8_t> payload) {
        if (file_streams.contains(stream)) {
            owner->add_file_bytes(stream, payload);
            return;
        }
        // A message may span several DATA frames, and one frame may hold several messages, so the
        // bytes collect per stream and the loop takes out as many as are complete.
        auto& buf = xpc_in[stream];
        buf.insert(buf.end(), payload.begin(), payload.end());
        for (;;) {
            auto m = decode_xpc_message(buf);
            if (!m) return;
            buf.erase(buf.begin(), buf.begin() + std::ptrdiff_t(xpc_header_size + xpc_body_len(buf)));
            XpcReceived r{stream, m->flags, m->message_id.value_or(0), std::move(m->message), {}};
            // Logged before the script runs, so the script already finds the message in
            // messages(). record stamps the arrival time on its own copy; `r` goes to the script
            // without it.
            owner->record(r);
            for (auto& reply : owner->answer(r)) send(reply.stream, reply.bytes);
            // Streams 1 and 3 carry messages throughout; any other becomes a file stream after
            // one. Bytes already behind that message are the file's first: of a 100-byte payload
            // with a 40-byte message, 60 count as file.
            if (stream != 1 && stream != 3) {
                file_streams.insert(stream);
                if (!buf.empty()) owner->add_file_bytes(stream, buf);
                buf.clear();
                return;
            }
        }
    }

    void file_end(std::uint32_t stream) {
        auto answer = owner->file_ended(stream);
        if (answer.reset) {
            // The reset below bypasses nghttp2, so the frames it still has queued must leave first
            // to keep their order on the wire.
            flush();
            const std::uint8_t code[4] = {0, 0, 0, 0};
            const auto rst = raw_h2_frame(3, 0, stream, code);
            // nghttp2's send callback does not see a frame written by hand, so it is logged here.
            owner->record(H2Event{false, 3, 0, stream, 4, {}});
            write_fd(fd, rst.data(), rst.size());
        }
        for (auto& reply : answer.replies) send(reply.stream, reply.bytes);
    }

    // Splits what has arrived into frames whatever the size of the reads; an incomplete preface or
    // frame stays in `in` for the next call.
    void client_bytes(const std::uint8_t* p, std::size_t n) {
        in.insert(in.end(), p, p + n);
        std::size_t at = 0;
        if (!preface_seen) {
            if (in.size() < preface_size) return;
            preface_seen = true;
            at = preface_size;
        }
        while (in.size() - at >= 9) {
            const std::uint8_t* h = in.data() + at;
            const std::uint32_t length = std::uint32_t(h[0]) << 16 | std::uint32_t(h[1]) << 8 | h[2];
            // The length field does not count the 9 header bytes: 00 01 02 means 258, so 267 bytes
            // must be there.
            if (in.size() - at < 9 + length) break;
            H2Event e{true,   h[3],
                      h[4],   std::uint32_t(h[5]) << 24 | std::uint32_t(h[6]) << 16 | std::uint32_t(h[7]) << 8 | h[8],
                      length, {}};
            const std::span<const std::uint8_t> payload(h + 9, length);
            // Payloads are kept only for the connection itself and the two message streams, so a
            // large file upload does not fill the log.
            if (e.stream == 0 || e.stream == 1 || e.stream == 3) e.payload.assign(payload.begin(), payload.end());
            // These are read now because the event is moved into the log before they are used.
            const bool data = e.type == 0;
            const bool end = data && (e.flags & 0x1);
            const auto stream = e.stream;
            owner->record(std::move(e));
            if (data) client_data(stream, payload);
            // This must follow client_data: the same frame may hold the stream's first message,
            // which is what marks it as a file stream.
            if (end && file_streams.contains(stream)) file_end(stream);
            at += 9 + length;
        }
        in.erase(in.begin(), in.begin() + std::ptrdiff_t(at));
    }
};

FakeXpcService::FakeXpcService(Options options) : options_(options) {
    server_ = std::make_unique<pavoret::testing::LoopbackServer>([this](int fd) { serve(fd); });
}

FakeXpcService::~FakeXpcService() { server_->stop(); }

std::uint16_t FakeXpcService::port() const { return server_->port(); }

void FakeXpcService::set_script(Script script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
}

// The script is copied and called without the lock, so it may call methods that take the mutex. It
// runs on the serving thread, so the connection stands still until it returns.
std::vector<FakeXpcService::Reply> FakeXpcService::answer(const XpcReceived& message) {
    Script script;
    {
        std::lock_guard lock(mutex_);
        script = script_;
    }
    return script ? script(message) : std::vector<Reply>{};
}

void FakeXpcService::set_file_end_script(FileEndScript script) {
    std::lock_guard lock(mutex_);
    file_end_script_ = std::move(script);
}

FakeXpcService::FileEndAnswer FakeXpcService::file_ended(std::uint32_t stream) {
    FileEndScript script;
    {
        std::lock_guard lock(mutex_);
        script = file_end_script_;
    }
    // file_bytes locks the same mutex, so this call has to stay outside the block above.
    return script ? script(stream, file_bytes(stream)) : FileEndAnswer{};
}

void FakeXpcService::record(H2Event event) {
    {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    changed_.notify_all();
}

void FakeXpcService::record(XpcReceived message) {
    message.arrived = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(mutex_);
        messages_.push_back(std::move(message));
    }
    changed_.notify_all();
}

// Keeps a byte count and a running 64-bit FNV-1a hash per stream instead of the content: each byte
// is xored in, then the value is multiplied. With hash_file_bytes off the count still grows while
// the hash stays at its start value.
void FakeXpcService::add_file_bytes(std::uint32_t stream, std::span<const std::uint8_t> bytes) {
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(files_.begin(), files_.end(), [&](auto& f) { return f.first == stream; });
        if (it == files_.end()) it = files_.insert(files_.end(), {stream, {0, 14695981039346656037ull}});
        it->second.first += bytes.size();
        if (options_.hash_file_bytes)
            for (auto b : bytes) it->second.second = (it->second.second ^ b) * 1099511628211ull;
    }
    changed_.notify_all();
}

std::uint64_t FakeXpcService::file_bytes(std::uint32_t stream) const {
    std::lock_guard lock(mutex_);
    for (const auto& f : files_)
        if (f.first == stream) return f.second.first;
    return 0;
}

std::uint64_t FakeXpcService::file_hash(std::uint32_t stream) const {
    std::lock_guard lock(mutex_);
    for (const auto& f : files_)
        if (f.first == stream) return f.second.second;
    // The same start value as in add_file_bytes, so a stream without bytes has the hash of empty
    // content.
    return 14695981039346656037ull;
}

std::vector<H2Event> FakeXpcService::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<H2Event> FakeXpcService::client_frames() const {
    std::vector<H2Event> out;
    // events() returns a copy, so moving out of it leaves the log intact.
    for (auto& e : events())
        if (e.from_client) out.push_back(std::move(e));
    return out;
}

std::vector<XpcReceived> FakeXpcService::messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
}

std::size_t FakeXpcService::connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

// `ready` runs without the mutex because it usually calls accessors that lock it. The extra check
// after the deadline still counts a change that came in at the last moment.
bool FakeXpcService::wait_for(const std::function<bool()>& ready, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mutex_);
    for (;;) {
        lock.unlock();
        const bool ok = ready();
        lock.lock();
        if (ok) return true;
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
            lock.unlock();
            return ready();
        }
    }
}

// Without a connection the command waits for the next one, so a test may prepare before the client
// connects. Otherwise it joins the session's list and a byte in the pipe wakes poll. The locks are
// taken in the order service, then session, and the byte is written under the service's lock so
// that serve cannot close the pipe meanwhile.
void FakeXpcService::post(std::function<void(Session&)> command) {
    std::lock_guard lock(mutex_);
    if (!current_) {
        waiting_.push_back(std::move(command));
        return;
    }
    {
        std::lock_guard session_lock(current_->mutex);
        current_->commands.push_back(std::move(command));
    }
    (void)!::write(current_->wake[1], "x", 1);
}

void FakeXpcService::send(std::uint32_t stream, XpcBytes bytes) {
    post([stream, bytes = std::move(bytes)](Session& s) { s.send(stream, bytes); });
}

// Sends bytes behind nghttp2's back, so its own view of the connection does not change. The flush
// first lets its queued frames go out ahead of them.
void FakeXpcService::inject(std::vector<std::uint8_t> raw) {
    post([this, raw = std::move(raw)](Session& s) {
        s.flush();
        // Record what goes out, frame by frame, as if it had been sent.
        for (std::size_t at = 0; at + 9 <= raw.size();) {
            const std::uint32_t length = std::uint32_t(raw[at]) << 16 | std::uint32_t(raw[at + 1]) << 8 | raw[at + 2];
            record(H2Event{false,
                           raw[at + 3],
                           raw[at + 4],
                           std::uint32_t(raw[at + 5]) << 24 | std::uint32_t(raw[at + 6]) << 16 |
                               std::uint32_t(raw[at + 7]) << 8 | raw[at + 8],
                           length,
                           {}});
            at += 9 + length;
        }
        write_fd(s.fd, raw.data(), raw.size());
    });
}

// nghttp2 copies the entries, so the local vector may go; the frame leaves with the flush that
// serve does after its commands.
void FakeXpcService::submit_settings(std::vector<std::pair<std::int32_t, std::uint32_t>> entries) {
    post([entries = std::move(entries)](Session& s) {
        std::vector<nghttp2_settings_entry> iv;
        for (auto [id, value] : entries) iv.push_back({id, value});
        nghttp2_submit_settings(s.ng, NGHTTP2_FLAG_NONE, iv.data(), iv.size());
    });
}

// From now on received bytes are counted in `held` and not credited, so the client can send only
// until its current windows are used up.
void FakeXpcService::hold_window_updates() {
    post([](Session& s) { s.holding = true; });
}

void FakeXpcService::release_window_updates() {
    post([](Session& s) {
        s.holding = false;
        // Crediting the withheld bytes makes nghttp2 queue the window updates, which go out with
        // the next flush.
        for (auto [stream, n] : s.held) s.consume(stream, n);
        s.held.clear();
    });
}

// Closes only the sending half: the client sees the end, while serve still reads what it sends.
// write_closed keeps later rounds from flushing into the closed half.
void FakeXpcService::close_connection() {
    post([](Session& s) {
        s.flush();
        ::shutdown(s.fd, SHUT_WR);
        s.write_closed = true;
    });
}

void FakeXpcService::serve(int fd) {
    auto s = std::make_shared<Session>();
    s->owner = this;
    s->fd = fd;
    s->holding = options_.hold_window_updates;
    // Non-blocking on both ends: the drain loop below stops when the pipe is empty, and post does
    // not hang on a full one, which wakes poll anyway.
    if (::pipe2(s->wake, O_CLOEXEC | O_NONBLOCK) != 0) return;

    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_frame_send_callback(
        cb, [](nghttp2_session*, const nghttp2_frame* f, void* user) -> int {
            auto* self = static_cast<Session*>(user);
            self->owner->record(H2Event{
                false, f->hd.type, f->hd.flags, std::uint32_t(f->hd.stream_id), std::uint32_t(f->hd.length), {}});
            return 0;
        });
    // The client's first HEADERS on a stream opens it, and replies that were queued earlier can
    // start to flow.
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        cb, [](nghttp2_session*, const nghttp2_frame* f, void* user) -> int {
            auto* self = static_cast<Session*>(user);
            if (f->hd.type == NGHTTP2_HEADERS && self->opened.insert(std::uint32_t(f->hd.stream_id)).second)
                self->pump(std::uint32_t(f->hd.stream_id));
            return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cb,
        [](nghttp2_session*, std::uint8_t, std::int32_t stream, const std::uint8_t*, std::size_t n, void* user) -> int {
            auto* self = static_cast<Session*>(user);
            (self->holding ? self->held : self->to_consume)[stream] += n;
            return 0;
        });
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    // The streams carry XPC without the usual HTTP request and response fields, which nghttp2
    // would otherwise treat as a protocol error.
    nghttp2_option_set_no_http_messaging(opt, 1);
    // Leaves the crediting of windows to Session::consume, which is what makes holding them back
    // possible.
    nghttp2_option_set_no_auto_window_update(opt, 1);
    nghttp2_session_server_new2(&s->ng, cb, s.get(), opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cb);
    // initial_window limits what the client may send on each stream before it is credited; the
    // connection's own window is not changed by this setting.
    const nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100},
                                         {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, options_.initial_window}};
    nghttp2_submit_settings(s->ng, NGHTTP2_FLAG_NONE, iv, 2);

    {
        std::lock_guard lock(mutex_);
        ++connections_;
        // The newest connection becomes the target of post. Taking over the waiting commands under
        // the same lock means that none can slip in between the two lists.
        current_ = s;
        s->commands = std::move(waiting_);
        waiting_.clear();
    }
    changed_.notify_all();

    for (;;) {
        std::vector<std::function<void(Session&)>> commands;
        {
            std::lock_guard lock(s->mutex);
            // The list is swapped out so that the commands run without the lock, and post can add
            // more meanwhile.
            commands.swap(s->commands);
        }
        for (auto& c : commands) c(*s);
        // Whatever the commands or the previous read queued must leave before poll, which has no
        // timeout.
        if (!s->write_closed) s->flush();
        pollfd fds[2] = {{fd, POLLIN, 0}, {s->wake[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents) {
            char drain[64];
            while (::read(s->wake[0], drain, sizeof drain) > 0) {
            }
        }
        if (fds[0].revents) {
            std::uint8_t buf[65536];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            // The hand-made parser goes first, so the client's frames are logged before nghttp2's
            // answers to them. A reply to a message that came together with its stream's HEADERS
            // waits in `out` until nghttp2 reports the stream open.
            s->client_bytes(buf, std::size_t(n));
            nghttp2_session_mem_recv(s->ng, buf, std::size_t(n));
            for (auto [stream, bytes] : s->to_consume) s->consume(stream, bytes);
            s->to_consume.clear();
        }
    }
    {
        std::lock_guard lock(mutex_);
        // Must come before the pipe is closed, since post writes to it whenever current_ is set.
        // The comparison leaves a newer connection in place.
        if (current_ == s) current_.reset();
    }
    nghttp2_session_del(s->ng);
    ::close(s->wake[0]);
    ::close(s->wake[1]);
    changed_.notify_all();
}

// Answers a dictionary whose "MessageType" is "Handshake" on stream 1, on that same stream; other
// messages get no reply, nor does an answer that has no XPC form.
FakeXpcService::Script rsd_script(plist::Dictionary answer) {
    return [answer = std::move(answer)](const XpcReceived& m) -> std::vector<FakeXpcService::Reply> {
        const auto* d = m.body ? m.body->as_dictionary() : nullptr;
        const auto* type = d ? d->find("MessageType") : nullptr;
        if (m.stream != 1 || !type || !type->as_string() || *type->as_string() != "Handshake") return {};
        auto body = xpc_object_from_plist(plist::Value(answer));
        if (!body) return {};
        return {{1, xpc_message_bytes(XPCFlags::AlwaysSet | XPCFlags::DataFlag, std::move(*body))}};
    };
}

// Requests come on stream 1 with the WantingReply flag and their replies go out on stream 3. When
// `reply` gives nothing, the host is left waiting.
FakeXpcService::Script reply_script(std::function<std::optional<plist::Value>(const XpcReceived&)> reply) {
    return [reply = std::move(reply)](const XpcReceived& m) -> std::vector<FakeXpcService::Reply> {
        if (m.stream != 1 || !(m.flags & XPCFlags::WantingReply)) return {};
        auto value = reply(m);
        if (!value) return {};
        auto body = xpc_object_from_plist(*value);
        if (!body) return {};
        return {{3, xpc_message_bytes(XPCFlags::AlwaysSet | XPCFlags::DataFlag | XPCFlags::Reply, std::move(*body))}};
    };
}

// The name is the only key inside "payload": {"payload": {"createService": {...}}} gives
// "createService". No key or several give an empty text.
std::string uhid_payload_name(const XpcReceived& m) {
    const auto* d = m.body ? m.body->as_dictionary() : nullptr;
    const auto* payload = d ? d->find("payload") : nullptr;
    const auto* p = payload ? payload->as_dictionary() : nullptr;
    return p && p->size() == 1 ? p->entries()[0].first : std::string();
}

FakeXpcService::Script uhid_script(std::optional<plist::Value> create_reply,
                                   std::function<plist::Value(const plist::Value& created)> listed) {
    // Shared, because the script is copied for each message; a description held by value would be
    // lost with the copy. Until a service is created, `listed` gets an empty dictionary.
    auto created = std::make_shared<plist::Value>(plist::Dictionary());
    return reply_script([=](const XpcReceived& m) -> std::optional<plist::Value> {
        const auto name = uhid_payload_name(m);
        if (name.empty()) return std::nullopt;
        // A non-empty name has already proved that the body, "payload" and its single entry exist.
        const auto& payload =
            *m.body->as_dictionary()->find("payload")->as_dictionary()->entries()[0].second.as_dictionary();
        if (name == "createService") {
            if (const auto* description = payload.find("_0")) *created = xpc_object_to_plist(*description);
            return create_reply;
        }
        if (name == "connectedServices") return listed(*created);
        return std::nullopt;
    });
}

// Builds the handshake answer for rsd_script. Ports are written as text, so {"x", 5000} is listed
// under "x" with "Port" set to "5000".
plist::Dictionary rsd_answer(const std::vector<std::pair<std::string, std::uint16_t>>& services) {
    plist::Dictionary list;
    for (const auto& [name, port] : services)
        list.set(name, plist::Dictionary{{"Entitlement", plist::Value("com.apple.mobile.lockdown.remote.trusted")},
                                         {"Port", plist::Value(std::to_string(port))},
                                         {"Properties", plist::Dictionary{{"UsesRemoteXPC", plist::Value(true)},
                                                                          {"ServiceVersion", plist::Value(1)}}}});
    return plist::Dictionary{
        {"MessageType", plist::Value("Handshake")},
        {"MessagingProtocolVersion", plist::Value(7)},
        {"UUID", plist::Value("5B3C1F7A-9E2D-4C61-8A0B-3D7E6F1A2B4C")},
        {"Properties", plist::Dictionary{{"ProductType", plist::Value("iPhone15,2")},
                                         {"ProductVersion", plist::Value("17.4")},
                                         {"UniqueDeviceID", plist::Value("00008120-0011223344556677")}}},
        {"Services", std::move(list)},
    };
}

// Mapping a port again adds an entry, and connect_tunnel_port takes the last match, so the newer
// one wins.
void LoopbackTunnelNet::map(std::uint16_t device_port, std::uint16_t local_port) {
    std::lock_guard lock(mutex_);
    ports_.emplace_back(device_port, local_port);
}

std::vector<std::uint16_t> LoopbackTunnelNet::connected_ports() const {
    std::lock_guard lock(mutex_);
    return connected_;
}

// The lock covers only the lookup and is released before the first co_await, so it is not held
// while the coroutine is suspended. A port is logged even when it is not mapped, but not after the
// network was closed.
Task<IoResult<std::unique_ptr<DeviceStream>>> LoopbackTunnelNet::connect_tunnel_port(std::uint16_t port) {
    std::optional<std::uint16_t> local;
    {
        std::lock_guard lock(mutex_);
        if (closed_) co_return std::unexpected(IoError::other("adapter closed"));
        for (auto [device, loopback] : ports_)
            if (device == port) local = loopback;
        connected_.push_back(port);
    }
    // An unmapped port looks to the host like one on which the device does not listen.
    if (!local) co_return std::unexpected(IoError::from(std::make_error_code(std::errc::connection_refused)));
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    auto [ec] = co_await socket.async_connect({asio::ip::address_v4::loopback(), *local},
                                              asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(IoError::from(ec));
    co_return make_tcp_stream(std::move(socket));
}

// These addresses are only reported; the connections themselves go to the loopback interface.
asio::ip::address LoopbackTunnelNet::host_address() const { return asio::ip::make_address("fd00:7e57::1"); }
asio::ip::address LoopbackTunnelNet::peer_address() const { return asio::ip::make_address("fd00:7e57::2"); }

}  // namespace pavoret::testbed
