// Memory of the real program at rest and while mirroring, per picture size:
// the quillet binary on its own Xvfb, the fake phone behind Debian's adb
// server sending 720p30, 1080p60 and 1440x3200@60 H.264. Each run starts
// the program afresh, samples its resident memory every 250 ms for 3 s with
// the phone listed and the window shown (rest), then for 5 s after Start
// once the picture is on screen (mirroring), then 2 s after Stop. The same
// stream played by ffplay on the same X server is sampled beside it. The
// figures are min / median / max over the runs' medians.
//
//   build/bench/quillet-mirror-memory-bench [runs]
//   QUILLET_BENCH_SMAPS=<dir> ... keeps the last run's smaps at rest and
//   while mirroring, for bench/smaps_summary.py
//   QUILLET_BENCH_ENV="NAME=value ..." adds to the program's environment
#include <gtest/gtest.h>

#include <adb-testbed/real_server.h>
#include <adb-testbed/scrcpy_packets.h>
#include <pavoret-testing/process.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "../apps/desktop/tests/android/phone_session.h"
#include "percentile.h"
#include "program_environment.h"

using namespace quillet::xtest;
using namespace std::chrono_literals;
using pavoret::bench::cpu_seconds;
using pavoret::bench::status_mib;

namespace {

int g_runs = 3;

struct Size {
    const char* name;
    int width, height, rate;
};

const pavoret::testbed::FakeVideoStream& stream_of(const Size& s) {
    static std::map<std::string, pavoret::testbed::FakeVideoStream> made;
    auto it = made.find(s.name);
    if (it == made.end()) {
        EncodeSpec spec;
        spec.codec = pavoret::core::VideoCodec::H264;
        spec.width = s.width, spec.height = s.height, spec.rate = s.rate;
        spec.frames = 2 * s.rate, spec.gop = s.rate;
        spec.lavfi = lavfi_quadrants(s.width, s.height, s.rate);
        it = made.emplace(s.name, pavoret::testbed::make_fake_video(spec)).first;
    }
    return it->second;
}

// The variables the program really runs with that change its memory or
// its GL (what the bench's own environment does not show).
std::string environment_of(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/environ");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\0', at), text.size());
        const std::string entry = text.substr(at, end - at);
        for (const char* key : {"LP_NUM_THREADS=", "MALLOC_", "GALLIUM_DRIVER=", "QT_QUICK_BACKEND="})
            if (entry.rfind(key, 0) == 0) out += (out.empty() ? "" : " ") + entry;
        at = end + 1;
    }
    return out.empty() ? "none of LP_NUM_THREADS, MALLOC_*, GALLIUM_DRIVER, QT_QUICK_BACKEND" : out;
}

struct Sampled {
    double rss = 0, anon = 0, cpu = 0;  // medians in MiB; CPU in % of a core
};

Sampled sample(pid_t pid, std::chrono::milliseconds span) {
    std::vector<double> rss, anon;
    const double cpu_before = cpu_seconds(pid);
    const auto began = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - began < span) {
        rss.push_back(status_mib(pid, "VmRSS"));
        anon.push_back(status_mib(pid, "RssAnon"));
        std::this_thread::sleep_for(250ms);
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    return {pavoret::bench::percentile(rss, 0.5), pavoret::bench::percentile(anon, 0.5),
            100.0 * (cpu_seconds(pid) - cpu_before) / wall};
}

void keep_smaps(pid_t pid, const std::string& name) {
    const char* dir = std::getenv("QUILLET_BENCH_SMAPS");
    if (!dir) return;
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    std::ofstream out(std::string(dir) + "/" + name + ".smaps");
    out << in.rdbuf();
}

class MirrorMemory : public BinaryMirror {
protected:
    struct Runs {
        std::vector<double> rest, rest_anon, mirroring, mirroring_anon, cpu, stopped, ffplay, ffplay_cpu;
        std::string environment;
    };

    // One program from start to quit: rest, mirroring, after Stop.
    void one_run(const Size& size, Runs& runs) {
        TempDir dir;
        pavoret::testbed::FakeAdbdOptions options;
        options.properties = pixel8_properties();
        options.scrcpy.videos = {stream_of(size)};
        options.scrcpy.audio_codec = 0;
        pavoret::testbed::RealAdbServer server;
        pavoret::testbed::FakeAdbd fake(options);
        server.attach(fake);
        auto env = adb_env(server, placeholder_server(dir.path()));
        // QUILLET_BENCH_ENV="NAME=value NAME=value" tries settings without a rebuild.
        if (const char* extra = std::getenv("QUILLET_BENCH_ENV")) {
            std::istringstream words(extra);
            for (std::string w; words >> w;) env.push_back(w);
        }
        launch(prefs_json("h264"), env);
        ASSERT_FALSE(HasFailure());
        ASSERT_TRUE(eventually([&] { return properties_read(fake); }, 20s));
        ASSERT_TRUE(wait_on_screen(find_start_button, 20s)) << "the phone was not listed";
        settled();
        const pid_t pid = app_->pid();
        const Sampled rest = sample(pid, 3s);
        keep_smaps(pid, std::string(size.name) + "-rest");
        const auto spot = press_start();
        ASSERT_TRUE(spot) << "Start did not start";
        ASSERT_TRUE(wait_on_screen(find_stream_picture, 30s)) << "no picture";
        std::this_thread::sleep_for(1s);  // the decoder's pool reaches its size
        const Sampled mirroring = sample(pid, 5s);
        keep_smaps(pid, size.name);
        ASSERT_TRUE(click_header(*spot));
        ASSERT_TRUE(wait_on_screen(find_start_button, 20s)) << "Stop did not stop";
        std::this_thread::sleep_for(500ms);
        const Sampled stopped = sample(pid, 2s);
        runs.environment = environment_of(pid);
        EXPECT_EQ(app_->quit(), 0);
        runs.rest.push_back(rest.rss);
        runs.rest_anon.push_back(rest.anon);
        runs.mirroring.push_back(mirroring.rss);
        runs.mirroring_anon.push_back(mirroring.anon);
        runs.cpu.push_back(mirroring.cpu);
        runs.stopped.push_back(stopped.rss);
    }

