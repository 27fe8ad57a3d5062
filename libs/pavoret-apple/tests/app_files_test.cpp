// Files into an app's Documents folder against the fake device: the browse
// filtered on file sharing, its budgets, the house-arrest vend, the bytes
// that reach the app's folder, free names on a clash, and the failures.
#include <gtest/gtest.h>

#include <regex>

#include <fmt/format.h>

#include <asio/experimental/awaitable_operators.hpp>

#include <ios-testbed/fake_app_services.h>
#include <ostrel/app_services.h>
#include <pavoret-core/files.h>
#include <pavoret-testing/run_task.h>

#include "fake_iphone.h"
#include "pavoret-apple/app_files.h"

using namespace pavoret::apple;
using namespace pavoret::apple::testing;
using pavoret::testbed::FakeApp;
using pavoret::testbed::FakeAppServices;
namespace fs = std::filesystem;
namespace plist = ostrel::plist;

namespace {

// The mux entry, the lockdown config and the calls under test must all use this same value, or the
// device is not found.
constexpr const char* udid = "00008030-001A2D3E0C38802E";

// A fake phone on a fake USB mux, with app services behind it. Each test gets a fresh set, so the
// containers and request logs start empty. Tests shape the device through services_ and reach it
// only through the public calls.
class AppFiles : public ::testing::Test {
protected:
    // Stocks is there without file sharing, so a listing that forgets the filter shows it.
    AppFiles()
        : services_({{"org.videolan.vlc-ios", "VLC", true},
                     {"com.apple.stocks", "Stocks", false},
                     {"com.readdle.Documents", "Documents", true}},
                    pavoret::testbed::TlsServerIdentity{pki().device.cert_pem, pki().device.key_pem, "", 0}) {
        // The config goes through install before FakeLockdown is built from it; keep that order,
        // so that the lockdown knows the services.
        auto config = lockdown_config(udid, pki().root.cert_pem);
        services_.install(config, true);
        lockdown_ = std::make_unique<FakeLockdown>(config);
        // The 1 here is the mux's device number, and serve_lockdown_of below must name the same
        // one.
        phones_.mux().add_device({1, udid, "USB", std::nullopt});
        phones_.mux().set_pair_record(udid, FakeIphones::record());
        phones_.serve_lockdown_of(1, *lockdown_);
        services_.serve_on(phones_.mux());
    }
    fs::path local(const std::string& name, const std::vector<std::uint8_t>& bytes) {
        const fs::path p = tmp_.path() / name;
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before anyone gets the path.
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return p;
    }
    // Runs one send to its end and returns the stored name or the error. Each progress report is
    // checked against the total and, when `seen` is given, its running byte count is appended
    // there.
    pavoret::Result<std::string> push(const std::string& bundle, const fs::path& path,
                                      std::vector<std::uint64_t>* seen = nullptr) {
        return pavoret::testing::run(
            push_file_to_app(udid, bundle, path, [seen](std::uint64_t done, std::uint64_t total) {
                if (seen) seen->push_back(done);
                EXPECT_LE(done, total);
            }));
    }
    pavoret::testing::TempDir tmp_;
    FakeAppServices services_;
    std::unique_ptr<FakeLockdown> lockdown_;
    FakeIphones phones_;  // last: its threads use the services
};

// The i / 251 term keeps the bytes from repeating every 256: byte 0 is 0 but byte 256 is 1. The
// second MiB therefore starts with 81 and not 0, so chunks that are swapped or sent twice fail the
// comparison.
std::vector<std::uint8_t> pattern(std::size_t n) {
    std::vector<std::uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = std::uint8_t(i * 7 + i / 251);
    return out;
}

}  // namespace

TEST_F(AppFiles, ListsTheAppsWithFileSharingInTheDevicesOrder) {
    auto apps = pavoret::testing::run(list_file_sharing_apps(udid));
    ASSERT_TRUE(apps) << apps.error();
    using Apps = std::vector<std::pair<std::string, std::string>>;
    // Stocks is missing, and the other two keep the order of the fixture's list.
    EXPECT_EQ(*apps, (Apps{{"org.videolan.vlc-ios", "VLC"}, {"com.readdle.Documents", "Documents"}}));
    const auto requests = services_.installation.requests();
    // One browse is one request, even though its answer may come in many messages.
    ASSERT_EQ(requests.size(), 1u);
    const plist::Dictionary* options = requests[0].find("ClientOptions")->as_dictionary();
    ASSERT_TRUE(options);
    EXPECT_EQ(*requests[0].find("Command")->as_string(), "Browse");
    EXPECT_EQ(*options->find("ApplicationType")->as_string(), "User");
    EXPECT_EQ(options->find("ReturnAttributes")->as_array()->size(), 4u);
}

