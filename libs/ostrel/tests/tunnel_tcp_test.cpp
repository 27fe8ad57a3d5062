// The tunnel adapter against the kernel's TCP behind a TUN device in a
// network namespace of the test's own (root only; otherwise skipped).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/write.hpp>
#include <asio/use_future.hpp>
#include <ios-testbed/fake_coredevice.h>
#include <pavoret-testing/tun_namespace.h>
#include <poll.h>
#include <netinet/in.h>

#include "ostrel/rsd.h"
#include "ostrel/tunnel_tcp.h"

using namespace ostrel;
using pavoret::testing::TunNamespace;

namespace {

// The kernel side: accepts one connection and echoes it until it ends.
class EchoServer {
public:
    // The listener is opened before the thread starts, so port() is valid as soon as the
    // constructor returns and a client can connect before accept is reached. The thread serves a
    // single connection and then ends.
    explicit EchoServer(TunNamespace& ns) : listener_(ns.listen_tcp()) {
        port_ = TunNamespace::port_of(listener_);
        thread_ = std::thread([this] {
            const int fd = TunNamespace::accept_within(listener_, 15000);
            // No connection came; mss() then stays 0.
            if (fd < 0) return;
            // Stored before the first byte is echoed, so a test that has read its text back finds
            // the value set.
            mss_ = TunNamespace::segment_size(fd);
            char buf[8192];
            for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
                // A write may take only part of the buffer, so the rest is sent from `done`
                // onwards until all `n` bytes are out.
                for (ssize_t done = 0; done < n;) {
                    const ssize_t w = ::write(fd, buf + done, std::size_t(n - done));
                    if (w <= 0) break;
                    done += w;
                }
            }
            ::close(fd);
        });
    }
    // The shutdown comes first so that a thread still waiting for a connection can leave, and the
    // close comes after the join because the thread uses the descriptor until then. An accepted
    // connection is not touched: the join waits until the client has ended it.
    ~EchoServer() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    std::uint16_t port() const { return port_; }
    int mss() const { return mss_; }

private:
    int listener_;
    std::uint16_t port_ = 0;
    // Atomic because the server thread writes it while the test thread may read it.
    std::atomic<int> mss_{0};
    std::thread thread_;
};

