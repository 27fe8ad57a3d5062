// The host protocol client against a scripted server (malformed and unusual
// replies) and against Debian's real adb server.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>

#include <functional>
#include <future>
#include <thread>

#include <adb-testbed/fake_adbd.h>
#include <adb-testbed/real_server.h>
#include <adb-testbed/scripted_host.h>
#include <pavoret-android/adb.h>
#include <pavoret-testing/env.h>

namespace pavoret::android {
namespace {

using testbed::fail_reply;
using testbed::HostPeer;
using testbed::okay_body;
using testbed::ScriptedAdbHost;

// Drives the adb host-protocol client against three kinds of peer: a ScriptedAdbHost whose lambda
// plays the server side, a bare socket pair, and a RealAdbServer with a FakeAdbd attached. The
// scripted tests look at both directions, comparing the value or error text that the client
// returns with the expected one and, in many cases, the requests that the host recorded. A script
// must read and send in the order the client expects, because the two sides take turns on one
// connection. Malformed replies are spelled out byte by byte, while okay_body and fail_reply build
// the well-formed ones.
AdbServerAddr addr_of(const ScriptedAdbHost& host) { return {host.port(), 5s}; }

// A server that answers every connection's first request with `reply` and
// closes the connection.
ScriptedAdbHost answering(std::string reply) {
    // The reply is captured by value because the script runs after this function has returned and
    // its parameter is gone.
    return ScriptedAdbHost([reply](HostPeer& p) {
        // A connection that closes without a complete request gets no reply.
        if (p.read_request()) p.send(reply);
    });
}

TEST(AdbClient, RequestFraming) {
    // The prefix is the payload size as four hexadecimal digits: "host:kill" has 9 bytes, hence
    // 0009. The largest size that fits is 65535 (ffff); 65536 would need a fifth digit and is
    // refused.
    EXPECT_EQ(encode_request("host:kill"), "0009host:kill");
    EXPECT_EQ(encode_request(std::string(65535, 'a'))->substr(0, 4), "ffff");
    EXPECT_EQ(encode_request(std::string(65536, 'a')).error().display(),
              "adb protocol: request too long (65536 bytes)");

    // An over-long request writes nothing at all.
    std::string seen = "unset";
    {
        // The script writes `seen` through a reference, so the inner block destroys the host
        // before the variable is examined.
        ScriptedAdbHost host([&](HostPeer& p) { seen = p.read_to_close(); });
        auto r = adb_host_query(addr_of(host), std::string(65536, 'x'));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "adb protocol: request too long (65536 bytes)");
    }
    // Two outcomes are fine: "unset" if the script never ran to its end, and "" if a connection
    // was opened and closed without a byte. Printing the size keeps a failure from dumping 64 KiB.
    EXPECT_TRUE(seen == "" || seen == "unset") << seen.size();
}

// A reply is taken apart in steps: four bytes of status, four of length, then that many bytes of
// body. The rows break one step each. "0010" announces 16 bytes but only 5 follow, so the body
// ends early, while "000e" matches the 14 bytes of "device offline".
TEST(AdbClient, MalformedReplies) {
    struct Case {
        std::string reply;
        // Bad lengths are shown quoted and escaped when they are valid text and as a list of byte
        // values when they are not. Invalid bytes in a FAIL message each become U+FFFD instead of
        // spoiling the whole message.
        std::string error;
    } cases[] = {
        {"OKAZ", "adb protocol: expected OKAY/FAIL, got OKAZ"},
        {"OKAY00zz", "adb protocol: bad length \"00zz\""},
        {"OKAY0\n\"z", "adb protocol: bad length \"0\\n\\\"z\""},
        {"OKAY\xff"
         "000",
         "adb protocol: bad length [255, 48, 48, 48]"},
        {"OKAY0010short", "adb: the connection was closed early"},
        {"FAIL000edevice offline", "adb: device offline"},
        {"FAIL0003\xff\xfeZ", "adb: \xEF\xBF\xBD\xEF\xBF\xBDZ"},
        {"OK", "adb: the connection was closed early"},
    };
    for (const auto& c : cases) {
        auto host = answering(c.reply);
        auto r = adb_devices_long(addr_of(host));
        ASSERT_FALSE(r) << c.reply;
        EXPECT_EQ(r.error().display(), c.error);
    }
    // The length parser also takes a leading plus sign, so "+003" means 3, and capital digits, so
    // "000A" means 10.
    auto host = answering("OKAY+003abc");
    EXPECT_EQ(adb_devices_long(addr_of(host)), "abc");
    auto upper = answering("OKAY000Aabcdefghij");
    EXPECT_EQ(adb_devices_long(addr_of(upper)), "abcdefghij");
}

// The body is itself a hexadecimal number inside the length-prefixed reply: "0029" is 0x29, or 41.
// Spaces around it are ignored.
TEST(AdbClient, VersionReplies) {
    struct Case {
        std::string body;
        std::optional<std::uint32_t> version;
        std::string error;
    } cases[] = {{"0029", 41u, ""}, {" 29 ", 41u, ""}, {"xyz", std::nullopt, "adb protocol: bad version xyz"}};
    for (const auto& c : cases) {
        auto host = answering(okay_body(c.body));
        auto v = adb_server_version(addr_of(host));
        // value_or(0) makes an unexpected error fail the comparison instead of being dereferenced.
        if (c.version) EXPECT_EQ(v.value_or(0), *c.version);
        else EXPECT_EQ(v.error().display(), c.error);
        EXPECT_EQ(host.requests(), std::vector<std::string>{"host:version"});
    }
}

TEST(AdbClient, ServerCheck) {
    using K = AdbServerCheck::Kind;
    // Nothing listens: refused.
    EXPECT_EQ(check_adb_server({testbed::free_loopback_port(), 5s}, 41).kind, K::NotRunning);
    // Accepts but never answers: the read time-out counts as not running.
    ScriptedAdbHost silent([](HostPeer& p) { p.read_to_close(); });
    // The check waits out the whole time limit here, so it is 200 ms and not the usual 5 s.
    EXPECT_EQ(check_adb_server({silent.port(), 200ms}, 41).kind, K::NotRunning);
    auto ready = answering(okay_body("0029"));
    const auto r = check_adb_server(addr_of(ready), 41);
    EXPECT_EQ(r.kind, K::Ready);
    EXPECT_EQ(r.version, 41u);
    // 0x28 is 40, one below the expected 41. The result carries both numbers.
    auto old = answering(okay_body("0028"));
    const auto m = check_adb_server(addr_of(old), 41);
    EXPECT_EQ(m.kind, K::VersionMismatch);
    EXPECT_EQ(m.version, 40u);
    EXPECT_EQ(m.expected, 41u);
    // Something that is not adb holds the port. Its first four bytes, "HTTP", are taken as the
    // status, and the result is Failed, not NotRunning, because a peer did answer.
    auto http = answering("HTTP/1.1 400 Bad Request\r\n\r\n");
    const auto f = check_adb_server(addr_of(http), 41);
    EXPECT_EQ(f.kind, K::Failed);
    EXPECT_EQ(f.message, "adb protocol: expected OKAY/FAIL, got HTTP");
}

// A value that is not a port number falls back to 5037: text, an empty value, 70000 (above 65535),
// a leading space, a byte that is not UTF-8, or no variable at all. A leading plus sign is
// accepted.
TEST(AdbClient, ServerPortFromEnvironment) {
    struct Case {
        const char* value;
        std::uint16_t port;
    } cases[] = {{"+5038", 5038}, {"5039", 5039},  {"abc", 5037},  {"", 5037},
                 {"70000", 5037}, {" 5038", 5037}, {"\xff", 5037}, {nullptr, 5037}};
    for (const auto& c : cases) {
        pavoret::testing::ScopedEnv env("ANDROID_ADB_SERVER_PORT", c.value);
        const auto addr = adb_server_addr();
        // A null char pointer must not be streamed, so the unset case gets a name of its own.
        EXPECT_EQ(addr.port, c.port) << (c.value ? c.value : "(unset)");
        EXPECT_EQ(addr.timeout, 5s);
    }
}

// A device server: "host:transport..." then one service, answered in turn.
ScriptedAdbHost device_host(std::vector<std::string> replies) {
    return ScriptedAdbHost([replies](HostPeer& p) {
        for (const auto& reply : replies) {
            // Only an entry that starts with a status waits for a request. Any other entry is sent
            // straight away as a continuation of the one before.
            if (reply.starts_with("OKAY") || reply.starts_with("FAIL")) {
                if (!p.read_request()) return;
            }
            p.send(reply);
        }
    });
}

// Shell output has no length prefix; it follows the second OKAY until the connection closes. Of
// the 2000 bytes sent, the client returns the first 512 as a success.
TEST(AdbClient, ShellOutputIsCapped) {
    auto host = ScriptedAdbHost([](HostPeer& p) {
        p.read_request();
        p.send("OKAY");
        p.read_request();
        p.send("OKAY" + std::string(2000, 'o'));
    });
    auto out = adb_shell_output(addr_of(host), DeviceSelector::transport_id(7), "echo hi", 512);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->size(), 512u);
    EXPECT_EQ(host.requests(), (std::vector<std::string>{"host:transport-id:7", "shell:echo hi"}));