TEST_F(AppFiles, BrowseFailuresAndBudgets) {
    // One message with the apps a0, a1 and so on, all sharing files. Its status says that more
    // follows, so the browse keeps reading.
    auto slice = [](std::size_t apps) {
        plist::Array list;
        for (std::size_t i = 0; i < apps; ++i)
            list.emplace_back(plist::Dictionary{{"CFBundleIdentifier", plist::Value("a" + std::to_string(i))},
                                                {"UIFileSharingEnabled", plist::Value(true)}});
        return plist::Dictionary{{"CurrentList", plist::Value(std::move(list))},
                                 {"Status", plist::Value("BrowsingApplications")}};
    };
    // `n` messages of 1 MiB each, then the end.
    auto bulky = [](std::size_t n) {
        // These messages carry no CurrentList, so they use up the byte budget without adding an
        // app.
        std::vector<plist::Dictionary> out(n, plist::Dictionary{{"Status", plist::Value("BrowsingApplications")},
                                                                {"Padding", plist::Value(std::string(1u << 20, 'p'))}});
        out.push_back(plist::Dictionary{{"Status", plist::Value("Complete")}});
        return out;
    };
    // Each case scripts the whole answer to one browse. The app limit counts over messages: 3000
    // and 3000 pass 5000 only together. The empty slices add no apps, so only the message count
    // can stop them, and 40 messages of 1 MiB pass 32 MiB while staying far below the message
    // limit.
    struct Case {
        const char* name;
        std::vector<plist::Dictionary> replies;
        std::string error;  // a part of it
    } cases[] = {
        {"device error", {plist::Dictionary{{"Error", plist::Value("DeviceLocked")}}}, "app list: "},
        {"more apps than any device holds", {slice(3000), slice(3000)}, "more than 5000 apps"},
        {"messages without end", std::vector<plist::Dictionary>(ostrel::browse_max_messages + 5, slice(0)),
         "more than 2000 messages"},
        // Each message under the 16 MiB a message may have, all of them past
        // what one browse may take.
        {"bytes without end", bulky(40), "more than 32 MiB"},
        {"a list that is not one", {plist::Dictionary{{"CurrentList", plist::Value("x")}}}, "not an array"},
        {"neither list nor status", {plist::Dictionary{{"Other", plist::Value(1)}}}, "without a Status"},
    };
    for (const auto& c : cases) {
        // The script replaces the one before it, so each case starts with its own answer.
        services_.installation.set_script([&](const plist::Dictionary&) { return std::optional(c.replies); });
        auto apps = pavoret::testing::run(list_file_sharing_apps(udid));
        ASSERT_FALSE(apps) << c.name;
        EXPECT_NE(apps.error().find(c.error), std::string::npos) << c.name << ": " << apps.error();
    }
    // Entries that are not dictionaries, or have no bundle id, are left out.
    services_.installation.set_script([](const plist::Dictionary&) {
        // The second entry shares files and lacks only its id, so the missing id is what drops it.
        plist::Array list{plist::Value(5),
                          plist::Value(plist::Dictionary{{"UIFileSharingEnabled", plist::Value(true)}}),
                          plist::Value(plist::Dictionary{{"CFBundleIdentifier", plist::Value("b")},
                                                         {"CFBundleName", plist::Value("Bee")},
                                                         {"UIFileSharingEnabled", plist::Value(true)}})};
        // The first message has a list but no Status and is still accepted; only a message with
        // neither is an error, as in the last case above.
        return std::optional(std::vector<plist::Dictionary>{{{"CurrentList", plist::Value(std::move(list))}},
                                                            {{"Status", plist::Value("Complete")}}});
    });
    auto apps = pavoret::testing::run(list_file_sharing_apps(udid));
    ASSERT_TRUE(apps) << apps.error();
    EXPECT_EQ(*apps, (std::vector<std::pair<std::string, std::string>>{{"b", "Bee"}}));
    // 24 MiB in all stays within the budget.
    services_.installation.set_script([&](const plist::Dictionary&) { return std::optional(bulky(24)); });
    apps = pavoret::testing::run(list_file_sharing_apps(udid));
    ASSERT_TRUE(apps) << apps.error();
    // The padding messages hold no list, so a browse that succeeds can still give no apps.
    EXPECT_TRUE(apps->empty());
}

