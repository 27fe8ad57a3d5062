// Wireless debugging: the parsers, the pairing credentials, and the four
// workers against a scripted adb server (Debian's adb cannot pair) and
// against Debian's real server for its clear message.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include <adb-testbed/real_server.h>
#include <adb-testbed/scripted_host.h>
#include <pavoret-android/wireless.h>
#include <pavoret-testing/log_capture.h>

namespace pavoret::android {
namespace {

using namespace std::chrono_literals;
using testbed::fail_reply;
using testbed::HostPeer;
using testbed::okay_body;
using testbed::ScriptedAdbHost;

// Short limits and waits shared by the worker tests, so paths that retry or time out end quickly.
// A test that needs another value copies this and changes one field, as the tests with t do.
const WirelessTimings fast{2000ms, 300ms, 5ms, 1ms};

// Keeps only the titles, so a wrong sequence of posts prints as a plain list of strings next to
// the full comparison.
std::vector<std::string> titles(const std::vector<PairingStatus>& posts) {
    std::vector<std::string> out;
    for (const auto& p : posts) out.push_back(p.title);
    return out;
}

TEST(WirelessParsers, HostPort) {
    using HP = std::optional<std::pair<std::string, std::uint16_t>>;
    // Blanks around the host and around the port are both dropped before the parts are checked.
    EXPECT_EQ(parse_host_port(" 192.168.1.20 : 37099 "), HP(std::pair("192.168.1.20", 37099)));
    // A leading plus sign on the port is accepted and does not change its value.
    EXPECT_EQ(parse_host_port("phone.local:+5555"), HP(std::pair("phone.local", 5555)));
    EXPECT_EQ(parse_host_port("h:65535"), HP(std::pair("h", 65535)));
    // Each entry breaks one rule: a second colon, an empty host, ports just outside 1 to 65535, an
    // underscore in the host, no colon, an empty port, letters after the digits, and a blank
    // inside the host.
    for (const char* bad :
         {"fe80::1:5555", ":5555", "host:0", "host:65536", "bad_host:5555", "host", "host:", "host:12a", "ho st:1"})
        EXPECT_EQ(parse_host_port(bad), std::nullopt) << bad;
    // 253 characters is the longest host accepted, which is also the limit for a DNS name written
    // as text; one more is refused.
    EXPECT_TRUE(parse_host_port(std::string(253, 'a') + ":1"));
    EXPECT_FALSE(parse_host_port(std::string(254, 'a') + ":1"));
}

TEST(WirelessParsers, Replies) {
    // The flag comes from the wording of the reply, and the text comes back trimmed at both ends
    // so that it can be shown to the user.
    EXPECT_EQ(parse_pair_reply("  Successfully paired to 192.168.1.20:37099 [guid=adb-X]\n"),
              std::pair(true, std::string("Successfully paired to 192.168.1.20:37099 [guid=adb-X]")));
    EXPECT_EQ(parse_pair_reply("Failed: Wrong password or connection was dropped."),
              std::pair(false, std::string("Failed: Wrong password or connection was dropped.")));
    // A reply of nothing but whitespace counts as a failure with an empty text, not as a success.
    EXPECT_EQ(parse_pair_reply(" \n"), std::pair(false, std::string()));
    EXPECT_TRUE(parse_connect_reply("connected to 192.168.1.20:5555").first);
    // An existing connection is as good as a new one, so this wording also counts as success.
    EXPECT_TRUE(parse_connect_reply("already connected to 192.168.1.20:5555\n").first);
    EXPECT_FALSE(parse_connect_reply("failed to connect to 192.168.1.20:5555").first);
    EXPECT_FALSE(parse_connect_reply("").first);
}

TEST(WirelessParsers, MdnsLinesAndWlanAddresses) {
    // Fields are split at tabs and then trimmed, and the third one must pass as host and port.
    EXPECT_EQ(parse_mdns_service(" adb-X-abc \t _adb-tls-connect._tcp \t192.168.1.20:41234"),
              (MdnsService{"adb-X-abc", "_adb-tls-connect._tcp", "192.168.1.20", 41234}));
    // Anything after the third field is ignored, so extra columns do not lose the service.
    EXPECT_EQ(parse_mdns_service("a\tb\tc:1\textra"), (MdnsService{"a", "b", "c", 1}));
    EXPECT_EQ(parse_mdns_service("a\tb"), std::nullopt);
    EXPECT_EQ(parse_mdns_service("a\tb\tnot an address"), std::nullopt);

    // The loopback entry comes first and must be skipped, and the wlan0 lines end in CRLF, so
    // neither the first inet line nor bare line feeds can be relied on. The /24 prefix is not part
    // of the result.
    const char* ip_output =
        "1: lo: <LOOPBACK,UP>\n    inet 127.0.0.1/8 scope host lo\n"
        "30: wlan0: <BROADCAST>\r\n    inet 192.168.1.20/24 brd 192.168.1.255 scope global wlan0\r\n";
    EXPECT_EQ(parse_wlan_address(ip_output), "192.168.1.20");
    // 169.254.x.x is link-local: the phone gave itself the address without joining a usable
    // network, so it counts as having none.
    EXPECT_EQ(parse_wlan_address("    inet 169.254.3.4/16 scope link wlan0\n"), std::nullopt);
    // Only the full 169.254 prefix is link-local. This address shares just its first number and is
    // kept, and it is also read correctly without a prefix length.
    EXPECT_EQ(parse_wlan_address("    inet 169.1.3.4 x\n"), "169.1.3.4");
    // 256 does not fit in an octet, and the inet6 line must not be taken for an inet one, so
    // nothing is left.
    EXPECT_EQ(parse_wlan_address("    inet 10.0.0.256/8\n    inet6 fe80::1/64\n"), std::nullopt);
    EXPECT_EQ(parse_wlan_address(""), std::nullopt);
}

TEST(WirelessParsers, PairingCredentials) {
    std::set<std::string> seen;
    // The credentials are random, so the format is checked on many of them and the passwords are
    // collected to look for repeats.
    for (int i = 0; i < 50; ++i) {
        auto pairing = new_qr_pairing();
        ASSERT_TRUE(pairing);
        // Sixteen is the 8 characters of the fixed prefix plus 8 random ones; the alphabet check
        // below therefore starts at position 8.
        ASSERT_EQ(pairing->service_name.size(), 16u);
        EXPECT_TRUE(pairing->service_name.starts_with("pavoret-"));
        ASSERT_EQ(pairing->password.size(), 10u);
        for (char c : pairing->service_name.substr(8) + pairing->password)
            EXPECT_NE(pairing_alphabet.find(c), std::string_view::npos) << c;
        EXPECT_EQ(pairing->qr_text(), "WIFI:T:ADB;S:" + pairing->service_name + ";P:" + pairing->password + ";;");
        seen.insert(pairing->password);
    }
    // Ten characters at 5 bits each give 50 bits. Fifty passwords form 1225 pairs, so a chance
    // repeat has odds of about one in 10^12 and a failure here points to the generator.
    EXPECT_EQ(seen.size(), 50u) << "fifty 50-bit passwords do not repeat";
    auto long_one = new_pairing_credentials(25);
    ASSERT_TRUE(long_one);
    EXPECT_EQ(long_one->size(), 25u);
}

// A scripted host that answers each request by a function of its text.
ScriptedAdbHost answering(std::function<std::string(const std::string&)> reply) {
    // The handler holds its own copy of reply, since it runs after this function has returned.
    // Whatever reply itself captures by reference must still outlive the host.
    return ScriptedAdbHost([reply](HostPeer& p) {
        // The loop ends when there is no further request to read, so a client that hangs up also
        // ends the handler.
        while (auto request = p.read_request()) {
            const std::string answer = reply(*request);
            if (answer.empty()) continue;  // only a status: keep reading (transport)
            p.send(answer);
            return;
        }
    });
}

TEST(WirelessWorkers, QrPairingFindsPairsAndConnects) {
    const QrPairing qr{"pavoret-abcdefgh", "pw23456789"};
    // Counts the service listings so that the answer can change from poll to poll. It is atomic
    // because the handler runs while this thread is blocked inside pair_by_qr.
    std::atomic<int> mdns{0};
    auto host = answering([&](const std::string& r) -> std::string {
        if (r == "host:mdns:services") {
            const int n = ++mdns;
            std::string body = "other\t_adb-tls-pairing._tcp\t10.0.0.9:1111\n";
            // The phone's pairing service is listed in polls 2 and 3 only. It is still there after
            // the worker has first seen it, so a worker that paired on each sighting would send
            // the pair request twice.
            if (n >= 2 && n < 4) body += "pavoret-abcdefgh\t_adb-tls-pairing._tcp\t192.168.1.20:37099\n";
            // From poll 5 on, two connect services appear whose names both begin with the guid
            // from the pairing reply. Only the second has the paired phone's address, so the
            // worker has to match on the host and not take the first entry.
            if (n >= 5)
                body +=
                    "adb-XYZ-1\t_adb-tls-connect._tcp\t10.0.0.9:2222\nadb-XYZ-2\t_adb-tls-connect._tcp\t192.168.1.20:41234\n";
            return okay_body(body);
        }
        if (r == "host:pair:pw23456789:192.168.1.20:37099")
            return okay_body("Successfully paired to 192.168.1.20:37099 [guid=adb-XYZ]");
        if (r == "host:connect:192.168.1.20:41234") return okay_body("connected to 192.168.1.20:41234");
        // A request outside the script gets a failure that quotes it, so a wrong address or
        // password shows up in the posted status.
        return fail_reply("unexpected " + r);
    });
    std::vector<PairingStatus> posts;
    // The value equals the 7 passed to pair_by_qr, which keeps this run current; the test for a
    // closing dialog changes it midway.
    std::atomic<std::uint64_t> generation{7};
    pair_by_qr(
        {host.port(), 5s}, qr, generation, 7, [&](PairingStatus s) { posts.push_back(std::move(s)); }, fast);
    ASSERT_EQ(posts.size(), 3u);
    EXPECT_EQ(posts[0], (PairingStatus{"Phone found, pairing…", "", false, false}));
    EXPECT_EQ(posts[1], (PairingStatus{"Paired, connecting…", "", false, false}));
    // The detail is the address of the connect service, port 41234, and not the pairing port
    // 37099.
    EXPECT_EQ(posts[2], (PairingStatus{"Connected over Wi-Fi", "192.168.1.20:41234", true, false}));
    const auto requests = host.requests();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "host:pair:pw23456789:192.168.1.20:37099"), 1);
}