    // The transport request itself is refused, so the shell request is never sent and only one
    // request is recorded.
    auto failing = device_host({fail_reply("device 'X' not found")});
    auto err = adb_shell_output(addr_of(failing), DeviceSelector::serial("X"), "id", 10);
    EXPECT_EQ(err.error(), Error::adb_fail("device 'X' not found"));
    EXPECT_EQ(failing.requests(), std::vector<std::string>{"host:transport:X"});
}

TEST(AdbClient, ForwardAndReverseReadTheirStatuses) {
    // The second status decides: FAIL after OKAY shows that it was read.
    auto fwd = ScriptedAdbHost([](HostPeer& p) {
        p.read_request();
        p.send("OKAY" + fail_reply("cannot bind listener"));
        // The script holds the connection open until the client closes it, so the client must act
        // on the statuses it has read and not on an early end of the stream.
        p.read_to_close();
    });
    EXPECT_EQ(adb_forward(addr_of(fwd), DeviceSelector::serial("S1"), "tcp:27183", "localabstract:scrcpy_1").error(),
              Error::adb_fail("cannot bind listener"));
    EXPECT_EQ(fwd.requests(), std::vector<std::string>{"host-serial:S1:forward:tcp:27183;localabstract:scrcpy_1"});

    // Removal succeeds on the first status alone: the FAIL queued behind it does not change the
    // result.
    auto unfwd = ScriptedAdbHost([](HostPeer& p) {
        p.read_request();
        p.send("OKAY" + fail_reply("not read"));
        p.read_to_close();
    });
    EXPECT_TRUE(adb_remove_forward(addr_of(unfwd), DeviceSelector::transport_id(9), "tcp:27183"));
    EXPECT_EQ(unfwd.requests(), std::vector<std::string>{"host-transport-id:9:killforward:tcp:27183"});

    // A reverse rule lives on the device, so the connection is first switched to the transport and
    // only then carries the reverse request. A forward names the device in its single host request
    // instead.
    auto rev = ScriptedAdbHost([](HostPeer& p) {
        p.read_request();
        p.send("OKAY");
        p.read_request();
        p.send("OKAY" + fail_reply("reverse refused"));
        p.read_to_close();
    });
    EXPECT_EQ(adb_reverse(addr_of(rev), DeviceSelector::transport_id(3), "localabstract:scrcpy_1", "tcp:27183").error(),
              Error::adb_fail("reverse refused"));
    EXPECT_EQ(rev.requests(),
              (std::vector<std::string>{"host:transport-id:3", "reverse:forward:localabstract:scrcpy_1;tcp:27183"}));

    auto unrev = ScriptedAdbHost([](HostPeer& p) {
        p.read_request();
        p.send("OKAY");
        p.read_request();
        p.send("OKAYOKAY");
        p.read_to_close();
    });
    EXPECT_TRUE(adb_remove_reverse(addr_of(unrev), DeviceSelector::serial("S"), "localabstract:scrcpy_1"));
    EXPECT_EQ(unrev.requests(),
              (std::vector<std::string>{"host:transport:S", "reverse:killforward:localabstract:scrcpy_1"}));
}

