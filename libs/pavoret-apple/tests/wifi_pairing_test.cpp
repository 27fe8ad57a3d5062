// The Wi-Fi pairing as the Apple side sees it: the default that keeps no
// records, the advertisement rules on the device rows, and the record
// collectors.
#include <gtest/gtest.h>
#include <pavoret-testing/run_task.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <pavoret-testing/env.h>
#include <pavoret-testing/threads_refused.h>

#include "pavoret-apple/device_address.h"
#include "pavoret-apple/wifi_pairing.h"

using namespace pavoret::apple;
using namespace std::chrono_literals;

namespace {

using pavoret::testing::run;

// The default pairing refuses before this address could matter, and in net() it just marks a row
// as a network one.
const asio::ip::tcp::endpoint somewhere(asio::ip::make_address("192.168.1.5"), 49152);

// A row without an address stands for a device on the cable, a row with one for a device seen on
// the network. The last field is the trust flag, set in both.
AppleDevice usb(std::string udid, Clock::time_point seen) { return {std::move(udid), seen, std::nullopt, true}; }
AppleDevice net(std::string udid, Clock::time_point seen) { return {std::move(udid), seen, to_device_address(somewhere), true}; }

// Turns each row into text such as "A@net" or "B@usb", so one comparison checks which rows are
// left, their kind and their order.
std::vector<std::string> ids(const std::vector<AppleDevice>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.udid + (r.address ? "@net" : "@usb"));
    return out;
}

// The smallest record type the templates accept here: they match on udid, while n tells two
// records of the same device apart.
struct Named {
    std::string udid;
    int n = 0;
};

}  // namespace

TEST(WifiPairingDefault, KeepsNoRecordsAndRefusesTheRest) {
    auto p = default_wifi_pairing();
    EXPECT_FALSE(p->pair_record_dir());
    pavoret::testing::TempDir dir;
    // The name has the form of a real record file, so the empty answers below come from the
    // default itself and not from an empty folder.
    pavoret::testing::write_file(dir.path() / "remote_A.plist", "not used");
    EXPECT_TRUE(p->load_remote_pair_records(dir.path()).empty());
    EXPECT_FALSE(p->parse_remote_pair_record(std::filesystem::directory_entry(dir.path() / "remote_A.plist")));
    RemotePairRecord record("A");
    EXPECT_FALSE(p->auth_tag_matches(record, "id", "ymFJvkXl"));

    auto enabled = run(p->enable_wifi_pairing("A"));
    // This has to stop the test, since reading error() of a result that holds a value is not
    // allowed.
    ASSERT_FALSE(enabled);
    EXPECT_EQ(enabled.error(), "Wi-Fi pairing is not in this build yet.");
    // The record is moved into the call, so it must not be used after this line.
    auto tunnel = run(p->open_wifi_tunnel(somewhere, std::move(record)));
    ASSERT_FALSE(tunnel);
    EXPECT_EQ(tunnel.error(), "Wi-Fi pairing is not in this build yet.");
    EXPECT_FALSE(run(p->browse_remote_pairing(10ms)));
}

// The comparisons are by identity: default_wifi_pairing() has to hand out the same object on each
// call for them to hold.
TEST(WifiPairingDefault, InstalledUntilResetToTheDefault) {
    EXPECT_EQ(wifi_pairing(), default_wifi_pairing());
    // Only pair_record_dir() is called on this pairing, and its "/records" is the mark that shows
    // it is installed. The other overrides are there because the type could not be created without
    // them.
    struct Other : WifiPairing {
        std::optional<std::filesystem::path> pair_record_dir() override { return "/records"; }
        std::vector<RemotePairRecord> load_remote_pair_records(const std::filesystem::path&) override { return {}; }
        std::optional<RemotePairRecord> parse_remote_pair_record(const std::filesystem::directory_entry&) override {
            return std::nullopt;
        }
        bool auth_tag_matches(const RemotePairRecord&, std::string_view, std::string_view) override { return true; }
        ostrel::Task<pavoret::Result<WifiTunnel>> open_wifi_tunnel(asio::ip::tcp::endpoint, RemotePairRecord) override {
            co_return std::unexpected(std::string("x"));
        }
        ostrel::Task<pavoret::Result<bool>> enable_wifi_pairing(std::string) override { co_return true; }
        ostrel::Task<pavoret::Result<std::vector<ResolvedService>>> browse_remote_pairing(
            std::chrono::milliseconds) override {
            co_return std::vector<ResolvedService>{};
        }
    };
    set_wifi_pairing(std::make_shared<Other>());
    EXPECT_EQ(wifi_pairing()->pair_record_dir(), std::filesystem::path("/records"));
    // Null stands for the default. The reset also keeps Other from staying installed for later
    // tests in the same process.
    set_wifi_pairing(nullptr);
    EXPECT_EQ(wifi_pairing(), default_wifi_pairing());
}

