// Memory and CPU of the real program at rest and while mirroring, per
// picture size and window: the quillet binary on its own Xvfb (1280x1024,
// 1920x1200 for the 1600x1000 window),
// the fake phone behind Debian's adb server sending moving content (testsrc2,
// libx264 ultrafast zerolatency, no B-frames) at 720p30, 1080p60 and
// 1440x3200@60, in the window the program opens with and in 1280x720 or
// 1600x1000. Each run starts the program afresh, samples its resident memory
// every 250 ms for 3 s with the phone listed and the window shown (rest),
// then for QUILLET_BENCH_SECONDS (5) after Start once the picture is on
// screen (mirroring), then 2 s after Stop. In the same run, ffplay and mpv
// (where installed; its default output and --vo=x11) play the same pictures
// from a Matroska file on the same X server, in a window of the size the
// program drew them at. All count the picture-sized puts they make on the
// screen (damage reports), the CPU with the X server's over the same time
// and per shown frame, PSS beside RSS, and print their busiest threads. The
// figures are min / median / max over the runs.
//
//   build/bench/quillet-mirror-memory-bench [runs]
//   --gtest_filter=MirrorMemory.At1080p60In1280x720   one case
//   QUILLET_BENCH_SMAPS=<dir> ... keeps the last run's smaps at rest and
//   while mirroring, and each player's while playing, for bench/smaps_summary.py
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
#include "full_hd.h"
#include "moving_picture.h"
#include "percentile.h"
#include "players.h"
#include "program_environment.h"
#include "pavoret-video/decoder.h"

using namespace quillet::xtest;
using namespace std::chrono_literals;
using pavoret::bench::cpu_seconds;
using pavoret::bench::find_moving_picture;
using pavoret::bench::ShownFrames;
using pavoret::bench::status_mib;

