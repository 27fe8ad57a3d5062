/*
 * Carries XPC messages over a small subset of HTTP/2 on a device stream. Callers run h2_connect,
 * then xpc_handshake, and only then send or receive. Incoming bytes gather in pending,
 * h2_read_frame cuts one frame off at a time, and handle_frame adjusts windows or queues payloads
 * per stream, from which recv_on assembles messages. Outgoing messages are encoded, split into
 * DATA frames by h2_send_data and held back by the send windows. All state sits in XpcConnection,
 * and nothing here reads in the background: frames are taken in only while a receive, or a send
 * short of window, calls h2_read_frame.
 */
#include "ostrel/xpc_connection.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include <pavoret-core/byte_order.h>
#include <pavoret-core/utf8.h>

#include "log.h"

namespace ostrel {
namespace {

auto log() { return detail::log("ostrel::xpc"); }

constexpr std::string_view client_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::uint8_t type_data = 0, type_headers = 1, type_rst = 3, type_settings = 4, type_goaway = 7,
                       type_window_update = 8;

// Appends the 9-byte HTTP/2 frame header, big-endian: 24-bit length, type, flags, 32-bit stream. A
// length of 16384 (0x4000) goes out as 00 40 00. The caller must append exactly that many payload
// bytes next, or the peer loses the frame boundaries.
void frame_header(std::vector<std::uint8_t>& out, std::size_t length, std::uint8_t type, std::uint8_t flags,
                  std::uint32_t stream) {
    out.insert(out.end(), {std::uint8_t(length >> 16), std::uint8_t(length >> 8), std::uint8_t(length), type, flags,
                           std::uint8_t(stream >> 24), std::uint8_t(stream >> 16), std::uint8_t(stream >> 8),
                           std::uint8_t(stream)});
}

// Streams whose DATA is kept for a reader: xpc_recv_root drains 1 and xpc_recv drains 3. Payloads
// on any other stream are credited back to the peer and discarded.
bool reading_stream(std::uint32_t s) { return s == 1 || s == 3; }

// Empty bytes with flush set still flush the socket. h2_send_data relies on this to push out
// batches it wrote earlier without flushing.
Task<Result<void>> write_out(XpcConnection& c, std::span<const std::uint8_t> bytes, bool flush) {
    if (!bytes.empty())
        if (auto w = co_await write_all(*c.socket, bytes); !w) co_return fail(OstrelError::socket(w.error()));
    if (flush)
        if (auto f = co_await c.socket->flush(); !f) co_return fail(OstrelError::socket(f.error()));
    co_return Result<void>();
}

// The header's verdict on a message at the front of a reading stream's
// buffer: its whole size when it may be kept, nothing when the header is
// not complete yet, 0 when it can never be read.
bool has_message_magic(std::span<const std::uint8_t> b) {
    // The magic is compared as a little-endian 32-bit value, unlike the big-endian HTTP/2 fields
    // around it. Fewer than 4 bytes count as no match.
    return b.size() >= 4 && (std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 |
                             std::uint32_t(b[3]) << 24) == xpc_message_magic;
}

std::optional<std::uint64_t> front_message_size(std::span<const std::uint8_t> b) {
    if (b.size() < xpc_header_size) return std::nullopt;
    const std::uint64_t body_len = xpc_body_len(b);
    if (!has_message_magic(b) || body_len > xpc_max_body_len) return 0;
    return xpc_header_size + body_len;
}

// Unread whole messages past the cap go, oldest first, so that a device
// writing to a stream nobody reads cannot grow our memory without end.
void limit_unread(XpcConnection& c, std::uint32_t s) {
    if (c.queued_bytes[s] <= xpc_max_queued_bytes) return;
    auto& buf = c.parse_buffers[s];
    // Payload boundaries are DATA frame boundaries, not message boundaries, so the queue is joined
    // onto the parse buffer before whole messages can be found. Queue order is kept, and older
    // bytes already in the buffer stay in front.
    for (auto& payload : c.receive_queues[s]) buf.append(payload);
    c.receive_queues[s].clear();
    std::size_t dropped = 0;
    while (buf.size() > xpc_max_queued_bytes) {
        auto size = front_message_size(buf.bytes());
        // Stops at a front message whose header is incomplete, whose header is unreadable (size
        // 0), or whose body has not fully arrived. Cutting into a partial message would leave the
        // buffer starting in the middle of a body.
        if (!size || *size == 0 || *size > buf.size()) break;
        buf.drop_front(std::size_t(*size));
        ++dropped;
    }
    if (dropped)
        log()->warn("Dropped {} unread XPC message(s) on stream {}: more than 16 MiB were waiting", dropped, s);
    if (buf.size() > xpc_max_queued_bytes) {
        // The front can never be read: keep its header so the next read fails
        // with it, and nothing of what follows.
        log()->warn("Discarding data behind an unreadable XPC message on stream {}", s);
        buf.truncate(xpc_header_size);
    }
    // The queue is empty by now, so the buffer holds every unread byte of this stream and the
    // count can be set outright.
    c.queued_bytes[s] = buf.size();
}

// Applies one frame to the connection. It may write replies but never reads, so h2_read_frame can
// call it without recursing.
Task<Result<void>> handle_frame(XpcConnection& c, H2Frame f) {
    std::vector<std::uint8_t> out;
    switch (f.kind) {
    case H2Frame::Kind::Settings:
        // Flag 1 marks the peer's acknowledgement of our own settings; it changes nothing and must
        // not be acknowledged in turn.
        if (f.flags == 1) co_return Result<void>();
        for (const auto& s : f.settings) {
            if (s.id != H2Setting::Id::InitialWindowSize) continue;
            // A new initial window shifts streams already in use by the difference, so what they
            // have sent still counts. With an old value of 65535 and 10000 bytes sent, a window
            // stands at 55535; a new value of 20000 gives a delta of -45535 and leaves 10000.
            // Windows may go below zero this way, hence the signed arithmetic. The delta has to be
            // taken before initial_window is overwritten.
            const std::int64_t delta = std::int64_t(s.value) - c.initial_window;
            c.initial_window = s.value;
            for (auto& [id, window] : c.stream_send_windows) window += delta;
        }
        write_h2_settings_frame(out, 1, f.stream_id, {});
        co_return co_await write_out(c, out, true);
    case H2Frame::Kind::WindowUpdate:
        if (f.stream_id == 0) c.connection_send_window += f.increment;
        else stream_send_window(c, f.stream_id), c.stream_send_windows[f.stream_id] += f.increment;
        co_return Result<void>();
    case H2Frame::Kind::Headers: co_return Result<void>();
    case H2Frame::Kind::Data: {
        const std::uint32_t s = f.stream_id;
        const bool known = c.receive_queues.contains(s);
        if (!known && c.warned_streams.insert(s).second)
            log()->warn("Received message for stream ID {} not in cache", s);
        // Taken before the payload is moved into the queue, since the credit below still needs the
        // size.
        const std::size_t n = f.payload.size();
        if (reading_stream(s)) {
            c.queued_bytes[s] += n;
            c.receive_queues[s].push_back(std::move(f.payload));
            limit_unread(c, s);
        }
        // HTTP/2 forbids a window update with an increment of 0, so empty DATA gets no credit.
        if (n == 0) co_return Result<void>();
        // DATA uses up both the connection's and the stream's window, so both are refilled. This
        // happens on arrival, not when the message is read, and also for payloads that were not
        // kept; otherwise an unread stream would use up the connection window and stall the
        // others.
        write_h2_window_update_frame(out, 0, std::uint32_t(n));
        write_h2_window_update_frame(out, s, std::uint32_t(n));
        co_return co_await write_out(c, out, true);
    }
    case H2Frame::Kind::RstStream:
        // A reset is tolerated once for a file stream whose body has been fully sent. Any other
        // reset is an error for whichever send or receive happened to be reading.
        if (c.file_transfer_streams.erase(f.stream_id)) co_return Result<void>();
        co_return fail(OstrelError::xpc(XpcError{XpcError::Kind::HttpStreamReset, 0, {}}));
    }
    co_return Result<void>();
}

// Tries the parse buffer first, then one queued payload, and only then the socket, because one
// payload may hold several messages and one message may span several payloads. Messages without a
// body or with an empty dictionary are skipped. Frames for the other stream read meanwhile are
// queued there, so waiting on one stream does not lose data of the other.
Task<Result<plist::Value>> recv_on(XpcConnection& c, std::uint32_t s) {
    for (;;) {
        auto m = xpc_try_parse_message(c, s);
        if (!m) co_return fail(m.error());
        if (*m) {
            const auto& body = (*m)->message;
            if (!body) continue;
            if (auto d = body->as_dictionary(); d && d->empty()) continue;
            co_return xpc_object_to_plist(*body);
        }
        auto& queue = c.receive_queues[s];
        if (!queue.empty()) {
            c.parse_buffers[s].append(queue.front());
            queue.pop_front();
            continue;
        }
        if (auto r = co_await h2_read_frame(c); !r) co_return fail(r.error());
    }
}

}  // namespace

void XpcParseBuffer::append(std::span<const std::uint8_t> b) {
    // Consumed bytes are erased only once they make up at least half of the storage, which keeps
    // the cost of moving the rest low. With 100 bytes stored, 50 consumed triggers the move and 40
    // does not.
    if (start_ > 0 && start_ >= data_.size() / 2) {
        data_.erase(data_.begin(), data_.begin() + std::ptrdiff_t(start_));
        start_ = 0;
    }
    data_.insert(data_.end(), b.begin(), b.end());
}
void XpcParseBuffer::drop_front(std::size_t n) {
    // Dropping only advances start_; a count beyond the unread bytes is clamped to them.
    start_ += std::min(n, size());
    if (start_ == data_.size()) data_.clear(), start_ = 0;
}
void XpcParseBuffer::truncate(std::size_t n) {
    // n counts from the first unread byte, so the consumed prefix is added back.
    if (n < size()) data_.resize(start_ + n);
}

void write_h2_setting(std::vector<std::uint8_t>& out, H2Setting s) {
    const auto id = std::uint16_t(s.id);
    out.insert(out.end(), {std::uint8_t(id >> 8), std::uint8_t(id), std::uint8_t(s.value >> 24),
                           std::uint8_t(s.value >> 16), std::uint8_t(s.value >> 8), std::uint8_t(s.value)});
}
void write_h2_settings_frame(std::vector<std::uint8_t>& out, std::uint8_t flags, std::uint32_t stream_id,
                             std::span<const H2Setting> settings) {
    frame_header(out, settings.size() * 6, type_settings, flags, stream_id);
    for (auto s : settings) write_h2_setting(out, s);
}
void write_h2_window_update_frame(std::vector<std::uint8_t>& out, std::uint32_t stream_id, std::uint32_t increment) {
    frame_header(out, 4, type_window_update, 0, stream_id);
    out.insert(out.end(), {std::uint8_t(increment >> 24), std::uint8_t(increment >> 16), std::uint8_t(increment >> 8),
                           std::uint8_t(increment)});
}
void write_h2_headers_frame(std::vector<std::uint8_t>& out, std::uint32_t stream_id) {
    // Flag 4 is END_HEADERS. The frame carries no header fields and serves just to open the
    // stream.
    frame_header(out, 0, type_headers, 4, stream_id);
}
void write_h2_data_frame(std::vector<std::uint8_t>& out, std::uint32_t stream_id, bool end_stream,
                         std::span<const std::uint8_t> payload) {
    frame_header(out, payload.size(), type_data, end_stream ? 1 : 0, stream_id);
    out.insert(out.end(), payload.begin(), payload.end());
}

// Has three outcomes: nothing when the frame is not complete yet, an error, or the frame with its
// full size including the 9-byte header, which the caller must remove from its input.
Result<std::optional<std::pair<H2Frame, std::size_t>>> parse_h2_frame(std::span<const std::uint8_t> b) {
    if (b.size() < 9) return std::nullopt;
    const std::size_t length = std::size_t(b[0]) << 16 | std::size_t(b[1]) << 8 | b[2];
    if (b.size() < 9 + length) return std::nullopt;
    const std::uint8_t type = b[3], flags = b[4];
    const auto payload = b.subspan(9, length);
    H2Frame f;
    f.stream_id = pavoret::load_be<std::uint32_t>(b.data() + 5);
    switch (type) {
    case type_data:
        f.kind = H2Frame::Kind::Data;
        f.end_stream = flags & 1;
        f.payload.assign(payload.begin(), payload.end());
        break;
    case type_headers: f.kind = H2Frame::Kind::Headers; break;
    case type_rst: f.kind = H2Frame::Kind::RstStream; break;
    case type_settings:
        f.kind = H2Frame::Kind::Settings;
        f.flags = flags;
        for (std::size_t i = 0; i + 6 <= length; i += 6) {
            const auto id = std::uint16_t(payload[i] << 8 | payload[i + 1]);
            // Only settings 3 (concurrent streams) and 4 (initial window) are accepted; any other
            // id fails the whole frame.
            if (id != 3 && id != 4) return fail(OstrelError::xpc(XpcError{XpcError::Kind::UnknownHttpSetting, id, {}}));
            f.settings.push_back({H2Setting::Id(id), pavoret::load_be<std::uint32_t>(payload.data() + i + 2)});
        }
        break;
    case type_goaway: {
        std::string text = "<MISSING>";
        // The first 8 bytes are the last stream id and the error code; the peer's debug text
        // follows. A payload of exactly 8 bytes gives an empty text, a shorter one keeps the
        // placeholder.
        if (length >= 8) {
            const std::string_view rest(reinterpret_cast<const char*>(payload.data()) + 8, length - 8);
            text = pavoret::core::utf8_lossy(rest);
        }
        return fail(OstrelError::xpc(XpcError{XpcError::Kind::HttpGoAway, 0, std::move(text)}));
    }
    case type_window_update:
        if (length != 4)
            return fail(OstrelError::unexpected_response("HTTP/2 window update frame body was not 4 bytes"));
        f.kind = H2Frame::Kind::WindowUpdate;
        f.increment = pavoret::load_be<std::uint32_t>(payload.data());
        break;
    default: return fail(OstrelError::xpc(XpcError{XpcError::Kind::UnknownFrame, type, {}}));
    }
    return std::make_pair(std::move(f), 9 + length);
}

// Creates the window at the current initial value on first use; later calls return the running
// balance.
std::int64_t stream_send_window(XpcConnection& c, std::uint32_t s) {
    return c.stream_send_windows.try_emplace(s, c.initial_window).first->second;
}

Task<Result<XpcConnection>> h2_connect(std::unique_ptr<DeviceStream> stream) {
    XpcConnection c(std::move(stream));
    // The preface has to be the first bytes on the connection, ahead of any frame.
    if (auto r = co_await write_out(c, as_bytes(client_preface), true); !r) co_return fail(r.error());
    co_return std::move(c);
}

// Opens streams 1 and 3 in a fixed order and only sends: it does not wait for the peer's answer,
// though a send that runs out of window will read frames.
Task<Result<void>> xpc_handshake(XpcConnection& c) {
    std::vector<std::uint8_t> out;
    const H2Setting settings[] = {{H2Setting::Id::MaxConcurrentStreams, 100},
                                  {H2Setting::Id::InitialWindowSize, 1048576}};
    write_h2_settings_frame(out, 0, 0, settings);
    if (auto r = co_await write_out(c, out, true); !r) co_return r;
    out.clear();
    // The initial window setting covers streams only; the connection window starts at 65535 and
    // grows only through updates. 65535 + 983041 = 1048576, which matches the stream windows
    // announced above.
    write_h2_window_update_frame(out, 0, 983041);
    if (auto r = co_await write_out(c, out, true); !r) co_return r;
    if (auto r = co_await h2_open_stream(c, 1); !r) co_return r;
    XPCMessage first{XPCFlags::AlwaysSet, std::nullopt, XPCObject(XpcDictionary())};
    if (auto r = co_await xpc_send_message(c, first); !r) co_return r;
    if (auto r = co_await h2_open_stream(c, 3); !r) co_return r;
    auto init =
        encode_xpc_message({XPCFlags::InitHandshake | XPCFlags::AlwaysSet, std::nullopt, std::nullopt}, c.msg_id);
    if (!init) co_return fail(init.error());
    // Sent with h2_send_data directly, because xpc_send_message always writes to stream 1.
    if (auto r = co_await h2_send_data(c, 3, *init, false); !r) co_return r;
    co_return co_await xpc_send_message(c, {0x201, std::nullopt, std::nullopt});
}

Task<Result<void>> xpc_send_object(XpcConnection& c, const XPCObject& object, bool want_reply) {
    XPCMessage m{XPCFlags::AlwaysSet | XPCFlags::DataFlag | (want_reply ? XPCFlags::WantingReply : 0u), std::nullopt,
                 object};
    co_return co_await xpc_send_message(c, m);
}

Task<Result<void>> xpc_send_message(XpcConnection& c, const XPCMessage& message) {
    auto bytes = encode_xpc_message(message, c.msg_id);
    if (!bytes) co_return fail(bytes.error());
    co_return co_await h2_send_data(c, 1, *bytes, false);
}

Task<Result<plist::Value>> xpc_recv(XpcConnection& c) { return recv_on(c, 3); }
Task<Result<plist::Value>> xpc_recv_root(XpcConnection& c) { return recv_on(c, 1); }

// Uses a stream of its own: an XPC header message carrying transfer_id as its message id, then the
// raw bytes, then an empty frame that ends the stream. The span is not copied, so the caller must
// keep the bytes alive until the task completes.
Task<Result<void>> xpc_send_file(XpcConnection& c, std::uint64_t transfer_id, std::span<const std::uint8_t> bytes) {
    const std::uint32_t s = c.new_stream_id;
    // Advanced before the first suspension, so another transfer started meanwhile gets a different
    // stream. The step of 2 keeps the ids at the same parity, as HTTP/2 requires of one side's
    // streams.
    c.new_stream_id += 2;
    if (auto r = co_await h2_open_stream(c, s); !r) co_return r;
    auto head = encode_xpc_message({0x100001, std::nullopt, std::nullopt}, transfer_id);
    if (!head) co_return fail(head.error());
    if (auto r = co_await h2_send_data(c, s, *head, false); !r) co_return r;
    if (auto r = co_await h2_send_data(c, s, bytes, false); !r) co_return r;
    // Registered before the end of stream goes out, so a reset that answers it is accepted by
    // handle_frame.
    c.file_transfer_streams.insert(s);
    co_return co_await h2_send_data(c, s, {}, true);
}

Task<Result<void>> h2_open_stream(XpcConnection& c, std::uint32_t s) {
    // Indexing creates the queue, which marks the stream as known; without it incoming DATA would
    // be logged as unexpected.
    c.receive_queues[s];
    std::vector<std::uint8_t> out;
    write_h2_headers_frame(out, s);
    co_return co_await write_out(c, out, true);
}

Task<Result<void>> h2_send_data(XpcConnection& c, std::uint32_t s, std::span<const std::uint8_t> bytes,
                                bool end_stream) {
    std::vector<std::uint8_t> out;
    // Empty DATA costs no window, so it is sent at once, even when the windows are exhausted.
    if (bytes.empty()) {
        write_h2_data_frame(out, s, end_stream, {});
        co_return co_await write_out(c, out, true);
    }
    // Frames gather in `out` and go out in batches; whatever is gathered is
    // written before waiting for window, or the peer could never answer.
    constexpr std::size_t batch = 256 * 1024;
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        std::size_t chunk = std::min(h2_max_chunk, bytes.size() - offset);
        for (;;) {
            // Recomputed on every pass, since the frame just read may have changed either window.
            // The smaller of the two decides.
            const std::int64_t available = std::min(c.connection_send_window, stream_send_window(c, s));
            // A peer whose streams start below one full frame gets frames cut
            // to its window, or it would never be sent anything.
            if (c.initial_window < std::int64_t(h2_max_chunk) && available > 0)
                chunk = std::min(chunk, std::size_t(available));
            if (available >= std::int64_t(chunk)) break;
            if (auto r = co_await write_out(c, out, true); !r) co_return r;
            out.clear();
            // Any frame may arrive here, not just a window update; DATA is queued for a later
            // receive.
            if (auto r = co_await h2_read_frame(c); !r) co_return r;
        }
        const bool last = offset + chunk == bytes.size();
        write_h2_data_frame(out, s, last && end_stream, bytes.subspan(offset, chunk));
        // Charged when the frame is gathered, not when it is written, so the next pass already
        // sees the reduced windows.
        c.connection_send_window -= std::int64_t(chunk);
        c.stream_send_windows[s] -= std::int64_t(chunk);
        offset += chunk;
        if (out.size() >= batch) {
            if (auto r = co_await write_out(c, out, false); !r) co_return r;
            out.clear();
        }
    }
    co_return co_await write_out(c, out, true);
}

