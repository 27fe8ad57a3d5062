/*
 * The DNS codec is checked in both directions: build_query output against expected bytes and back
 * through parse_message, then parse_message on packets put together by hand. Packet checks nothing
 * it writes, which lets the malformed cases break one rule at a time. The last tests cover names
 * the builder must refuse and the comparison of names.
 */
#include "pavoret-mdns/dns.h"

#include <gtest/gtest.h>

#include "packet_builder.h"

using namespace pavoret::mdns;
using mdns_test::Packet;

TEST(DnsCodec, QueryBytesAreTheStandardLayout) {
    std::vector<Question> questions{{"_remotepairing._tcp.local.", type_ptr, class_in}};
    auto packet = build_query(0x1234, questions);
    ASSERT_TRUE(packet);
    // The header is the id, flags 0, one question and three zero counts, each a big-endian 16-bit
    // number.
    std::vector<std::uint8_t> expected{0x12, 0x34, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    auto name = mdns_test::wire_name("_remotepairing._tcp.local.");
    expected.insert(expected.end(), name.begin(), name.end());
    // Type 12 is PTR and class 1 is IN.
    expected.insert(expected.end(), {0, 12, 0, 1});
    EXPECT_EQ(*packet, expected);

    auto back = parse_message(*packet);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->questions, questions);
    EXPECT_FALSE(back->is_response());
}

TEST(DnsCodec, EscapedDotsInInstanceNamesSurviveBothWays) {
    std::vector<Question> questions{{"My\\.Phone._remotepairing._tcp.local.", type_srv, class_in}};
    auto packet = build_query(1, questions);
    ASSERT_TRUE(packet);
    // Byte 12 is the first after the header, the length of the first label. The backslash is only
    // in the text form, so "My.Phone" counts 8 bytes, and parsing puts the escape back.
    EXPECT_EQ((*packet)[12], 8);  // "My.Phone" is one label
    auto back = parse_message(*packet);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->questions[0].name, "My\\.Phone._remotepairing._tcp.local.");
}

TEST(DnsCodec, ReadsRecordsWithCompressedNamesFromEverySection) {
    // Both counts start at 0 because the records are spread over three sections; the low byte of
    // each count is patched below.
    Packet p(7, 0x8400, 0, 0);
    p.bytes[7] = 2;   // answers
    p.bytes[9] = 1;   // authority
    p.bytes[11] = 1;  // additional
    std::size_t type_at = p.name("_remotepairing._tcp.local.");
    // PTR data: "dev" + pointer to the type.
    p.header(type_ptr, 4500, 6);
    // The 6 bytes of data are the length byte, three letters and a two-byte pointer.
    p.u8(3);
    p.bytes.insert(p.bytes.end(), {'d', 'e', 'v'});
    p.pointer(type_at);
    // Stepping back over those 6 bytes gives the offset where the instance name starts, for later
    // records to point to.
    std::size_t instance_at = p.bytes.size() - 6;
    // SRV with the instance name by pointer, cache-flush bit set.
    p.pointer(instance_at);
    // In 0x8001 the top bit is cache-flush and the rest is class 1; the parser must report them
    // separately. The data is 6 fixed bytes, 2 for the label "h" and 2 for the pointer.
    p.header(type_srv, 120, 6 + 2 + 2, 0x8001);
    // Priority and weight are 0, and the port is 0xD9 * 256 + 3 = 55555.
    p.bytes.insert(p.bytes.end(), {0, 0, 0, 0, 0xD9, 0x03});
    p.u8(1);
    p.u8('h');
    // "_remotepairing" takes 15 bytes with its length byte and "_tcp" takes 5, so "local." starts
    // 20 bytes in.
    p.pointer(type_at + 20);  // "local."
    // TXT in authority, A in additional.
    p.pointer(instance_at);
    auto txt = mdns_test::txt_data({"identifier=abc", "authTag=ymFJvkXl"});
    p.header(type_txt, 4500, static_cast<std::uint16_t>(txt.size()));
    p.bytes.insert(p.bytes.end(), txt.begin(), txt.end());
    p.record("h.local.", type_a, {127, 0, 0, 1});

    auto m = parse_message(p.bytes);
    ASSERT_TRUE(m) << m.error();
    ASSERT_EQ(m->records.size(), 4u);
    EXPECT_EQ(m->records[0].ptr, "dev._remotepairing._tcp.local.");
    EXPECT_EQ(m->records[1].name, "dev._remotepairing._tcp.local.");
    EXPECT_TRUE(m->records[1].cache_flush);
    EXPECT_EQ(m->records[1].rclass, class_in);
    EXPECT_EQ(m->records[1].srv, (SrvData{0, 0, 55555, "h.local."}));
    EXPECT_EQ(m->records[2].txt, (std::vector<std::string>{"identifier=abc", "authTag=ymFJvkXl"}));
    EXPECT_EQ(m->records[3].a, (std::array<std::uint8_t, 4>{127, 0, 0, 1}));
}