TEST_F(AppFiles, SendsTheBytesIntoDocumentsUnderAFreeName) {
    // With clip.mp4 and clip (2).mp4 taken, the first free candidate is clip (3).mp4.
    auto& vlc = services_.house_arrest.container("org.videolan.vlc-ios");
    vlc.add_file("/Documents/clip.mp4", {1});
    vlc.add_file("/Documents/clip (2).mp4", {2});
    // 2.5 MiB: three writes of at most 1 MiB, each reported.
    const auto bytes = pattern(5 * ostrel::afc_write_chunk / 2);
    // Collects the running totals, not the size of each write.
    std::vector<std::uint64_t> seen;
    auto stored = push("org.videolan.vlc-ios", local("clip.mp4", bytes), &seen);
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(*stored, "clip (3).mp4");
    const auto files = vlc.files();
    EXPECT_EQ(files.at("/Documents/clip (3).mp4"), bytes);
    EXPECT_EQ(files.at("/Documents/clip.mp4"), std::vector<std::uint8_t>{1}) << "the older file is kept";
    // 2.5 MiB is 2621440 bytes, so the last report equals the whole size and belongs to a write of
    // half a chunk.
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{1048576, 2097152, bytes.size()}));
    std::size_t writes = 0, closes = 0;
    // A comparison adds 0 or 1, so this counts the requests of each kind.
    for (const auto& p : vlc.received()) {
        writes += p.header.operation == std::uint64_t(ostrel::AfcOpcode::Write);
        closes += p.header.operation == std::uint64_t(ostrel::AfcOpcode::FileClose);
    }
    EXPECT_EQ(writes, 3u);
    EXPECT_EQ(closes, 1u);
    // The two older files and the new one.
    EXPECT_EQ(files.size(), 3u) << "no partial file is left";
    // Opened under a hidden name of its own, hard-linked under the free one
    // when whole (a link is made only where no file is), then that name removed.
    std::vector<std::string> steps;
    // Turns the log into readable steps. Open and link requests have eight bytes before the path,
    // which substr(8) cuts off; rename and remove requests start with the path itself. For a link,
    // the first of those bytes is kept in the text.
    for (const auto& p : vlc.received()) {
        const std::string head(p.header_payload.begin(), p.header_payload.end());
        if (p.header.operation == std::uint64_t(ostrel::AfcOpcode::FileOpen)) steps.push_back("open " + head.substr(8));
        if (p.header.operation == std::uint64_t(ostrel::AfcOpcode::RenamePath)) steps.push_back("rename " + head);
        if (p.header.operation == std::uint64_t(ostrel::AfcOpcode::MakeLink))
            steps.push_back(fmt::format("link {} ", p.header_payload[0]) + head.substr(8));
        if (p.header.operation == std::uint64_t(ostrel::AfcOpcode::RemovePath)) steps.push_back("remove " + head);
    }
    // Three steps also mean that no rename was sent.
    ASSERT_EQ(steps.size(), 3u);
    // Holds iterators into steps[0], so `steps` must not change while part[1] is in use.
    std::smatch part;
    ASSERT_TRUE(
        std::regex_match(steps[0], part, std::regex(R"(open (/Documents/\.clip \(3\)\.mp4\.[0-9a-f]{8}\.part))")))
        << steps[0];
    // A link request carries two paths, the existing one and then the new one, each ended by a
    // zero byte. The zeros are added as single characters because a literal would stop at them.
    EXPECT_EQ(steps[1], "link 1 " + part[1].str() + '\0' + "/Documents/clip (3).mp4" + '\0');
    EXPECT_EQ(steps[2], "remove " + part[1].str());
    // The last vend belongs to the push above. It asks for the app's Documents, not for its whole
    // container.
    const auto vend = services_.house_arrest.requests().back();
    EXPECT_EQ(*vend.find("Command")->as_string(), "VendDocuments");
    EXPECT_EQ(*vend.find("Identifier")->as_string(), "org.videolan.vlc-ios");

    // An empty file is stored without progress; a fresh name is used as it is.
    seen.clear();
    stored = push("org.videolan.vlc-ios", local("empty.txt", {}), &seen);
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(*stored, "empty.txt");
    EXPECT_TRUE(vlc.files().at("/Documents/empty.txt").empty());
    // Progress is reported for each write, and an empty file needs none.
    EXPECT_TRUE(seen.empty());
}

