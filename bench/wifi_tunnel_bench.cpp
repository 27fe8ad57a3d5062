// The Wi-Fi tunnel on loopback against the fake device end (pair-verify,
// createListener, TLS-PSK by OpenSSL, CDTunnel) and a TUN as the device's
// stack, beside the USB road's plain CDTunnel stream to the same kind of
// far end. Prints the open time (p50/p95) against a plain connect and
// CDTunnel handshake, and the round trip (p50/p95) and throughput to a TCP
// echo inside each tunnel. Needs root (the TUN).
//   pavoret-wifi-tunnel-bench [opens] [round trips] [MiB]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <ios-testbed/fake_remote_pairing.h>
#include <ios-testbed/fake_tunnel.h>
#include <ostrel/tunnel_tcp.h>
#include <pavoret-testing/env.h>
#include <pavoret-testing/loopback_server.h>

#include "../libs/pavoret-apple/src/wifi/records.h"
#include "../libs/pavoret-apple/src/wifi/tunnel.h"
#include "pavoret-apple/cdtunnel.h"
#include "percentile.h"

using namespace pavoret::apple;
using pavoret::bench::percentile;
using pavoret::testbed::FakeRemotePairingDevice;
using pavoret::testbed::FakeTunnelDevice;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "pavoret-wifi-tunnel-bench: %s\n", what.c_str());
    std::exit(1);
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
    // The task starts on the io_context and its result comes back through a future, so main can
    // stay ordinary blocking code. An exception thrown in the task, such as a refused
    // async_connect, is rethrown by get() below.
    auto f = asio::co_spawn(io, std::move(task), asio::use_future);
    // An io_context that ran out of work in an earlier call stays stopped, and run_one would then
    // return at once without running the new task.
    io.restart();
    // The adapters' pumps keep running: only until this task is done.
    while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
    return f.get();
}

// Ends when the peer closes, on a read error or on a short write. It does not close the
// descriptor.
void echo(int fd) {
    std::vector<char> buf(65536);
    for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;)
        if (::write(fd, buf.data(), std::size_t(n)) != n) break;
}

// Answers the CDTunnel request and hangs up: the open alone is measured.
void answer_only(int fd, const std::string& body) {
    char request[55];
    std::size_t got = 0;
    // One read may return only part of the request, so the pieces are gathered until the buffer is
    // full. A close or an error ends the loop early, and the reply is sent all the same.
    for (ssize_t n; got < sizeof request && (n = ::read(fd, request + got, sizeof request - got)) > 0;)
        got += std::size_t(n);
    const std::string frame = pavoret::testbed::cdtunnel_frame(body);
    (void)!::write(fd, frame.data(), frame.size());
}

// Round trips are in milliseconds, one entry per round. Throughput counts each byte once although
// it travels out and back: 32 MiB echoed in half a second is 64 MiB/s.
struct Echoed {
    std::vector<double> round_trips;
    double mib_per_s = 0;
};

// Round trips of 64 bytes, then `mib` MiB written while the echo comes back.
asio::awaitable<Echoed> through(std::shared_ptr<ostrel::TunnelTcpAdapter> adapter, std::uint16_t port, int rounds,
                                int mib) {
    Echoed out;
    auto s = co_await ostrel::connect_tunnel_port(adapter->handle(), port);
    if (!s) die("connect through the tunnel: " + s.error().display());
    // The larger buffer serves both parts: the round trips fill only its first 64 bytes, the
    // throughput loop reads into all of it.
    std::vector<std::uint8_t> ping(64, 0x5A), back(65536);
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        if (!co_await ostrel::write_all(**s, ping)) die("write");
        if (!co_await ostrel::read_exact(**s, std::span(back.data(), ping.size()))) die("read");
        out.round_trips.push_back(ms_since(start));
    }
    // A MiB is exactly 64 chunks of 16384 bytes, so the sent count lands on the total without
    // passing it, and the echo can bring back exactly that many.
    const std::size_t total = std::size_t(mib) << 20;
    std::vector<std::uint8_t> chunk(16384, 0xA5);
    std::size_t sent = 0, received = 0;
    const auto start = Clock::now();
    while (received < total) {
        // One coroutine both writes and reads, so the data under way is bounded. Writing
        // everything first could fill the buffers in both directions, with the echo stuck in its
        // write and nobody reading. From the start 64 chunks go out, reaching 1 MiB; then it
        // reads, and any bytes that come back let one more chunk go.
        if (sent < total && sent - received < (1u << 20)) {
            if (!co_await ostrel::write_all(**s, chunk)) die("write");
            sent += chunk.size();
            continue;
        }
        auto n = co_await (*s)->read(back);
        // Zero bytes means the stream has ended. Without this check the received count would stop
        // growing and the loop would never finish.
        if (!n || *n == 0) die("the echo ended");
        received += *n;
    }
    out.mib_per_s = double(mib) / (ms_since(start) / 1000);
    co_return out;
}

