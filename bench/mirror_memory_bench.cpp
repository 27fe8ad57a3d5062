// Memory of the real program at rest and while mirroring, per picture size:
// the quillet binary on its own Xvfb, the fake phone behind Debian's adb
// server sending 720p30, 1080p60 and 1440x3200@60 H.264. Each run starts
// the program afresh, samples its resident memory every 250 ms for 3 s with
// the phone listed and the window shown (rest), then for 5 s after Start
// once the picture is on screen (mirroring), then 2 s after Stop. The same
// pictures played by ffplay on the same X server, in a window of the size
// the program drew them at, are sampled beside it. Both count the frames
// they put on the screen (damage reports) and the CPU a shown frame cost,
// and print their busiest threads. The figures are min / median / max over
// the runs' medians.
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

EncodeSpec spec_of(const Size& s, int frames) {
    EncodeSpec spec;
    spec.codec = pavoret::core::VideoCodec::H264;
    spec.width = s.width, spec.height = s.height, spec.rate = s.rate;
    spec.frames = frames, spec.gop = s.rate;
    spec.lavfi = lavfi_quadrants(s.width, s.height, s.rate);
    return spec;
}

// The phone's stream: two seconds, which the fake phone sends round and round.
const pavoret::testbed::FakeVideoStream& stream_of(const Size& s) {
    static std::map<std::string, pavoret::testbed::FakeVideoStream> made;
    auto it = made.find(s.name);
    if (it == made.end()) it = made.emplace(s.name, pavoret::testbed::make_fake_video(spec_of(s, 2 * s.rate))).first;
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

// Counts the pictures a window puts on the screen: with raw reports every
// put of a frame (a software swap) is one damage rectangle, so the count
// over the sampling is the frame rate the user really sees. A player that
// drops frames does less work per second than one that shows them all.
class ShownFrames {
public:
    // The deepest window at screen point (x, y): the one the picture is in.
    ShownFrames(const std::string& display, int x, int y) : dpy_(XOpenDisplay(display.c_str())) {
        int error_base = 0;
        if (!dpy_ || !XDamageQueryExtension(dpy_, &event_base_, &error_base)) return;
        Window at = DefaultRootWindow(dpy_), child = 0;
        for (int depth = 0; depth < 16; ++depth, at = child) {  // a window tree is never this deep
            int cx = 0, cy = 0;
            if (!XTranslateCoordinates(dpy_, DefaultRootWindow(dpy_), at, x, y, &cx, &cy, &child) || !child) break;
        }
        damage_ = XDamageCreate(dpy_, at, XDamageReportRawRectangles);
        XSync(dpy_, False);
        take();
    }
    ~ShownFrames() {
        if (dpy_) XCloseDisplay(dpy_);
    }
    ShownFrames(const ShownFrames&) = delete;
    ShownFrames& operator=(const ShownFrames&) = delete;

    // Puts since the last call (a put may come as several rectangles: the
    // last one of a report has `more` false).
    int take() {
        if (!dpy_ || !damage_) return 0;
        int puts = 0;
        XSync(dpy_, False);
        XEvent e;
        while (XCheckTypedEvent(dpy_, event_base_ + XDamageNotify, &e))
            puts += !reinterpret_cast<XDamageNotifyEvent*>(&e)->more;
        return puts;
    }

private:
    Display* dpy_;
    int event_base_ = 0;
    Damage damage_ = 0;
};

struct Sampled {
    double rss = 0, anon = 0, cpu = 0;  // medians in MiB; CPU in % of a core
    std::string threads;                // where the CPU went, the busiest threads
    double shown_fps = 0;               // pictures put on the screen per second
};

Sampled sample(pid_t pid, std::chrono::milliseconds span, ShownFrames* shown = nullptr) {
    std::vector<double> rss, anon;
    const double cpu_before = cpu_seconds(pid);
    const auto threads_before = pavoret::bench::thread_times(pid);
    if (shown) shown->take();
    int puts = 0;
    const auto began = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - began < span) {
        rss.push_back(status_mib(pid, "VmRSS"));
        anon.push_back(status_mib(pid, "RssAnon"));
        std::this_thread::sleep_for(250ms);
        if (shown) puts += shown->take();
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    return {pavoret::bench::percentile(rss, 0.5), pavoret::bench::percentile(anon, 0.5),
            100.0 * (cpu_seconds(pid) - cpu_before) / wall,
            pavoret::bench::busiest_threads(threads_before, pavoret::bench::thread_times(pid), 1000 * wall, 8), puts / wall};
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
        std::vector<double> shown, ffplay_shown;  // frames a second on the screen
        std::string environment, threads, ffplay_threads;  // the last run's
        Box drawn;  // where the program drew the picture, the last run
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
        const auto picture = wait_on_screen(find_stream_picture, 30s);
        ASSERT_TRUE(picture) << "no picture";
        runs.drawn = *picture;
        if (last_) last_->save_screenshot(std::string("memory-bench-") + size.name);
        std::this_thread::sleep_for(1s);  // the decoder's pool reaches its size
        const Box window = geometry();
        ShownFrames frames(display_->name(), window.x + picture->cx(), window.y + picture->cy());
        const Sampled mirroring = sample(pid, 5s, &frames);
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
        runs.shown.push_back(mirroring.shown_fps);
        runs.threads = mirroring.threads;
        runs.stopped.push_back(stopped.rss);
    }

    // ffplay showing the same pictures on the same X server, in a window of
    // the size the program drew them at. Its file is one encoding of ten
    // seconds, not the phone's two seconds over and over: a raw stream
    // repeated starts its frame numbers again, and ffplay then shows only
    // some of the frames (53 % of a core instead of 133 % at 1280x720).
    void ffplay_run(const Size& size, const Box& drawn, Runs& runs) {
        TempDir dir;
        const fs::path file = pavoret::testing::encode_stream(spec_of(size, 10 * size.rate));
        pavoret::testing::ChildProcess player(
            {"/usr/bin/ffplay", "-hide_banner", "-loglevel", "error", "-an", "-fflags", "nobuffer", "-flags", "low_delay",
             "-framedrop", "-f", "h264", "-framerate", std::to_string(size.rate), "-x", std::to_string(drawn.w), "-y",
             std::to_string(drawn.h), file.string()},
            {"DISPLAY=" + display_->name(), "HOME=" + dir.path().string(), "SDL_AUDIODRIVER=dummy"});
        std::optional<Window> shown;
        ASSERT_TRUE(eventually([&] { return (shown = x_->window_of(player.pid())).has_value(); }, 30s)) << "no ffplay window";
        std::this_thread::sleep_for(2s);
        const Box at = x_->geometry(*shown).value_or(Box{});
        ShownFrames frames(display_->name(), at.cx(), at.cy());
        const Sampled s = sample(player.pid(), 5s, &frames);
        runs.ffplay_shown.push_back(s.shown_fps);
        runs.ffplay.push_back(s.rss);
        runs.ffplay_cpu.push_back(s.cpu);
        runs.ffplay_threads = s.threads;
    }

    void measure(const Size& size) {
        Runs runs;
        for (int i = 0; i < g_runs && !HasFailure(); ++i) one_run(size, runs);
        ASSERT_FALSE(HasFailure());
        if (fs::exists("/usr/bin/ffplay"))
            for (int i = 0; i < g_runs; ++i) ffplay_run(size, runs.drawn, runs);
        using pavoret::bench::spread;
        std::vector<double> added;
        for (std::size_t i = 0; i < runs.rest.size(); ++i) added.push_back(runs.mirroring[i] - runs.rest[i]);
        // What mirroring adds, counted in decoded 4:2:0 pictures of this size.
        const double picture_mib = size.width * size.height * 1.5 / (1024.0 * 1024.0);
        std::vector<double> pictures;
        for (double a : added) pictures.push_back(a / picture_mib);
        // CPU per frame on the screen, in ms of a core: ffplay drops frames.
        const auto per_frame = [](const std::vector<double>& cpu, const std::vector<double>& fps) {
            std::vector<double> out;
            for (std::size_t i = 0; i < cpu.size() && i < fps.size(); ++i)
                if (fps[i] > 0) out.push_back(10.0 * cpu[i] / fps[i]);
            return out.empty() ? std::string("-") : pavoret::bench::spread(out, "%.1f");
        };
        std::printf("%-10s RSS at rest %s MiB (anonymous %s); mirroring %s MiB (anonymous %s), %s over rest "
                    "(as much as %s pictures of %.1f MiB, with the view's own buffers and the decoder's tables); "
                    "after Stop %s; CPU %s %% of a core, %s frames shown a second, %s ms of a core a frame | ffplay %s MiB, CPU %s %%, "
                    "%s frames shown a second, %s ms a frame | %d runs, load average %.2f; "
                    "program's environment: %s\n",
                    size.name, spread(runs.rest, "%.0f").c_str(), spread(runs.rest_anon, "%.0f").c_str(),
                    spread(runs.mirroring, "%.0f").c_str(), spread(runs.mirroring_anon, "%.0f").c_str(),
                    spread(added, "%.0f").c_str(), spread(pictures, "%.1f").c_str(), picture_mib,
                    spread(runs.stopped, "%.0f").c_str(), spread(runs.cpu, "%.0f").c_str(), spread(runs.shown, "%.0f").c_str(),
                    per_frame(runs.cpu, runs.shown).c_str(), runs.ffplay.empty() ? "-" : spread(runs.ffplay, "%.0f").c_str(),
                    runs.ffplay_cpu.empty() ? "-" : spread(runs.ffplay_cpu, "%.0f").c_str(),
                    runs.ffplay_shown.empty() ? "-" : spread(runs.ffplay_shown, "%.0f").c_str(),
                    per_frame(runs.ffplay_cpu, runs.ffplay_shown).c_str(), g_runs,
                    pavoret::bench::load_average(), runs.environment.c_str());
        std::printf("%-10s program's threads while mirroring (last run, picture drawn at %dx%d, ffplay's window the same): %s\n",
                    size.name, runs.drawn.w, runs.drawn.h, runs.threads.c_str());
        if (!runs.ffplay_threads.empty())
            std::printf("%-10s ffplay's threads (last run): %s\n", size.name, runs.ffplay_threads.c_str());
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
