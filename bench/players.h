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

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pavoret::bench {

// Counts the pictures a window puts on the screen: the damage the X server
// reports inside the picture's rectangle, in pictures' worth of area (a
// player may put a picture in strips), so the count over the sampling is the
// frame rate the user really sees. A player that drops frames does less work
// per second than one that shows them all. The fills of the bars beside a
// picture are damage too, counted apart, as is any rectangle reaching past
// the picture (the server reports several fills in one request as the box
// around them all).
class ShownFrames {
public:
    // The deepest window at screen point (x, y): the one the picture is in,
    // `w` x `h` of it centred there.
    ShownFrames(const std::string& display, int x, int y, int w, int h) : dpy_(XOpenDisplay(display.c_str())) {
        int error_base = 0;
        if (!dpy_ || !XDamageQueryExtension(dpy_, &event_base_, &error_base)) return;
        Window at = DefaultRootWindow(dpy_), child = 0;
        int cx = x, cy = y;
        for (int depth = 0; depth < 16; ++depth, at = child) {  // a window tree is never this deep
            if (!XTranslateCoordinates(dpy_, DefaultRootWindow(dpy_), at, x, y, &cx, &cy, &child) || !child) break;
        }
        const int left = cx - w / 2, top = cy - h / 2;
        picture_[0] = left, picture_[1] = top, picture_[2] = left + w, picture_[3] = top + h;
        damage_ = XDamageCreate(dpy_, at, XDamageReportRawRectangles);
        XSync(dpy_, False);
        take();
    }
    ~ShownFrames() {
        if (dpy_) XCloseDisplay(dpy_);
    }
    ShownFrames(const ShownFrames&) = delete;
    ShownFrames& operator=(const ShownFrames&) = delete;

    // Pictures put since the last call, and rectangles put beside the picture.
    int take() { return take_all().first; }
    std::pair<int, int> take_all() {
        if (!dpy_ || !damage_) return {0, 0};
        int beside = 0;
        XSync(dpy_, False);
        XEvent e;
        while (XCheckTypedEvent(dpy_, event_base_ + XDamageNotify, &e)) {
            const XRectangle& r = reinterpret_cast<XDamageNotifyEvent*>(&e)->area;
            const long w = std::min<long>(r.x + r.width, picture_[2]) - std::max<long>(r.x, picture_[0]);
            const long h = std::min<long>(r.y + r.height, picture_[3]) - std::max<long>(r.y, picture_[1]);
            // The picture's place measured off the screen may be a few pixels out.
            const int slack_x = std::max(3, (picture_[2] - picture_[0]) / 50),
                      slack_y = std::max(3, (picture_[3] - picture_[1]) / 50);
            const bool inside = r.x >= picture_[0] - slack_x && r.y >= picture_[1] - slack_y &&
                                r.x + r.width <= picture_[2] + slack_x && r.y + r.height <= picture_[3] + slack_y;
            if (inside && w > 0 && h > 0) covered_ += w * h;
            else ++beside;
        }
        const long area = std::max<long>(1, long(picture_[2] - picture_[0]) * (picture_[3] - picture_[1]));
        const long pictures = covered_ / area;
        covered_ -= pictures * area;
        return {static_cast<int>(pictures), beside};
    }

private:
    Display* dpy_;
    int picture_[4] = {0, 0, 0, 0};  // left, top, right, bottom in the window
    long covered_ = 0;               // damaged area in it not yet counted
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
                       {"/usr/bin/ffplay", "-hide_banner", "-loglevel", "error", "-an", "-framedrop", "-loop", "0",
                        "-x", std::to_string(w), "-y", std::to_string(h), file.string()},
                       {}});
    else out.push_back({"ffplay", {}, "not installed (Debian's ffmpeg package)"});
    // mpv twice: its default output (OpenGL) and its software one (libswscale,
    // then X shared memory), which is what the program does on a software
    // renderer.
    for (const char* vo : {"", "x11"}) {
        const std::string name = *vo ? std::string("mpv ") + vo : "mpv";
        if (!std::filesystem::exists("/usr/bin/mpv")) {
            out.push_back({name, {}, "not installed (Debian's mpv package: run scripts/deps)"});
            continue;
        }
        std::vector<std::string> argv{"/usr/bin/mpv",
                                      "--no-config",
                                      "--really-quiet",
                                      "--no-audio",
                                      "--loop-file=inf",
                                      "--no-border",
                                      "--geometry=" + std::to_string(w) + "x" + std::to_string(h) + "+0+0",
                                      "--force-window=yes",
                                      "--keepaspect-window=no"};
        if (*vo) argv.push_back(std::string("--vo=") + vo);
        argv.push_back(file.string());
        out.push_back({name, std::move(argv), {}});
    }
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
