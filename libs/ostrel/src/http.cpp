/*
 * Sends an HTTP/1.1 request over plain TCP or TLS and follows redirects. send_http_request parses
 * the URL, passes it to one_attempt, and on a redirect rewrites its own copy of the request before
 * the next round. one_attempt opens a fresh connection, writes the serialised request, collects
 * bytes up to the blank line after the headers, then picks one of three ways to find the end of
 * the body. Network and parse failures travel as OstrelError values inside Result. The URL, head
 * and chunk helpers do no I/O and work on text already in memory.
 */
#include "ostrel/http.h"

#include <algorithm>
#include <charconv>

#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "log.h"
#include "ostrel/tls.h"

namespace ostrel {
namespace {

auto log() { return detail::log("ostrel::http"); }

// With this token asio returns the error code as the first tuple element instead of throwing, so
// the awaited calls unpack it and test it.
constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// ASCII only: the C library's classes follow the locale (Qt sets the
// user's), in which a byte such as 0xE9 is a letter.
bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// The size test must come first: the three-iterator std::equal would otherwise read past the end
// of a shorter b.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// The result is a view into the caller's text, so it is valid only as long as that text is.
std::string_view trim(std::string_view s) {
    while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
    return s;
}

// Decimal (or hexadecimal) digits with an optional leading "+".
template <class T>
std::optional<T> parse_unsigned(std::string_view s, int base = 10) {
    // from_chars accepts no plus sign itself, so it is removed here. A lone "+" becomes empty and
    // is refused below.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    T v{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    // The whole text must be consumed and fit T: for uint16_t, "80x" stops early and "65536" is
    // out of range, so both give nullopt. In base 16 a "0x" prefix fails too, because parsing
    // stops at the x.
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

std::unexpected<OstrelError> too_large() {
    return fail(OstrelError::http(fmt::format("response larger than {} bytes", max_http_response_bytes)));
}

// Reads until the stream ends, or until `want` body bytes are there.
Task<Result<bool>> read_more(DeviceStream& stream, std::string& buffer) {
    // Makes a single read of at most http_read_chunk bytes and appends it. The result is true if
    // bytes arrived and false at the end of the stream, so callers loop until they have what they
    // need.
    char piece[http_read_chunk];
    auto n = co_await stream.read(Bytes(reinterpret_cast<std::uint8_t*>(piece), sizeof piece));
    if (!n) co_return fail(OstrelError::socket(n.error()));
    buffer.append(piece, *n);
    // A coarse cap on memory while reading. It leaves two chunks of room above the body limit,
    // since the buffer may also hold headers or chunk framing.
    if (buffer.size() > max_http_response_bytes + 2 * http_read_chunk) co_return too_large();
    co_return *n > 0;
}

// Both references are used across suspensions, so the caller must keep request and url alive until
// the task finishes.
Task<Result<HttpResponse>> one_attempt(const HttpRequest& request, const ParsedHttpUrl& url) {
    auto executor = co_await asio::this_coro::executor;
    asio::ip::tcp::resolver resolver(executor);
    auto [rec, endpoints] = co_await resolver.async_resolve(url.host, std::to_string(url.port), as_tuple);
    if (rec) co_return fail(OstrelError::socket(IoError::from(rec)));
    if (endpoints.empty()) co_return fail(OstrelError::socket(IoError::other("could not resolve to any address")));
    asio::ip::tcp::socket socket(executor);
    auto [cec, endpoint] = co_await asio::async_connect(socket, endpoints, as_tuple);
    if (cec) co_return fail(OstrelError::socket(IoError::from(cec)));
    // Held through the DeviceStream interface so that everything after the TLS step is the same
    // for http and https.
    std::unique_ptr<DeviceStream> stream = make_tcp_stream(std::move(socket));
    if (url.https) {
        // Checked before the handshake so that a bad name gives a clear message with the host in
        // it.
        if (!valid_tls_server_name(url.host))
            co_return fail(OstrelError::http(fmt::format("invalid TLS server name `{}`", url.host)));
        auto tls = co_await tls_connect(std::move(stream), build_web_tls_config(), url.host);
        if (!tls) co_return fail(OstrelError::socket(tls.error()));
        stream = std::move(*tls);
    }
    const std::string bytes = build_http_request_bytes(request, url);
    if (auto w = co_await write_all(*stream, as_bytes(bytes)); !w) co_return fail(OstrelError::socket(w.error()));
    // Any bytes the stream still holds must go out before the first read, or both ends could wait
    // for each other.
    if (auto f = co_await stream->flush(); !f) co_return fail(OstrelError::socket(f.error()));

    std::string buffer;
    std::optional<std::size_t> head_end;
    while (!(head_end = find_subslice(buffer, "\r\n\r\n"))) {
        auto more = co_await read_more(*stream, buffer);
        if (!more) co_return fail(std::move(more.error()));
        // An end of stream here means the blank line never came, so there is no usable status or
        // header.
        if (!*more) co_return fail(OstrelError::http("connection closed before HTTP headers were complete"));
    }
    auto head = parse_http_response_head(std::string_view(buffer).substr(0, *head_end));
    if (!head) co_return fail(std::move(head.error()));
    HttpResponse response{head->first, std::move(head->second), {}};
    // The last read may have run past the headers. Those bytes are the start of the body; the 4
    // skips the "\r\n\r\n" separator.
    std::string body = buffer.substr(*head_end + 4);

    const auto transfer = find_http_header(response.headers, "transfer-encoding");
    std::string lowered = transfer.value_or("");
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), ascii_lower);
    // Chunked transfer is tested first, so a Content-Length sent along with it is ignored.
    if (transfer && lowered.find("chunked") != std::string::npos) {
        // The raw chunked text is collected until the peer closes, which the "Connection: close"
        // request header asks for, and is decoded in one go afterwards.
        for (;;) {
            auto more = co_await read_more(*stream, body);
            if (!more) co_return fail(std::move(more.error()));
            if (!*more) break;
        }
        auto decoded = decode_chunked_body(body);
        if (!decoded) co_return fail(std::move(decoded.error()));
        response.body = std::move(*decoded);
        co_return response;
    }
    const auto length_text = find_http_header(response.headers, "content-length");
    // A length that does not parse counts as absent, and the body then runs to the end of the
    // stream.
    const auto length = length_text ? parse_unsigned<std::uint64_t>(trim(*length_text)) : std::nullopt;
    if (length) {
        // Refuses an oversized answer from its announced length, before reading the rest of it.
        if (*length > max_http_response_bytes) co_return too_large();
        while (body.size() < *length) {
            auto more = co_await read_more(*stream, body);
            if (!more) co_return fail(std::move(more.error()));
            // A cut transfer is no answer.
            if (!*more) co_return fail(OstrelError::http("body shorter than Content-Length"));
        }
        // Drops bytes received beyond the announced length.
        body.resize(*length);
    } else {
        for (;;) {
            auto more = co_await read_more(*stream, body);
            if (!more) co_return fail(std::move(more.error()));
            if (!*more) break;
        }
    }
    // The exact limit for a body without a length, as read_more lets the buffer go somewhat over
    // it.
    if (body.size() > max_http_response_bytes) co_return too_large();
    response.body = std::move(body);
    co_return response;
}

const char* method_text(HttpMethod m) { return m == HttpMethod::Get ? "GET" : "POST"; }

}  // namespace

