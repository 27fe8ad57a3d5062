// Pushes and pulls 256 MiB through Debian's real adb server to the fake
// device, with our sync client and with "adb push" / "adb pull" in the same
// run. Rounds alternate which client goes first; each round's ratio compares
// the two of that round. Besides the throughputs it prints where the CPU
// went per MiB: the client (our thread or the adb child), the adb server and
// the fake device.
//   pavoret-adb-sync-bench [MiB] [rounds]
#include <malloc.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>

#include <adb-testbed/fake_adbd.h>
#include <adb-testbed/real_server.h>
#include <pavoret-android/sync.h>
#include <pavoret-testing/env.h>
#include <pavoret-testing/process.h>

#include "percentile.h"
#include "program_environment.h"

namespace fs = std::filesystem;
using namespace pavoret;
using namespace pavoret::android;
using Clock = std::chrono::steady_clock;
using pavoret::bench::load_average;
using pavoret::bench::spread;

namespace {

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "pavoret-adb-sync-bench: %s\n", what.c_str());
    std::exit(1);
}

double cpu_seconds(clockid_t clock) {
    timespec ts{};
    ::clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double children_cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_CHILDREN, &u);
    auto s = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
    return s(u.ru_utime) + s(u.ru_stime);
}

// The adb server's process: the one whose command line holds its port and
// "fork-server".
pid_t find_server(std::uint16_t port) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::replace(cmd.begin(), cmd.end(), '\0', ' ');
        if (cmd.find("fork-server") != std::string::npos &&
            cmd.find("tcp:" + std::to_string(port) + " ") != std::string::npos)
            return static_cast<pid_t>(std::stol(name));
    }
    die("no adb server process found");
}

// Wall time and where the CPU went for one transfer: the client (our
// calling thread, or the adb child), the adb server, the fake device (the
// rest of this process).
struct Cost {
    double wall = 0, client = 0, server = 0, device = 0;
};

class Meter {
public:
    explicit Meter(pid_t server) : server_(server) {}
    template <class F>
    Cost measure(F&& transfer) const {
        const Snap a = snap();
        transfer();
        const Snap b = snap();
        const double client = (b.thread - a.thread) + (b.children - a.children);
        return {std::chrono::duration<double>(b.wall - a.wall).count(), client, b.server - a.server,
                (b.process - a.process) - (b.thread - a.thread)};
    }

private:
    struct Snap {
        Clock::time_point wall;
        double thread, process, children, server;
    };
    Snap snap() const {
        return {Clock::now(), cpu_seconds(CLOCK_THREAD_CPUTIME_ID), cpu_seconds(CLOCK_PROCESS_CPUTIME_ID),
                children_cpu_seconds(), pavoret::bench::threads_run_seconds(server_)};
    }
    pid_t server_;
};

void our_push(const AdbServerAddr& addr, const DeviceSelector& sel, const fs::path& file, const std::string& remote) {
    auto conn = open_sync_service(addr, sel);
    if (!conn) die(conn.error().display());
    auto source = FileSource::open(file);
    if (!source) die(source.error().display());
    if (auto r = sync_push_file(*conn, *source, remote, 0100644, 0, {}); !r) die(r.error().display());
}

void our_pull(const AdbServerAddr& addr, const DeviceSelector& sel, const std::string& remote, const fs::path& file) {
    auto conn = open_sync_service(addr, sel);
    if (!conn) die(conn.error().display());
    auto stat = sync_stat_entry(*conn, remote);
    if (!stat || !*stat) die("the file is not on the phone");
    auto sink = FileSink::create(file);
    if (!sink) die(sink.error().display());
    const SyncOutcome out = sync_recv_file(*conn, remote, *sink, {}, nullptr, {(*stat)->size});
    if (!out.ok()) die(out.error.display());
    if (auto r = sink->finish(); !r) die(r.error().display());
    sync_quit(*conn);
}

// Compared piece by piece: a whole copy would churn the allocator that
// the fake device's next transfer then pays for.
bool same_contents(const testbed::FakeFile& f, const testbed::Bytes& data) {
    std::size_t pos = 0;
    for (const auto& block : f.blocks) {
        if (pos + block->size() > data.size() ||
            !std::equal(block->begin(), block->end(), data.begin() + static_cast<long>(pos)))
            return false;
        pos += block->size();
    }
    return pos == data.size();
}

bool same_file(const fs::path& a, const testbed::Bytes& data) {
    std::ifstream in(a, std::ios::binary);
    std::vector<char> piece(1 << 20);
    std::size_t pos = 0;
    while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
        const auto n = static_cast<std::size_t>(in.gcount());
        if (pos + n > data.size() || std::memcmp(piece.data(), data.data() + pos, n) != 0) return false;
        pos += n;
    }
    return pos == data.size();
}

