#pragma once
// The real quillet binary on an X server of its own, as a user sees it:
// a private Xvfb, a client that clicks and types through the X Test
// extension and reads the screen back, the program in folders of its own,
// and text read off the screen with Tesseract.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QColor>
#include <pavoret-testing/env.h>
#include <pavoret-testing/process.h>
#include <quillet-ui/theme.h>

// Last: Xlib's macros (Status, Bool, None...) clash with Qt's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace quillet::xtest {

namespace fs = std::filesystem;
using namespace pavoret::testing;
using namespace std::chrono_literals;

// ---- an X server of our own ----

// Xvfb on a display number it picks itself: no other test's window can
// cover ours or take our clicks.
class PrivateDisplay {
public:
    PrivateDisplay() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        const char* argv[] = {"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", nullptr};
        const char* envp[] = {"PATH=/usr/bin:/bin", nullptr};
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            // Ends with the test even when the test is killed (a time-out).
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) ::_exit(1);
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0), ::dup2(null, 1), ::dup2(null, 2);
            if (fds[1] == 3) ::fcntl(3, F_SETFD, 0);  // dup2 onto itself would keep close-on-exec
            else ::dup2(fds[1], 3);
            ::execve(argv[0], const_cast<char**>(argv), const_cast<char**>(envp));
            ::_exit(127);
        }
        ::close(fds[1]);
        if (pid_ < 0) {
            pid_ = 0;
            ::close(fds[0]);
            return;
        }
        // Xvfb writes the number once it accepts clients.
        std::string number;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        if (!number.empty()) name_ = ":" + number;
    }
    ~PrivateDisplay() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    PrivateDisplay(const PrivateDisplay&) = delete;
    PrivateDisplay& operator=(const PrivateDisplay&) = delete;
    const std::string& name() const { return name_; }  // empty when Xvfb did not start

private:
    pid_t pid_ = 0;
    std::string name_;
};

struct Rgb {
    int r = 0, g = 0, b = 0;
};
inline bool near(Rgb a, Rgb b, int tolerance) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}
inline Rgb rgb_of(QRgb c) { return {qRed(c), qGreen(c), qBlue(c)}; }

struct Box {
    int x = 0, y = 0, w = 0, h = 0;
    int cx() const { return x + w / 2; }
    int cy() const { return y + h / 2; }
};

struct Image {
    int width = 0, height = 0;
    std::vector<Rgb> pixels;
    Rgb at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
    void save_ppm(const fs::path& path) const {
        std::string out = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
        for (const Rgb& p : pixels) out += {static_cast<char>(p.r), static_cast<char>(p.g), static_cast<char>(p.b)};
        write_file(path, out);
    }
};

// The bounding box of the solid areas of `colour` inside `area`: pixels
// whose neighbours 2 px away match too, so that borders, lines and
// anti-aliased text of the same colour stay out; none below `min_pixels`.
inline std::optional<Box> find_colour(const Image& img, Box area, Rgb colour, int tolerance, int min_pixels) {
    int x0 = img.width, y0 = img.height, x1 = -1, y1 = -1, count = 0;
    const auto matches = [&](int x, int y) {
        return x >= 0 && y >= 0 && x < img.width && y < img.height && near(img.at(x, y), colour, tolerance);
    };
    const int xe = std::min(img.width, area.x + area.w), ye = std::min(img.height, area.y + area.h);
    for (int y = std::max(0, area.y); y < ye; ++y)
        for (int x = std::max(0, area.x); x < xe; ++x)
            if (matches(x, y) && matches(x - 2, y) && matches(x + 2, y) && matches(x, y - 2) && matches(x, y + 2)) {
                x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
                ++count;
            }
    if (count < min_pixels) return std::nullopt;
    // The edge pixels the neighbour test left out.
    return Box{x0 - 2, y0 - 2, x1 - x0 + 5, y1 - y0 + 5};
}