TEST(AdbClient, WirelessHostServices) {
    // The client splits the body into lines and drops the carriage return before it calls the
    // parser, as the result shows: the lambda copies its line whole. Lines for which the parser
    // returns nullopt are left out.
    auto mdns = answering(okay_body("adb-A-1\t_adb-tls-connect._tcp\t192.168.1.5:40001\r\nbad line\n\n"));
    auto services = adb_mdns_services(addr_of(mdns), [](std::string_view line) -> std::optional<std::string> {
        if (line.find('\t') == std::string_view::npos) return std::nullopt;
        return std::string(line);
    });
    ASSERT_TRUE(services);
    EXPECT_EQ(*services, std::vector<std::string>{"adb-A-1\t_adb-tls-connect._tcp\t192.168.1.5:40001"});

    // A slow answer within the raised time-out of connect.
    ScriptedAdbHost connect([](HostPeer& p) {
        p.read_request();
        std::this_thread::sleep_for(100ms);
        p.send(okay_body("already connected to 192.168.1.5:5555"));
    });
    EXPECT_EQ(adb_connect({connect.port(), 10ms}, "192.168.1.5", 5555), "already connected to 192.168.1.5:5555");
    EXPECT_EQ(connect.requests(), std::vector<std::string>{"host:connect:192.168.1.5:5555"});

    auto pair = answering(okay_body("Successfully paired to 192.168.1.5:37099"));
    // Blanks around the pairing code are trimmed before it goes into the request, where colons
    // separate the fields.
    EXPECT_EQ(adb_pair(addr_of(pair), " 123456\n", "192.168.1.5", 37099), "Successfully paired to 192.168.1.5:37099");
    EXPECT_EQ(pair.requests(), std::vector<std::string>{"host:pair:123456:192.168.1.5:37099"});

    // The text after this OKAY has no length prefix and is read to the end; its final newline is
    // removed.
    auto tcpip = device_host({"OKAY", "OKAYrestarting in TCP mode port: 5555\n"});
    EXPECT_EQ(adb_tcpip(addr_of(tcpip), DeviceSelector::serial("S"), 5555), "restarting in TCP mode port: 5555");
    EXPECT_EQ(tcpip.requests(), (std::vector<std::string>{"host:transport:S", "tcpip:5555"}));
    // Text that is not valid UTF-8 gives an empty string, not an error, since the status was OKAY.
    auto garbled = device_host({"OKAY", "OKAY\xff\xfe"});
    EXPECT_EQ(adb_tcpip(addr_of(garbled), DeviceSelector::serial("S"), 5555), "");
}