TEST(WirelessWorkers, QrPairingOutcomes) {
    const QrPairing qr{"pavoret-abcdefgh", "pw23456789"};
    // This listing never changes, so in the cases that use it the phone is found at the first poll
    // and no connect service ever follows.
    const std::string found = okay_body("pavoret-abcdefgh\t_adb-tls-pairing._tcp\t192.168.1.20:37099\n");
    // A refusal can arrive in two ways: as text inside an OKAY reply, which is shown as it is, or
    // as a FAIL reply, which is shown with "adb: " in front. An unknown host service is singled
    // out and gets the title about missing pairing support.
    struct Case {
        const char* name;
        std::function<std::string(const std::string&)> reply;
        std::vector<PairingStatus> posts;
    } cases[] = {
        {"wrong password",
         [&](const std::string& r) { return r == "host:mdns:services" ? found : okay_body("Failed: Wrong password"); },
         {{"Phone found, pairing…", "", false, false}, {"Pairing failed", "Failed: Wrong password", true, true}}},
        {"pair refused by the server",
         [&](const std::string& r) { return r == "host:mdns:services" ? found : fail_reply("protocol fault"); },
         {{"Phone found, pairing…", "", false, false}, {"Pairing failed", "adb: protocol fault", true, true}}},
        {"paired, no connect service appears",
         [&](const std::string& r) {
             // Pairing has succeeded by then, so running out of time for the connect service ends
             // without the error flag and asks the user for the address.
             return r == "host:mdns:services" ? found : okay_body("Successfully paired to 192.168.1.20:37099");
         },
         {{"Phone found, pairing…", "", false, false},
          {"Paired, connecting…", "", false, false},
          {"Paired. Enter the address on the Wireless debugging screen and press Connect", "", true, false}}},
        {"never scanned",
         [](const std::string&) { return fail_reply("no mdns daemon"); },
         {{"The QR code was not scanned within 2 minutes. Try again, or use a pairing code", "adb: no mdns daemon",
           true, true}}},
        {"adb without pairing",
         [](const std::string&) { return fail_reply("unknown host service"); },
         {{std::string(pairing_unsupported_title), std::string(), true, true}}},
    };
    for (const auto& c : cases) {
        auto host = answering(c.reply);
        std::vector<PairingStatus> posts;
        std::atomic<std::uint64_t> generation{1};
        WirelessTimings t = fast;
        // Cuts the wait for a scan so that the never scanned case ends soon. Its title still says
        // 2 minutes, because that text does not follow the timing.
        t.qr_scan_limit = 100ms;
        pair_by_qr(
            {host.port(), 5s}, qr, generation, 1, [&](PairingStatus s) { posts.push_back(std::move(s)); }, t);
        EXPECT_EQ(titles(posts), titles(c.posts)) << c.name;
        EXPECT_EQ(posts, c.posts) << c.name;
    }
}

