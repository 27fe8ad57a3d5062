// The HTTP client's parsing steps, on bytes.
#include <gtest/gtest.h>

#include <pavoret-testing/locale.h>

#include <cctype>

#include "ostrel/http.h"

using namespace ostrel;

// Checks the HTTP client's pure steps on bytes in memory, with no sockets: splitting a URL,
// resolving a Location, writing a request, reading a response head, vetting a TLS server name, and
// undoing chunked framing. Parsers give back a value or an error. The failing cases mostly compare
// the whole error text, so a change of wording breaks them just as a change of behaviour does.
TEST(HttpUrl, Parses) {
    auto u = parse_http_url("https://user:pw@[::1]:8443/a?b");
    ASSERT_TRUE(u) << u.error().display();
    EXPECT_EQ(u->host, "::1");
    EXPECT_EQ(u->authority, "[::1]:8443");
    EXPECT_EQ(u->port, 8443);
    EXPECT_EQ(u->path, "/a?b");
    EXPECT_TRUE(u->https);

    // Without a path, a slash is put in front of whatever follows the host, so the request line
    // still gets a target that starts with one.
    auto q = parse_http_url("http://example.com?x=1");
    ASSERT_TRUE(q);
    EXPECT_EQ(q->path, "/?x=1");
    EXPECT_EQ(q->port, 80);
    EXPECT_FALSE(q->https);
    EXPECT_EQ(parse_http_url("https://h")->port, 443);
    EXPECT_EQ(parse_http_url("https://h")->path, "/");
    EXPECT_EQ(parse_http_url("http://h#frag")->path, "/#frag");
    // Outside brackets the last colon splits off the port: `a:b:81` becomes host `a:b` and port
    // 81.
    auto colons = parse_http_url("http://a:b:81/x");
    ASSERT_TRUE(colons);
    EXPECT_EQ(colons->host, "a:b");
    EXPECT_EQ(colons->port, 81);
    EXPECT_EQ(parse_http_url("http://h:+81/")->port, 81);

    // The reason is the tail of the error text. 99999 is refused because a port has 16 bits and
    // ends at 65535, and the scheme is compared with regard to case.
    struct Bad {
        const char* url;
        const char* reason;
    } bad[] = {
        {"http://:80/", "missing host"},
        {"http://[]/", "missing host"},
        {"http://h:99999/", "invalid port"},
        {"http://h:/", "invalid port"},
        {"http://h:-1/", "invalid port"},
        {"ftp://h/", "scheme must be http or https"},
        {"HTTP://h/", "scheme must be http or https"},
        {"http://[::1/", "unterminated IPv6 literal"},
    };
    for (const auto& b : bad) {
        auto r = parse_http_url(b.url);
        ASSERT_FALSE(r) << b.url;
        EXPECT_EQ(r.error().display(), std::string("HTTP request failed: invalid URL `") + b.url + "`: " + b.reason);
    }
}

TEST(HttpUrl, ResolvesLocations) {
    // A relative name replaces what stands after the last slash, so `/dir/page` with `next` gives
    // `/dir/next`.
    EXPECT_EQ(*resolve_http_location("http://h/dir/page", "next"), "http://h/dir/next");
    EXPECT_EQ(*resolve_http_location("https://h:444/a/b", "/x"), "https://h:444/x");
    EXPECT_EQ(*resolve_http_location("https://h/a", "http://other/y"), "http://other/y");
    // The base has no path and counts as `/`; its user part is not carried over.
    EXPECT_EQ(*resolve_http_location("http://u@h", "z"), "http://h/z");
    EXPECT_FALSE(resolve_http_location("gopher://h", "z"));
}