// All ages are counted from one reading of the clock, so the case exactly on the limit does not
// depend on how fast the test runs.
TEST(Advertisements, AgeAndDropLeaveCableRowsAndOrder) {
    const auto now = Clock::now();
    std::vector<AppleDevice> rows = {net("A", now - 44s), usb("B", now - 1h), net("C", now - 45s), net("D", now - 46s),
                                     net("E", now)};
    // A row stays while its age is below the limit: 44 s stays, 45 s and 46 s go. B is an hour old
    // but on the cable, so age does not apply to it.
    keep_fresh_advertisements(rows, now, 45s);
    EXPECT_EQ(ids(rows), (std::vector<std::string>{"A@net", "B@usb", "E@net"})) << "45 s old goes, 44 s stays";

    // Both network rows of "A" go, the fresh one and the older one. Its cable row stays, and so
    // does "a", because ids are compared with their letter case.
    rows = {net("A", now), usb("A", now), net("B", now), net("A", now - 1s), net("a", now)};
    drop_advertisements_for(rows, "A");
    EXPECT_EQ(ids(rows), (std::vector<std::string>{"A@usb", "B@net", "a@net"}));
}

TEST(RemotePairRecords, FindTakesTheFirstExactMatch) {
    EXPECT_FALSE(find_remote_pair_record(std::vector<Named>{}, "A"));
    EXPECT_FALSE(find_remote_pair_record(std::vector<Named>{{"abc", 1}}, "ABC")) << "letter case matters";
    // Two records share the id "A"; n == 2 shows that the earlier one in the list wins.
    auto r = find_remote_pair_record(std::vector<Named>{{"x", 1}, {"A", 2}, {"A", 3}}, "A");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->n, 2);
}

TEST(RemotePairRecords, CollectKeepsWhatParsesInOrder) {
    pavoret::testing::TempDir dir;
    // Two of the four names are records: "notes.txt" lacks the prefix and "remote_C.plist.bak" has
    // the wrong ending.
    for (const char* name : {"remote_B.plist", "notes.txt", "remote_A.plist", "remote_C.plist.bak"})
        pavoret::testing::write_file(dir.path() / name, "x");
    auto parse = [](const std::filesystem::directory_entry& e) -> std::optional<Named> {
        const std::string name = e.path().filename().string();
        if (!name.starts_with("remote_") || !name.ends_with(".plist")) return std::nullopt;
        // The prefix is 7 characters and the ending 6, hence 13: "remote_B.plist" has 14, which
        // leaves one character from position 7, "B". The check above guarantees that both parts
        // are there.
        return Named{name.substr(7, name.size() - 13), 0};
    };
    std::vector<std::string> want, got;
    // The order of a directory walk is not specified, so the expected order is taken from a walk
    // of the same unchanged folder instead of being written down.
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        if (auto r = parse(e)) want.push_back(r->udid);
    for (const auto& r : collect_remote_pair_records<Named>(std::filesystem::directory_iterator(dir.path()), parse))
        got.push_back(r.udid);
    EXPECT_EQ(got, want) << "directory order";
    EXPECT_EQ(got.size(), 2u);
    EXPECT_TRUE(collect_remote_pair_records<Named>(std::vector<std::filesystem::directory_entry>{}, parse).empty());
}

// The browse blocks on a thread of its own: one the system refuses answers
// with the refusal, rather than throwing through the session that asked.
TEST(WifiPairingBrowse, ARefusedThreadAnswersWithTheRefusal) {
    auto pairing = make_wifi_pairing();
    // Declared outside the block, so the checks run after the refusal of threads has ended.
    std::optional<pavoret::Result<std::vector<ResolvedService>>> found;
    {
        pavoret::testing::ThreadsRefused refused;
        found = run(pairing->browse_remote_pairing(50ms));
    }
    // The star opens the optional that the block filled; what is tested is the result inside it.
    ASSERT_FALSE(*found);
    EXPECT_TRUE(found->error().starts_with("mDNS browse: ")) << found->error();
}
