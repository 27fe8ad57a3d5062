// Start to picture, and memory while mirroring, in the real program: the
// quillet binary on its own Xvfb, pressed as a user presses it (X Test).
// Two sources of 1080p60 H.264 with moving content (testsrc2, libx264
// ultrafast zerolatency, no B-frames): a 20 s recording replayed under
// TQ_ANDROID_FIXTURE (the replay pauses 300 ms at each loop: 1.5 % of it),
// and the fake phone behind Debian's adb server. For each, the time from the
// click on Start to the first screen grab that shows the stream's picture,
// over a cold first start and then `rounds` Stop/Start rounds in the same
// program; and the program's resident memory sampled every 250 ms over 5 s
// of mirroring (anonymous and file-backed apart, with its CPU and the frames
// it put on the screen), in the window it opens with and again in 1280x720,
// and for 2 s after a last Stop. Grabs take a few ms each, so the times are
// that much late at most. The replay starts itself once the program has
// listed devices, so its cold first start is timed from the launch of a
// fresh process (and from its window's appearance).
// Side by side: the same stream through adb in the program in a 1280x720
// window, then ffplay and mpv (where installed) playing the same frames from
// a Matroska file in a window of the picture's size on the same X server:
// frames shown a second, CPU per shown frame, RSS of each.
//
//   build/bench/quillet-start-picture-bench [rounds]
//   QUILLET_BENCH_SMAPS=<dir> ... keeps smaps for bench/smaps_summary.py
//   --gtest_filter=StartPicture.SideBySideWithPlayers   only the side-by-side figures
#include <gtest/gtest.h>

#include <adb-testbed/real_server.h>
#include <adb-testbed/scrcpy_packets.h>
#include <adb-testbed/scripted_host.h>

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

int g_rounds = 5;

// 1080p60 moving content, two seconds (the fake phone sends it round and
// round without a pause), one key frame a second.
EncodeSpec full_hd_spec(int frames = 120) { return pavoret::bench::moving_spec(1920, 1080, 60, frames); }

// The window size the table of figures is taken at, besides the program's own.
constexpr int kWindowW = 1280, kWindowH = 720;
const pavoret::testbed::FakeVideoStream& full_hd() {
    static const auto video = pavoret::testbed::make_fake_video(full_hd_spec());
    return video;
}

// A Pixel 8 streaming the 1080p60 video without sound.
pavoret::testbed::FakeAdbdOptions full_hd_phone() {
    pavoret::testbed::FakeAdbdOptions options;
    options.properties = pixel8_properties();
    options.scrcpy.videos = {full_hd()};
    options.scrcpy.audio_codec = 0;
    return options;
}

// With QUILLET_BENCH_SMAPS=<dir>, a copy of the program's smaps half way
// through the sampling, for a per-mapping breakdown.
void keep_smaps(pid_t pid, const char* name) {
    const char* dir = std::getenv("QUILLET_BENCH_SMAPS");
    if (!dir) return;
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    std::ofstream out(std::string(dir) + "/" + name + ".smaps");
    out << in.rdbuf();
}