// The kernel side for a service of this process: one connection from the
// namespace, relayed to a loopback port.
class Relay {
public:
    // A socket stays in the network namespace it was made in. The listener comes from `ns`, while
    // `out` is made by a plain socket() call in the thread, so one thread can join the two sides.
    // `target` is captured by value because the thread outlives the constructor's parameters.
    Relay(TunNamespace& ns, std::uint16_t target) : listener_(ns.listen_tcp()) {
        port_ = TunNamespace::port_of(listener_);
        thread_ = std::thread([this, target] {
            const int in = TunNamespace::accept_within(listener_, 15000);
            if (in < 0) return;
            const int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(target);
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(out, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
                pollfd fds[2] = {{in, POLLIN, 0}, {out, POLLIN, 0}};
                char buf[16384];
                // The relay ends when either side ends or fails, or when both are silent for 15
                // seconds. There is no half-close: the end of one direction closes both sockets.
                for (bool open = true; open && ::poll(fds, 2, 15000) > 0;) {
                    for (int i = 0; i < 2 && open; ++i) {
                        // Hang-up and error count as readable, so that read() reports them and
                        // ends the loop. If they were skipped, poll would return at once again and
                        // again.
                        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                        // The bytes go to the other entry of the pair, 1 - i. Only a write that
                        // takes all `n` bytes keeps the relay open.
                        open = n > 0 && ::write(fds[1 - i].fd, buf, std::size_t(n)) == n;
                    }
                }
            }
            ::close(out);
            ::close(in);
        });
    }
    ~Relay() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    std::uint16_t port() const { return port_; }

private:
    int listener_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// One namespace, one adapter over its tunnel, run on `ctx`.
struct Tunnel {
    // Declared first because the adapter is built on the descriptor it hands out, and so destroyed
    // last, after the adapter and the future.
    TunNamespace ns;
    std::optional<TunnelTcpAdapter> adapter;
    std::future<Result<void>> done;
    Tunnel(asio::io_context& ctx, std::uint16_t mtu, std::string host = "fd00::2", std::string peer = "fd00::1")
        : ns(pavoret::testing::TunOptions{peer, peer.find(':') != std::string::npos ? 64 : 24}) {
        asio::local::stream_protocol::socket s(ctx);
        // From here the asio socket owns the descriptor and closes it.
        s.assign(asio::local::stream_protocol(), ns.take_tunnel_fd());
        auto a = new_tunnel_tcp_adapter(make_unix_stream(std::move(s)), host, peer, mtu);
        if (!a) throw std::runtime_error(a.error().debug());
        adapter.emplace(std::move(*a));
        // This only queues run(); nothing moves through the tunnel until somebody runs `ctx`. The
        // future delivers how run() ended.
        done = asio::co_spawn(ctx, adapter->run(), asio::use_future);
    }
};

// Sends `text` through a connection to the echo server and reads it back.
Task<std::string> echo(TunnelAdapterHandle handle, std::uint16_t port, std::string text, bool as_net = false) {
    // Starts as a failure only because a Result must hold something before one of the branches
    // below fills it.
    Result<std::unique_ptr<DeviceStream>> c = fail(OstrelError::Kind::NotFound);
    if (as_net) {
        // As the device services reach it.
        auto net = make_tunnel_net(handle);
        if (net->host_address().to_string() != "fd00::2" || net->peer_address().to_string() != "fd00::1")
            co_return "addresses";
        auto r = co_await net->connect_tunnel_port(port);
        // The net reports its own error type, so it is wrapped as a socket error and both ways of
        // connecting share the check below.
        if (r) c = std::move(*r);
        else c = fail(OstrelError::socket(r.error()));
    } else {
        c = co_await connect_tunnel_port(handle, port);
    }
    // Each failure is returned as text. The ASSERT macros use a plain return, which a coroutine
    // does not allow, and this way the caller's comparison prints the step that failed.
    if (!c) co_return "connect: " + c.error().debug();
    DeviceStream& s = **c;
    if (auto w = co_await write_all(s, as_bytes(text)); !w) co_return "write: " + w.error().debug();
    std::string back(text.size(), '\0');
    // Reading starts only after the whole text is written, so with a long text echoed bytes can
    // already be waiting by now.
    if (auto r = co_await read_exact(s, as_writable_bytes(back)); !r) co_return "read: " + r.error().debug();
    // Ending our sending side makes the server's read return 0. It then closes its socket, which
    // must arrive here as a read of zero bytes without an error.
    co_await s.shutdown();
    std::uint8_t one;
    auto end = co_await s.read(Bytes(&one, 1));
    if (!end || *end != 0) co_return "no end of stream";
    if (back != text) co_return "other bytes came back";
    co_return "echoed " + std::to_string(back.size());
}

// Repeats every 23 characters, 'a' to 'w' for first = 'a'. The segment sizes used here are no
// multiples of 23 (1220 = 53 * 23 + 1), so a lost or repeated full segment shifts the pattern and
// shows in the comparison.
std::string pattern(std::size_t n, char first) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = char(first + i % 23);
    return s;
}

class TunnelTcp : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so no test of this fixture builds a
        // Tunnel without the harness.
        if (auto why = TunNamespace::unavailable()) GTEST_SKIP() << "TUN harness unavailable: " << *why;
    }
    // Runs `body` while the adapters run, then stops them.
    template <class T>
    T with(std::vector<Tunnel*> tunnels, asio::io_context& ctx, Task<T> body) {
        // The body is queued beside the adapters' run() and gets its turn once the runner thread
        // drives `ctx`, while this thread blocks on the future.
        auto f = asio::co_spawn(ctx, std::move(body), asio::use_future);
        std::thread runner([&] { ctx.run(); });
        T result = f.get();
        // ctx.run() returns only when no work is left, and a running adapter is work. Every Tunnel
        // on `ctx` must therefore be in `tunnels`, or the join below would hang. The stop comes
        // from this thread while the runner still runs the context.
        for (auto* t : tunnels) t->adapter->stop();
        runner.join();
        // A future can be read once, so a Tunnel serves for a single call of with().
        for (auto* t : tunnels) EXPECT_TRUE(t->done.get());
        return result;
    }
};

}  // namespace