TEST_F(AppFiles, Failures) {
    services_.house_arrest.container("org.videolan.vlc-ios");
    const fs::path file = local("a.txt", {1, 2, 3});
    // The fake has no app with this bundle id, so the vend itself is refused and the device's own
    // error name must reach the caller.
    auto r = push("com.example.gone", file);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("ApplicationLookupFailed"), std::string::npos) << r.error();

    r = push("org.videolan.vlc-ios", tmp_.path() / "missing.txt");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("the file cannot be read")) << r.error();

    // Every name taken: the search stops at its budget.
    auto& vlc = services_.house_arrest.container("org.videolan.vlc-ios");
    // Each name that is looked up appears to be a regular file, so no candidate is ever free. Any
    // other operation would get a bare status.
    vlc.set_script([](const pavoret::testbed::AfcReceived& p) {
        if (p.header.operation != std::uint64_t(ostrel::AfcOpcode::GetFileInfo))
            return pavoret::testbed::afc_status(15);
        std::vector<std::uint8_t> kvs;
        // Keys and values alternate, and the loop below ends each of them with a zero byte.
        for (std::string part : {"st_size", "1", "st_blocks", "1", "st_nlink", "1", "st_ifmt", "S_IFREG", "st_mtime",
                                 "0", "st_birthtime", "0"}) {
            kvs.insert(kvs.end(), part.begin(), part.end());
            kvs.push_back(0);
        }
        return pavoret::testbed::afc_reply(ostrel::AfcOpcode::Data, {}, kvs);
    });
    r = push("org.videolan.vlc-ios", file);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "a.txt and 998 numbered names are taken in the app's folder");
    // One lookup for each name tried and nothing else: no partial file is opened when no name is
    // free. The plain name and the 998 numbered ones make 999.
    EXPECT_EQ(vlc.received().size(), max_name_tries);

    // A device that refuses the write: the file is still closed.
    vlc.set_script([](const pavoret::testbed::AfcReceived& p) {
        // Status 8 on the lookup makes the first name free, and the open hands out an eight-byte
        // handle, so the send gets as far as its first write. Status 0 lets the close and the
        // remove succeed.
        switch (ostrel::AfcOpcode(p.header.operation)) {
        case ostrel::AfcOpcode::GetFileInfo: return pavoret::testbed::afc_status(8);
        case ostrel::AfcOpcode::FileOpen:
            return pavoret::testbed::afc_reply(ostrel::AfcOpcode::FileOpenRes, {9, 0, 0, 0, 0, 0, 0, 0});
        case ostrel::AfcOpcode::Write: return pavoret::testbed::afc_status(18);  // no space left
        default: return pavoret::testbed::afc_status(0);
        }
    });
    // The log still holds the lookups of the part above, so the checks on this push start from
    // here.
    const std::size_t before = vlc.received().size();
    r = push("org.videolan.vlc-ios", file);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("write: ")) << r.error();
    const auto received = vlc.received();
    // At least two new requests are needed before the last two can be read as belonging to this
    // push.
    ASSERT_GT(received.size(), before + 1);
    // Closed, then the partial file is removed; nothing is renamed.
    EXPECT_EQ(received[received.size() - 2].header.operation, std::uint64_t(ostrel::AfcOpcode::FileClose));
    EXPECT_EQ(received.back().header.operation, std::uint64_t(ostrel::AfcOpcode::RemovePath));
    // The remove must name the partial file, not a.txt, which could be someone else's.
    const std::string removed(received.back().header_payload.begin(), received.back().header_payload.end());
    EXPECT_TRUE(std::regex_match(removed, std::regex(R"(/Documents/\.a\.txt\.[0-9a-f]{8}\.part)"))) << removed;
    for (std::size_t i = before; i < received.size(); ++i)
        EXPECT_NE(received[i].header.operation, std::uint64_t(ostrel::AfcOpcode::RenamePath));

    // No such device on the cable.
    r = pavoret::testing::run(push_file_to_app("00008030-OTHER", "org.videolan.vlc-ios", file, {}));
    // Called without the push helper, which fills in the udid that does exist.
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("the iPhone/iPad is not reached over the cable")) << r.error();
}