class StartPicture : public BinaryMirror {
protected:
    // Milliseconds from the click to the first grab with the picture, and
    // the mean time between grabs while waiting.
    struct Timed {
        double ms = -1, grab_ms = 0;
    };
    Timed click_until_picture(int x, int y) {
        const auto g = x_->geometry(*window_);
        if (!g) return {};
        XTestFakeMotionEvent(x_->display(), DefaultScreen(x_->display()), g->x + x, g->y + y, CurrentTime);
        XTestFakeButtonEvent(x_->display(), 1, True, CurrentTime);
        XTestFakeButtonEvent(x_->display(), 1, False, CurrentTime);
        XSync(x_->display(), False);
        const auto clicked = std::chrono::steady_clock::now();
        int grabs = 0;
        while (std::chrono::steady_clock::now() - clicked < 30s) {
            auto img = x_->grab(*window_);
            ++grabs;
            if (img && find_moving_picture(*img)) {
                const auto seen = std::chrono::steady_clock::now();
                last_ = std::move(img);
                const double ms = std::chrono::duration<double, std::milli>(seen - clicked).count();
                return {ms, ms / grabs};
            }
        }
        return {};
    }
    // The solid light square of the Stop icon (the header's other icons are
    // strokes, or not light).
    static std::optional<Box> stop_icon(const Image& img) {
        const Box band = header_band(img);
        const auto light = [&](int x, int y) {
            const Rgb c = img.at(x, y);
            return std::min({c.r, c.g, c.b}) > 200;
        };
        for (int y = band.y; y + 5 < band.y + band.h; ++y)
            for (int x = 0; x + 5 < img.width; ++x) {
                bool solid = true;
                for (int dy = 0; dy < 5 && solid; ++dy)
                    for (int dx = 0; dx < 5 && solid; ++dx) solid = light(x + dx, y + dy);
                if (solid) return Box{x, y, 5, 5};
            }
        return std::nullopt;
    }
    // Stop, then wait until Start is back and the picture has gone.
    bool stop(HeaderSpot spot) {
        if (!click_header(spot)) return false;
        return wait_on_screen(
                   [](const Image& img) {
                       return find_start_button(img) && !find_moving_picture(img) ? find_start_button(img)
                                                                                  : std::nullopt;
                   },
                   20s)
            .has_value();
    }
    struct Memory {
        std::vector<double> rss, anon, file;
        double cpu_percent = 0;  // of one core, over the sampling
        double shown_fps = 0;    // frames put on the screen a second
        // ms of a core a shown frame; 0 when none was seen
        double ms_per_frame() const { return shown_fps > 0 ? 10.0 * cpu_percent / shown_fps : 0; }
    };
    // Samples while mirroring, counting the frames drawn into the picture.
    Memory rss_while_mirroring(const char* name) {
        const auto picture = wait_on_screen(find_moving_picture, 10s);
        const Box window = geometry();
        std::optional<ShownFrames> frames;
        if (picture) picture_ = pavoret::bench::with_aspect(*picture, 1920, 1080);
        if (picture)
            frames.emplace(display_->name(), window.x + picture_->cx(), window.y + picture_->cy(), picture_->w,
                           picture_->h);
        return rss_while_playing(app_->pid(), name, frames ? &*frames : nullptr);
    }
    static Memory rss_while_playing(pid_t pid, const char* name, ShownFrames* shown) {
        Memory out;
        if (shown) shown->take();
        int puts = 0;
        const double cpu_before = cpu_seconds(pid);
        const auto began = std::chrono::steady_clock::now();
        for (int i = 0; i < 20; ++i) {
            out.rss.push_back(status_mib(pid, "VmRSS"));
            out.anon.push_back(status_mib(pid, "RssAnon"));
            out.file.push_back(status_mib(pid, "RssFile"));
            if (i == 10) keep_smaps(pid, name);
            std::this_thread::sleep_for(250ms);
            if (shown) puts += shown->take();
        }
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        out.cpu_percent = 100.0 * (cpu_seconds(pid) - cpu_before) / wall;
        out.shown_fps = puts / wall;
        return out;
    }
    // "1280x720 (picture 1031x580)": the window now, the picture last sampled.
    std::string window_and_picture() {
        const Box w = geometry();
        const auto& p = picture_;
        return std::to_string(w.w) + "x" + std::to_string(w.h) + " (picture " +
               (p ? std::to_string(p->w) + "x" + std::to_string(p->h) : std::string("not found")) + ")";
    }
    std::optional<Box> picture_;  // the last one sampled
    void print_mirroring(const char* name, const Memory& m) {
        std::printf(
            "%-10s mirroring 1080p60 in %s: RSS %s MiB (anonymous %s, files %s), CPU %.0f %% of a core, %.1f frames"
            " shown a second, %.1f ms of a core a shown frame; load average %.2f\n",
            name, window_and_picture().c_str(), pavoret::bench::spread(m.rss, "%.0f").c_str(),
            pavoret::bench::spread(m.anon, "%.0f").c_str(), pavoret::bench::spread(m.file, "%.0f").c_str(),
            m.cpu_percent, m.shown_fps, m.ms_per_frame(), pavoret::bench::load_average());
        std::fflush(stdout);
    }
    void print_program_environment() {
        std::printf("%s\n", pavoret::bench::program_environment(app_->pid(), app_->log_text()).c_str());
    }
    // The Stop/Start rounds after a first start whose Stop sits at `spot`.
    void rounds(const char* name, HeaderSpot spot, double first_ms) {
        print_program_environment();
        const auto rss = rss_while_mirroring(name);
        print_mirroring(name, rss);
        // The same in the larger window; the rounds go on in it.
        ASSERT_TRUE(place_window(kWindowW, kWindowH)) << "the window did not take " << kWindowW << "x" << kWindowH;
        settled();
        std::this_thread::sleep_for(1s);  // the view's buffers reach the new size
        print_mirroring(name, rss_while_mirroring((std::string(name) + "-" + std::to_string(kWindowW)).c_str()));
        // The wider header labels its buttons: Stop is where its square icon is now.
        const auto square = wait_on_screen(stop_icon, 20s);
        ASSERT_TRUE(square) << "no Stop in the header";
        spot = HeaderSpot{last_->width - square->cx() - 10, square->cy()};  // click_header clicks 10 px in
        std::vector<double> times, grabs;
        for (int i = 0; i < g_rounds; ++i) {
            ASSERT_TRUE(stop(spot)) << "Stop did not stop";
            const auto start = find_start_button(*last_);
            ASSERT_TRUE(start);
            const Timed t = click_until_picture(start->cx(), start->cy());
            ASSERT_GE(t.ms, 0) << "no picture after Start";
            times.push_back(t.ms);
            grabs.push_back(t.grab_ms);
        }
        // What stays once mirroring has stopped (sampled for 2 s while the
        // decoder and the view let go).
        ASSERT_TRUE(stop(spot)) << "Stop did not stop";
        std::vector<double> stopped;
        for (int i = 0; i < 8; ++i) {
            std::this_thread::sleep_for(250ms);
            stopped.push_back(status_mib(app_->pid(), "VmRSS"));
        }
        std::printf(
            "%-10s Start -> picture: first (cold) %.0f ms; %d more in %dx%d: %s ms (min / median / max), a grab every"
            " %.1f ms; after Stop %s MiB; load average %.2f\n",
            name, first_ms, g_rounds, kWindowW, kWindowH, pavoret::bench::spread(times, "%.0f").c_str(),
            pavoret::bench::percentile(grabs, 0.5), pavoret::bench::spread(stopped, "%.0f").c_str(),
            pavoret::bench::load_average());
        std::fflush(stdout);
    }
};