TEST(DnsCodec, RefusesMalformedPackets) {
    auto response = [] { return Packet(0, 0x8400, 0, 1); };
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Case> cases;
    cases.push_back({"short header", {0, 0, 0x84, 0}});
    {
        auto p = response();
        p.bytes[7] = 0xFF;  // 255 records in a tiny packet
        cases.push_back({"counts beyond the packet", p.bytes});
    }
    {
        auto p = response();
        // The record's name starts right after the 12-byte header, so offset 12 is the pointer
        // itself; following it would never end.
        p.pointer(12);  // points at itself
        p.header(type_a, 1, 4);
        p.bytes.insert(p.bytes.end(), {1, 2, 3, 4});
        cases.push_back({"self pointer", p.bytes});
    }
    {
        auto p = response();
        // The whole packet is only 28 bytes long, so offset 200 is also past its end.
        p.pointer(200);  // forward
        p.header(type_a, 1, 4);
        p.bytes.insert(p.bytes.end(), {1, 2, 3, 4});
        cases.push_back({"forward pointer", p.bytes});
    }
    {
        auto p = response();
        // The top two bits are 01, neither a plain label (00) nor a pointer (11).
        p.u8(0x40);  // extended label type
        p.header(type_a, 1, 4);
        p.bytes.insert(p.bytes.end(), {1, 2, 3, 4});
        cases.push_back({"reserved label type", p.bytes});
    }
    {
        auto p = response();
        p.u8(10);
        p.u8('a');
        cases.push_back({"label past the end", p.bytes});
    }
    {
        auto p = response();
        // Each label has the longest legal length, so only the total can be refused: 5 * 64 + 1 =
        // 321 bytes.
        for (int i = 0; i < 5; ++i) {
            p.u8(63);
            p.bytes.insert(p.bytes.end(), 63, 'x');
        }
        p.u8(0);
        p.header(type_a, 1, 4);
        p.bytes.insert(p.bytes.end(), {1, 2, 3, 4});
        cases.push_back({"name over 255 bytes", p.bytes});
    }
    {
        auto p = response();
        p.name("h.local.");
        // The length agrees with the bytes that follow, so only the rule that an IPv4 address has
        // 4 bytes can catch this.
        p.header(type_a, 1, 3);
        p.bytes.insert(p.bytes.end(), {1, 2, 3});
        cases.push_back({"A of 3 bytes", p.bytes});
    }
    {
        auto p = response();
        p.name("h.local.");
        p.header(type_a, 1, 40);
        p.bytes.insert(p.bytes.end(), {1, 2, 3, 4});
        cases.push_back({"data length past the end", p.bytes});
    }
    {
        auto p = response();
        p.name("i.local.");
        p.header(type_txt, 1, 3);
        // The string claims 5 bytes, but its record has 2 left.
        p.bytes.insert(p.bytes.end(), {5, 'a', 'b'});
        cases.push_back({"TXT string past its record", p.bytes});
    }
    {
        auto p = response();
        p.name("i.local.");
        auto target = mdns_test::wire_name("h.local.");
        // The length is one short, 14 for 15 bytes of data. The target's final zero byte is in the
        // packet but outside the record, so reading must be bounded by the record.
        p.header(type_srv, 1, static_cast<std::uint16_t>(6 + target.size() - 1));
        p.bytes.insert(p.bytes.end(), {0, 0, 0, 0, 0, 80});
        p.bytes.insert(p.bytes.end(), target.begin(), target.end());
        cases.push_back({"SRV target past its record", p.bytes});
    }
    {
        auto p = response();
        p.name("i.local.");
        auto target = mdns_test::wire_name("h.local.");
        p.header(type_ptr, 1, static_cast<std::uint16_t>(target.size() + 2));
        p.bytes.insert(p.bytes.end(), target.begin(), target.end());
        p.bytes.insert(p.bytes.end(), {0, 0});
        cases.push_back({"PTR with bytes after its name", p.bytes});
    }
    for (const auto& c : cases) EXPECT_FALSE(parse_message(c.bytes)) << c.what;
}

TEST(DnsCodec, BuilderRefusesNamesDnsCannotCarry) {
    // One more than the 63 bytes a label may have.
    std::string long_label(64, 'x');
    std::string long_name;
    // Each label is legal, but the name takes 5 * 61 + 1 = 306 bytes on the wire, over the limit
    // of 255.
    for (int i = 0; i < 5; ++i) long_name += std::string(60, 'y') + ".";
    for (std::string name : {long_label + ".local.", std::string("a..local."), long_name}) {
        std::vector<Question> q{{name, type_a, class_in}};
        EXPECT_FALSE(build_query(1, q)) << name;
    }
}

TEST(DnsCodec, NamesCompareWithoutAsciiCase) {
    EXPECT_TRUE(same_name("_RemotePairing._TCP.local.", "_remotepairing._tcp.LOCAL."));
    EXPECT_FALSE(same_name("a.local.", "b.local."));
    // The final dot counts in the comparison.
    EXPECT_FALSE(same_name("a.local.", "a.local"));
}
