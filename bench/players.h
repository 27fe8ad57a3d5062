#pragma once
// The players the real program is compared with on the same X server: the
// same pictures from a Matroska file (a raw stream has no timestamps, and a
// player then paces it by its own clock and drops frames), each in a window
// of the size the program drew the picture at, its frames on the screen
// counted from the X server's damage reports.
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>

#include <pavoret-testing/encoded_stream.h>
#include <pavoret-testing/process.h>

#include "pavoret-video/software_gl.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pavoret::bench {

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

// The raw stream of `spec` in a Matroska file with a timestamp on every
// frame (`spec.rate` a second), made once beside the stream in the cache.
inline std::filesystem::path matroska_of(const pavoret::testing::EncodeSpec& spec) {
    const auto raw = pavoret::testing::encode_stream(spec);
    auto mkv = raw;
    mkv.replace_extension(raw.extension().string() + ".mkv");
    if (std::filesystem::exists(mkv)) return mkv;
    const std::string tmp = mkv.string() + ".tmp.mkv";
    const char* path = std::getenv("PATH");
    pavoret::testing::run_capture({"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f",
                                   spec.codec == core::VideoCodec::H264 ? "h264" : "hevc", "-framerate",
                                   std::to_string(spec.rate), "-i", raw.string(), "-c", "copy", tmp},
                                  {std::string("PATH=") + (path ? path : "/usr/bin:/bin")});
    std::filesystem::rename(tmp, mkv);
    return mkv;
}

struct Player {
    std::string name;
    std::vector<std::string> argv;  // empty: not run (see `missing`)
    std::string missing;            // why it is not run
};

// ffplay and mpv (where Debian's package is installed) playing `file` over
// and over in a window of w x h, without sound, as fast as its timestamps say
// and dropping what comes too late.
inline std::vector<Player> players_for(const std::filesystem::path& file, int w, int h) {
    std::vector<Player> out;
    if (std::filesystem::exists("/usr/bin/ffplay"))
        out.push_back({"ffplay",
                       {"/usr/bin/ffplay", "-hide_banner", "-loglevel", "error", "-an", "-framedrop", "-loop", "0", "-x",
                        std::to_string(w), "-y", std::to_string(h), file.string()},
                       {}});
    else
        out.push_back({"ffplay", {}, "not installed (Debian's ffmpeg package)"});
    if (std::filesystem::exists("/usr/bin/mpv"))
        out.push_back({"mpv",
                       {"/usr/bin/mpv", "--no-config", "--really-quiet", "--no-audio", "--loop-file=inf", "--no-border",
                        "--geometry=" + std::to_string(w) + "x" + std::to_string(h) + "+0+0", "--force-window=yes",
                        "--keepaspect-window=no", file.string()},
                       {}});
    else
        out.push_back({"mpv", {}, "not installed (Debian's mpv package; scripts/deps installs no bench-only player)"});
    return out;
}

// The environment a player runs with on `display`: Mesa's thread count as
// the program sets it (or as the bench was given it), so both sides draw
// with the same llvmpipe.
inline std::vector<std::string> player_env(const std::string& display, const std::filesystem::path& home) {
    std::vector<std::string> env{"DISPLAY=" + display, "PATH=/usr/bin:/bin", "HOME=" + home.string(),
                                 "XDG_CONFIG_HOME=" + (home / "config").string(), "SDL_AUDIODRIVER=dummy"};
    const char* lp = std::getenv("LP_NUM_THREADS");
    env.push_back("LP_NUM_THREADS=" + (lp ? std::string(lp) : std::to_string(video::kSoftwareGlThreads)));
    return env;
}

}  // namespace pavoret::bench