bool valid_tls_server_name(const std::string& host) {
    std::error_code ec;
    asio::ip::make_address(host, ec);
    // An IP address literal passes at once; the label rules below are for DNS names.
    if (!ec) return true;
    // The empty test also protects the rest.back() call below. The 253 limit counts a trailing
    // dot.
    if (host.empty() || host.size() > 253) return false;
    std::string_view rest(host);
    // One trailing dot, as in "phone.local.", is allowed. A second one would leave an empty label
    // and fail.
    if (rest.back() == '.') rest.remove_suffix(1);
    while (true) {
        const auto dot = rest.find('.');
        // With no dot left, find gives npos and substr takes the whole remainder as the last
        // label. For "a..b" the second round sees an empty label and returns false.
        const std::string_view label = rest.substr(0, dot);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label)
            if (!ascii_alnum(c) && c != '-' && c != '_') return false;
        if (dot == std::string_view::npos) return true;
        rest.remove_prefix(dot + 1);
    }
}

std::optional<std::size_t> find_subslice(std::string_view haystack, std::string_view needle) {
    // string_view::find would report an empty needle at position 0; here it counts as not found.
    if (needle.empty()) return std::nullopt;
    const auto at = haystack.find(needle);
    if (at == std::string_view::npos) return std::nullopt;
    return at;
}