void print(const char* what, const Echoed& e) {
    std::printf("%-28s round trip p50 %6.3f ms  p95 %6.3f ms   %7.1f MiB/s\n", what, percentile(e.round_trips, 0.5),
                percentile(e.round_trips, 0.95), e.mib_per_s);
}

}  // namespace

int main(int argc, char** argv) {
    const int opens = argc > 1 ? std::atoi(argv[1]) : 30;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 500;
    const int mib = argc > 3 ? std::atoi(argv[3]) : 32;
    // Asked before anything is measured, since the second half cannot run without the TUN devices.
    if (auto why = FakeTunnelDevice::unavailable()) die("TUN harness unavailable: " + *why);
    pavoret::testing::TempDir home;
    // Code that looks up the home folder finds the temporary one and not the user's own. Declared
    // after the directory, so it is destroyed before it.
    pavoret::testing::ScopedEnv home_env("HOME", home.path().c_str());
    const auto folder = home.path() / ".pymobiledevice3";
    const std::string udid = "00008140-000A1B2C3D4E5F60";
    FakeRemotePairingDevice device;
    {
        auto identity = ostrel::generate_rp_pairing_file("bench-host");
        identity.alt_irk = std::vector<std::uint8_t>(16, 0xA7);
        identity.device = device.device_key();  // the device proves its key, as after a pair-setup
        if (!wifi::save_remote_pair_record(udid, folder, identity, std::nullopt)) die("record");
        // The other half of the pairing: the saved record holds the device's key, and here the
        // fake device is given the host's.
        const auto key = ostrel::rp_public_key_bytes(identity);
        device.paired_with({key.begin(), key.end()});
    }
    // Loaded once, ahead of the timed loop, so reading the record from disk is no part of the open
    // times.
    const auto record = *wifi::find_remote_pair_record(wifi::load_remote_pair_records(folder), udid);
    const asio::ip::tcp::endpoint address(asio::ip::make_address("127.0.0.1"), device.network_port());
    asio::io_context io;

    // Both far ends answer with this same body, so a difference between the open times does not
    // come from the reply.
    const std::string body =
        R"({"clientParameters":{"address":"fd00::2","mtu":1500},"serverAddress":"fd00::1","serverRSDPort":1})";
    device.set_tunnel([&](int fd) {
        answer_only(fd, body);
        ::close(fd);
    });
    std::vector<double> wifi_opens, plain_opens;
    pavoret::testing::LoopbackServer plain_end([&](int fd) { answer_only(fd, body); });
    // The two kinds of open take turns within each pass, so a change in the machine's load falls
    // on both and not on one series alone.
    for (int i = 0; i < opens; ++i) {
        auto start = Clock::now();
        auto t = run(io, wifi::open_wifi_tunnel(address, record));
        if (!t) die(t.error());
        // Taken while the tunnel still exists, which keeps its teardown out of the figure.
        wifi_opens.push_back(ms_since(start));
        start = Clock::now();
        // The lambda is called within this expression on purpose: the closure lives until run
        // returns, and the coroutine reaches its captures through it after each suspension.
        auto plain = run(io, [&]() -> asio::awaitable<bool> {
            asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
            co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), plain_end.port()}, asio::use_awaitable);
            auto stream = ostrel::make_tcp_stream(std::move(socket));
            co_return bool(co_await cdtunnel_handshake(*stream));
        }());
        if (!plain) die("plain CDTunnel failed");
        plain_opens.push_back(ms_since(start));
    }
    std::printf("%d opens\n", opens);
    std::printf("%-28s p50 %7.3f ms  p95 %7.3f ms\n", "connect + CDTunnel (USB road)", percentile(plain_opens, 0.5),
                percentile(plain_opens, 0.95));
    std::printf("%-28s p50 %7.3f ms  p95 %7.3f ms  x%.1f\n", "Wi-Fi tunnel open", percentile(wifi_opens, 0.5),
                percentile(wifi_opens, 0.95), percentile(wifi_opens, 0.5) / percentile(plain_opens, 0.5));

    // The tunnels with packets: each far end is a TUN with a TCP echo.
    FakeTunnelDevice wifi_far, usb_far;
    const std::uint16_t wifi_echo = wifi_far.serve(echo), usb_echo = usb_far.serve(echo);
    // Replaces the handler that only answered. It has to be in place before the next open, or that
    // tunnel would be hung up right after its handshake.
    device.set_tunnel([&](int fd) {
        wifi_far.carry(fd, wifi_far.reply_body(1));
        ::close(fd);
    });
    pavoret::testing::LoopbackServer usb_end([&](int fd) { usb_far.carry(fd, usb_far.reply_body(1)); });
    auto wifi = run(io, wifi::open_wifi_tunnel(address, record));
    if (!wifi) die(wifi.error());
    auto usb = run(io, [&]() -> asio::awaitable<std::shared_ptr<ostrel::TunnelTcpAdapter>> {
        asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
        co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), usb_end.port()}, asio::use_awaitable);
        auto stream = ostrel::make_tcp_stream(std::move(socket));
        auto info = co_await cdtunnel_handshake(*stream);
        if (!info) die("USB road CDTunnel: " + info.error().display());
        auto a =
            ostrel::new_tunnel_tcp_adapter(std::move(stream), info->client_address, info->server_address, info->mtu);
        if (!a) die("adapter: " + a.error().display());
        // Shared because the echo test takes a shared pointer, while main keeps its own for the
        // pump and the stop at the end.
        co_return std::make_shared<ostrel::TunnelTcpAdapter>(std::move(*a));
    }());
    // Both pumps make progress only while a later call drives the io_context. They must be queued
    // before the echo tests, which wait on packets the pumps carry. Nothing waits for their end,
    // so main holds the adapters until after the final run below.
    asio::co_spawn(io, wifi->adapter->run(), asio::detached);
    asio::co_spawn(io, usb->run(), asio::detached);
    // The tunnels are measured one after the other, so their bulk transfers do not compete with
    // each other.
    auto over_usb = run(io, through(usb, usb_echo, rounds, mib));
    auto over_wifi = run(io, through(wifi->adapter, wifi_echo, rounds, mib));
    std::printf("%d round trips of 64 bytes, %d MiB echoed\n", rounds, mib);
    print("USB road (plain CDTunnel)", over_usb);
    print("Wi-Fi tunnel (TLS-PSK)", over_wifi);
    // The ratios read in opposite directions: above 1 the round trip is slower over Wi-Fi, but the
    // throughput is higher.
    std::printf("Wi-Fi / USB: round trip p50 x%.2f, throughput x%.2f\n",
                percentile(over_wifi.round_trips, 0.5) / percentile(over_usb.round_trips, 0.5),
                over_wifi.mib_per_s / over_usb.mib_per_s);
    wifi->adapter->stop();
    usb->stop();
    // Gives the stopped pumps up to a second to finish while the adapters and far ends still
    // exist. It returns sooner if no work is left.
    io.restart();
    io.run_for(std::chrono::seconds(1));
    return 0;
}