// The stream's four quarters: red top left, green top right, blue bottom
// left, white bottom right, each a solid block of the same size.
inline const Rgb red{255, 0, 0}, green{0, 255, 0}, blue{0, 0, 255}, white{255, 255, 255};

inline std::optional<Box> find_stream_picture(const Image& img) {
    const auto r = find_colour(img, {0, 0, img.width, img.height}, red, 40, 400);
    if (!r || r->w < 20 || r->h < 20) return std::nullopt;
    // A solid block, not scattered pixels.
    int inside = 0;
    for (int y = r->y; y < r->y + r->h; ++y)
        for (int x = r->x; x < r->x + r->w; ++x) inside += near(img.at(x, y), red, 40);
    if (inside < r->w * r->h * 9 / 10) return std::nullopt;
    const Box picture{r->x, r->y, r->w * 2, r->h * 2};
    if (picture.x + picture.w > img.width || picture.y + picture.h > img.height) return std::nullopt;
    const int qx = r->w / 2, qy = r->h / 2;
    for (auto [dx, dy, want] : {std::tuple{r->w, 0, green}, {0, r->h, blue}, {r->w, r->h, white}})
        for (auto [fx, fy] : {std::pair{qx, qy}, {qx / 2, qy / 2}, {qx * 3 / 2, qy * 3 / 2}})
            if (!near(img.at(r->x + dx + fx, r->y + dy + fy), want, 40)) return std::nullopt;
    return picture;
}

// One client connection to the private display.
class XClient {
public:
    explicit XClient(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
        // A window may go between listing and asking about it: the call
        // fails and the search goes on, instead of Xlib ending the process.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    }
    ~XClient() {
        if (dpy_) XCloseDisplay(dpy_);
    }
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;
    bool ok() const { return dpy_ != nullptr; }

    // The largest viewable top-level window of process `pid`.
    std::optional<Window> window_of(pid_t pid) {
        const Atom pid_atom = XInternAtom(dpy_, "_NET_WM_PID", True);
        if (pid_atom == None) return std::nullopt;
        Window root_ret, parent_ret, *children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(dpy_, DefaultRootWindow(dpy_), &root_ret, &parent_ret, &children, &count)) return std::nullopt;
        std::optional<Window> best;
        long best_area = 0;
        for (unsigned i = 0; i < count; ++i) {
            Atom type;
            int format;
            unsigned long n, after;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(dpy_, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) !=
                    Success ||
                !data)
                continue;
            const long owner = n == 1 && format == 32 ? *reinterpret_cast<long*>(data) : -1;
            XFree(data);
            XWindowAttributes attrs;
            if (owner != pid || !XGetWindowAttributes(dpy_, children[i], &attrs) || attrs.map_state != IsViewable) continue;
            if (const long area = static_cast<long>(attrs.width) * attrs.height; area > best_area)
                best = children[i], best_area = area;
        }
        if (children) XFree(children);
        return best;
    }

    // The window's rectangle on the screen.
    std::optional<Box> geometry(Window w) {
        XWindowAttributes attrs;
        if (!XGetWindowAttributes(dpy_, w, &attrs)) return std::nullopt;
        int x = 0, y = 0;
        Window child;
        XTranslateCoordinates(dpy_, w, DefaultRootWindow(dpy_), 0, 0, &x, &y, &child);
        return Box{x, y, attrs.width, attrs.height};
    }

    // What the screen shows inside the window's rectangle, child windows
    // (the OpenGL mirror view) included.
    std::optional<Image> grab(Window w) {
        auto g = geometry(w);
        if (!g) return std::nullopt;
        const int sw = DisplayWidth(dpy_, DefaultScreen(dpy_)), sh = DisplayHeight(dpy_, DefaultScreen(dpy_));
        const int x = std::max(0, g->x), y = std::max(0, g->y);
        const int w_ = std::min(sw, g->x + g->w) - x, h_ = std::min(sh, g->y + g->h) - y;
        if (w_ <= 0 || h_ <= 0) return std::nullopt;
        XImage* xi = XGetImage(dpy_, DefaultRootWindow(dpy_), x, y, static_cast<unsigned>(w_), static_cast<unsigned>(h_), AllPlanes,
                               ZPixmap);
        if (!xi) return std::nullopt;
        Image img;
        img.width = w_, img.height = h_;
        img.pixels.resize(static_cast<std::size_t>(w_) * h_);
        for (int yy = 0; yy < h_; ++yy)
            for (int xx = 0; xx < w_; ++xx) {
                const unsigned long p = XGetPixel(xi, xx, yy);
                img.pixels[static_cast<std::size_t>(yy) * w_ + xx] = {static_cast<int>((p & xi->red_mask) >> 16),
                                                                       static_cast<int>((p & xi->green_mask) >> 8),
                                                                       static_cast<int>(p & xi->blue_mask)};
            }
        XDestroyImage(xi);
        return img;
    }

    // Resizes the window as a window manager would.
    void resize(Window w, int width, int height) {
        XResizeWindow(dpy_, w, static_cast<unsigned>(width), static_cast<unsigned>(height));
        XSync(dpy_, False);
    }

    // A left click at a point of the screen, paced like a hand (sent back to
    // back, the toolkit now and then lets the click go), then the pointer
    // out of the way (a hovered button changes colour).
    void click(int x, int y) {
        const int screen = DefaultScreen(dpy_);
        const auto step = [&] {
            XSync(dpy_, False);
            std::this_thread::sleep_for(50ms);
        };
        XTestFakeMotionEvent(dpy_, screen, x, y, CurrentTime);
        step();
        XTestFakeButtonEvent(dpy_, 1, True, CurrentTime);
        step();
        XTestFakeButtonEvent(dpy_, 1, False, CurrentTime);
        step();
        XTestFakeMotionEvent(dpy_, screen, DisplayWidth(dpy_, screen) - 1, DisplayHeight(dpy_, screen) - 1, CurrentTime);
        XSync(dpy_, False);
    }