// A file that keeps growing while it is sent (it grows 2 MiB for every
// 1 MiB written): the send stops at the budget of the size it had, and
// neither the partial file nor a finished one is left in the app's folder.
TEST_F(AppFiles, AFileThatGrowsWhileSentStopsAtItsBudgetAndLeavesNothing) {
    auto& vlc = services_.house_arrest.container("org.videolan.vlc-ios");
    const fs::path path = local("growing.log", pattern(1u << 20));
    // Keeps the highest total reported, which must stay within the budget too.
    std::uint64_t last = 0;
    auto r = pavoret::testing::run(
        push_file_to_app(udid, "org.videolan.vlc-ios", path, [&](std::uint64_t done, std::uint64_t) {
            // The appended bytes are flushed when the temporary stream goes, so the next read
            // already sees the longer file. The file gains more than each write takes, so the
            // sender can't reach its end.
            last = done;
            std::ofstream(path, std::ios::binary | std::ios::app) << std::string(2u << 20, 'g');
        }));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("the file grew past"), std::string::npos) << r.error();
    EXPECT_LE(last, pavoret::core::copy_size_budget(1u << 20));
    EXPECT_TRUE(vlc.files().empty());
    std::uint64_t written = 0;
    // Counts what reached the device, independent of what the progress reports claim.
    for (const auto& p : vlc.received())
        if (p.header.operation == std::uint64_t(ostrel::AfcOpcode::Write)) written += p.payload.size();
    EXPECT_LE(written, pavoret::core::copy_size_budget(1u << 20));
    // The lower bound shows that the send really went on to within one chunk of the budget and did
    // not give up at the first sign of growth.
    EXPECT_GT(written, pavoret::core::copy_size_budget(1u << 20) - ostrel::afc_write_chunk);
}

// What others keep in the app's folder is never written over: a hidden
// file that happens to have a partial file's name, a file that comes to the
// chosen name while the copy runs, and another send of this program of a
// file with the same name at the same time.
TEST_F(AppFiles, ASendTouchesNoOtherFileInTheFolder) {
    auto& vlc = services_.house_arrest.container("org.videolan.vlc-ios");
    const auto bytes = pattern(5 * ostrel::afc_write_chunk / 2);

    // The name a partial file would have without its eight hex digits. It must come through with
    // its own two bytes.
    vlc.add_file("/Documents/.a.txt.part", {9, 9});
    auto stored = push("org.videolan.vlc-ios", local("a.txt", bytes));
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(*stored, "a.txt");
    EXPECT_EQ(vlc.files().at("/Documents/.a.txt.part"), (std::vector<std::uint8_t>{9, 9}));
    EXPECT_EQ(vlc.files().at("/Documents/a.txt"), bytes);

    // The first report comes after 1 MiB of 2.5, so b.txt appears when its name was found free but
    // the copy is not yet whole.
    int reports = 0;
    stored = pavoret::testing::run(
        push_file_to_app(udid, "org.videolan.vlc-ios", local("b.txt", bytes), [&](std::uint64_t, std::uint64_t) {
            if (++reports == 1) vlc.add_file("/Documents/b.txt", {7});
        }));
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(*stored, "b (2).txt");
    EXPECT_EQ(vlc.files().at("/Documents/b.txt"), std::vector<std::uint8_t>{7});
    EXPECT_EQ(vlc.files().at("/Documents/b (2).txt"), bytes);

    using namespace asio::experimental::awaitable_operators;
    const fs::path one = local("clip.mp4", bytes);
    // The stored name follows the local one, so two files both called clip.mp4 need separate
    // folders.
    fs::create_directory(tmp_.path() / "other");
    auto other_bytes = bytes;
    // Reversed bytes give the same size with other contents, so mixing up the two sends is
    // noticed.
    std::reverse(other_bytes.begin(), other_bytes.end());
    const fs::path two = tmp_.path() / "other" / "clip.mp4";
    std::ofstream(two, std::ios::binary)
        .write(reinterpret_cast<const char*>(other_bytes.data()), std::streamsize(other_bytes.size()));
    // The && runs both sends at once on the same loop and waits for both. The empty last argument
    // means no progress callback.
    auto [first, second] = pavoret::testing::run(push_file_to_app(udid, "org.videolan.vlc-ios", one, {}) &&
                                                 push_file_to_app(udid, "org.videolan.vlc-ios", two, {}));
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second) << second.error();
    // Either send may get the plain name, so only the difference is checked and the contents are
    // looked up by the names returned.
    ASSERT_NE(*first, *second);
    const auto files = vlc.files();
    EXPECT_EQ(files.at("/Documents/" + *first), bytes);
    EXPECT_EQ(files.at("/Documents/" + *second), other_bytes);
    // The hidden file, a.txt, b.txt, b (2).txt and the two clips.
    EXPECT_EQ(files.size(), 6u) << "no partial file is left";
}