TEST(AdbClient, ConnectionsAreCloseOnExecWithoutNagle) {
    auto host = answering(okay_body("0029"));
    auto conn = connect_adb_server(addr_of(host));
    ASSERT_TRUE(conn);
    // Close-on-exec keeps child processes from inheriting the connection and holding it open.
    EXPECT_TRUE(::fcntl(conn->fd(), F_GETFD) & FD_CLOEXEC);
    // The descriptor must be in blocking mode, or a read with no data ready would return at once
    // instead of waiting for its time limit.
    EXPECT_FALSE(::fcntl(conn->fd(), F_GETFL) & O_NONBLOCK);
}

// A 0 ms time-out is the shortest limit, not none, on the adb connection
// and on the socket under it: a silent peer ends the read. Should a read
// block for good, the guard shuts the socket after 10 s and the error is
// then not a time-out.
TEST(AdbClient, ZeroTimeOutEndsASilentRead) {
    struct Case {
        const char* name;
        std::function<int(int fd)> read_error;  // the errno behind the failed read
    };
    const Case cases[] = {
        {"adb connection",
         [](int fd) {
             // The loop below closes both descriptors, so the wrapper gives its own back with
             // release() before it is destroyed.
             AdbConnection conn(fd);
             std::uint8_t b[1];
             if (!conn.set_timeout(0ms)) return -1;
             auto r = conn.read_exact(b);
             (void)conn.release();
             return r ? 0 : r.error().os_error;
         }},
        {"socket",
         [](int fd) {
             TcpSocket s(fd);
             std::uint8_t b[1];
             if (!s.set_read_timeout(0ms)) return -1;
             auto r = s.read_some(b);
             (void)s.release();
             // This socket reports a time-out through the error kind, so it is translated to
             // ETIMEDOUT to let both rows share one check.
             return r ? 0 : r.error().kind == Error::Kind::TimedOut ? ETIMEDOUT : r.error().os_error;
         }},
    };
    for (const auto& c : cases) {
        int fds[2];
        // The second end stays open and silent. Closing it early would end the read with an end of
        // stream instead of a time-out.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        std::promise<void> done;
        std::thread guard([&, f = done.get_future()] {
            if (f.wait_for(10s) != std::future_status::ready) ::shutdown(fds[0], SHUT_RDWR);
        });
        const int err = c.read_error(fds[0]);
        // Setting the promise wakes the guard at once. The join comes before the closes so that
        // the guard cannot touch a descriptor number that is already closed or in use again.
        done.set_value();
        guard.join();
        EXPECT_EQ(err, ETIMEDOUT) << c.name;
        ::close(fds[0]);
        ::close(fds[1]);
    }
}