namespace {

int g_runs = 3;

// Seconds of mirroring sampled (QUILLET_BENCH_SECONDS, 1 to 120).
std::chrono::milliseconds sample_span() {
    const char* v = std::getenv("QUILLET_BENCH_SECONDS");
    const int s = v ? std::atoi(v) : 5;
    return std::chrono::seconds(std::clamp(s, 1, 120));
}

struct Size {
    const char* name;
    int width, height, rate;
    int window_w = 0, window_h = 0;  // 0: the size the program opens with
};

EncodeSpec spec_of(const Size& s, int frames) { return pavoret::bench::moving_spec(s.width, s.height, s.rate, frames); }

// The phone's stream: two seconds, which the fake phone sends round and round.
const pavoret::testbed::FakeVideoStream& stream_of(const Size& s) {
    static std::map<std::string, pavoret::testbed::FakeVideoStream> made;
    const std::string key = std::to_string(s.width) + "x" + std::to_string(s.height) + "@" + std::to_string(s.rate);
    auto it = made.find(key);
    if (it == made.end()) it = made.emplace(key, pavoret::testbed::make_fake_video(spec_of(s, 2 * s.rate))).first;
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

// The proportional set size (shared pages split between their users), MiB.
double pss_mib(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(f, line);)
        if (line.rfind("Pss:", 0) == 0) return std::strtod(line.c_str() + 4, nullptr) / 1024.0;
    return 0;
}

struct Sampled {
    double rss = 0, anon = 0, pss = 0, cpu = 0;  // medians in MiB; CPU in % of a core
    double server_cpu = 0;                       // the X server's over the same time
    std::string threads;                         // where the CPU went, the busiest threads
    double shown_fps = 0;                        // pictures put on the screen per second
    double other_puts = 0;                       // damage a second that was not a picture
};

// `server`: the X server's process, whose CPU drawing into it costs.
Sampled sample(pid_t pid, std::chrono::milliseconds span, pid_t server, ShownFrames* shown = nullptr) {
    std::vector<double> rss, anon, pss;
    const double cpu_before = cpu_seconds(pid), server_before = server > 0 ? cpu_seconds(server) : 0;
    const auto threads_before = pavoret::bench::thread_times(pid);
    if (shown) shown->take();
    int puts = 0, others = 0;
    const auto began = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - began < span) {
        rss.push_back(status_mib(pid, "VmRSS"));
        anon.push_back(status_mib(pid, "RssAnon"));
        if (pss.size() < 4) pss.push_back(pss_mib(pid));  // the kernel walks every page for it
        std::this_thread::sleep_for(250ms);
        if (shown) {
            const auto [pictures, rest] = shown->take_all();
            puts += pictures, others += rest;
        }
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    Sampled out;
    out.rss = pavoret::bench::percentile(rss, 0.5);
    out.anon = pavoret::bench::percentile(anon, 0.5);
    out.pss = pavoret::bench::percentile(pss, 0.5);
    out.cpu = 100.0 * (cpu_seconds(pid) - cpu_before) / wall;
    out.server_cpu = server > 0 ? 100.0 * (cpu_seconds(server) - server_before) / wall : 0;
    out.threads = pavoret::bench::busiest_threads(threads_before, pavoret::bench::thread_times(pid), 1000 * wall, 8);
    out.shown_fps = puts / wall;
    out.other_puts = others / wall;
    return out;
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
    // The screen of the other screen tests, whose size sets the window the
    // program opens with; one that takes a 1600x1000 window whole for the
    // cases in it.
    void SetUp() override {
        began_ = std::chrono::steady_clock::now();
        if (!fs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "needs Xvfb";
        const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        display_.emplace(test.ends_with("In1600x1000") ? "1920x1200x24" : "1280x1024x24");
        ASSERT_FALSE(display_->name().empty()) << "Xvfb did not start";
        x_.emplace(display_->name());
        ASSERT_TRUE(x_->ok());
    }

    struct PlayerRuns {
        std::string name, missing;
        std::vector<double> rss, pss, cpu, server_cpu, shown;
        std::string threads;  // the last run's
    };
    struct Runs {
        std::vector<double> rest, rest_anon, mirroring, mirroring_anon, cpu, stopped;
        std::vector<double> shown;  // frames a second on the screen
        std::vector<double> pss, server_cpu, other_puts;
        std::string environment, threads;  // the last run's
        Box drawn;                         // where the program drew the picture, the last run
        Box window;                        // the program's window, the last run
        std::vector<PlayerRuns> players;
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
        if (size.window_w) {
            ASSERT_TRUE(place_window(size.window_w, size.window_h))
                << "the window did not take " << size.window_w << "x" << size.window_h;
            settled();
        }
        const pid_t pid = app_->pid();
        const pid_t x_server = display_->pid();
        const Sampled rest = sample(pid, 3s, x_server);
        keep_smaps(pid, std::string(size.name) + "-rest");
        const auto spot = press_start();
        ASSERT_TRUE(spot) << "Start did not start";
        const auto picture = wait_on_screen(find_moving_picture, 30s);
        ASSERT_TRUE(picture) << "no picture";
        runs.drawn = pavoret::bench::with_aspect(*picture, size.width, size.height);
        runs.window = geometry();
        if (last_) last_->save_screenshot(std::string("memory-bench-") + size.name);
        std::this_thread::sleep_for(1s);  // the decoder's pool reaches its size
        const Box window = geometry();
        ShownFrames frames(display_->name(), window.x + picture->cx(), window.y + picture->cy(), runs.drawn.w,
                           runs.drawn.h);
        const Sampled mirroring = sample(pid, sample_span(), x_server, &frames);
        keep_smaps(pid, size.name);
        ASSERT_TRUE(click_header(*spot));
        ASSERT_TRUE(wait_on_screen(find_start_button, 20s)) << "Stop did not stop";
        std::this_thread::sleep_for(500ms);
        const Sampled stopped = sample(pid, 2s, x_server);
        runs.environment = environment_of(pid) + "; " + pavoret::bench::program_environment(pid, app_->log_text());
        EXPECT_EQ(app_->quit(), 0);
        runs.rest.push_back(rest.rss);
        runs.rest_anon.push_back(rest.anon);
        runs.mirroring.push_back(mirroring.rss);
        runs.mirroring_anon.push_back(mirroring.anon);
        runs.cpu.push_back(mirroring.cpu);
        runs.shown.push_back(mirroring.shown_fps);
        runs.pss.push_back(mirroring.pss);
        runs.server_cpu.push_back(mirroring.server_cpu);
        runs.other_puts.push_back(mirroring.other_puts);
        runs.threads = mirroring.threads;
        runs.stopped.push_back(stopped.rss);
    }

    // A player showing the same pictures on the same X server, in a window
    // of the size the program drew them at: 20 s of them from a Matroska
    // file, played round and round.
    void player_run(const pavoret::bench::Player& player, const std::string& smaps_name, PlayerRuns& out) {
        TempDir dir;
        pavoret::testing::ChildProcess child(player.argv, pavoret::bench::player_env(display_->name(), dir.path()));
        std::optional<Window> shown;
        ASSERT_TRUE(eventually([&] { return (shown = x_->window_of(child.pid())).has_value(); }, 30s))
            << "no " << player.name << " window";
        std::this_thread::sleep_for(2s);  // past its start
        const Box at = x_->geometry(*shown).value_or(Box{});
        ShownFrames frames(display_->name(), at.cx(), at.cy(), at.w, at.h);
        const Sampled s = sample(child.pid(), sample_span(), display_->pid(), &frames);
        keep_smaps(child.pid(), smaps_name);
        out.shown.push_back(s.shown_fps);
        out.rss.push_back(s.rss);
        out.pss.push_back(s.pss);
        out.cpu.push_back(s.cpu);
        out.server_cpu.push_back(s.server_cpu);
        out.threads = s.threads + " (window " + std::to_string(at.w) + "x" + std::to_string(at.h) + ")";
        child.signal(SIGTERM);
        (void)child.wait_for(10s);
    }

    void measure(const Size& size) {
        Runs runs;
        const fs::path file = pavoret::bench::matroska_of(spec_of(size, 20 * size.rate));
        for (int i = 0; i < g_runs && !HasFailure(); ++i) {
            one_run(size, runs);
            ASSERT_FALSE(HasFailure());
            const auto players = pavoret::bench::players_for(file, runs.drawn.w, runs.drawn.h);
            runs.players.resize(players.size());
            for (std::size_t p = 0; p < players.size(); ++p) {
                runs.players[p].name = players[p].name, runs.players[p].missing = players[p].missing;
                std::string smaps_name = std::string(size.name) + "-" + players[p].name;
                std::replace(smaps_name.begin(), smaps_name.end(), ' ', '-');
                if (!players[p].argv.empty()) player_run(players[p], smaps_name, runs.players[p]);
            }
        }
        ASSERT_FALSE(HasFailure());
        using pavoret::bench::spread;
        std::vector<double> added;
        for (std::size_t i = 0; i < runs.rest.size(); ++i) added.push_back(runs.mirroring[i] - runs.rest[i]);
        // What mirroring adds, counted in decoded 4:2:0 pictures of this size.
        const double picture_mib = size.width * size.height * 1.5 / (1024.0 * 1024.0);
        std::vector<double> pictures;
        for (double a : added) pictures.push_back(a / picture_mib);
        // CPU per frame on the screen, in ms of a core: a player may drop frames.
        const auto per_frame = [](const std::vector<double>& cpu, const std::vector<double>& fps) {
            std::vector<double> out;
            for (std::size_t i = 0; i < cpu.size() && i < fps.size(); ++i)
                if (fps[i] > 0) out.push_back(10.0 * cpu[i] / fps[i]);
            return out.empty() ? std::string("-") : pavoret::bench::spread(out, "%.1f");
        };
        const std::string window = std::to_string(runs.window.w) + "x" + std::to_string(runs.window.h);
        const std::string name = std::string(size.name) + " in " + window;
        std::printf(
            "%s: RSS at rest %s MiB (anonymous %s); mirroring %s MiB (anonymous %s), %s over rest "
            "(as much as %s pictures of %.1f MiB, with the view's own buffers and the decoder's tables); "
            "after Stop %s | %d runs, load average %.2f; program's environment: %s\n",
            name.c_str(), spread(runs.rest, "%.0f").c_str(), spread(runs.rest_anon, "%.0f").c_str(),
            spread(runs.mirroring, "%.0f").c_str(), spread(runs.mirroring_anon, "%.0f").c_str(),
            spread(added, "%.0f").c_str(), spread(pictures, "%.1f").c_str(), picture_mib,
            spread(runs.stopped, "%.0f").c_str(), g_runs, pavoret::bench::load_average(), runs.environment.c_str());
        // The headline, side by side over the same runs: frames on the screen a
        // second, CPU with the X server's (what drawing into it costs there),
        // CPU per shown frame, memory.
        const auto with_server = [](const std::vector<double>& cpu, const std::vector<double>& server) {
            std::vector<double> out;
            for (std::size_t i = 0; i < cpu.size() && i < server.size(); ++i) out.push_back(cpu[i] + server[i]);
            return out;
        };
        const std::vector<double> ours = with_server(runs.cpu, runs.server_cpu);
        std::printf(
            "%s, picture %dx%d: program %s shown a second (%s puts a second beside it), CPU %s %% of a core + X server %s = %s, "
            "%s ms of a core a shown frame, PSS %s MiB, RSS %s MiB",
            name.c_str(), runs.drawn.w, runs.drawn.h, spread(runs.shown, "%.1f").c_str(),
            spread(runs.other_puts, "%.0f").c_str(), spread(runs.cpu, "%.0f").c_str(),
            spread(runs.server_cpu, "%.0f").c_str(), spread(ours, "%.0f").c_str(), per_frame(ours, runs.shown).c_str(),
            spread(runs.pss, "%.0f").c_str(), spread(runs.mirroring, "%.0f").c_str());
        std::vector<double> x11_share;
        for (const PlayerRuns& p : runs.players) {
            if (!p.missing.empty()) {
                std::printf(" | %s skipped: %s", p.name.c_str(), p.missing.c_str());
                continue;
            }
            const std::vector<double> theirs = with_server(p.cpu, p.server_cpu);
            if (p.name == "mpv x11")
                for (std::size_t i = 0; i < theirs.size() && i < ours.size(); ++i)
                    if (theirs[i] > 0) x11_share.push_back(ours[i] / theirs[i]);
            std::printf(
                " | %s %s shown a second, CPU %s %% + X server %s = %s, %s ms a shown frame, PSS %s MiB, RSS %s MiB",
                p.name.c_str(), spread(p.shown, "%.1f").c_str(), spread(p.cpu, "%.0f").c_str(),
                spread(p.server_cpu, "%.0f").c_str(), spread(theirs, "%.0f").c_str(),
                per_frame(theirs, p.shown).c_str(), spread(p.pss, "%.0f").c_str(), spread(p.rss, "%.0f").c_str());
        }
        std::printf(" | %d runs, load average %.2f\n", g_runs, pavoret::bench::load_average());
        if (!x11_share.empty())
            std::printf("%s: program's CPU with the X server / mpv --vo=x11's, run by run: %s (goal at most 0.67)\n",
                        name.c_str(), spread(x11_share, "%.2f").c_str());
        std::printf("%s: program's threads while mirroring (last run): %s\n", name.c_str(), runs.threads.c_str());
        for (const PlayerRuns& p : runs.players)
            if (p.missing.empty())
                std::printf("%s: %s's threads (last run): %s\n", name.c_str(), p.name.c_str(), p.threads.c_str());
        std::fflush(stdout);
    }
};

TEST_F(MirrorMemory, At720p30) { measure({"720p30", 1280, 720, 30}); }
TEST_F(MirrorMemory, At1080p60) { measure({"1080p60", 1920, 1080, 60}); }
TEST_F(MirrorMemory, At1080p60In1280x720) { measure({"1080p60", 1920, 1080, 60, 1280, 720}); }
TEST_F(MirrorMemory, At1080p60In1600x1000) { measure({"1080p60", 1920, 1080, 60, 1600, 1000}); }
TEST_F(MirrorMemory, At1440x3200p60) { measure({"1440x3200", 1440, 3200, 60}); }
TEST_F(MirrorMemory, At1440x3200p60In1600x1000) { measure({"1440x3200", 1440, 3200, 60, 1600, 1000}); }

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (argc > 1) g_runs = std::max(1, std::atoi(argv[1]));
    std::printf("mirror memory bench: %d runs, %d cores allowed of %u; load average %.2f\n", g_runs,
                pavoret::video::allowed_cores(), std::thread::hardware_concurrency(), pavoret::bench::load_average());
    return RUN_ALL_TESTS();
}