// A file that comes to the chosen name at the last moment, just before the
// device is asked to put the sent file under it, is kept: the sent one takes
// the next free name. A device that makes no links gets the file renamed
// into place, under a name checked just before.
TEST_F(AppFiles, AFileThatComesToTheNameAtTheLastMomentIsKept) {
    auto& vlc = services_.house_arrest.container("org.videolan.vlc-ios");
    const auto bytes = pattern(3 * ostrel::afc_write_chunk / 2);
    const std::vector<std::uint8_t> theirs{7, 7, 7};
    // The two requests that can give the finished file its visible name.
    const auto into_place = [](const pavoret::testbed::AfcReceived& p) {
        const auto op = ostrel::AfcOpcode(p.header.operation);
        return op == ostrel::AfcOpcode::RenamePath || op == ostrel::AfcOpcode::MakeLink;
    };
    // The path part of a request; for a link it starts after the eight leading bytes.
    const auto names = [](const pavoret::testbed::AfcReceived& p) {
        const std::string head(p.header_payload.begin(), p.header_payload.end());
        return ostrel::AfcOpcode(p.header.operation) == ostrel::AfcOpcode::MakeLink ? head.substr(8) : head;
    };
    vlc.set_script([&](const pavoret::testbed::AfcReceived& p) {
        const std::string paths = names(p);
        if (into_place(p) && paths.find(std::string("\0/Documents/c.txt\0")) != std::string::npos)
            vlc.add_file("/Documents/c.txt", theirs);
        // The fake's usual answer, given after the other file was added, so the device meets the
        // clash while it handles the request.
        return vlc.files_answer(p);
    });
    auto stored = push("org.videolan.vlc-ios", local("c.txt", bytes));
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(*stored, "c (2).txt");
    // A fresh copy of the folder; the second send below needs its own.
    auto files = vlc.files();
    EXPECT_EQ(files.at("/Documents/c.txt"), theirs) << "the other file is kept";
    EXPECT_EQ(files.at("/Documents/c (2).txt"), bytes);
    EXPECT_EQ(files.size(), 2u) << "no partial file is left";

    // Links refused as not offered: checked, then renamed.
    vlc.set_script([&](const pavoret::testbed::AfcReceived& p) {
        // Only links are refused. The rest goes to the usual answer, so the fallback runs against
        // the real state of the folder.
        if (ostrel::AfcOpcode(p.header.operation) == ostrel::AfcOpcode::MakeLink)
            return pavoret::testbed::afc_status(15);
        return vlc.files_answer(p);
    });
    stored = push("org.videolan.vlc-ios", local("c.txt", bytes));
    ASSERT_TRUE(stored) << stored.error();
    // c.txt and c (2).txt are left from the first send, so the next free number is 3.
    EXPECT_EQ(*stored, "c (3).txt");
    files = vlc.files();
    EXPECT_EQ(files.at("/Documents/c (3).txt"), bytes);
    EXPECT_EQ(files.at("/Documents/c.txt"), theirs);
    EXPECT_EQ(files.size(), 3u) << "no partial file is left";
    // A rename takes the partial name away by itself, so no remove follows it.
    EXPECT_EQ(vlc.received().back().header.operation, std::uint64_t(ostrel::AfcOpcode::RenamePath));
}