private:
    Display* dpy_;
};

// ---- the program ----


// The program in temporary folders of its own, on the private display,
// with a preference file that opens the Android page in English.
class Quillet {
public:
    Quillet(const std::string& display, const std::string& prefs_json, std::vector<std::string> extra_env) {
        fs::create_directories(data()), fs::create_directories(config()), fs::create_directories(runtime());
        ::chmod(runtime().c_str(), 0700);
        write_file(prefs(), prefs_json);
        std::vector<std::string> env{"HOME=" + tmp_.path().string(),
                                     "XDG_DATA_HOME=" + data().string(),
                                     "XDG_CONFIG_HOME=" + config().string(),
                                     "XDG_RUNTIME_DIR=" + runtime().string(),
                                     "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent",
                                     "LANG=C.UTF-8",
                                     "PATH=/usr/bin:/bin",
                                     "DISPLAY=" + display,
                                     "QT_QPA_PLATFORM=xcb",
                                     "TQ_PREFS=" + prefs().string()};
        if (const char* lp = std::getenv("LP_NUM_THREADS")) env.push_back(std::string("LP_NUM_THREADS=") + lp);
        for (auto& e : extra_env) env.push_back(std::move(e));
        process_.emplace(std::vector<std::string>{QUILLET_BINARY}, env);
    }
    pid_t pid() const { return process_->pid(); }
    fs::path log() const { return data() / "Quillet" / "logs" / "quillet.log"; }
    std::string log_text() const {
        std::error_code ec;
        return fs::exists(log(), ec) ? read_file(log()) : std::string();
    }
    std::size_t log_count(std::string_view needle) const {
        const std::string text = log_text();
        std::size_t n = 0;
        for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
        return n;
    }
    int quit() {
        process_->signal(SIGTERM);
        return exit_code(process_->wait_for(20s));
    }

private:
    fs::path data() const { return tmp_.path() / "data"; }
    fs::path config() const { return tmp_.path() / "config"; }
    fs::path runtime() const { return tmp_.path() / "run"; }
    fs::path prefs() const { return tmp_.path() / "prefs.json"; }