TEST(WirelessWorkers, QrPairingEndsQuietlyWhenTheDialogCloses) {
    // An empty but successful listing keeps the worker polling: there is neither a phone to pair
    // with nor an error to report.
    auto host = answering([](const std::string&) { return okay_body(""); });
    std::atomic<std::uint64_t> generation{3};
    std::vector<PairingStatus> posts;
    WirelessTimings t = fast;
    // A longer pause between polls makes it likely that the dialog closes while the worker is
    // waiting and not while it is talking to the server.
    t.mdns_poll = 50ms;
    std::thread worker([&] {
        pair_by_qr(
            {host.port(), 5s}, {"pavoret-x", "y"}, generation, 3, [&](PairingStatus s) { posts.push_back(s); }, t);
    });
    // Waits up to 500 times 2 ms, about a second, for the first request, so the generation changes
    // under a worker that is already polling and not before it starts.
    ASSERT_TRUE([&] {
        for (int i = 0; i < 500 && host.requests().empty(); ++i) std::this_thread::sleep_for(2ms);
        return !host.requests().empty();
    }());
    const auto closed = std::chrono::steady_clock::now();
    // The shared value becomes 4 while the worker still holds 3; this mismatch is the only signal
    // that tells it to stop.
    ++generation;
    // The worker appends to posts without a lock, so the vector may be read only after the join.
    worker.join();
    EXPECT_LT(std::chrono::steady_clock::now() - closed, 1s);
    // A cancelled run posts nothing at all, not even an outcome, as the dialog that would show it
    // is gone.
    EXPECT_TRUE(posts.empty());
}

