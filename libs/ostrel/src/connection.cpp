/*
 * Carries plists to and from a device over a byte stream, as a 4-byte big-endian length followed
 * by the body. Sockets are wrapped as DeviceStream, whose reads and writes may stop short;
 * read_exact and write_all loop until the span is done, and read_plist and send_plist build
 * messages on them. An error reply becomes an OstrelError before the caller sees the dictionary.
 * The stream in a DeviceConnection is shared state: once it reports itself broken after a failure
 * it is dropped, and later calls fail with NoEstablishedConnection. Replies are not matched to
 * requests, so callers must send and read in the order the service expects.
 */
#include "ostrel/connection.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "log.h"

namespace ostrel {
namespace {

auto log() { return detail::log("ostrel"); }

// One template serves TCP and Unix sockets, and kind_ is used only in the debug text. as_tuple
// makes asio hand back the error code as a value, so a failed transfer comes out as an IoError and
// not as an exception.
template <class Socket>
class SocketStream final : public DeviceStream {
public:
    SocketStream(Socket socket, std::string kind) : socket_(std::move(socket)), kind_(std::move(kind)) {}

    Task<IoResult<std::size_t>> read(Bytes buffer) override {
        // read_exact takes a count of 0 as the end of the stream, but its loop never asks with an
        // empty buffer, so this early return is not mistaken for one.
        if (buffer.empty()) co_return 0;
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                        asio::experimental::as_tuple(asio::use_awaitable));
        if (ec == asio::error::eof) co_return 0;
        if (ec) co_return std::unexpected(IoError::from(ec));
        co_return n;
    }

    Task<IoResult<std::size_t>> write(ConstBytes bytes) override {
        if (bytes.empty()) co_return 0;
        auto [ec, n] = co_await socket_.async_write_some(asio::buffer(bytes.data(), bytes.size()),
                                                         asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) co_return std::unexpected(IoError::from(ec));
        co_return n;
    }

    // The buffers go out in one call, but the count may end inside one of them, so the caller has
    // to work out where to go on.
    Task<IoResult<std::size_t>> write_vectored(std::span<const ConstBytes> buffers) override {
        std::vector<asio::const_buffer> bufs;
        for (auto b : buffers) bufs.emplace_back(b.data(), b.size());
        auto [ec, n] = co_await socket_.async_write_some(bufs, asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) co_return std::unexpected(IoError::from(ec));
        co_return n;
    }
    bool is_write_vectored() const override { return true; }

    Task<IoResult<void>> flush() override { co_return IoResult<void>(); }

    // Closes only the sending side, so replies still on their way can be read. A socket that is no
    // longer connected counts as shut down already.
    Task<IoResult<void>> shutdown() override {
        std::error_code ec;
        socket_.shutdown(Socket::shutdown_send, ec);
        if (ec && ec != asio::error::not_connected) co_return std::unexpected(IoError::from(ec));
        co_return IoResult<void>();
    }

    std::string debug() const override {
        std::error_code ec;
        auto peer = socket_.remote_endpoint(ec);
        if (ec) return kind_ + " { peer: ? }";
        if constexpr (std::is_same_v<Socket, asio::ip::tcp::socket>)
            return fmt::format("{} {{ peer: {}:{} }}", kind_, peer.address().to_string(), peer.port());
        else return fmt::format("{} {{ peer: {} }}", kind_, peer.path());
    }

private:
    Socket socket_;
    std::string kind_;
};

}  // namespace

// Fallback for streams without gathered writes: it sends from the first buffer that is not empty
// and returns that count as a short write. With sizes 0, 8 and 20 it returns at most 8. If all are
// empty, it returns 0 without calling write.
Task<IoResult<std::size_t>> DeviceStream::write_vectored(std::span<const ConstBytes> buffers) {
    for (auto b : buffers)
        if (!b.empty()) co_return co_await write(b);
    co_return 0;
}

Task<IoResult<void>> read_exact(DeviceStream& stream, Bytes buffer) {
    std::size_t done = 0;
    while (done < buffer.size()) {
        auto n = co_await stream.read(buffer.subspan(done));
        if (!n) co_return std::unexpected(n.error());
        // The peer closed before the span was full. Reading on would give 0 again and the loop
        // would not end.
        if (*n == 0) co_return std::unexpected(IoError::unexpected_eof());
        done += *n;
    }
    co_return IoResult<void>();
}