bool same_pushed(const testbed::FakeAdbd& fake, const std::string& path, const testbed::Bytes& data) {
    const auto f = fake.file(path);
    return f && same_contents(*f, data);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 256;
    const int rounds = argc > 2 ? std::stoi(argv[2]) : 6;
    const std::size_t size = mib * 1024 * 1024;

    // The fake device keeps pushed files in 4 MiB blocks: kept on the heap
    // and never trimmed, a block freed by one round serves the next without
    // new page faults, whichever client pushes first.
    mallopt(M_MMAP_THRESHOLD, 64 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, INT_MAX);
    // Files in memory: the disk's write-back of other work on the machine
    // would land on whichever client runs next.
    if (!std::getenv("TMPDIR") && fs::is_directory("/dev/shm")) ::setenv("TMPDIR", "/dev/shm", 1);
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

    const Meter meter(find_server(server.port()));
    const fs::path ours_local = dir.path() / "ours.bin", adb_local = dir.path() / "adb.bin";
    // The four transfers: ours push, adb push, ours pull, adb pull.
    const std::function<void()> transfer[4] = {
        [&] { our_push(addr, sel, source, "/sdcard/ours.bin"); },
        [&] {
            server.adb({"-s", fake.serial(), "push", source.string(), "/sdcard/adb.bin"});
        },
        [&] { our_pull(addr, sel, "/sdcard/ours.bin", ours_local); },
        [&] {
            server.adb({"-s", fake.serial(), "pull", "/sdcard/adb.bin", adb_local.string()});
        },
    };
    // Two unreported rounds: the fake's blocks (a push holds the new file
    // and the old one), the page cache and the adb server's buffers exist
    // before the first measured one.
    // A pull never writes over a file (the file sink opens with O_EXCL): each
    // pull's target goes before it, outside the measured time.
    const auto clear_target = [&](int k) {
        if (k == 2) fs::remove(ours_local);
        if (k == 3) fs::remove(adb_local);
    };
    for (int warm = 0; warm < 2; ++warm)
        for (int k = 0; k < 4; ++k) {
            clear_target(k);
            transfer[k]();
        }

    const double load_before = load_average();
    const double mb = static_cast<double>(size) / (1024.0 * 1024.0);
    std::vector<Cost> cost[4];
    std::vector<double> ratio[2];
    for (int round = 0; round < rounds; ++round) {
        // Alternates which client goes first, for pushes and pulls alike.
        const bool ours_first = round % 2 == 0;
        for (int phase : {0, 2}) {
            const int first = phase + (ours_first ? 0 : 1), second = phase + (ours_first ? 1 : 0);
            clear_target(first);
            cost[first].push_back(meter.measure(transfer[first]));
            clear_target(second);
            cost[second].push_back(meter.measure(transfer[second]));
            ratio[phase / 2].push_back(cost[phase + 1].back().wall / cost[phase].back().wall);
        }
        if (!same_pushed(fake, "/sdcard/ours.bin", data) || !same_pushed(fake, "/sdcard/adb.bin", data))
            die("a pushed file differs");
        if (!same_file(ours_local, data) || !same_file(adb_local, data)) die("a pulled file differs");
        std::printf("round %d (%s first): push ours %.1f adb %.1f MiB/s, pull ours %.1f adb %.1f MiB/s\n", round + 1,
                    ours_first ? "ours" : "adb", mb / cost[0].back().wall, mb / cost[1].back().wall,
                    mb / cost[2].back().wall, mb / cost[3].back().wall);
    }
    std::printf("sync through the real adb server, %zu MiB, %d rounds, load %.2f before, %.2f after\n", mib, rounds,
                load_before, load_average());
    std::printf("min / median / max over the rounds; ratio = adb's time / ours in the same round\n");
    const char* names[4] = {"push  ours", "push  adb ", "pull  ours", "pull  adb "};
    for (int k = 0; k < 4; ++k) {
        std::vector<double> rate, client, server_cpu, device;
        for (const Cost& c : cost[k]) {
            rate.push_back(mb / c.wall);
            client.push_back(c.client * 1000 / mb);
            server_cpu.push_back(c.server * 1000 / mb);
            device.push_back(c.device * 1000 / mb);
        }
        std::printf("%s %s MiB/s   CPU ms/MiB: client %s  adb server %s  device %s\n", names[k],
                    spread(rate, "%.1f").c_str(), spread(client, "%.2f").c_str(), spread(server_cpu, "%.2f").c_str(),
                    spread(device, "%.2f").c_str());
        if (k % 2 == 1) std::printf("%s ratio %s\n", k == 1 ? "push" : "pull", spread(ratio[k / 2], "%.2f").c_str());
    }
    return 0;
}