TEST_F(StartPicture, Recording) {
    TempDir dir;
    const fs::path recording = dir.path() / "phone.rec";
    // 20 s of the two seconds over and over: the replay's pause at its end is 1.5 % of a loop.
    pavoret::testbed::write_recording(recording, pavoret::testbed::make_recording(full_hd(), "Replay Phone", 20 * 60));
    // The replay keeps the whole file in memory: its RSS is that much higher.
    std::printf("recording  %.1f MiB, 20 s of 1080p60\n",
                static_cast<double>(fs::file_size(recording)) / (1024.0 * 1024.0));
    // Cold: a fresh process whose replay starts by itself, timed from its launch.
    const auto launched = std::chrono::steady_clock::now();
    launch(prefs_json("auto"),
           {"TQ_ANDROID_FIXTURE=" + recording.string(), "TQ_ADB=" + (dir.path() / "no-adb").string(),
            "ANDROID_ADB_SERVER_PORT=" + std::to_string(pavoret::testbed::free_loopback_port())});
    ASSERT_FALSE(HasFailure());
    const auto window_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_on_screen(find_moving_picture, 30s)) << "the recording's picture did not appear";
    const auto seen = std::chrono::steady_clock::now();
    const double cold_ms = std::chrono::duration<double, std::milli>(seen - launched).count();
    std::printf("recording  cold first start: launch -> picture %.0f ms, window found -> picture %.0f ms\n", cold_ms,
                std::chrono::duration<double, std::milli>(seen - window_at).count());
    // Stop is the header's icon button with a solid light square.
    const auto square = wait_on_screen(stop_icon, 20s);
    ASSERT_TRUE(square) << "no Stop in the header";
    const HeaderSpot spot{last_->width - square->cx() - 10, square->cy()};  // click_header clicks 10 px in
    ASSERT_TRUE(stop(spot)) << "Stop did not stop";
    const auto start = find_start_button(*last_);
    ASSERT_TRUE(start);
    const HeaderSpot start_spot{last_->width - start->x - start->w, start->cy()};
    // Mirroring again for the memory figures (the rounds sample while it runs).
    const Timed again = click_until_picture(start->cx(), start->cy());
    ASSERT_GE(again.ms, 0) << "no picture after Start";
    rounds("recording", start_spot, cold_ms);
    EXPECT_EQ(app_->quit(), 0);
}