Task<IoResult<void>> write_all(DeviceStream& stream, ConstBytes bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        auto n = co_await stream.write(bytes.subspan(done));
        if (!n) co_return std::unexpected(n.error());
        // A count of 0 makes no progress, so it is reported as a broken pipe and not tried again
        // without end.
        if (*n == 0) co_return std::unexpected(IoError::from(std::make_error_code(std::errc::broken_pipe)));
        done += *n;
    }
    co_return IoResult<void>();
}

std::unique_ptr<DeviceStream> make_tcp_stream(asio::ip::tcp::socket socket) {
    std::error_code ec;
    // send_plist writes the length word and the body separately; with Nagle's algorithm on, the
    // body could wait until the word is acknowledged. A failure to set the option is not reported,
    // as the stream also works without it.
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    return std::make_unique<SocketStream<asio::ip::tcp::socket>>(std::move(socket), "TcpStream");
}

std::unique_ptr<DeviceStream> make_unix_stream(asio::local::stream_protocol::socket socket) {
    return std::make_unique<SocketStream<asio::local::stream_protocol::socket>>(std::move(socket), "UnixStream");
}

namespace {

// The first text of a value that is not UTF-8, for the Utf8 error.
std::optional<std::string> first_bad_text(const plist::Value& v) {
    if (auto s = v.as_string(); s && !plist::valid_utf8(*s)) return *s;
    // Keys are text too, and each is checked before its value. The walk goes depth first and stops
    // at the first hit.
    if (auto d = v.as_dictionary()) {
        for (const auto& [k, x] : *d) {
            if (!plist::valid_utf8(k)) return k;
            if (auto bad = first_bad_text(x)) return bad;
        }
    }
    if (auto a = v.as_array())
        for (const auto& x : *a)
            if (auto bad = first_bad_text(x)) return bad;
    return std::nullopt;
}

// A stream that failed for good is dropped, so later requests say so.
void drop_if_broken(DeviceConnection& c) {
    if (c.stream && c.stream->broken()) c.stream.reset();
}

}  // namespace

// Returns nothing if the reply has no Error key. A string is used as the error's name; for an
// integer, ErrorString is preferred and the number's own text is the fallback. An Error of another
// type still counts as a failure, so such a reply is not passed on as a success.
std::optional<OstrelError> device_error_of(const plist::Dictionary& reply) {
    const plist::Value* error = reply.find("Error");
    if (!error) return std::nullopt;
    std::string text;
    if (auto s = error->as_string()) {
        text = *s;
    } else if (auto i = error->as_integer()) {
        const plist::Value* es = reply.find("ErrorString");
        text = es && es->as_string() ? *es->as_string() : i->text();
    } else {
        log()->error("Error is not a string or integer from read_plist: {}", plist::debug_text(*error));
        return OstrelError::unexpected_response("error value is not a string or integer");
    }
    // The mapping gets the name alone; the description is added only when no mapping is found. An
    // unmapped "Foo" with the description "bar" becomes "Foo (bar)".
    if (auto mapped = map_device_error(text, reply)) return mapped;
    const plist::Value* description = reply.find("ErrorDescription");
    if (description && description->as_string()) text += " (" + *description->as_string() + ")";
    return OstrelError::unknown_error_type(std::move(text));
}