TEST(HttpWire, RequestBytes) {
    auto url = *parse_http_url("http://u@h:8080/p?q");
    HttpRequest get(HttpMethod::Get, "http://h:8080/p?q");
    get.header("Accept", "*/*").header("Host", "own");
    EXPECT_EQ(build_http_request_bytes(get, url),
              "GET /p?q HTTP/1.1\r\nHost: h:8080\r\nConnection: close\r\nAccept: */*\r\nHost: own\r\n\r\n");
    HttpRequest post(HttpMethod::Post, "http://h:8080/p?q");
    EXPECT_EQ(build_http_request_bytes(post, url),
              "POST /p?q HTTP/1.1\r\nHost: h:8080\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    // Header names are compared without regard to case, so the caller's own length line keeps a
    // second, generated one from being added.
    post.body = "abc";
    post.header("content-LENGTH", "3");
    EXPECT_EQ(build_http_request_bytes(post, url),
              "POST /p?q HTTP/1.1\r\nHost: h:8080\r\nConnection: close\r\ncontent-LENGTH: 3\r\n\r\nabc");
    std::string buffer;
    append_http_header(buffer, "A", "b");
    EXPECT_EQ(buffer, "A: b\r\n");
}

TEST(HttpWire, ResponseHead) {
    // Extra spaces between the status line's parts and around a header value are dropped, while
    // the space inside `/x y` stays.
    auto h = parse_http_response_head("HTTP/1.1  302   Found\r\nLocation:  /x y  \r\nno colon line\r\n\r\nX-A:1");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->first, 302);
    ASSERT_EQ(h->second.size(), 2u);
    EXPECT_EQ(h->second[0], (std::pair<std::string, std::string>{"Location", "/x y"}));
    EXPECT_EQ(find_http_header(h->second, "LOCATION"), "/x y");
    EXPECT_FALSE(find_http_header(h->second, "Content-Length"));
    EXPECT_EQ(parse_http_response_head("HTTP/1.1 abc").error().display(),
              "HTTP request failed: malformed HTTP status line: HTTP/1.1 abc");
    EXPECT_FALSE(parse_http_response_head("HTTP/1.1 70000 Big"));
    // The byte 0xFF cannot occur in UTF-8, so a single one fails the whole head.
    EXPECT_EQ(parse_http_response_head("HTTP/1.1 200 \xFF").error().display(),
              "HTTP request failed: non-UTF-8 HTTP header block");
}

// Server names are ASCII in every locale: under ISO-8859-1, whose classes
// take 0xE9 for a letter, the answers are those of the C locale.
TEST(HttpWire, AsciiServerNamesInEveryLocale) {
    const auto check = [] {
        const std::pair<const char*, bool> names[] = {
            {"example.com", true},      {"a-b_c.example.", true}, {"127.0.0.1", true},   {"xn--caf-dma.example", true},
            {"caf\xE9.example", false}, {"\xE9", false},          {"-a.example", false}, {"a b.example", false}};
        for (const auto& [name, valid] : names) EXPECT_EQ(valid_tls_server_name(name), valid) << name;
    };
    pavoret::testing::in_c_and_latin1_locales(check);
}

TEST(HttpWire, ChunkedBodies) {
    EXPECT_EQ(*decode_chunked_body("4\r\nWiki\r\n0\r\n\r\n"), "Wiki");
    // An extension after the semicolon is ignored, and the blank line after the last chunk may be
    // missing.
    EXPECT_EQ(*decode_chunked_body("4;name=value\r\nWiki\r\n0\r\n"), "Wiki");
    // Sizes are hexadecimal: `A` takes ten bytes and `1` one more, eleven in all. The trailer adds
    // nothing to the body.
    EXPECT_EQ(*decode_chunked_body("A\r\n0123456789\r\n1\r\nx\r\n0\r\nTrailer: 1\r\n\r\n"), "0123456789x");
    // In turn: data cut short, no line end after the data, no hex digits, an empty size, no
    // closing zero chunk, a sign without digits, and 2^64, one more than 64 bits hold.
    for (const char* bad :
         {"4\r\nWik", "4\r\nWikiXX0\r\n", "zz\r\n", "\r\n", "4\r\nWiki\r\n", "+\r\n", "10000000000000000\r\n"}) {
        auto r = decode_chunked_body(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().display(), "HTTP request failed: malformed chunked HTTP body");
    }
    EXPECT_EQ(find_subslice("abcabc", "ca"), 2u);
    // An empty needle finds nothing here, whereas std::string::find would report offset 0.
    EXPECT_FALSE(find_subslice("abc", ""));
    EXPECT_FALSE(find_subslice("abc", "x"));
}