TEST(WirelessWorkers, CodePairingAndConnect) {
    struct Case {
        const char* name;
        std::string reply;
        bool connect;  // false: pair_by_code
        PairingStatus outcome;
    } cases[] = {
        {"paired",
         okay_body("Successfully paired to 10.0.0.5:40001 [guid=x]"),
         false,
         {"Paired. Now enter the address on the Wireless debugging screen and press Connect", "", true, false}},
        {"wrong code",
         okay_body("Failed: Wrong password or connection was dropped."),
         false,
         {"Pairing failed", "Failed: Wrong password or connection was dropped.", true, true}},
        {"adb without pairing",
         fail_reply("unknown host service"),
         false,
         {std::string(pairing_unsupported_title), std::string(), true, true}},
        {"connected",
         okay_body("already connected to 10.0.0.5:40001"),
         true,
         {"Connected over Wi-Fi", "10.0.0.5:40001", true, false}},
        {"connect refused",
         okay_body("failed to connect to '10.0.0.5:40001': Connection refused"),
         true,
         {"Couldn't connect", "failed to connect to '10.0.0.5:40001': Connection refused", true, true}},
        {"connect failed", fail_reply("no route"), true, {"Couldn't connect", "adb: no route", true, true}},
    };
    for (const auto& c : cases) {
        // One request is enough for either worker, so the host gives the same reply whatever it is
        // asked.
        auto host = answering([&](const std::string&) { return c.reply; });
        std::vector<PairingStatus> posts;
        auto post = [&](PairingStatus s) { posts.push_back(std::move(s)); };
        // The code is passed with blanks around it, and the request expected below has none: the
        // worker must trim what the user typed.
        if (c.connect) connect_wifi_device({host.port(), 5s}, "10.0.0.5", 40001, post);
        else pair_by_code({host.port(), 5s}, "10.0.0.5", 40001, " 123456 ", post);
        ASSERT_EQ(posts.size(), 2u) << c.name;
        EXPECT_EQ(posts[0].title, c.connect ? "Connecting to the phone over Wi-Fi…" : "Pairing with the phone…");
        EXPECT_FALSE(posts[0].final);
        EXPECT_EQ(posts[1], c.outcome) << c.name;
        const auto requests = host.requests();
        EXPECT_EQ(requests.back(), c.connect ? "host:connect:10.0.0.5:40001" : "host:pair:123456:10.0.0.5:40001");
    }
}