// read_bytes is added to and not reset, so one counter can run over many calls. It grows by 4 once
// the length word is in, and by the body's length once that is accepted, before the body arrives.
// browse_user_apps relies on this: a growth of exactly 4 with an UnexpectedResponse tells it that
// the length was refused.
Task<Result<plist::Dictionary>> read_plist(DeviceConnection& c, std::uint32_t max_bytes, std::uint64_t* read_bytes) {
    max_bytes = std::min(max_bytes, max_message_bytes);
    if (!c.stream) co_return fail(OstrelError::Kind::NoEstablishedConnection);
    OSTREL_DEBUG(log(), "Reading response size");
    std::uint8_t word[4];
    if (auto r = co_await read_exact(*c.stream, word); !r) {
        drop_if_broken(c);
        co_return fail(OstrelError::socket(r.error()));
    }
    // Big-endian: the bytes 00 00 01 2C give 1 * 256 + 44 = 300.
    const std::uint32_t length =
        std::uint32_t(word[0]) << 24 | std::uint32_t(word[1]) << 16 | std::uint32_t(word[2]) << 8 | word[3];
    if (read_bytes) *read_bytes += sizeof word;
    // Tested before the body is allocated, so a length sent by the peer cannot reserve more than
    // the limit. The refused body stays unread, so another read on this stream would not start at
    // a length word.
    if (length > max_bytes)
        co_return fail(OstrelError::unexpected_response(
            fmt::format("message of {} bytes is larger than the limit of {} bytes", length, max_bytes)));
    if (read_bytes) *read_bytes += length;
    std::string body(length, '\0');
    if (auto r = co_await read_exact(*c.stream, as_writable_bytes(body)); !r) {
        drop_if_broken(c);
        co_return fail(OstrelError::socket(r.error()));
    }
    auto value = plist::from_bytes(body);
    if (!value) co_return fail(OstrelError::plist(value.error().debug()));
    plist::Dictionary* dict = value->as_dictionary();
    if (!dict) co_return fail(OstrelError::plist("top value is not a dictionary"));
    OSTREL_DEBUG(log(), "Received plist: {}", pretty_print_plist(plist::redacted(plist::Value(*dict)), 0));
    // The whole message has been read by now, so an error reply leaves the stream at the start of
    // the next message.
    if (auto error = device_error_of(*dict)) co_return fail(std::move(*error));
    co_return std::move(*dict);
}

Task<Result<void>> send_plist(DeviceConnection& c, plist::Value message) {
    if (!c.stream) co_return fail(OstrelError::Kind::NoEstablishedConnection);
    OSTREL_DEBUG(log(), "Sending plist: {}", pretty_print_plist(plist::redacted(message), 0));
    // Encoding comes before the first write, so a message that cannot be encoded sends no bytes
    // and the connection keeps its place.
    auto xml = plist::to_xml(message);
    if (!xml) {
        if (xml.error().kind == plist::CodecError::Kind::InvalidUtf8) {
            std::string bytes = first_bad_text(message).value_or("");
            // Must be worked out before bytes is moved into the error.
            const std::size_t valid = plist::utf8_valid_up_to(bytes);
            co_return fail(OstrelError::utf8({std::move(bytes), valid}));
        }
        co_return fail(OstrelError::plist(xml.error().debug()));
    }
    const std::uint32_t n = std::uint32_t(xml->size());
    const std::uint8_t word[4] = {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)};
    // Each step runs only if the one before it succeeded, so r holds the first failure.
    auto r = co_await write_all(*c.stream, word);
    if (r) r = co_await write_all(*c.stream, as_bytes(*xml));
    if (r) r = co_await c.stream->flush();
    if (!r) {
        drop_if_broken(c);
        co_return fail(OstrelError::socket(r.error()));
    }
    co_return Result<void>();
}

// One request draws two replies: RSDCheckin, then StartService. Both must be read, in this order,
// before the connection carries the service's own messages; a reply left in the stream would be
// taken for the answer to the next request.
Task<Result<void>> rsd_checkin(DeviceConnection& c) {
    plist::Dictionary request;
    request.set("Label", c.label);
    request.set("ProtocolVersion", "2");
    request.set("Request", "RSDCheckin");
    if (auto r = co_await send_plist(c, std::move(request)); !r) co_return r;
    const std::pair<const char*, const char*> steps[] = {{"RSDCheckin", "RSDCheckin"},
                                                         {"StartService", "StartService"}};
    for (const auto& [want, name] : steps) {
        auto reply = co_await read_plist(c);
        if (!reply) co_return fail(std::move(reply.error()));
        const plist::Value* v = reply->find("Request");
        if (!v || !v->as_string())
            co_return fail(OstrelError::unexpected_response(fmt::format("missing Request field in {} response", name)));
        if (*v->as_string() != want)
            co_return fail(OstrelError::unexpected_response(fmt::format("{} request field mismatch", name)));
    }
    co_return Result<void>();
}

}  // namespace ostrel