void append_http_header(std::string& buffer, std::string_view name, std::string_view value) {
    buffer.append(name);
    buffer += ": ";
    buffer.append(value);
    buffer += "\r\n";
}

// Names compare without regard to ASCII case, and the first match wins when a header is repeated.
std::optional<std::string> find_http_header(const HttpHeaders& headers, std::string_view name) {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

Result<ParsedHttpUrl> parse_http_url(std::string_view url) {
    auto bad = [&](const char* reason) {
        return fail(OstrelError::http(fmt::format("invalid URL `{}`: {}", url, reason)));
    };
    ParsedHttpUrl out;
    std::string_view rest;
    if (url.starts_with("http://")) {
        rest = url.substr(7);
        out.port = 80;
    } else if (url.starts_with("https://")) {
        rest = url.substr(8);
        out.port = 443;
        out.https = true;
    } else {
        return bad("scheme must be http or https");
    }
    const auto authority_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authority_end);
    const std::string_view path = authority_end == std::string_view::npos ? "" : rest.substr(authority_end);
    // Drops user information before the last "@", so it appears neither in the host nor in the
    // Host header built from the authority.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    std::string_view host, port;
    bool has_port = false;
    // For "[::1]:8080" the bracket closes at index 4, so host is "::1" and port is "8080". The
    // resolver needs the bare address, while authority keeps the brackets for the Host header.
    if (authority.starts_with("[")) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return bad("unterminated IPv6 literal");
        host = authority.substr(1, close - 1);
        if (authority.substr(close + 1).starts_with(":")) {
            port = authority.substr(close + 2);
            has_port = true;
        }
    } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
        has_port = true;
    } else {
        host = authority;
    }
    if (host.empty()) return bad("missing host");
    if (has_port) {
        auto p = parse_unsigned<std::uint16_t>(port);
        if (!p) return bad("invalid port");
        out.port = *p;
    }
    out.host = std::string(host);
    out.authority = std::string(authority);
    out.path = path.empty() || path.front() == '?' || path.front() == '#' ? "/" + std::string(path) : std::string(path);
    return out;
}

Result<std::string> resolve_http_location(std::string_view base_url, std::string_view location) {
    if (location.starts_with("http://") || location.starts_with("https://")) return std::string(location);
    auto base = parse_http_url(base_url);
    if (!base) return fail(std::move(base.error()));
    const std::string scheme = base->https ? "https" : "http";
    if (location.starts_with("/")) return scheme + "://" + base->authority + std::string(location);
    const auto slash = base->path.rfind('/');
    const std::string dir = slash == std::string::npos ? "/" : base->path.substr(0, slash + 1);
    return scheme + "://" + base->authority + dir + std::string(location);
}

// Takes the head without its closing blank line. The lines and words are views into head; only the
// stored headers are copies.
Result<std::pair<std::uint16_t, HttpHeaders>> parse_http_response_head(std::string_view head) {
    if (!plist::valid_utf8(head)) return fail(OstrelError::http("non-UTF-8 HTTP header block"));
    std::vector<std::string_view> lines;
    for (std::size_t start = 0;;) {
        const auto end = head.find("\r\n", start);
        // The loop adds at least one line even for an empty head, so lines.front() below is valid.
        lines.push_back(head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 2;
    }
    const std::string_view status_line = lines.front();
    std::vector<std::string_view> words;
    for (std::size_t i = 0; i < status_line.size();) {
        while (i < status_line.size() && ascii_space(status_line[i])) ++i;
        std::size_t j = i;
        while (j < status_line.size() && !ascii_space(status_line[j])) ++j;
        if (j > i) words.push_back(status_line.substr(i, j - i));
        i = j;
    }
    // The status is the second word, 200 in "HTTP/1.1 200 OK". The reason phrase may be missing.
    const auto status = words.size() >= 2 ? parse_unsigned<std::uint16_t>(words[1]) : std::nullopt;
    if (!status) return fail(OstrelError::http(fmt::format("malformed HTTP status line: {}", status_line)));
    HttpHeaders headers;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto colon = lines[i].find(':');
        // Lines without a colon are skipped rather than failing the response. The split is at the
        // first colon, so a value such as a URL keeps its own.
        if (lines[i].empty() || colon == std::string_view::npos) continue;
        headers.emplace_back(std::string(trim(lines[i].substr(0, colon))),
                             std::string(trim(lines[i].substr(colon + 1))));
    }
    return std::pair{*status, std::move(headers)};
}

