// Sends 64 MiB with xpc_send_file to the fake CoreDevice service (nghttp2)
// and writes the same bytes plainly to a loopback socket, several rounds
// each, and prints both throughputs and their ratio. Both receivers only
// count the bytes, so the comparison shows what the HTTP/2 framing costs.
//   pavoret-xpc-send-file-bench [MiB] [rounds]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <ios-testbed/fake_coredevice.h>
#include <ostrel/xpc_connection.h>
#include <pavoret-testing/loopback_server.h>

#include "../libs/ostrel/tests/run.h"

using namespace ostrel;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "pavoret-xpc-send-file-bench: %s\n", what.c_str());
    std::exit(1);
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

Task<asio::ip::tcp::socket> connect(std::uint16_t port) {
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect({asio::ip::address_v4::loopback(), port}, asio::use_awaitable);
    co_return socket;
}

// Each round gets a fresh fake, so its byte count starts anew. The time covers connecting, the
// handshake and the transfer, but not starting the fake.
double through_xpc(const std::vector<std::uint8_t>& file) {
    pavoret::testbed::FakeXpcService fake(pavoret::testbed::FakeXpcOptions{65535, false, false});
    const auto start = Clock::now();
    testing::run([&]() -> Task<void> {
        auto c = co_await h2_connect(make_tcp_stream(co_await connect(fake.port())));
        if (!c || !co_await xpc_handshake(*c)) die("handshake failed");
        if (auto r = co_await xpc_send_file(*c, 1, file); !r) die(r.error().display());
    }());
    // The send can return while bytes are still on their way, so the clock stops only once the
    // receiver has counted the whole file. A transfer that stalls ends the bench after a minute.
    if (!fake.wait_for([&] { return fake.file_bytes(5) == file.size(); }, std::chrono::seconds(60)))
        die("the fake did not receive the whole file");
    return seconds_since(start);
}

double plain(const std::vector<std::uint8_t>& file) {
    std::uint64_t received = 0;
    std::mutex mutex;
    std::condition_variable done;
    // Declared after the counter, mutex and condition its handler uses, so it is destroyed before
    // them.
    pavoret::testing::LoopbackServer server([&](int fd) {
        std::vector<std::uint8_t> buf(65536);
        for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) {
            std::lock_guard lock(mutex);
            received += std::uint64_t(n);
            done.notify_all();
        }
    });
    const auto start = Clock::now();
    testing::run([&]() -> Task<void> {
        auto stream = make_tcp_stream(co_await connect(server.port()));
        // Written in pieces of 16 KiB, 4096 of them for 64 MiB; the minimum keeps the last one
        // within the file.
        for (std::size_t at = 0; at < file.size(); at += 16384) {
            const std::size_t n = std::min<std::size_t>(16384, file.size() - at);
            if (!co_await write_all(*stream, ConstBytes(file.data() + at, n))) die("plain write failed");
        }
    }());
    std::unique_lock lock(mutex);
    // The predicate is checked before sleeping, so a last notification that came before this wait
    // is not missed.
    done.wait(lock, [&] { return received == file.size(); });
    return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    std::vector<std::uint8_t> file(mib << 20);
    // Fills the file with varied bytes instead of one repeated value. The product is shifted first
    // and then cut to its low eight bits: index 0 gives 0, index 1 gives 324027, which is stored
    // as 187.
    for (std::size_t i = 0; i < file.size(); ++i) file[i] = std::uint8_t(i * 2654435761u >> 13);
    // Starts above any real round, so the first one replaces it. The fastest round is kept because
    // other load on the machine can only add time.
    double best_xpc = 1e9, best_plain = 1e9;
    for (int r = 0; r < rounds; ++r) {
        best_xpc = std::min(best_xpc, through_xpc(file));
        best_plain = std::min(best_plain, plain(file));
    }
    // Speeds are in units of a million bytes while the size is given in MiB: 64 MiB is 67.1 MB, so
    // 0.1 s prints as 671 MB/s.
    const double mb = double(file.size()) / 1e6;
    std::printf("xpc_send_file to the nghttp2 fake: %.0f MB/s (best of %d, %.3f s for %zu MiB)\n", mb / best_xpc,
                rounds, best_xpc, mib);
    std::printf("plain loopback write:              %.0f MB/s (%.3f s)\n", mb / best_plain, best_plain);
    // A ratio of times, not speeds: 2.00 means the XPC road took twice as long.
    std::printf("ratio xpc/plain time:              %.2f\n", best_xpc / best_plain);
    return 0;
}