    TempDir tmp_;
    std::optional<ChildProcess> process_;
};

// Dark theme without glass: the header's colours are the theme table's
// plain values. The window keeps its size when the picture comes (a button
// that moves between a screen grab and the click would be missed).
inline const quillet::ui::ThemeColors theme = quillet::ui::theme_colors(true, 0.0);

// The header band of the window (the bar sits 8 px in, 50 px high).
inline Box header_band(const Image& img) { return {0, 8, img.width, 50}; }

// The primary (Start) button: the only header button filled with the
// accent colour, hovered or not.
inline std::optional<Box> find_start_button(const Image& img) {
    for (QRgb fill : {theme.accent_alt, theme.accent_bright})
        if (auto b = find_colour(img, header_band(img), rgb_of(fill), 6, 150)) return b;
    return std::nullopt;
}

// The words in `area` of the image, read by Tesseract from a copy scaled
// up 4 times with dark text on light (the header's text is 11.5 px).
inline std::string read_text(const Image& img, Box area, const fs::path& scratch) {
    constexpr int k = 4;
    Image big;
    big.width = area.w * k, big.height = area.h * k;
    big.pixels.resize(static_cast<std::size_t>(big.width) * big.height);
    for (int y = 0; y < big.height; ++y)
        for (int x = 0; x < big.width; ++x) {
            const Rgb p = img.at(area.x + x / k, area.y + y / k);
            big.pixels[static_cast<std::size_t>(y) * big.width + x] = {255 - p.r, 255 - p.g, 255 - p.b};
        }
    big.save_ppm(scratch);
    try {
        return run_capture({"/usr/bin/tesseract", scratch.string(), "stdout", "--psm", "7"},
                           {"PATH=/usr/bin:/bin", "OMP_THREAD_LIMIT=1"});
    } catch (const std::exception&) {
        return {};
    }
}

// A screen test: our own display, the program on it and its window.
class ScreenTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "needs Xvfb";
        display_.emplace();
        ASSERT_FALSE(display_->name().empty()) << "Xvfb did not start";
        x_.emplace(display_->name());
        ASSERT_TRUE(x_->ok());
    }
    void TearDown() override {
        if (HasFailure() && app_ && last_) {
            const fs::path shot = fs::path(PAVORET_BINARY_DIR) / "screenshots" /
                                  (std::string("binary-") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".ppm");
            fs::create_directories(shot.parent_path());
            last_->save_ppm(shot);
            ADD_FAILURE() << "last screen: " << shot << "\nlog:\n" << app_->log_text();
        }
    }

    void launch(const std::string& prefs, std::vector<std::string> env) {
        app_.emplace(display_->name(), prefs, std::move(env));
        ASSERT_TRUE(eventually([&] { return (window_ = x_->window_of(app_->pid())).has_value(); }, 30s))
            << "no window of the program";
    }
    // Polls screen grabs until `found` gives a box.
    std::optional<Box> wait_on_screen(const std::function<std::optional<Box>(const Image&)>& found, std::chrono::milliseconds limit) {
        std::optional<Box> box;
        eventually(
            [&] {
                if (auto img = x_->grab(*window_)) {
                    last_ = std::move(img);
                    box = found(*last_);
                }
                return box.has_value();
            },
            limit);
        return box;
    }
    // Clicks a point of the window; false when the window moved or changed
    // its width meanwhile (the program centres it on its first tick, just
    // after it appears, and fits it to the picture).
    bool click_in_window(int x, int y) {
        const auto before = x_->geometry(*window_);
        if (!before) return false;
        x_->click(before->x + x, before->y + y);
        const auto after = x_->geometry(*window_);
        return after && after->x == before->x && after->y == before->y && after->w == before->w;
    }
    std::optional<PrivateDisplay> display_;
    std::optional<XClient> x_;
    std::optional<Quillet> app_;
    std::optional<Window> window_;
    std::optional<Image> last_;
};

}  // namespace quillet::xtest
