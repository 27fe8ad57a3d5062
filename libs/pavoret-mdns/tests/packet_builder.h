/*
 * Packet writes the 12-byte header when constructed, and its other methods append to the same byte
 * vector in call order. wire_name, srv_data and txt_data make record data on their own, to be
 * passed to record. Nothing is validated and the header counts aren't updated, so a test must keep
 * them in step, or break them on purpose.
 */
#pragma once
// Builds response packets for the tests, optionally with a compressed name.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mdns_test {

struct Packet {
    std::vector<std::uint8_t> bytes;

    // The last two counts, authority and additional, start at 0; a test that needs them patches
    // bytes directly.
    Packet(std::uint16_t id, std::uint16_t flags, std::uint16_t questions, std::uint16_t records) {
        u16(id);
        u16(flags);
        u16(questions);
        u16(records);
        u16(0);
        u16(0);
    }
    void u8(std::uint8_t v) { bytes.push_back(v); }
    // High byte first, as DNS requires: 0x1234 becomes 0x12, 0x34.
    void u16(std::uint16_t v) {
        u8(static_cast<std::uint8_t>(v >> 8));
        u8(static_cast<std::uint8_t>(v));
    }
    void u32(std::uint32_t v) {
        u16(static_cast<std::uint16_t>(v >> 16));
        u16(static_cast<std::uint16_t>(v));
    }
    // Labels separated by '.', the root label added.
    std::size_t name(std::string_view dotted) {
        // The offset counts from the start of the packet, so it can be handed to pointer later.
        std::size_t at = bytes.size();
        std::string label;
        for (char c : dotted) {
            if (c == '.') {
                // A label is written when its dot is reached, so a name must end in a dot. Empty
                // labels are skipped.
                if (!label.empty()) {
                    u8(static_cast<std::uint8_t>(label.size()));
                    bytes.insert(bytes.end(), label.begin(), label.end());
                }
                label.clear();
            } else {
                label.push_back(c);
            }
        }
        u8(0);
        return at;
    }
    void pointer(std::size_t offset) {
        // The top two bits mark a pointer and the other 14 hold the offset: 32 gives 0xC0, 0x20.
        u8(static_cast<std::uint8_t>(0xC0 | offset >> 8));
        u8(static_cast<std::uint8_t>(offset));
    }
    // The fixed part after the owner's name. The length is taken as given, so it can disagree with
    // the data that follows.
    void header(std::uint16_t type, std::uint32_t ttl, std::uint16_t length, std::uint16_t rclass = 1) {
        u16(type);
        u16(rclass);
        u32(ttl);
        u16(length);
    }
    // A record whose name is written out in full.
    void record(std::string_view owner, std::uint16_t type, const std::vector<std::uint8_t>& rdata,
                std::uint32_t ttl = 120) {
        name(owner);
        header(type, ttl, static_cast<std::uint16_t>(rdata.size()));
        bytes.insert(bytes.end(), rdata.begin(), rdata.end());
    }
};

inline std::vector<std::uint8_t> wire_name(std::string_view dotted) {
    Packet p(0, 0, 0, 0);
    // Drops the header the constructor wrote, leaving only the name.
    p.bytes.clear();
    p.name(dotted);
    return p.bytes;
}

inline std::vector<std::uint8_t> srv_data(std::uint16_t port, std::string_view target) {
    // Priority and weight are zero, then comes the port, high byte first.
    std::vector<std::uint8_t> out{0, 0, 0, 0, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
    auto n = wire_name(target);
    out.insert(out.end(), n.begin(), n.end());
    return out;
}

inline std::vector<std::uint8_t> txt_data(std::initializer_list<std::string_view> strings) {
    std::vector<std::uint8_t> out;
    for (auto s : strings) {
        // One length byte precedes each string, so a string can have at most 255 bytes.
        out.push_back(static_cast<std::uint8_t>(s.size()));
        out.insert(out.end(), s.begin(), s.end());
    }
    return out;
}

}  // namespace mdns_test