// The steps build on one another: an empty server, one attached device, a request for a device
// that does not exist, then the shutdown.
TEST(AdbClientRealServer, VersionDevicesAndKill) {
    testbed::RealAdbServer server;
    testbed::FakeAdbd fake;
    const AdbServerAddr addr{server.port(), 5s};
    EXPECT_EQ(adb_server_version(addr), 41u);
    EXPECT_EQ(check_adb_server(addr, 41).kind, AdbServerCheck::Kind::Ready);
    // An empty device list is a success with an empty body, not an error.
    EXPECT_EQ(adb_devices_long(addr), "");

    auto reply = adb_connect(addr, "127.0.0.1", fake.port());
    ASSERT_TRUE(reply) << reply.error().display();
    EXPECT_EQ(*reply, "connected to " + fake.serial());
    ASSERT_TRUE(fake.wait_connected(10s));
    server.attach(fake);  // already connected: waits until it is listed
    auto list = adb_devices_long(addr);
    ASSERT_TRUE(list);
    // The space after the serial makes sure that the whole serial matched and not just the start
    // of a longer one.
    EXPECT_TRUE(list->starts_with(fake.serial() + " ")) << *list;
    EXPECT_NE(list->find(" device product:fakeproduct model:Fake_Phone device:fakedevice transport_id:"),
              std::string::npos)
        << *list;

    // The server has a device attached, but not this one, so its refusal comes back as AdbFail
    // with the server's own words.
    auto missing = adb_shell_output(addr, DeviceSelector::serial("nope"), "id", 100);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, Error::Kind::AdbFail);
    EXPECT_NE(missing.error().message.find("not found"), std::string::npos) << missing.error().message;

    // The kill request is answered before the port is necessarily free; the wait that follows
    // keeps the last check from racing with the shutdown.
    ASSERT_TRUE(kill_adb_server(addr));
    server.kill();  // waits until the port is free
    EXPECT_EQ(check_adb_server(addr, 41).kind, AdbServerCheck::Kind::NotRunning);
}

}  // namespace
}  // namespace pavoret::android
