#pragma once
// A small HTTP/1.1 client: one request per connection, bodies read whole
// (at most 16 MiB), chunked and length-delimited answers, redirects.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/connection.h"

namespace ostrel {

enum class HttpMethod : std::uint8_t { Get, Post };

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    HttpMethod method = HttpMethod::Get;
    std::string url;
    HttpHeaders headers;
    std::string body;

    HttpRequest(HttpMethod m, std::string u) : method(m), url(std::move(u)) {}
    HttpRequest& header(std::string_view name, std::string_view value) {
        headers.emplace_back(std::string(name), std::string(value));
        return *this;
    }
};

struct HttpResponse {
    std::uint16_t status = 0;
    HttpHeaders headers;
    std::string body;
};

struct ParsedHttpUrl {
    std::string host;
    std::string authority;
    std::string path;
    std::uint16_t port = 0;
    bool https = false;
};

inline constexpr int max_http_redirects = 10;
inline constexpr std::size_t http_read_chunk = 16384;
inline constexpr std::size_t max_http_response_bytes = 16u << 20;

Task<Result<HttpResponse>> send_http_request(HttpRequest request);
Result<ParsedHttpUrl> parse_http_url(std::string_view url);
Result<std::string> resolve_http_location(std::string_view base_url, std::string_view location);
Result<std::pair<std::uint16_t, HttpHeaders>> parse_http_response_head(std::string_view head);
std::optional<std::string> find_http_header(const HttpHeaders& headers, std::string_view name);
void append_http_header(std::string& buffer, std::string_view name, std::string_view value);
Result<std::string> decode_chunked_body(std::string_view bytes);
std::optional<std::size_t> find_subslice(std::string_view haystack, std::string_view needle);

// A host name (ASCII letters, digits, "-" and "_" in labels) or an IP
// address that a TLS client can check a certificate for (exposed for tests).
bool valid_tls_server_name(const std::string& host);
// The request's bytes as they go on the wire (exposed for tests).
std::string build_http_request_bytes(const HttpRequest& request, const ParsedHttpUrl& url);

}  // namespace ostrel