// The expected sizes fit the MTU less 60 bytes, capped at 1460: 1280 gives 1220, 16000 would give
// 15940 and is capped, and 1500 gives 1440 for IPv4 as well. The stream may be null here because
// the adapter is never run.
TEST(TunnelTcpAdapter, AddressesAndSegmentSize) {
    auto a = new_tunnel_tcp_adapter(nullptr, "fd00::2", "fd00::1", 1280);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->host(), "fd00::2");
    EXPECT_EQ(a->peer(), "fd00::1");
    EXPECT_EQ(a->mss(), 1220);
    EXPECT_EQ(new_tunnel_tcp_adapter(nullptr, "fd00::2", "fd00::1", 16000)->mss(), 1460);
    EXPECT_EQ(new_tunnel_tcp_adapter(nullptr, "10.0.0.2", "10.0.0.1", 1500)->mss(), 1440);

    auto bad = new_tunnel_tcp_adapter(nullptr, "fd00::2", "device", 1280);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), OstrelError::Kind::AddrParseError);
    // Two valid addresses of different families are refused with the same kind as text that is no
    // address.
    EXPECT_EQ(new_tunnel_tcp_adapter(nullptr, "fd00::2", "10.0.0.1", 1280).error().kind(),
              OstrelError::Kind::AddrParseError);
    // With 60 bytes taken off, an MTU of 60 would leave no room for data.
    EXPECT_EQ(new_tunnel_tcp_adapter(nullptr, "fd00::2", "fd00::1", 60).error().kind(),
              OstrelError::Kind::InvalidArgument);
}

TEST_F(TunnelTcp, OpenPortCarriesBytesBothWays) {
    asio::io_context ctx;
    Tunnel t(ctx, 1280);
    // Declared after the Tunnel, so it is destroyed and its thread joined while the namespace
    // still exists.
    EchoServer server(t.ns);
    // At 1220 bytes a segment this needs at least 82 segments each way, so it cannot pass on a
    // single packet.
    const std::string text = pattern(100000, 'a');
    EXPECT_EQ(with({&t}, ctx, echo(t.adapter->handle(), server.port(), text)), "echoed 100000");
}

TEST_F(TunnelTcp, Ipv4Tunnel) {
    asio::io_context ctx;
    Tunnel t(ctx, 1500, "10.77.0.2", "10.77.0.1");
    EchoServer server(t.ns);
    EXPECT_EQ(with({&t}, ctx, echo(t.adapter->handle(), server.port(), pattern(20000, 'k'))), "echoed 20000");
    // The kernel's view of the segment size, 1500 - 60, and not just the adapter's own figure.
    EXPECT_EQ(server.mss(), 1440);
}

TEST_F(TunnelTcp, ClosedPortIsRefused) {
    asio::io_context ctx;
    Tunnel t(ctx, 1280);
    // Opening and closing a listener yields a port number that was free a moment ago.
    const int listener = t.ns.listen_tcp();
    const std::uint16_t port = TunNamespace::port_of(listener);
    ::close(listener);  // nothing listens there now
    const auto started = std::chrono::steady_clock::now();
    // The lambda captures nothing. Its arguments are copied into the coroutine's frame, so the
    // body does not depend on how long the closure lives.
    auto r = with({&t}, ctx, [](TunnelAdapterHandle h, std::uint16_t p) -> Task<Result<std::unique_ptr<DeviceStream>>> {
        co_return co_await connect_tunnel_port(h, p);
    }(t.adapter->handle(), port));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), OstrelError::Kind::Socket);
    EXPECT_EQ(r.error().io()->code, std::make_error_code(std::errc::connection_refused)) << r.error().debug();
    // Tells a refusal that was answered from one that came out of a timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST_F(TunnelTcp, StoppedAdapterFailsAtOnce) {
    asio::io_context ctx;
    Tunnel t(ctx, 1280);
    EchoServer server(t.ns);
    auto handle = t.adapter->handle();
    // The stop comes before `ctx` has run at all, so run() is still queued and must notice it when
    // it starts; otherwise the next line would not return.
    t.adapter->stop();
    ctx.run();  // run() ends with the stop
    EXPECT_TRUE(t.done.get());
    // A context that ran out of work stays stopped. Without the restart the second run() would
    // return at once and f.get() would wait forever.
    ctx.restart();
    const auto started = std::chrono::steady_clock::now();
    auto f = asio::co_spawn(ctx, connect_tunnel_port(handle, server.port()), asio::use_future);
    ctx.run();
    auto r = f.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().io()->code, std::make_error_code(std::errc::network_unreachable));
    EXPECT_EQ(r.error().io()->message, "adapter closed");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
}

TEST_F(TunnelTcp, SegmentSizeFollowsTheMtu) {
    for (auto [mtu, want] : {std::pair{1280, 1220}, std::pair{16000, 1460}}) {
        asio::io_context ctx;
        Tunnel t(ctx, std::uint16_t(mtu));
        // Held in an optional so that the server can be ended, its thread joined, before the size
        // is compared; the value is copied out first because it lives in the server.
        std::optional<EchoServer> server(std::in_place, t.ns);
        const std::string text = pattern(5000, 'A');
        EXPECT_EQ(with({&t}, ctx, echo(t.adapter->handle(), server->port(), text)), "echoed 5000");
        const int seen = server->mss();
        server.reset();
        EXPECT_EQ(seen, want) << "mtu " << mtu;
    }
}

