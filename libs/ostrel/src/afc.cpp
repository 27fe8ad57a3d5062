/*
 * Turns file operations on a device into request packets on a DeviceConnection and turns the
 * replies into values or errors. A path or handle operation lays out its arguments as a header
 * payload, and afc_request numbers and sends the packet, then reads the next packet on the stream
 * as its answer. Requests on one AfcClient therefore must not overlap: they share its connection
 * and its packet counter. afc_read_packet also turns error statuses from the device into failures,
 * so the operations above it only pass errors on. A file opened here yields an AfcFileHandle,
 * which must be closed explicitly because its destructor can only print a warning.
 */
#include "ostrel/afc.h"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <pavoret-core/byte_order.h>

#include "log.h"

namespace ostrel {
namespace {

auto log() { return detail::log("ostrel::afc"); }

// Handles, modes and link types go on the wire as 8 little-endian bytes: 3 becomes 03 00 00 00 00
// 00 00 00.
std::vector<std::uint8_t> u64_bytes(std::uint64_t v) {
    std::vector<std::uint8_t> out(8);
    pavoret::store_le<std::uint64_t>(out.data(), v);
    return out;
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    for (auto b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

// Strict check by decoding: each sequence is rebuilt into its code point, which is then tested for
// range. A stray continuation byte such as 0x80 matches no lead pattern and fails at once.
bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto b = std::uint8_t(s[i]);
        std::size_t n = 0;
        std::uint32_t cp = 0;
        if (b < 0x80) n = 1, cp = b;
        else if ((b & 0xE0) == 0xC0) n = 2, cp = b & 0x1F;
        else if ((b & 0xF0) == 0xE0) n = 3, cp = b & 0x0F;
        else if ((b & 0xF8) == 0xF0) n = 4, cp = b & 0x07;
        else return false;
        // Must come before the loop below, which reads n - 1 bytes past the lead byte; a sequence
        // cut off by the end of the text is invalid.
        if (i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k) {
            const auto c = std::uint8_t(s[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        // Smallest code point that needs n bytes, indexed by n, so overlong forms are refused. C0
        // 80 decodes to 0, below 0x80, and fails; ED A0 80 decodes to 0xD800 and fails as a
        // surrogate.
        static constexpr std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n;
    }
    return true;
}

// Parses the whole text as a decimal number, with nothing but one leading sign allowed beside the
// digits. A minus is accepted only for signed types; for unsigned ones it fails as a non-digit.
// Empty text, a lone sign and overflow give nullopt.
template <class T>
std::optional<T> decimal(std::string_view s) {
    bool negative = false;
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    else if (std::is_signed_v<T> && !s.empty() && s.front() == '-') negative = true, s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = std::uint64_t(c - '0');
        // Tests before multiplying, so v * 10 + d cannot wrap. For d = 5 the largest v let through
        // is (UINT64_MAX - 5) / 10.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    if constexpr (std::is_signed_v<T>) {
        if (negative) {
            // The magnitude of a negative number may be one larger than INT64_MAX, since INT64_MIN
            // is -2^63.
            if (v > std::uint64_t(INT64_MAX) + 1) return std::nullopt;
            // Negating v directly would overflow for 2^63. Taking one off first gives -(2^63 - 1)
            // - 1, which is INT64_MIN; for "-0" the unsigned subtraction wraps, converts to -1,
            // and the result is 0.
            return T(-std::int64_t(v - 1) - 1);
        }
        if (v > std::uint64_t(INT64_MAX)) return std::nullopt;
    }
    return T(v);
}

}  // namespace

std::string AfcPacketHeader::debug() const {
    return fmt::format(
        "AfcPacketHeader {{ magic: {}, entire_len: {}, header_payload_len: {}, packet_num: {}, operation: {} }}", magic,
        entire_len, header_payload_len, packet_num, operation);
}

// Both payloads are printed in full as hex, so the text grows to twice their size.
std::string AfcPacket::debug() const {
    return fmt::format("AfcPacket {{ header: {}, header_payload: {}, payload: {} }}", header.debug(),
                       hex(header_payload), hex(payload));
}

// Five little-endian 64-bit fields at fixed offsets, 8 bytes apart. read_afc_header must keep the
// same order.
std::array<std::uint8_t, afc_header_size> write_afc_header(const AfcPacketHeader& h) {
    std::array<std::uint8_t, afc_header_size> out{};
    pavoret::store_le<std::uint64_t>(out.data(), h.magic);
    pavoret::store_le<std::uint64_t>(out.data() + 8, h.entire_len);
    pavoret::store_le<std::uint64_t>(out.data() + 16, h.header_payload_len);
    pavoret::store_le<std::uint64_t>(out.data() + 24, h.packet_num);
    pavoret::store_le<std::uint64_t>(out.data() + 32, h.operation);
    return out;
}

AfcPacketHeader read_afc_header(std::span<const std::uint8_t, afc_header_size> b) {
    return {pavoret::load_le<std::uint64_t>(b.data()), pavoret::load_le<std::uint64_t>(b.data() + 8),
            pavoret::load_le<std::uint64_t>(b.data() + 16), pavoret::load_le<std::uint64_t>(b.data() + 24),
            pavoret::load_le<std::uint64_t>(b.data() + 32)};
}

// The header goes out as it stands; its lengths are not recomputed here, so they must already
// match the two payloads, as build_afc_packet makes them.
std::vector<std::uint8_t> serialize_afc_packet(const AfcPacket& p) {
    const auto head = write_afc_header(p.header);
    std::vector<std::uint8_t> out(head.begin(), head.end());
    out.insert(out.end(), p.header_payload.begin(), p.header_payload.end());
    out.insert(out.end(), p.payload.begin(), p.payload.end());
    return out;
}

// Fills in the lengths from the payload sizes, which is why they are computed before the vectors
// are moved away. Both lengths include the header itself: with a 40-byte header, an 8-byte header
// payload and 4 bytes of payload give header_payload_len 48 and entire_len 52. The magic stays at
// the header's default. The client's counter advances even if the packet is never sent
// successfully.
AfcPacket build_afc_packet(AfcClient& client, AfcOpcode operation, std::vector<std::uint8_t> header_payload,
                           std::vector<std::uint8_t> payload) {
    AfcPacket p;
    p.header.entire_len = afc_header_size + header_payload.size() + payload.size();
    p.header.header_payload_len = afc_header_size + header_payload.size();
    p.header.packet_num = client.packet_num++;
    p.header.operation = std::uint64_t(operation);
    p.header_payload = std::move(header_payload);
    p.payload = std::move(payload);
    return p;
}

Task<Result<void>> afc_send_packet(DeviceConnection& connection, const AfcPacket& packet) {
    const auto bytes = serialize_afc_packet(packet);
    if (!connection.stream) co_return fail(OstrelError::Kind::NoEstablishedConnection);
    // Zero-based index of the last slice, for the trace line only. The minus one keeps an exact
    // multiple of the slice size from counting a slice too many.
    const std::size_t last = bytes.empty() ? 0 : (bytes.size() - 1) / afc_send_slice;
    for (std::size_t i = 0, at = 0; at < bytes.size(); ++i, at += afc_send_slice) {
        log()->trace("Writing {}/{}", i, last);
        const auto n = std::min(afc_send_slice, bytes.size() - at);
        if (auto w = co_await write_all(*connection.stream, ConstBytes(bytes).subspan(at, n)); !w)
            co_return fail(OstrelError::socket(w.error()));
    }
    if (auto f = co_await connection.stream->flush(); !f) co_return fail(OstrelError::socket(f.error()));
    co_return Result<void>();
}

// Reads exactly one packet: the fixed header, then the header payload, then the payload. A Status
// packet with a nonzero code becomes an error, while code 0 is returned like an ordinary packet.
Task<Result<AfcPacket>> afc_read_packet(DeviceConnection& connection, std::uint64_t max_packet) {
    // A caller can lower the general limit but not raise it.
    max_packet = std::min(max_packet, afc_max_packet);
    if (!connection.stream) co_return fail(OstrelError::Kind::NoEstablishedConnection);
    std::array<std::uint8_t, afc_header_size> head{};
    if (auto r = co_await read_exact(*connection.stream, head); !r) co_return fail(OstrelError::socket(r.error()));
    AfcPacket p;
    p.header = read_afc_header(head);
    const auto& h = p.header;
    // The operation is tested before the magic, so a header wrong in both reports UnknownOpcode.
    if (h.operation < 1 || h.operation > 30) co_return fail(OstrelError::afc(AfcError::UnknownOpcode));
    if (h.magic != afc_magic) co_return fail(OstrelError::afc(AfcError::InvalidMagic));
    // The lengths come from the device: check them before reading or
    // allocating anything.
    if (h.header_payload_len < afc_header_size || h.entire_len < h.header_payload_len)
        co_return fail(OstrelError::unexpected_response(fmt::format(
            "AFC packet lengths are malformed (entire {}, header {})", h.entire_len, h.header_payload_len)));
    // Since header_payload_len is at most entire_len, this one limit bounds both buffers below,
    // and the checks above keep their size subtractions from wrapping.
    if (h.entire_len > max_packet)
        co_return fail(OstrelError::unexpected_response(
            fmt::format("AFC packet of {} bytes exceeds the limit of {}", h.entire_len, max_packet)));
    p.header_payload.resize(h.header_payload_len - afc_header_size);
    if (auto r = co_await read_exact(*connection.stream, p.header_payload); !r)
        co_return fail(OstrelError::socket(r.error()));
    p.payload.resize(h.entire_len - h.header_payload_len);
    if (auto r = co_await read_exact(*connection.stream, p.payload); !r) co_return fail(OstrelError::socket(r.error()));
    // The status is judged only after both payloads have been read, so an error reported by the
    // device leaves the stream at the start of the next packet.
    if (h.operation != std::uint64_t(AfcOpcode::Status)) co_return p;
    if (p.header_payload.size() < 8) {
        log()->error("AFC returned error opcode, but not a code");
        co_return fail(OstrelError::unexpected_response("AFC error status response too short for error code"));
    }
    const auto code = pavoret::load_le<std::uint64_t>(p.header_payload.data());
    if (code == 0) co_return p;
    // Only codes in these ranges are cast to AfcError. The rest, such as 1, 24 or 37, become
    // UnknownError.
    if ((code >= 2 && code <= 23) || (code >= 30 && code <= 36)) co_return fail(OstrelError::afc(AfcError(code)));
    co_return fail(OstrelError::afc(AfcError::UnknownError));
}

// One full exchange. A failed send returns without waiting for a reply, and an error status from
// the device arrives as a failure too, so a value means the device did not refuse. max_reply
// bounds the whole reply packet, header included.
Task<Result<AfcPacket>> afc_request(AfcClient& client, AfcOpcode operation, std::vector<std::uint8_t> header_payload,
                                    std::vector<std::uint8_t> payload, std::uint64_t max_reply) {
    const auto packet = build_afc_packet(client, operation, std::move(header_payload), std::move(payload));
    if (auto sent = co_await afc_send_packet(client.connection, packet); !sent) co_return fail(sent.error());
    co_return co_await afc_read_packet(client.connection, max_reply);
}

// Splits at zero bytes and pairs the pieces as key, value, key, value. The last piece needs no
// terminator, and empty pieces are skipped.
std::map<std::string, std::string> parse_afc_key_values(std::span<const std::uint8_t> bytes) {
    std::vector<std::string> parts;
    for (std::size_t at = 0; at < bytes.size();) {
        std::size_t end = at;
        while (end < bytes.size() && bytes[end] != 0) ++end;
        if (end > at) {
            std::string part(reinterpret_cast<const char*>(bytes.data() + at), end - at);
            // Invalid UTF-8 ends the parsing, but the pieces before it are still paired.
            if (!valid_utf8(part)) break;
            parts.push_back(std::move(part));
        }
        at = end + 1;
    }
    std::map<std::string, std::string> out;
    // A key without a value at the end is dropped, so "a", "b", "c" gives only a = b. A repeated
    // key keeps its last value.
    for (std::size_t i = 0; i + 1 < parts.size(); i += 2) out[parts[i]] = parts[i + 1];
    return out;
}

// Consumes the map: each known key is moved out, so whatever remains is unknown to this reader and
// is logged rather than refused. A number that does not parse counts as a missing attribute, just
// like an absent key.
Result<AfcFileInfo> read_afc_file_info(std::map<std::string, std::string>& kvs) {
    const auto take = [&](const char* key) -> std::optional<std::string> {
        auto it = kvs.find(key);
        if (it == kvs.end()) return std::nullopt;
        auto v = std::move(it->second);
        kvs.erase(it);
        return v;
    };
    const auto size = take("st_size");
    const auto blocks = take("st_blocks");
    const auto birth = take("st_birthtime");
    const auto mtime = take("st_mtime");
    const auto nlink = take("st_nlink");
    const auto ifmt = take("st_ifmt");
    AfcFileInfo info;
    // The one attribute that may be absent, so it is not part of the check below.
    info.link_target = take("st_link_target");
    const auto missing = [] { return fail(OstrelError::afc(AfcError::MissingAttribute)); };
    const auto u_size = size ? decimal<std::uint64_t>(*size) : std::nullopt;
    const auto u_blocks = blocks ? decimal<std::uint64_t>(*blocks) : std::nullopt;
    const auto i_birth = birth ? decimal<std::int64_t>(*birth) : std::nullopt;
    const auto i_mtime = mtime ? decimal<std::int64_t>(*mtime) : std::nullopt;
    if (!u_size || !u_blocks || !i_birth || !i_mtime || !nlink || !ifmt) return missing();
    info.size = *u_size;
    info.blocks = *u_blocks;
    info.creation = *i_birth;
    info.modification = *i_mtime;
    info.link_count = *nlink;
    info.kind = *ifmt;
    if (!kvs.empty()) log()->warn("File info kvs not empty: {}", kvs);
    return info;
}

Task<Result<AfcFileInfo>> afc_get_file_info(AfcClient& client, std::string_view path) {
    auto reply =
        co_await afc_request(client, AfcOpcode::GetFileInfo, {path.begin(), path.end()}, {}, afc_max_small_reply);
    if (!reply) co_return fail(reply.error());
    auto kvs = parse_afc_key_values(reply->payload);
    co_return read_afc_file_info(kvs);
}

// Both paths share the header payload, each ended by a zero byte so that the device can tell where
// the first one stops.
Task<Result<void>> afc_rename_path(AfcClient& client, std::string_view from, std::string_view to) {
    std::vector<std::uint8_t> head(from.begin(), from.end());
    head.push_back(0);
    head.insert(head.end(), to.begin(), to.end());
    head.push_back(0);
    auto reply = co_await afc_request(client, AfcOpcode::RenamePath, std::move(head), {}, afc_max_small_reply);
    if (!reply) co_return fail(reply.error());
    co_return Result<void>();
}

// Layout of the header payload: 8 bytes of link type, then the target and the link path, each
// ended by a zero byte. The target comes first.
Task<Result<void>> afc_make_link(AfcClient& client, AfcLinkType type, std::string_view target, std::string_view link) {
    auto head = u64_bytes(std::uint64_t(type));
    head.insert(head.end(), target.begin(), target.end());
    head.push_back(0);
    head.insert(head.end(), link.begin(), link.end());
    head.push_back(0);
    auto reply = co_await afc_request(client, AfcOpcode::MakeLink, std::move(head), {}, afc_max_small_reply);
    if (!reply) co_return fail(reply.error());
    co_return Result<void>();
}

Task<Result<void>> afc_remove_path(AfcClient& client, std::string_view path) {
    auto reply =
        co_await afc_request(client, AfcOpcode::RemovePath, {path.begin(), path.end()}, {}, afc_max_small_reply);
    if (!reply) co_return fail(reply.error());
    co_return Result<void>();
}

// The mode precedes the path, which needs no terminator because it runs to the end of the header
// payload. The descriptor comes back as the first 8 bytes of the reply's header payload.
Task<Result<AfcFileHandle>> afc_file_open(AfcClient& client, std::string_view path, std::uint64_t mode) {
    auto head = u64_bytes(mode);
    head.insert(head.end(), path.begin(), path.end());
    auto reply = co_await afc_request(client, AfcOpcode::FileOpen, std::move(head), {}, afc_max_small_reply);
    if (!reply) co_return fail(reply.error());
    if (reply->header_payload.size() < 8) {
        log()->warn("Header payload fd is less than 8 bytes");
        co_return fail(OstrelError::unexpected_response("AFC FileOpen response header payload too short for fd"));
    }
    co_return AfcFileHandle(client, pavoret::load_le<std::uint64_t>(reply->header_payload.data()));
}

// Marks the source as closed so that its destructor stays silent; the duty to call close() moves
// to the new handle.
AfcFileHandle::AfcFileHandle(AfcFileHandle&& o) noexcept : client_(o.client_), fd_(o.fd_), closed_(o.closed_) {
    o.closed_ = true;  // the moved-from handle owns nothing
}

// Closing needs a request and a wait for its reply, which a destructor cannot co_await, so an
// unclosed handle is only reported.
AfcFileHandle::~AfcFileHandle() {
    if (!closed_) warn_afc_fd_dropped();
}

// Sends one Write request per chunk and waits for each reply before the next. If one fails, the
// earlier chunks have already been accepted. The caller's bytes must stay alive until the task
// ends, since every chunk is copied from them only when its turn comes. Empty data sends nothing.
Task<Result<void>> AfcFileHandle::write(std::span<const std::uint8_t> data) {
    for (std::size_t at = 0; at < data.size(); at += afc_write_chunk) {
        const auto chunk = data.subspan(at, std::min(afc_write_chunk, data.size() - at));
        auto reply = co_await afc_request(*client_, AfcOpcode::Write, u64_bytes(fd_), {chunk.begin(), chunk.end()},
                                          afc_max_small_reply);
        if (!reply) co_return fail(reply.error());
    }
    co_return Result<void>();
}

Task<Result<void>> AfcFileHandle::close() {
    auto reply = co_await afc_request(*client_, AfcOpcode::FileClose, u64_bytes(fd_), {}, afc_max_small_reply);
    if (!reply) co_return fail(reply.error());
    // Set only after the device has confirmed, so a handle whose close failed still warns when
    // destroyed.
    closed_ = true;
    co_return Result<void>();
}

void warn_afc_fd_dropped() {
    std::fputs("error: AFC file descriptor dropped without calling .close().await\n", stdout);
    std::fflush(stdout);
}

}  // namespace ostrel