// Names of 250 to 255 bytes: the partial file's name stays within what the
// device takes (its stem shortened between characters) and the file is
// stored under its own name.
TEST_F(AppFiles, ALongNameIsWrittenUnderAPartialNameTheDeviceTakes) {
    auto& vlc = services_.house_arrest.container("org.videolan.vlc-ios");
    // For 250 the stem is 246 bytes, 123 whole characters. For 255 it is 251, so 125 characters
    // and one x fill it up.
    for (std::size_t length : {250u, 255u}) {
        // 'é' is two bytes: the cut falls inside one for some lengths.
        std::string name;
        while (name.size() + 2 <= length - 4) name += "\xc3\xa9";
        name += std::string(length - 4 - name.size(), 'x') + ".mov";
        ASSERT_EQ(name.size(), length);
        auto stored = push("org.videolan.vlc-ios", local(name, {1, 2, 3}));
        ASSERT_TRUE(stored) << length << ": " << stored.error();
        EXPECT_EQ(*stored, name);
        EXPECT_EQ(vlc.files().at("/Documents/" + name), (std::vector<std::uint8_t>{1, 2, 3}));
    }
    EXPECT_EQ(vlc.files().size(), 2u);
    // The tail ".abcdef01.part" is 14 bytes, so 239 bytes with the two-byte character already come
    // to 255. The lengths next to it move the cut across that last character; 1 needs no cut and
    // 300 a long one.
    for (std::size_t length : {1u, 239u, 240u, 241u, 300u}) {
        const std::string part = partial_name(std::string(length, 'y') + "\xc3\xa9", 0xabcdef01);
        EXPECT_LE(part.size(), max_file_name_bytes) << length;
        EXPECT_TRUE(part.ends_with(".abcdef01.part")) << part;
        // Looks at the byte just before the 14-byte tail. A UTF-8 lead byte has both top bits set,
        // so finding one there means its character lost the rest.
        EXPECT_NE(std::uint8_t(part[part.size() - 15]) & 0xC0, 0xC0) << "no character is cut in two: " << length;
    }
    // The second argument alone keeps the partial files of two sends of the same name apart.
    EXPECT_NE(partial_name("a.txt", 1), partial_name("a.txt", 2));
}

// Number 1 gives the name unchanged, and later numbers go before the last dot, so a.tar.gz becomes
// a.tar (3).gz. A dot at the very start begins no extension, while one at the very end still
// counts as the split.
TEST(NumberedName, Candidates) {
    struct Case {
        const char* name;
        unsigned n;
        const char* want;
    } cases[] = {{"report.pdf", 1, "report.pdf"}, {"report.pdf", 2, "report (2).pdf"}, {"a.tar.gz", 3, "a.tar (3).gz"},
                 {"README", 2, "README (2)"},     {".profile", 2, ".profile (2)"},     {"x.", 2, "x (2)."}};
    for (const auto& c : cases) EXPECT_EQ(numbered_name(c.name, c.n), c.want) << c.name << " " << c.n;
}

TEST(NumberedName, LongNamesStayWithinTheDevicesLimitAndWholeCharacters) {
    // Stems of two-byte characters, so a cut could land inside one.
    const std::string e = "\xc3\xa9";
    // `ends` is what must survive the shortening: the number and, where there is one, the
    // extension.
    struct Case {
        std::string name;
        unsigned n;
        std::string ends;
    } cases[] = {{std::string(250, 'a') + ".txt", 2, " (2).txt"},
                 {std::string(255, 'a'), 10, " (10)"},
                 {[&] {
                      // Ends at 252 bytes, 126 whole characters, so with " (3).pdf" the name would
                      // be 260 bytes and the stem has to give way.
                      std::string s;
                      while (s.size() < 251) s += e;
                      return s + ".pdf";
                  }(),
                  3, " (3).pdf"},
                 {"a." + std::string(253, 'x'), 2, " (2)"}};
    // The last case has 253 bytes after its dot. That is too long to keep as an extension, so the
    // number goes to the end of the shortened name.
    for (const auto& c : cases) {
        const std::string got = numbered_name(c.name, c.n);
        EXPECT_LE(got.size(), max_file_name_bytes) << c.name.size();
        EXPECT_TRUE(got.ends_with(c.ends)) << got;
        // Where the added end starts; the byte before it is the last one kept from the name. 0xC3
        // there would be half a character, while 0xA9 masks to 0x80 and passes.
        const std::size_t mark = got.size() - c.ends.size();
        EXPECT_NE(std::uint8_t(got[mark - 1]) & 0xC0, 0xC0) << "no character is cut in two: " << got;
        EXPECT_EQ(got.substr(0, mark), c.name.substr(0, mark)) << "the name's start is kept";
    }
}