// The cable set-up: transport, "ip" output, tcpip and the connects.
ScriptedAdbHost wifi_phone(std::string ip_output, int failing_connects) {
    // The counter is shared through a pointer because it must survive this function and keep its
    // value across connections, each connect attempt being a request of its own.
    auto connects = std::make_shared<std::atomic<int>>(0);
    return ScriptedAdbHost([ip_output, failing_connects, connects](HostPeer& p) {
        while (auto r = p.read_request()) {
            // Selecting the device leaves the connection open: the shell or tcpip request that
            // follows comes over the same one, so the loop goes on reading.
            if (r->starts_with("host:transport")) {
                p.send("OKAY");
            } else if (*r == "shell:ip -f inet addr show wlan0") {
                // Shell output follows OKAY raw, with no length in front; returning ends the
                // handler, and with it the output.
                p.send("OKAY" + ip_output);
                return;
            } else if (*r == "tcpip:5555") {
                p.send("OKAYrestarting in TCP mode port: 5555\n");
                return;
            } else if (r->starts_with("host:connect:")) {
                // The first failing_connects attempts fail and later ones succeed. With 1, attempt
                // 1 fails (1 <= 1) and attempt 2 connects. Both answers have an OKAY status, so
                // only the text tells them apart.
                p.send(++*connects <= failing_connects ? okay_body("failed to connect to 192.168.1.20:5555")
                                                       : okay_body("connected to 192.168.1.20:5555"));
                return;
            } else {
                p.send(fail_reply("unexpected"));
                return;
            }
        }
    });
}

TEST(WirelessWorkers, SetUpOverTheCable) {
    const std::string ip = "30: wlan0\n    inet 192.168.1.20/24 brd 192.168.1.255 scope global wlan0\n";
    const std::vector<std::string> steps = {"1/3 · Reading the phone's Wi-Fi address…",
                                            "2/3 · Turning on ADB over Wi-Fi on the phone (its screen may flicker)…",
                                            "3/3 · Connecting over Wi-Fi…"};
    // With a link-local address the worker stops after step 1, hence one progress post and no
    // connects. Four failures use up the attempts, and one failure is retried without a further
    // progress post.
    struct Case {
        const char* name;
        std::string ip_output;
        int failing;
        std::size_t progress;  // progress posts before the outcome
        PairingStatus outcome;
        std::size_t connects;
    } cases[] = {
        {"second connect works",
         ip,
         1,
         3,
         {"Connected over Wi-Fi. You can unplug the cable", "192.168.1.20:5555", true, false},
         2},
        {"four connects fail",
         ip,
         4,
         3,
         {"Couldn't connect over Wi-Fi. The PC and the phone must be on the same network",
          "failed to connect to 192.168.1.20:5555", true, true},
         4},
        {"only a link-local address",
         "    inet 169.254.3.4/16 scope link wlan0\n",
         0,
         1,
         {"The phone is not on Wi-Fi", "", true, true},
         0},
    };
    for (const auto& c : cases) {
        // Must exist before the worker runs, or the lines it logs would be missed.
        pavoret::testing::LogCapture log;
        auto host = wifi_phone(c.ip_output, c.failing);
        std::vector<PairingStatus> posts;
        setup_wifi_adb(
            {host.port(), 5s}, DeviceSelector::transport_id(4), [&](PairingStatus s) { posts.push_back(s); }, fast);
        ASSERT_EQ(posts.size(), c.progress + 1) << c.name;
        for (std::size_t i = 0; i < c.progress; ++i) EXPECT_EQ(posts[i].title, steps[i]) << c.name;
        EXPECT_EQ(posts.back(), c.outcome) << c.name;
        const auto requests = host.requests();
        EXPECT_EQ(
            static_cast<std::size_t>(std::count(requests.begin(), requests.end(), "host:connect:192.168.1.20:5555")),
            c.connects)
            << c.name;
        // Four failed attempts leave a single log line, written for the outcome and not for each
        // attempt.
        if (c.failing == 4) {
            EXPECT_EQ(
                log.count("android: Wi-Fi connect to 192.168.1.20 failed: failed to connect to 192.168.1.20:5555"), 1u);
        } else if (c.failing == 1) {
            EXPECT_EQ(log.count("android: Wi-Fi connected to 192.168.1.20:5555"), 1u);
        }
    }
}

TEST(WirelessWorkers, DebiansAdbGetsTheClearMessage) {
    testbed::RealAdbServer server;
    const AdbServerAddr addr{server.port(), 5s};
    const PairingStatus clear{std::string(pairing_unsupported_title), std::string(), true, true};
    std::vector<PairingStatus> posts;
    pair_by_code(addr, "127.0.0.1", 40001, "123456", [&](PairingStatus s) { posts.push_back(s); });
    // Pairing by code posts its progress before it asks the server, so the clear message comes
    // second.
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[1], clear);
    posts.clear();
    std::atomic<std::uint64_t> generation{1};
    pair_by_qr(
        addr, {"pavoret-x", "y"}, generation, 1, [&](PairingStatus s) { posts.push_back(s); }, fast);
    // Here the clear message is the only post: the server already refuses the service listing,
    // before any phone could be found.
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0], clear);
}

}  // namespace
}  // namespace pavoret::android
