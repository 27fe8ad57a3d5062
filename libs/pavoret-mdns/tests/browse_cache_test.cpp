/*
 * Hand-built packets go into a BrowseCache, and the tests check which instances it joins and which
 * questions it still has open. The cache gathers state over successive add calls, so the checks
 * between them depend on their order. The last test leaves the cache aside and runs browse_once
 * with a stop already requested.
 */
#include <gtest/gtest.h>

#include "packet_builder.h"
#include "pavoret-mdns/browser.h"
#include "pavoret-mdns/dns.h"

using namespace pavoret::mdns;
using mdns_test::Packet;

namespace {

constexpr const char* kType = "_remotepairing._tcp.local.";

// 0x8400 sets the response and authoritative bits. The count goes into the header at once, so
// exactly that many records must be appended afterwards.
Packet response(std::uint16_t records) { return Packet(0, 0x8400, 0, records); }

// A ttl of 0 turns the record into a goodbye.
void ptr(Packet& p, std::string_view instance, std::uint32_t ttl = 4500) {
    p.record(kType, type_ptr, mdns_test::wire_name(instance), ttl);
}

}  // namespace

TEST(BrowseCache, JoinsRecordsFromSeveralResponsesInAnyOrder) {
    BrowseCache cache(kType);
    // The host's address and the TXT arrive before the PTR that names them.
    auto first = response(2);
    first.record("phone.local.", type_a, {192, 168, 1, 7});
    first.record("Dev._remotepairing._tcp.local.", type_txt,
                 mdns_test::txt_data({"identifier=id1", "authTag=AAAAAAAA", "flag", "=nokey"}));
    cache.add(first.bytes);
    // No PTR has named an instance yet, so none is listed, but the cache must keep both records:
    // the second packet doesn't repeat them.
    EXPECT_TRUE(cache.instances().empty());

    auto second = response(2);
    ptr(second, "dev._remotepairing._tcp.local.");
    // The TXT, PTR and SRV owners differ only in case and must still join. The result keeps the
    // PTR's spelling for the name and the SRV's for the host.
    second.record("DEV._remotepairing._tcp.local.", type_srv, mdns_test::srv_data(49152, "Phone.local."));
    cache.add(second.bytes);

    auto found = cache.instances();
    ASSERT_EQ(found.size(), 1u);
    const auto& i = found[0];
    EXPECT_EQ(i.name, "dev._remotepairing._tcp.local.");
    EXPECT_EQ(i.port, 49152);
    EXPECT_EQ(i.host, "Phone.local.");
    EXPECT_EQ(i.ipv4, (std::vector<std::array<std::uint8_t, 4>>{{192, 168, 1, 7}}));
    EXPECT_EQ(i.txt_value("IDENTIFIER"), "id1");
    EXPECT_EQ(i.txt_value("authTag"), "AAAAAAAA");
    EXPECT_EQ(i.txt_value("flag"), "");
    EXPECT_EQ(i.txt.size(), 3u);  // the key-less string is dropped
    EXPECT_TRUE(cache.missing().empty());
}

TEST(BrowseCache, AsksForWhatANamedInstanceLacks) {
    BrowseCache cache(kType);
    auto p = response(2);
    ptr(p, "a._remotepairing._tcp.local.");
    ptr(p, "b._remotepairing._tcp.local.");
    cache.add(p.bytes);
    auto missing = cache.missing();
    // Two instances each lack SRV and TXT, which makes four questions. No address is asked for, as
    // no SRV has given a host name yet.
    ASSERT_EQ(missing.size(), 4u);
    EXPECT_EQ(missing[0].type, type_srv);
    EXPECT_EQ(missing[1].type, type_txt);

    auto q = response(3);
    q.record("a._remotepairing._tcp.local.", type_srv, mdns_test::srv_data(1, "h.local."));
    q.record("a._remotepairing._tcp.local.", type_txt, mdns_test::txt_data({"x=1"}));
    q.record("b._remotepairing._tcp.local.", type_srv, mdns_test::srv_data(2, "h.local."));
    cache.add(q.bytes);
    missing = cache.missing();
    ASSERT_EQ(missing.size(), 2u);  // h's address (asked once for both) and b's TXT
    EXPECT_EQ(missing[0].name, "h.local.");
    EXPECT_EQ(missing[0].type, type_a);
    EXPECT_EQ(missing[1].name, "b._remotepairing._tcp.local.");
    EXPECT_EQ(missing[1].type, type_txt);
}

TEST(BrowseCache, IgnoresQueriesErrorsOtherTypesAndGoodbyes) {
    BrowseCache cache(kType);
    // With the response bit clear this is a query, so its PTR must not count.
    auto query = Packet(0, 0x0000, 0, 1);
    ptr(query, "q._remotepairing._tcp.local.");
    cache.add(query.bytes);
    // The low four bits of the flags are the response code; 3 marks an error even though the
    // response bit is set.
    auto failed = Packet(0, 0x8403, 0, 1);
    ptr(failed, "e._remotepairing._tcp.local.");
    cache.add(failed.bytes);
    auto other = response(1);
    other.record("_other._tcp.local.", type_ptr, mdns_test::wire_name("o._other._tcp.local."));
    cache.add(other.bytes);
    // Three bytes can't hold the 12-byte header; add has to pass over them quietly.
    cache.add(std::vector<std::uint8_t>{1, 2, 3});
    EXPECT_TRUE(cache.instances().empty());

    auto hello = response(1);
    ptr(hello, "g._remotepairing._tcp.local.");
    cache.add(hello.bytes);
    EXPECT_EQ(cache.instances().size(), 1u);
    auto bye = response(1);
    ptr(bye, "g._remotepairing._tcp.local.", 0);
    cache.add(bye.bytes);
    EXPECT_TRUE(cache.instances().empty());
}

TEST(BrowseOnce, AStopRequestEndsThePassAtOnce) {
    std::stop_source stop;
    stop.request_stop();
    BrowseOptions o;
    // If the stop were ignored, this test would hang for an hour. A stopped pass counts as success
    // with an empty list, not as an error.
    o.pass = std::chrono::hours(1);
    auto found = browse_once(kType, o, stop.get_token());
    ASSERT_TRUE(found) << found.error();
    EXPECT_TRUE(found->empty());
}