TEST_F(TunnelTcp, TwoTunnelsWithTheSameAddressesAtOnce) {
    asio::io_context ctx;
    Tunnel one(ctx, 1280), two(ctx, 1280);
    EchoServer s1(one.ns), s2(two.ns);
    // The two texts share neither start letter nor case, so bytes that strayed into the other
    // tunnel would fail the comparison in echo().
    const std::string a = pattern(30000, 'a'), b = pattern(30000, 'B');
    auto both = [&]() -> Task<std::pair<std::string, std::string>> {
        auto ex = co_await asio::this_coro::executor;
        auto fa = asio::co_spawn(ex, echo(one.adapter->handle(), s1.port(), a), asio::use_awaitable);
        // The second tunnel is reached through the net object, the first by the direct call, so
        // both ways are used with the same pair of addresses.
        auto fb = asio::co_spawn(ex, echo(two.adapter->handle(), s2.port(), b, true), asio::use_awaitable);
        std::string ra = co_await std::move(fa);
        std::string rb = co_await std::move(fb);
        co_return std::pair{ra, rb};
    };
    auto [ra, rb] = with({&one, &two}, ctx, both());
    EXPECT_EQ(ra, "echoed 30000");
    EXPECT_EQ(rb, "echoed 30000");
}

TEST(TunnelTcpAdapter, EndsWithTheTunnelStream) {
    asio::io_context ctx;
    asio::local::stream_protocol::socket ours(ctx), theirs(ctx);
    asio::local::connect_pair(ours, theirs);
    auto a = new_tunnel_tcp_adapter(make_unix_stream(std::move(ours)), "fd00::2", "fd00::1", 1280);
    ASSERT_TRUE(a);
    // Bytes that are no IP packet end it with an error; a closed stream
    // without one.
    const std::uint8_t junk[40] = {0x50};
    // The version is the upper half of the first byte: 0x50 >> 4 is 5. The bytes wait in the
    // socket until run() reads them.
    asio::write(theirs, asio::buffer(junk));
    auto done = asio::co_spawn(ctx, a->run(), asio::use_future);
    // Nobody calls stop(): this returns because run() ends by itself on the bad packet.
    ctx.run();
    auto r = done.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(*r.error().text(), "tunnel carried a packet of IP version 5");
    ctx.restart();
    // An adapter that ended with an error answers new connections just as a stopped one does.
    auto c = asio::co_spawn(ctx, connect_tunnel_port(a->handle(), 80), asio::use_future);
    ctx.run();
    EXPECT_EQ(c.get().error().io()->message, "adapter closed");

    asio::local::stream_protocol::socket ours2(ctx), theirs2(ctx);
    asio::local::connect_pair(ours2, theirs2);
    auto b = new_tunnel_tcp_adapter(make_unix_stream(std::move(ours2)), "fd00::2", "fd00::1", 1280);
    // Closed before run() starts, so its first read already meets the end of the stream.
    theirs2.close();
    ctx.restart();
    auto done2 = asio::co_spawn(ctx, b->run(), asio::use_future);
    ctx.run();
    EXPECT_TRUE(done2.get());
}

// The service directory read as the device services will: RemoteXPC over
// HTTP/2 through the adapter and the kernel's TCP.
TEST_F(TunnelTcp, ServiceDirectoryThroughTheTunnel) {
    // Listens in this process, out of the namespace's reach, which is why a Relay stands between
    // the two.
    pavoret::testbed::FakeXpcService rsd;
    rsd.set_script(
        pavoret::testbed::rsd_script(pavoret::testbed::rsd_answer({{"com.apple.coredevice.displayservice", 51234}})));
    asio::io_context ctx;
    Tunnel t(ctx, 1280);
    Relay relay(t.ns, rsd.port());
    auto read_directory = [](TunnelAdapterHandle h, std::uint16_t port) -> Task<std::string> {
        auto net = make_tunnel_net(h);
        auto dir = co_await connect_rsd(*net, port);
        if (!dir) co_return "RSD: " + dir.error().display();
        // Only the service's name is looked up; nothing connects to the listed port 51234.
        co_return has_rsd_service(*dir, "com.apple.coredevice.displayservice") ? "listed" : "not listed";
    };
    EXPECT_EQ(with({&t}, ctx, read_directory(t.adapter->handle(), relay.port())), "listed");
}