// Processes exactly one frame, using bytes left in pending before touching the socket. A read may
// bring several frames or part of one; the remainder stays for the next call.
Task<Result<void>> h2_read_frame(XpcConnection& c) {
    for (;;) {
        auto parsed = parse_h2_frame(c.pending);
        if (!parsed) co_return fail(parsed.error());
        if (*parsed) {
            auto [frame, size] = std::move(**parsed);
            // Removed before handling, so a frame whose handling fails is not processed a second
            // time.
            c.pending.erase(c.pending.begin(), c.pending.begin() + std::ptrdiff_t(size));
            co_return co_await handle_frame(c, std::move(frame));
        }
        std::uint8_t buf[16384];
        auto n = co_await c.socket->read(Bytes(buf, sizeof buf));
        if (!n) co_return fail(OstrelError::socket(n.error()));
        if (*n == 0) co_return fail(OstrelError::unexpected_response("HTTP/2 connection closed by peer"));
        c.pending.insert(c.pending.end(), buf, buf + *n);
    }
}

// Returns nothing while more bytes are needed. Only a decoded message is removed from the buffer;
// after an error the bytes stay, and the next call meets the same front again.
Result<std::optional<XPCMessage>> xpc_try_parse_message(XpcConnection& c, std::uint32_t s) {
    auto& buf = c.parse_buffers[s];
    const auto b = buf.bytes();
    // Checked before decoding, so an oversized body is refused from its header alone instead of
    // being waited for.
    if (reading_stream(s) && b.size() >= xpc_header_size && has_message_magic(b) && xpc_body_len(b) > xpc_max_body_len)
        return fail(OstrelError::unexpected_response(
            fmt::format("XPC message body of {} bytes is over the 16 MiB limit", xpc_body_len(b))));
    auto m = decode_xpc_message(b);
    if (!m) {
        const auto k = m.error().kind();
        if (k == OstrelError::Kind::NotEnoughBytes || k == OstrelError::Kind::CdTunnel) return std::nullopt;
        return fail(m.error());
    }
    const auto used = std::size_t(std::min<std::uint64_t>(xpc_header_size + xpc_body_len(b), b.size()));
    buf.drop_front(used);
    auto& queued = c.queued_bytes[s];
    // Clamped because the counter is unsigned: with 100 counted and 124 used it becomes 0 instead
    // of wrapping to a huge value that would trip the cap in limit_unread.
    queued -= std::min(queued, used);
    return std::optional<XPCMessage>(std::move(*m));
}

}  // namespace ostrel
