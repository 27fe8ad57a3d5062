#pragma once
// The DNS message format (RFC 1035) as multicast DNS uses it: every read is
// bounds-checked, compressed names follow only earlier offsets, and a
// malformed packet is an error, never a partial read past its end.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pavoret::mdns {

inline constexpr std::uint16_t type_a = 1;
inline constexpr std::uint16_t type_ptr = 12;
inline constexpr std::uint16_t type_txt = 16;
inline constexpr std::uint16_t type_srv = 33;
inline constexpr std::uint16_t class_in = 1;

struct Question {
    std::string name;  // dotted, with the final "."
    std::uint16_t type = 0;
    std::uint16_t qclass = class_in;
    bool operator==(const Question&) const = default;
};

struct SrvData {
    std::uint16_t priority = 0;
    std::uint16_t weight = 0;
    std::uint16_t port = 0;
    std::string target;
    bool operator==(const SrvData&) const = default;
};

// One resource record from any section. Only the data of the types below is
// taken apart; other types keep their raw bytes.
struct Record {
    std::string name;
    std::uint16_t type = 0;
    std::uint16_t rclass = 0;  // without the cache-flush bit
    bool cache_flush = false;
    std::uint32_t ttl = 0;
    std::vector<std::uint8_t> rdata;
    std::string ptr;                  // PTR
    SrvData srv;                      // SRV
    std::vector<std::string> txt;     // TXT: the character strings
    std::array<std::uint8_t, 4> a{};  // A
};

struct Message {
    std::uint16_t id = 0;
    std::uint16_t flags = 0;
    std::vector<Question> questions;
    std::vector<Record> records;  // answers, authority and additional, in order
    bool is_response() const { return (flags & 0x8000) != 0; }
    std::uint8_t opcode() const { return static_cast<std::uint8_t>((flags >> 11) & 0x0F); }
    std::uint8_t rcode() const { return static_cast<std::uint8_t>(flags & 0x0F); }
};

std::expected<Message, std::string> parse_message(std::span<const std::uint8_t> packet);

// A query with the given questions (no compression); names longer than DNS
// allows fail.
std::expected<std::vector<std::uint8_t>, std::string> build_query(std::uint16_t id,
                                                                  std::span<const Question> questions);

// ASCII case-insensitive, as DNS compares names.
bool same_name(std::string_view a, std::string_view b);

}  // namespace pavoret::mdns