    // ffplay showing the same stream on the same X server.
    void ffplay_run(const Size& size, Runs& runs) {
        TempDir dir;
        const auto& video = stream_of(size);
        const fs::path file = dir.path() / "stream.h264";
        {
            std::ofstream out(file, std::ios::binary);
            out.write(reinterpret_cast<const char*>(video.parameter_sets.data()), static_cast<std::streamsize>(video.parameter_sets.size()));
            // ffplay cannot seek back in a raw stream: the stream five times
            // over (each round starts on a key frame) outlasts the sampling.
            for (int round = 0; round < 5; ++round)
                for (const auto& [unit, key] : video.frames)
                    out.write(reinterpret_cast<const char*>(unit.data()), static_cast<std::streamsize>(unit.size()));
        }
        pavoret::testing::ChildProcess player(
            {"/usr/bin/ffplay", "-hide_banner", "-loglevel", "error", "-an", "-fflags", "nobuffer", "-flags", "low_delay",
             "-framedrop", "-f", "h264", "-framerate", std::to_string(size.rate), "-x", "1280", "-y", "720",
             file.string()},
            {"DISPLAY=" + display_->name(), "HOME=" + dir.path().string(), "SDL_AUDIODRIVER=dummy"});
        std::this_thread::sleep_for(3s);
        const Sampled s = sample(player.pid(), 5s);
        runs.ffplay.push_back(s.rss);
        runs.ffplay_cpu.push_back(s.cpu);
    }

    void measure(const Size& size) {
        Runs runs;
        for (int i = 0; i < g_runs && !HasFailure(); ++i) one_run(size, runs);
        ASSERT_FALSE(HasFailure());
        if (fs::exists("/usr/bin/ffplay"))
            for (int i = 0; i < g_runs; ++i) ffplay_run(size, runs);
        using pavoret::bench::spread;
        std::vector<double> added;
        for (std::size_t i = 0; i < runs.rest.size(); ++i) added.push_back(runs.mirroring[i] - runs.rest[i]);
        // What mirroring adds, counted in decoded 4:2:0 pictures of this size.
        const double picture_mib = size.width * size.height * 1.5 / (1024.0 * 1024.0);
        std::vector<double> pictures;
        for (double a : added) pictures.push_back(a / picture_mib);
        std::printf("%-10s RSS at rest %s MiB (anonymous %s); mirroring %s MiB (anonymous %s), %s over rest "
                    "(as much as %s pictures of %.1f MiB, with the view's own buffers and the decoder's tables); "
                    "after Stop %s; CPU %s %% of a core | ffplay %s MiB, CPU %s %% | %d runs, load average %.2f; "
                    "program's environment: %s\n",
                    size.name, spread(runs.rest, "%.0f").c_str(), spread(runs.rest_anon, "%.0f").c_str(),
                    spread(runs.mirroring, "%.0f").c_str(), spread(runs.mirroring_anon, "%.0f").c_str(),
                    spread(added, "%.0f").c_str(), spread(pictures, "%.1f").c_str(), picture_mib,
                    spread(runs.stopped, "%.0f").c_str(), spread(runs.cpu, "%.0f").c_str(),
                    runs.ffplay.empty() ? "-" : spread(runs.ffplay, "%.0f").c_str(),
                    runs.ffplay_cpu.empty() ? "-" : spread(runs.ffplay_cpu, "%.0f").c_str(), g_runs,
                    pavoret::bench::load_average(), runs.environment.c_str());
        std::fflush(stdout);
    }
};

TEST_F(MirrorMemory, At720p30) { measure({"720p30", 1280, 720, 30}); }
TEST_F(MirrorMemory, At1080p60) { measure({"1080p60", 1920, 1080, 60}); }
TEST_F(MirrorMemory, At1440x3200p60) { measure({"1440x3200", 1440, 3200, 60}); }

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (argc > 1) g_runs = std::max(1, std::atoi(argv[1]));
    return RUN_ALL_TESTS();
}
