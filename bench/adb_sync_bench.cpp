// Pushes and pulls 256 MiB through Debian's real adb server to the fake
// device, with our sync client and with "adb push" / "adb pull" in the same
// run, and prints both throughputs and their ratio.
//   pavoret-adb-sync-bench [MiB] [rounds]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include <adb-testbed/fake_adbd.h>
#include <adb-testbed/real_server.h>
#include <pavoret-android/sync.h>
#include <pavoret-testing/env.h>
#include <pavoret-testing/process.h>

namespace fs = std::filesystem;
using namespace pavoret;
using namespace pavoret::android;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "pavoret-adb-sync-bench: %s\n", what.c_str());
    std::exit(1);
}

double our_push(const AdbServerAddr& addr, const DeviceSelector& sel, const fs::path& file, const std::string& remote) {
    const auto start = Clock::now();
    auto conn = open_sync_service(addr, sel);
    if (!conn) die(conn.error().display());
    auto source = FileSource::open(file);
    if (!source) die(source.error().display());
    if (auto r = sync_push_file(*conn, *source, remote, 0100644, 0, {}); !r) die(r.error().display());
    return seconds_since(start);
}

double our_pull(const AdbServerAddr& addr, const DeviceSelector& sel, const std::string& remote, const fs::path& file) {
    const auto start = Clock::now();
    auto conn = open_sync_service(addr, sel);
    if (!conn) die(conn.error().display());
    auto sink = FileSink::create(file);
    if (!sink) die(sink.error().display());
    const SyncOutcome out = sync_recv_file(*conn, remote, *sink, {}, nullptr);
    if (!out.ok()) die(out.error.display());
    if (auto r = sink->finish(); !r) die(r.error().display());
    sync_quit(*conn);
    return seconds_since(start);
}

double timed_adb(const testbed::RealAdbServer& server, const std::vector<std::string>& args) {
    const auto start = Clock::now();
    server.adb(args);
    return seconds_since(start);
}

bool same_file(const fs::path& a, const testbed::Bytes& data) {
    return pavoret::testing::read_file(a) == std::string(data.begin(), data.end());
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 256;
    const int rounds = argc > 2 ? std::stoi(argv[2]) : 2;
    const std::size_t size = mib * 1024 * 1024;

    testbed::RealAdbServer server;
    testbed::FakeAdbd fake;
    server.attach(fake);
    const AdbServerAddr addr{server.port(), 30s};
    const DeviceSelector sel = DeviceSelector::serial(fake.serial());
    pavoret::testing::TempDir dir;

    testbed::Bytes data(size);
    std::mt19937_64 gen(42);
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        const auto v = gen();
        std::memcpy(data.data() + i, &v, 8);
    }
    const fs::path source = dir.path() / "source.bin";
    pavoret::testing::write_file(source, std::string(data.begin(), data.end()));

    double best[4] = {1e9, 1e9, 1e9, 1e9};
    for (int round = 0; round < rounds; ++round) {
        best[0] = std::min(best[0], our_push(addr, sel, source, "/sdcard/ours.bin"));
        best[1] = std::min(best[1], timed_adb(server, {"-s", fake.serial(), "push", source.string(), "/sdcard/adb.bin"}));
        if (fake.file("/sdcard/ours.bin")->contents() != data || fake.file("/sdcard/adb.bin")->contents() != data)
            die("a pushed file differs");
        best[2] = std::min(best[2], our_pull(addr, sel, "/sdcard/ours.bin", dir.path() / "ours.bin"));
        best[3] = std::min(best[3], timed_adb(server, {"-s", fake.serial(), "pull", "/sdcard/adb.bin",
                                                       (dir.path() / "adb.bin").string()}));
        if (!same_file(dir.path() / "ours.bin", data) || !same_file(dir.path() / "adb.bin", data))
            die("a pulled file differs");
    }
    const double mb = static_cast<double>(size) / (1024.0 * 1024.0);
    std::printf("sync through the real adb server, %zu MiB, best of %d\n", mib, rounds);
    std::printf("push  ours %8.1f MiB/s   adb push %8.1f MiB/s   ratio %.2f\n", mb / best[0], mb / best[1], best[1] / best[0]);
    std::printf("pull  ours %8.1f MiB/s   adb pull %8.1f MiB/s   ratio %.2f\n", mb / best[2], mb / best[3], best[3] / best[2]);
    return 0;
}