// For "5\r\nhello\r\n0\r\n\r\n" the size line ends at 1, the data starts at 3, and pos moves to 3
// + 5 + 2 = 10, where the zero chunk ends the body. Text that stops before a zero chunk is an
// error, which is how a cut transfer shows up.
Result<std::string> decode_chunked_body(std::string_view bytes) {
    auto bad = [] { return fail(OstrelError::http("malformed chunked HTTP body")); };
    std::string body;
    std::size_t pos = 0;
    for (;;) {
        const auto line_end = bytes.find("\r\n", pos);
        if (line_end == std::string_view::npos) return bad();
        std::string_view line = bytes.substr(pos, line_end - pos);
        if (!plist::valid_utf8(line)) return bad();
        // Chunk extensions after a semicolon are ignored; without one, npos keeps the whole line.
        line = trim(line.substr(0, line.find(';')));
        const auto size = parse_unsigned<std::uint64_t>(line, 16);
        if (!size) return bad();
        pos = line_end + 2;
        if (*size == 0) return body;
        // Comparing with the total size first keeps *size + 2 from wrapping around for a huge
        // value.
        if (*size > bytes.size() || bytes.size() - pos < *size + 2) return bad();
        body.append(bytes.substr(pos, *size));
        if (bytes.substr(pos + *size, 2) != "\r\n") return bad();
        pos += *size + 2;
    }
}

std::string build_http_request_bytes(const HttpRequest& request, const ParsedHttpUrl& url) {
    std::string out = fmt::format("{} {} HTTP/1.1\r\n", method_text(request.method), url.path);
    append_http_header(out, "Host", url.authority);
    append_http_header(out, "Connection", "close");
    const bool has_length = std::any_of(request.headers.begin(), request.headers.end(),
                                        [](const auto& h) { return iequals(h.first, "content-length"); });
    // A POST with an empty body still announces "Content-Length: 0", while a GET without a body
    // sends no length. A length given by the caller is never doubled.
    if (!has_length && (!request.body.empty() || request.method == HttpMethod::Post))
        append_http_header(out, "Content-Length", std::to_string(request.body.size()));
    for (const auto& [k, v] : request.headers) append_http_header(out, k, v);
    out += "\r\n";
    out += request.body;
    return out;
}

// Takes the request by value because each redirect changes it. A status such as 404 is a normal
// response here, not an error.
Task<Result<HttpResponse>> send_http_request(HttpRequest request) {
    for (int attempt = 0;; ++attempt) {
        auto url = parse_http_url(request.url);
        if (!url) co_return fail(std::move(url.error()));
        OSTREL_DEBUG(log(), "{} {} ({} body bytes)", method_text(request.method), request.url, request.body.size());
        auto response = co_await one_attempt(request, *url);
        if (!response) co_return response;
        const std::uint16_t s = response->status;
        const auto location = find_http_header(response->headers, "location");
        // A redirect status without a Location header goes back to the caller as it is.
        if (!(s == 301 || s == 302 || s == 303 || s == 307 || s == 308) || !location) co_return response;
        // Checked only once another redirect has arrived, so max_http_redirects hops are followed
        // and one more request than that can be sent.
        if (attempt >= max_http_redirects) co_return fail(OstrelError::http("too many redirects (>10)"));
        // Relative targets resolve against the URL just requested, so this must run before
        // request.url is replaced.
        auto next = resolve_http_location(request.url, *location);
        if (!next) co_return fail(std::move(next.error()));
        OSTREL_DEBUG(log(), "following {} redirect to {}", s, *next);
        request.url = std::move(*next);
        // These three continue as a GET without a body, and the headers describing that body must
        // go with it. 307 and 308 repeat the same method and body.
        if (s == 301 || s == 302 || s == 303) {
            request.method = HttpMethod::Get;
            request.body.clear();
            std::erase_if(request.headers, [](const auto& h) {
                return iequals(h.first, "content-length") || iequals(h.first, "content-type");
            });
        }
    }
}

}  // namespace ostrel