namespace {

// The kernel side of a UDP exchange: answers each datagram with its bytes
// and the port it came from, until `count` came.
class UdpEcho {
public:
    // `count` must equal the number of datagrams the test sends: with a larger one the thread
    // still waits in poll when the test is done, with a smaller one the last datagrams get no
    // answer.
    UdpEcho(TunNamespace& ns, int count) : fd_(ns.udp_socket()) {
        port_ = TunNamespace::port_of(fd_);
        thread_ = std::thread([this, count] {
            for (int i = 0; i < count; ++i) {
                pollfd p{fd_, POLLIN, 0};
                // A wait of 15 seconds without a datagram ends the thread, and the client then
                // gets no reply.
                if (::poll(&p, 1, 15000) != 1) return;
                char buf[2048];
                sockaddr_in6 from{};
                socklen_t len = sizeof from;
                const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
                if (n < 0) return;
                std::string reply(buf, std::size_t(n));
                // "ping0" sent from port 50000 comes back as "ping0:50000", which lets the client
                // check the source port the kernel saw.
                reply += ":" + std::to_string(ntohs(from.sin6_port));
                ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
            }
        });
    }
    ~UdpEcho() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }

private:
    int fd_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace

TEST_F(TunnelTcp, UdpDatagramsBothWays) {
    asio::io_context ctx;
    Tunnel t(ctx, 1280);
    UdpEcho echo(t.ns, 3);
    auto r = with({&t}, ctx, [](TunnelAdapterHandle h, std::uint16_t port) -> Task<std::string> {
        auto net = make_tunnel_net(h);
        auto a = co_await net->open_udp(0);
        auto b = co_await net->open_udp(0);
        if (!a || !b) co_return "open failed";
        // Asking for port 0 leaves the choice to the adapter, which must give each open socket a
        // port of its own.
        if ((*a)->local_port() == 0 || (*a)->local_port() == (*b)->local_port()) co_return "ports";
        std::string out;
        // The first socket is used again after the second, so a reply handed to the wrong socket
        // would show.
        for (auto* s : {&*a, &*b, &*a}) {
            // The text grows with what came before: "ping0" first, then "ping11" if the first
            // reply was "ping0:50000". A late or repeated reply thus cannot pass for the current
            // one.
            const std::string text = "ping" + std::to_string(out.size());
            if (auto w = co_await (*s)->send_to_peer(port, as_bytes(text)); !w) co_return "send: " + w.error().debug();
            std::string back(64, '\0');
            auto n = co_await (*s)->receive(as_writable_bytes(back));
            if (!n) co_return "receive: " + n.error().debug();
            back.resize(*n);
            if (back != text + ":" + std::to_string((*s)->local_port())) co_return "other bytes: " + back;
            out += back;
        }
        co_return "ok";
    }(t.adapter->handle(), echo.port()));
    EXPECT_EQ(r, "ok");
}

TEST_F(TunnelTcp, UdpAfterTheAdapterStopped) {
    asio::io_context ctx;
    Tunnel t(ctx, 1280);
    auto net = make_tunnel_net(t.adapter->handle());
    // A socket that waits when the adapter stops, and a socket asked for after.
    auto r = with({&t}, ctx, [](TunnelNet& n, TunnelTcpAdapter& a) -> Task<std::string> {
        auto s = co_await n.open_udp(0);
        if (!s) co_return "open failed";
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
        // The lambda is passed uncalled, so co_spawn keeps it alive with its coroutine. What it
        // refers to, `timer` and `a`, outlasts the stop because this body waits in receive() until
        // then.
        asio::co_spawn(
            co_await asio::this_coro::executor,
            [&]() -> Task<void> {
                co_await timer.async_wait(asio::use_awaitable);
                a.stop();
            },
            asio::detached);
        std::uint8_t buf[16];
        auto got = co_await (*s)->receive(Bytes(buf, sizeof buf));
        if (got) co_return "a datagram came";
        auto sent = co_await (*s)->send_to_peer(9, Bytes(buf, 4));
        auto again = co_await n.open_udp(0);
        // Joins the outcome of the waiting receive, the later send and the later open, so that one
        // comparison covers all three. with() then stops the adapter a second time, which must do
        // no harm.
        co_return got.error().message + "/" + (sent ? std::string("sent") : sent.error().message) + "/" +
            (again ? std::string("opened") : again.error().message);
    }(*net, *t.adapter));
    EXPECT_EQ(r, "adapter closed/adapter closed/adapter closed");
}