TEST_F(StartPicture, ThroughTheRealAdbServer) {
    TempDir dir;
    pavoret::testbed::RealAdbServer server;
    pavoret::testbed::FakeAdbd fake(full_hd_phone());
    server.attach(fake);
    launch(prefs_json("h264"), adb_env(server, placeholder_server(dir.path())));
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(eventually([&] { return properties_read(fake); }, 20s));
    // The phone is listed once its properties are read; a first press
    // before that does nothing, so the cold time counts from the press that
    // started the session.
    const auto start = wait_on_screen(find_start_button, 20s);
    ASSERT_TRUE(start);
    const HeaderSpot spot{last_->width - start->x - start->w, start->cy()};
    Timed first = click_until_picture(start->cx(), start->cy());
    ASSERT_GE(first.ms, 0) << "no picture after the first Start";
    rounds("real adb", spot, first.ms);
    EXPECT_EQ(app_->quit(), 0);
}

// The same 1080p60 stream in the program (through adb) in a 1280x720 window
// and in each player, one after the other on this X server, a player's
// window at the size the program drew the picture.
TEST_F(StartPicture, SideBySideWithPlayers) {
    TempDir dir;
    pavoret::testbed::RealAdbServer server;
    pavoret::testbed::FakeAdbd fake(full_hd_phone());
    server.attach(fake);
    launch(prefs_json("h264"), adb_env(server, placeholder_server(dir.path())));
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(eventually([&] { return properties_read(fake); }, 20s));
    ASSERT_TRUE(wait_on_screen(find_start_button, 20s)) << "the phone was not listed";
    settled();
    ASSERT_TRUE(place_window(kWindowW, kWindowH)) << "the window did not take " << kWindowW << "x" << kWindowH;
    settled();
    const auto spot = press_start();
    ASSERT_TRUE(spot) << "Start did not start";
    const auto found = wait_on_screen(find_moving_picture, 30s);
    ASSERT_TRUE(found) << "no picture";
    const Box picture = pavoret::bench::with_aspect(*found, 1920, 1080);
    std::this_thread::sleep_for(1s);  // past the start's own work
    print_program_environment();
    const Memory ours = rss_while_mirroring("side-by-side-quillet");
    const std::string where = window_and_picture();
    ASSERT_TRUE(click_header(*spot)) << "Stop could not be pressed";
    EXPECT_EQ(app_->quit(), 0);

    using pavoret::bench::spread;
    std::string line = "side by side, 1080p60 H.264 in " + where + ": quillet through adb ";
    char part[400];
    std::snprintf(part, sizeof part, "%.1f shown a second, CPU %.0f %% of a core, %.1f ms a shown frame, RSS %s MiB",
                  ours.shown_fps, ours.cpu_percent, ours.ms_per_frame(), spread(ours.rss, "%.0f").c_str());
    line += part;
    // 20 s of the same frames, with timestamps, played round and round.
    const fs::path file = pavoret::bench::matroska_of(full_hd_spec(20 * 60));
    for (const auto& player : pavoret::bench::players_for(file, picture.w, picture.h)) {
        if (player.argv.empty()) {
            line += " | " + player.name + " skipped: " + player.missing;
            continue;
        }
        pavoret::testing::ChildProcess child(player.argv, pavoret::bench::player_env(display_->name(), dir.path()));
        std::optional<Window> shown;
        ASSERT_TRUE(eventually([&] { return (shown = x_->window_of(child.pid())).has_value(); }, 30s))
            << "no " << player.name << " window";
        std::this_thread::sleep_for(2s);  // past its start
        const Box at = x_->geometry(*shown).value_or(Box{});
        ShownFrames frames(display_->name(), at.cx(), at.cy(), at.w, at.h);
        const Memory theirs = rss_while_playing(child.pid(), ("side-by-side-" + player.name).c_str(), &frames);
        child.signal(SIGTERM);
        (void)child.wait_for(10s);
        std::snprintf(part, sizeof part,
                      " | %s (window %dx%d) %.1f shown a second, CPU %.0f %%, %.1f ms a shown frame, RSS %s MiB",
                      player.name.c_str(), at.w, at.h, theirs.shown_fps, theirs.cpu_percent, theirs.ms_per_frame(),
                      spread(theirs.rss, "%.0f").c_str());
        line += part;
    }
    std::printf("%s; load average %.2f\n", line.c_str(), pavoret::bench::load_average());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (argc > 1) g_rounds = std::max(1, std::atoi(argv[1]));
    std::printf("start picture bench: %d rounds, %d cores allowed of %u; load average %.2f\n", g_rounds,
                pavoret::video::allowed_cores(), std::thread::hardware_concurrency(), pavoret::bench::load_average());
    return RUN_ALL_TESTS();
}
