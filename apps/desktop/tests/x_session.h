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

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QColor>
#include <tesseract/baseapi.h>
#include <QImage>
#include <pavoret-testing/env.h>
#include <pavoret-testing/process.h>
#include <pavoret-testing/x_display.h>
#include <quillet-ui/theme.h>

// Last: Xlib's macros (Status, Bool, None...) clash with Qt's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>

namespace quillet::xtest {

namespace fs = std::filesystem;
using namespace pavoret::testing;
using namespace std::chrono_literals;

// ---- an X server of our own ----

using pavoret::testing::PrivateDisplay;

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
    std::string ppm() const {
        std::string out = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
        out.reserve(out.size() + pixels.size() * 3);
        for (const Rgb& p : pixels) out += {static_cast<char>(p.r), static_cast<char>(p.g), static_cast<char>(p.b)};
        return out;
    }
    void save_ppm(const fs::path& path) const { write_file(path, ppm()); }
    // A PNG in the build's screenshot folder.
    void save_screenshot(const std::string& name) const {
        QImage q(width, height, QImage::Format_RGB32);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) q.setPixel(x, y, qRgb(at(x, y).r, at(x, y).g, at(x, y).b));
        const fs::path dir = fs::path(PAVORET_BINARY_DIR) / "screenshots";
        fs::create_directories(dir);
        q.save(QString::fromStdString((dir / (name + ".png")).string()));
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

// Where a screen test's time went, printed when it ends: a slow test shows
// whether it waited on the program, on screen grabs or on Tesseract.
struct ScreenCost {
    int grabs = 0, ocr = 0, presses = 0;
    std::chrono::steady_clock::duration grab_time{}, ocr_time{}, quit_time{}, press_time{}, rest_time{};
};
inline ScreenCost& screen_cost() {
    static ScreenCost cost;
    return cost;
}
template <class F>
auto timed(std::chrono::steady_clock::duration& into, F&& f) {
    const auto t0 = std::chrono::steady_clock::now();
    struct Add {
        std::chrono::steady_clock::duration& into;
        std::chrono::steady_clock::time_point t0;
        ~Add() { into += std::chrono::steady_clock::now() - t0; }
    } add{into, t0};
    return f();
}

// One client connection to the private display.
class XClient {
public:
    explicit XClient(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
        // A window may go between listing and asking about it: the call
        // fails and the search goes on, instead of Xlib ending the process.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        // The server tells when anything on the screen is drawn, so that a
        // wait for the screen to change sleeps instead of grabbing the same
        // picture over and over (on two cores that starves the program).
        int error_base = 0;
        if (dpy_ && XDamageQueryExtension(dpy_, &damage_event_, &error_base))
            damage_ = XDamageCreate(dpy_, DefaultRootWindow(dpy_), XDamageReportNonEmpty);
    }
    ~XClient() {
        if (dpy_) XCloseDisplay(dpy_);
    }
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;
    bool ok() const { return dpy_ != nullptr; }

    // The largest viewable top-level window of process `pid` (any state
    // with `viewable_only` false: a hidden or minimised window too).
    std::optional<Window> window_of(pid_t pid, bool viewable_only = true) {
        std::optional<Window> best;
        long best_area = -1;
        for (Window w : client_windows()) {
            const auto owner = cardinal(w, "_NET_WM_PID");
            XWindowAttributes attrs;
            if (!owner || static_cast<pid_t>(*owner) != pid || !XGetWindowAttributes(dpy_, w, &attrs)) continue;
            if (viewable_only && attrs.map_state != IsViewable) continue;
            if (const long area = static_cast<long>(attrs.width) * attrs.height; area > best_area)
                best = w, best_area = area;
        }
        return best;
    }
    // The top-level client windows: the window manager's list when one runs
    // (it puts frames of its own between the root and the clients).
    std::vector<Window> client_windows() {
        std::vector<Window> out;
        if (auto list = cardinals(DefaultRootWindow(dpy_), "_NET_CLIENT_LIST", XA_WINDOW)) {
            for (long w : *list) out.push_back(static_cast<Window>(w));
            // Windows without the manager's frame (hidden ones left the list).
        }
        Window root_ret, parent_ret, *children = nullptr;
        unsigned count = 0;
        if (XQueryTree(dpy_, DefaultRootWindow(dpy_), &root_ret, &parent_ret, &children, &count)) {
            for (unsigned i = 0; i < count; ++i) out.push_back(children[i]);
            if (children) XFree(children);
        }
        return out;
    }
    std::optional<std::vector<long>> cardinals(Window w, const char* name, Atom type = XA_CARDINAL) {
        const Atom atom = XInternAtom(dpy_, name, True);
        if (atom == None) return std::nullopt;
        Atom actual;
        int format;
        unsigned long n, after;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(dpy_, w, atom, 0, 1 << 20, False, type, &actual, &format, &n, &after, &data) !=
                Success ||
            !data)
            return std::nullopt;
        std::vector<long> out;
        if (format == 32) out.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + n);
        XFree(data);
        if (actual == None) return std::nullopt;
        return out;
    }
    std::optional<long> cardinal(Window w, const char* name) {
        auto values = cardinals(w, name);
        if (!values || values->empty()) return std::nullopt;
        return values->front();
    }
    // The names of the window's _NET_WM_STATE atoms.
    std::vector<std::string> states(Window w) {
        std::vector<std::string> out;
        if (auto atoms = cardinals(w, "_NET_WM_STATE", XA_ATOM))
            for (long a : *atoms)
                if (char* name = XGetAtomName(dpy_, static_cast<Atom>(a))) {
                    out.emplace_back(name);
                    XFree(name);
                }
        return out;
    }
    bool has_state(Window w, const std::string& name) {
        const auto all = states(w);
        return std::find(all.begin(), all.end(), name) != all.end();
    }
    bool viewable(Window w) {
        XWindowAttributes attrs;
        return XGetWindowAttributes(dpy_, w, &attrs) && attrs.map_state == IsViewable;
    }
    // A window manager runs (it names itself on the root window).
    bool window_manager_runs() {
        return cardinals(DefaultRootWindow(dpy_), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW).has_value();
    }

    // The window's rectangle on the screen.
    // The largest viewable child window's rectangle on the screen.
    std::optional<Box> largest_child(Window w) {
        Window root_ret = 0, parent_ret = 0, *children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(dpy_, w, &root_ret, &parent_ret, &children, &count)) return std::nullopt;
        std::optional<Box> best;
        for (unsigned i = 0; i < count; ++i) {
            XWindowAttributes attrs;
            if (!XGetWindowAttributes(dpy_, children[i], &attrs) || attrs.map_state != IsViewable) continue;
            const auto g = geometry(children[i]);
            if (g && (!best || g->w * g->h > best->w * best->h)) best = g;
        }
        if (children) XFree(children);
        return best;
    }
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
        return grab_area(*g);
    }
    // What the screen shows inside a rectangle (cut to the screen).
    // A grab of the same area while nothing was drawn since is the picture
    // already taken; the server is asked anew at least every second.
    std::optional<Image> grab_area(Box g) {
        const int sw = DisplayWidth(dpy_, DefaultScreen(dpy_)), sh = DisplayHeight(dpy_, DefaultScreen(dpy_));
        const int x = std::max(0, g.x), y = std::max(0, g.y);
        const int w_ = std::min(sw, g.x + g.w) - x, h_ = std::min(sh, g.y + g.h) - y;
        if (w_ <= 0 || h_ <= 0) return std::nullopt;
        const Box area{x, y, w_, h_};
        const auto now = std::chrono::steady_clock::now();
        if (damage_ && !drawn_since_grab() && cached_ && cached_area_.x == area.x && cached_area_.y == area.y &&
            cached_area_.w == area.w && cached_area_.h == area.h && now - cached_at_ < std::chrono::seconds(1))
            return cached_;
        ++screen_cost().grabs;
        auto img = timed(screen_cost().grab_time, [&] { return grab_now(area); });
        cached_ = img, cached_area_ = area, cached_at_ = now;
        return img;
    }
    // Whether anything was drawn on the screen since the last grab (always
    // true without the Damage extension).
    bool drawn_since_grab() {
        if (!damage_) return true;
        XSync(dpy_, False);
        take_damage_events();
        return drawn_;
    }
    // Sleeps until something is drawn or `limit` has passed; true when drawn.
    bool wait_for_drawing(std::chrono::milliseconds limit) {
        if (!damage_) {
            std::this_thread::sleep_for(std::min(limit, std::chrono::milliseconds(10)));
            return true;
        }
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!drawn_since_grab()) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left.count()));
        }
        return true;
    }

    // Resizes the window as a window manager would, moving it left or up as
    // far as the new size needs to stay on the screen (a grab shows only the
    // screen's part of a window).
    void resize(Window w, int width, int height) {
        const int sw = DisplayWidth(dpy_, DefaultScreen(dpy_)), sh = DisplayHeight(dpy_, DefaultScreen(dpy_));
        const auto g = geometry(w);
        if (g && (g->x + width > sw || g->y + height > sh))
            XMoveResizeWindow(dpy_, w, std::max(0, std::min(g->x, sw - width)),
                              std::max(0, std::min(g->y, sh - height)), static_cast<unsigned>(width),
                              static_cast<unsigned>(height));
        else XResizeWindow(dpy_, w, static_cast<unsigned>(width), static_cast<unsigned>(height));
        XSync(dpy_, False);
    }

    // A left click at a point of the screen, paced like a hand (sent back to
    // back, the toolkit now and then lets the click go), then the pointer
    // out of the way (a hovered button changes colour).
    void click(int x, int y) {
        ++screen_cost().presses;
        timed(screen_cost().press_time, [&] { click_now(x, y); });
    }
    void click_now(int x, int y) {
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
        XTestFakeMotionEvent(dpy_, screen, DisplayWidth(dpy_, screen) - 1, DisplayHeight(dpy_, screen) - 1,
                             CurrentTime);
        XSync(dpy_, False);
    }

    // The pointer to a point of the screen, no button.
    void move(int x, int y) {
        XTestFakeMotionEvent(dpy_, DefaultScreen(dpy_), x, y, CurrentTime);
        XSync(dpy_, False);
    }

    // A press at one point, the pointer moved in steps to another, a release.
    void drag(int x0, int y0, int x1, int y1) {
        ++screen_cost().presses;
        timed(screen_cost().press_time, [&] { drag_now(x0, y0, x1, y1); });
    }
    void drag_now(int x0, int y0, int x1, int y1) {
        const int screen = DefaultScreen(dpy_);
        const auto step = [&] {
            XSync(dpy_, False);
            std::this_thread::sleep_for(50ms);
        };
        XTestFakeMotionEvent(dpy_, screen, x0, y0, CurrentTime);
        step();
        XTestFakeButtonEvent(dpy_, 1, True, CurrentTime);
        // At a hand's pace: a pause after the press and before the release,
        // so that a busy program and window manager see each step.
        step(), std::this_thread::sleep_for(250ms);
        for (int i = 1; i <= 16; ++i) {
            XTestFakeMotionEvent(dpy_, screen, x0 + (x1 - x0) * i / 16, y0 + (y1 - y0) * i / 16, CurrentTime);
            step();
        }
        std::this_thread::sleep_for(300ms);
        XTestFakeButtonEvent(dpy_, 1, False, CurrentTime);
        step();
    }
    // The wheel turned `clicks` notches towards the user (down) at a point.
    void wheel(int x, int y, int clicks) {
        const int screen = DefaultScreen(dpy_);
        XTestFakeMotionEvent(dpy_, screen, x, y, CurrentTime);
        XSync(dpy_, False);
        std::this_thread::sleep_for(50ms);
        for (int i = 0; i < clicks; ++i) {
            XTestFakeButtonEvent(dpy_, 5, True, CurrentTime);
            XTestFakeButtonEvent(dpy_, 5, False, CurrentTime);
            XSync(dpy_, False);
            std::this_thread::sleep_for(30ms);
        }
    }
    // Two clicks 120 ms apart: a double press.
    void double_click(int x, int y) {
        const int screen = DefaultScreen(dpy_);
        XTestFakeMotionEvent(dpy_, screen, x, y, CurrentTime);
        XSync(dpy_, False);
        std::this_thread::sleep_for(50ms);
        for (int i = 0; i < 2; ++i) {
            XTestFakeButtonEvent(dpy_, 1, True, CurrentTime);
            XSync(dpy_, False);
            std::this_thread::sleep_for(30ms);
            XTestFakeButtonEvent(dpy_, 1, False, CurrentTime);
            XSync(dpy_, False);
            std::this_thread::sleep_for(60ms);
        }
    }
    // A key by its keysym name ("F11", "Escape", "Up"), with modifiers held
    // around it ("Alt_L", "Control_L", "Shift_L").
    void key(const char* name, std::initializer_list<const char*> modifiers = {}) {
        const auto code = [&](const char* n) { return XKeysymToKeycode(dpy_, XStringToKeysym(n)); };
        const auto step = [&] {
            XSync(dpy_, False);
            std::this_thread::sleep_for(30ms);
        };
        for (const char* m : modifiers) XTestFakeKeyEvent(dpy_, code(m), True, CurrentTime), step();
        XTestFakeKeyEvent(dpy_, code(name), True, CurrentTime);
        step();
        XTestFakeKeyEvent(dpy_, code(name), False, CurrentTime);
        step();
        for (const char* m : modifiers) XTestFakeKeyEvent(dpy_, code(m), False, CurrentTime), step();
    }
    // Text typed as keys: letters, digits, '.' and ':'.
    void type(const std::string& text) {
        for (char c : text) {
            if (c == ':') key("colon", {"Shift_L"});
            else if (c == '.') key("period");
            else key(std::string(1, c).c_str());
        }
    }
    // What a window manager sends when the user closes the window: a
    // WM_DELETE_WINDOW message of the WM_PROTOCOLS kind.
    void request_close(Window w) {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = w;
        e.xclient.message_type = XInternAtom(dpy_, "WM_PROTOCOLS", False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy_, "WM_DELETE_WINDOW", False));
        e.xclient.data.l[1] = CurrentTime;
        XSendEvent(dpy_, w, False, NoEventMask, &e);
        XSync(dpy_, False);
    }
    // The whole screen.
    std::optional<Image> grab_screen() {
        const int screen = DefaultScreen(dpy_);
        return grab_area({0, 0, DisplayWidth(dpy_, screen), DisplayHeight(dpy_, screen)});
    }
    Display* display() const { return dpy_; }

private:
    std::optional<Image> grab_now(Box a) {
        // Damage from here on belongs to the next grab.
        if (damage_) {
            XDamageSubtract(dpy_, damage_, 0, 0);
            drawn_ = false;
        }
        XImage* xi = XGetImage(dpy_, DefaultRootWindow(dpy_), a.x, a.y, static_cast<unsigned>(a.w),
                               static_cast<unsigned>(a.h), AllPlanes, ZPixmap);
        // A report that came meanwhile may be of drawing after the emptying
        // (in the picture or not): then the damage stays non-empty and no
        // further report comes, so the next grab is taken anew.
        take_damage_events();
        if (!xi) return std::nullopt;
        Image img;
        img.width = a.w, img.height = a.h;
        img.pixels.resize(static_cast<std::size_t>(a.w) * a.h);
        const bool plain = xi->bits_per_pixel == 32 && xi->byte_order == LSBFirst && xi->red_mask == 0xff0000 &&
                           xi->green_mask == 0xff00 && xi->blue_mask == 0xff;
        for (int yy = 0; yy < a.h; ++yy) {
            Rgb* row = &img.pixels[static_cast<std::size_t>(yy) * a.w];
            if (plain) {
                const auto* src = reinterpret_cast<const std::uint8_t*>(xi->data + static_cast<std::ptrdiff_t>(yy) *
                                                                                       xi->bytes_per_line);
                for (int xx = 0; xx < a.w; ++xx) row[xx] = {src[4 * xx + 2], src[4 * xx + 1], src[4 * xx]};
                continue;
            }
            for (int xx = 0; xx < a.w; ++xx) {
                const unsigned long p = XGetPixel(xi, xx, yy);
                row[xx] = {static_cast<int>((p & xi->red_mask) >> 16), static_cast<int>((p & xi->green_mask) >> 8),
                           static_cast<int>(p & xi->blue_mask)};
            }
        }
        XDestroyImage(xi);
        return img;
    }
    // Takes the damage reports that came; other events stay queued for
    // whoever selected them.
    void take_damage_events() {
        XEvent e;
        while (XCheckTypedEvent(dpy_, damage_event_ + XDamageNotify, &e)) drawn_ = true;
    }

    Display* dpy_;
    int damage_event_ = 0;
    Damage damage_ = 0;
    bool drawn_ = true;
    std::optional<Image> cached_;
    Box cached_area_;
    std::chrono::steady_clock::time_point cached_at_;
};

// The program's small windows (the tray icon) anywhere in the window tree.
inline std::optional<Window> small_window_of(XClient& x, Window under, pid_t pid) {
    Window root_ret, parent_ret, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(x.display(), under, &root_ret, &parent_ret, &children, &count)) return std::nullopt;
    std::optional<Window> found;
    for (unsigned i = 0; i < count && !found; ++i) {
        const auto owner = x.cardinal(children[i], "_NET_WM_PID");
        const auto g = x.geometry(children[i]);
        if (owner && static_cast<pid_t>(*owner) == pid && g && g->w <= 64 && g->h <= 64 && x.viewable(children[i]))
            found = children[i];
        else found = small_window_of(x, children[i], pid);
    }
    if (children) XFree(children);
    return found;
}

// ---- the program ----

// The program in temporary folders of its own, on the private display,
// with a preference file that opens the Android page in English.
class Quillet {
public:
    // `args` follow the program's path (none: the main window).
    Quillet(const std::string& display, const std::string& prefs_json, std::vector<std::string> extra_env,
            std::vector<std::string> args = {}) {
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
        // The sanitizer builds' options (a report file of their own) reach the program too, and
        // the picture path a run forces (TQ_PICTURE=shader draws as a hardware renderer does).
        // The run's shader cache too (see scripts/test).
        for (const char* name :
             {"LP_NUM_THREADS", "TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TQ_PICTURE", "XDG_CACHE_HOME"})
            if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
        // An extra entry replaces one of the same name (PATH with a recording
        // tool in front): a program reads the first of two. A bare name
        // ("TQ_PREFS") leaves that variable out.
        for (auto& e : extra_env) {
            if (e.find('=') == std::string::npos) {
                std::erase_if(env, [&](const std::string& have) { return have.starts_with(e + "="); });
                continue;
            }
            const std::string key = e.substr(0, e.find('=') + 1);
            const auto same =
                std::find_if(env.begin(), env.end(), [&](const std::string& have) { return have.starts_with(key); });
            if (same != env.end()) *same = std::move(e);
            else env.push_back(std::move(e));
        }
        args.insert(args.begin(), QUILLET_BINARY);
        process_.emplace(std::move(args), env);
    }
    pid_t pid() const { return process_->pid(); }
    // The program's HOME (its download folder lies under it).
    fs::path home() const { return tmp_.path(); }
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
        return timed(screen_cost().quit_time, [&] { return exit_code(process_->wait_for(20s)); });
    }
    // The exit code once the program ended by itself (-1 when it did not in time).
    int wait_exit(std::chrono::milliseconds limit) {
        const auto status = process_->wait_for(limit);
        return status ? exit_code(status) : -1;
    }
    std::string prefs_text() const { return read_file(prefs()); }
    // The program's XDG_CONFIG_HOME (where its data-protection key lives).
    fs::path config_dir() const { return config(); }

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

// A button in the filled look (the accent colour, hovered or not) inside
// `area`, in the theme the window shows.
inline std::optional<Box> filled_button(const Image& img, Box area, const quillet::ui::ThemeColors& colours = theme) {
    for (QRgb fill : {colours.accent_alt, colours.accent_bright})
        if (auto b = find_colour(img, area, rgb_of(fill), 6, 150)) return b;
    return std::nullopt;
}

// The primary (Start) button: the only header button in the filled look.
inline std::optional<Box> find_start_button(const Image& img) { return filled_button(img, header_band(img)); }
inline auto start_button_in(const quillet::ui::ThemeColors& colours) {
    return [&colours](const Image& img) { return filled_button(img, header_band(img), colours); };
}
// Start with its label, as the full header of a window 820 px wide or more
// shows it: the narrow header's icon-only Start stands at another place.
inline auto labelled_start_button_in(const quillet::ui::ThemeColors& colours) {
    return [&colours](const Image& img) -> std::optional<Box> {
        const auto b = filled_button(img, header_band(img), colours);
        return b && b->w >= 60 ? b : std::nullopt;
    };
}

// A part of an image (cut to it), as an image of its own.
inline Image cut(const Image& img, Box area) {
    const int x0 = std::max(0, area.x), y0 = std::max(0, area.y);
    const int x1 = std::min(img.width, area.x + area.w), y1 = std::min(img.height, area.y + area.h);
    Image out;
    out.width = std::max(0, x1 - x0), out.height = std::max(0, y1 - y0);
    out.pixels.reserve(static_cast<std::size_t>(out.width) * out.height);
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) out.pixels.push_back(img.at(x, y));
    return out;
}

// Whether two looks of the same place differ in more than a few pixels
// (a look of another size always does).
inline bool looks_differ(const Image& a, const Image& b) {
    if (a.width != b.width || a.height != b.height) return true;
    int changed = 0;
    for (std::size_t i = 0; i < a.pixels.size() && changed <= 20; ++i)
        if (!near(a.pixels[i], b.pixels[i], 8)) ++changed;
    return changed > 20;
}

// What Tesseract reads in a picture: its text as one line, or its words
// with their boxes (TSV rows).
enum class Reading { line, words };
// Tesseract in this process, its model loaded once (a run of the tool loads
// it again for every reading). One picture always reads the same, and screen
// tests see the same pages again and again: a reading is also kept by the
// picture's bytes, in memory and in the build folder for the other tests.
inline std::string tesseract(const Image& img, Reading reading) {
    const std::string bytes = img.ppm();
    std::uint64_t h1 = 1469598103934665603ull, h2 = std::hash<std::string>{}(bytes);
    for (unsigned char c : bytes) h1 = (h1 ^ c) * 1099511628211ull;
    char key[48];
    std::snprintf(key, sizeof key, "%016llx%016llx-%s", static_cast<unsigned long long>(h1),
                  static_cast<unsigned long long>(h2), reading == Reading::line ? "line" : "words");
    static std::map<std::string, std::string> known;
    if (auto it = known.find(key); it != known.end()) return it->second;
    const fs::path dir = fs::path(PAVORET_BINARY_DIR) / "ocr-cache";
    const fs::path stored = dir / key;
    std::error_code ec;
    if (fs::exists(stored, ec)) return known[key] = read_file(stored);

    static tesseract::TessBaseAPI* api = [] {
        auto* a = new tesseract::TessBaseAPI;
        if (a->Init(nullptr, "eng") != 0) throw std::runtime_error("Tesseract has no English model");
        return a;
    }();
    ++screen_cost().ocr;
    std::string out = timed(screen_cost().ocr_time, [&] {
        api->SetPageSegMode(reading == Reading::line ? tesseract::PSM_SINGLE_LINE : tesseract::PSM_SPARSE_TEXT);
        std::vector<unsigned char> rgb;
        rgb.reserve(img.pixels.size() * 3);
        for (const Rgb& p : img.pixels)
            rgb.insert(rgb.end(), {static_cast<unsigned char>(p.r), static_cast<unsigned char>(p.g),
                                   static_cast<unsigned char>(p.b)});
        api->SetImage(rgb.data(), img.width, img.height, 3, 3 * img.width);
        const std::unique_ptr<char[]> text(reading == Reading::line ? api->GetUTF8Text() : api->GetTSVText(0));
        api->Clear();
        return std::string(text ? text.get() : "");
    });
    // Written whole under another name first: a test reading it meanwhile
    // finds it complete or not at all.
    fs::create_directories(dir, ec);
    const fs::path part = dir / (std::string(key) + "." + std::to_string(::getpid()) + ".part");
    write_file(part, out);
    fs::rename(part, stored, ec);
    return known[key] = out;
}

// `area` of the image scaled up `k` times with dark text on light, as
// Tesseract reads small light-on-dark text best.
inline Image scaled_for_reading(const Image& img, Box area, int k) {
    Image big;
    big.width = area.w * k, big.height = area.h * k;
    big.pixels.resize(static_cast<std::size_t>(big.width) * big.height);
    for (int y = 0; y < big.height; ++y)
        for (int x = 0; x < big.width; ++x) {
            const Rgb p = img.at(area.x + x / k, area.y + y / k);
            big.pixels[static_cast<std::size_t>(y) * big.width + x] = {255 - p.r, 255 - p.g, 255 - p.b};
        }
    return big;
}

// The words in `area` of the image, read by Tesseract from a copy scaled
// up 4 times (the header's text is 11.5 px).
inline std::string read_text(const Image& img, Box area, const fs::path& /*scratch*/) {
    const Image big = scaled_for_reading(img, area, 4);
    try {
        return tesseract(big, Reading::line);
    } catch (const std::exception& e) {
        // Not "no text there": the reading itself broke.
        ADD_FAILURE() << "Tesseract failed: " << e.what();
        return {};
    }
}

// The header's 36 px buttons: runs of the row 4 px below their top edge
// that differ from the header's own fill, left to right.
inline std::vector<Box> header_buttons(const Image& img) {
    std::vector<Box> out;
    const int y = 8 + 7 + 4;
    const Rgb base = img.at(img.width / 2, 10);
    int run = -1;
    for (int x = 20; x <= img.width - 20 - 89; ++x) {
        const bool differs = x < img.width - 20 - 89 && !near(img.at(x, y), base, 8);
        if (differs && run < 0) run = x;
        if (!differs && run >= 0) {
            if (x - run >= 24) out.push_back({run, 15, x - run, 36});
            run = -1;
        }
    }
    return out;
}

// Where a word stands in `area` of the image: Tesseract's word boxes of a
// copy scaled up 3 times with dark text on light; none when not found.
inline std::optional<Box> find_text(const Image& img, Box area, const std::string& word, const fs::path& /*scratch*/) {
    constexpr int k = 3;
    area.x = std::max(0, area.x), area.y = std::max(0, area.y);
    area.w = std::min(area.w, img.width - area.x), area.h = std::min(area.h, img.height - area.y);
    if (area.w <= 0 || area.h <= 0) return std::nullopt;
    Image big;
    big.width = area.w * k, big.height = area.h * k;
    big.pixels.resize(static_cast<std::size_t>(big.width) * big.height);
    // Light text on a dark card reads best inverted; dark text stays.
    long sum = 0;
    for (int y = 0; y < area.h; ++y)
        for (int x = 0; x < area.w; ++x) sum += img.at(area.x + x, area.y + y).r;
    const bool invert = sum / (static_cast<long>(area.w) * area.h) < 128;
    for (int y = 0; y < big.height; ++y)
        for (int x = 0; x < big.width; ++x) {
            const Rgb p = img.at(area.x + x / k, area.y + y / k);
            big.pixels[static_cast<std::size_t>(y) * big.width + x] = invert ? Rgb{255 - p.r, 255 - p.g, 255 - p.b} : p;
        }
    std::string tsv;
    try {
        tsv = tesseract(big, Reading::words);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "Tesseract failed: " << e.what();
        return std::nullopt;
    }
    // level page block par line word left top width height conf text
    std::size_t at = 0;
    while (at < tsv.size()) {
        const std::size_t end = std::min(tsv.find('\n', at), tsv.size());
        std::vector<std::string> f;
        for (std::size_t a = at; a <= end;) {
            const std::size_t tab = std::min(tsv.find('\t', a), end);
            f.push_back(tsv.substr(a, tab - a));
            a = tab + 1;
        }
        at = end + 1;
        if (f.size() < 12 || f[0] != "5" || f[11].find(word) == std::string::npos) continue;
        try {
            return Box{area.x + std::stoi(f[6]) / k, area.y + std::stoi(f[7]) / k, std::stoi(f[8]) / k,
                       std::stoi(f[9]) / k};
        } catch (const std::exception&) {
        }
    }
    return std::nullopt;
}

// The Japanese words in `area` of the image, read by Tesseract's Japanese
// model from a copy scaled up 3 times, dark text on light, with the blanks
// it puts between characters taken out.
inline std::string read_japanese(const Image& img, Box area) {
    const Image big = scaled_for_reading(img, area, 3);
    static tesseract::TessBaseAPI* api = [] {
        auto* a = new tesseract::TessBaseAPI;
        if (a->Init(nullptr, "jpn") != 0) throw std::runtime_error("Tesseract has no Japanese model");
        return a;
    }();
    api->SetPageSegMode(tesseract::PSM_SINGLE_BLOCK);
    std::vector<unsigned char> rgb;
    for (const Rgb& p : big.pixels)
        rgb.insert(rgb.end(),
                   {static_cast<unsigned char>(p.r), static_cast<unsigned char>(p.g), static_cast<unsigned char>(p.b)});
    api->SetImage(rgb.data(), big.width, big.height, 3, 3 * big.width);
    const std::unique_ptr<char[]> text(api->GetUTF8Text());
    api->Clear();
    std::string out;
    for (const char* c = text.get(); c && *c; ++c)
        if (*c != ' ' && *c != '\n') out += *c;
    return out;
}

// How many pixels of `area` are within `tolerance` of `colour` (small marks
// such as the header's status dot, which find_colour's solid test skips).
inline int pixels_near(const Image& img, Box area, Rgb colour, int tolerance) {
    int n = 0;
    for (int y = std::max(0, area.y); y < std::min(img.height, area.y + area.h); ++y)
        for (int x = std::max(0, area.x); x < std::min(img.width, area.x + area.w); ++x)
            n += near(img.at(x, y), colour, tolerance);
    return n;
}

// The first block of rows of `area` that hold text of `colour` (lines at
// most 16 rows apart, 8 rows high at least): its bounding box with 6 px
// around. Other things of that colour (a dot, a badge) are not part of it.
inline std::optional<Box> text_of_colour(const Image& img, Box area, Rgb colour) {
    int y0 = -1, y1 = -1, x0 = img.width, x1 = -1;
    for (int y = std::max(0, area.y); y < std::min(img.height, area.y + area.h); ++y) {
        if (y0 >= 0 && y - y1 > 16) {
            if (y1 - y0 >= 8) break;
            y0 = y1 = -1, x0 = img.width, x1 = -1;  // too low for text: look further down
        }
        int n = 0, left = img.width, right = -1;
        for (int x = std::max(0, area.x); x < std::min(img.width, area.x + area.w); ++x)
            if (near(img.at(x, y), colour, 30)) {
                ++n;
                left = std::min(left, x), right = std::max(right, x);
            }
        if (n >= 3) {
            if (y0 < 0) y0 = y;
            y1 = y;
            x0 = std::min(x0, left), x1 = std::max(x1, right);
        }
    }
    if (y0 < 0 || y1 - y0 < 8) return std::nullopt;
    return Box{x0 - 6, y0 - 6, x1 - x0 + 13, y1 - y0 + 13};
}

// A program run beside the test on the display (a window manager, a
// notification area), ended with the test.
class DisplayHelper {
public:
    DisplayHelper(const std::string& display, std::vector<std::string> argv, const TempDir& home)
        : process_(std::move(argv), {"DISPLAY=" + display, "HOME=" + home.path().string(), "PATH=/usr/bin:/bin",
                                     "XDG_CONFIG_HOME=" + (home.path() / "config").string(),
                                     "XDG_RUNTIME_DIR=" + home.path().string()}) {}
    ~DisplayHelper() {
        process_.signal(SIGTERM);
        (void)process_.wait_for(5s);
    }
    pid_t pid() const { return process_.pid(); }

private:
    ChildProcess process_;
};

// A screen test: our own display, the program on it and its window.
class ScreenTest : public ::testing::Test {
protected:
    void SetUp() override {
        began_ = std::chrono::steady_clock::now();
        if (!fs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "needs Xvfb";
        display_.emplace(screen());
        ASSERT_FALSE(display_->name().empty()) << "Xvfb did not start";
        x_.emplace(display_->name());
        ASSERT_TRUE(x_->ok());
    }
    // The private X server's one screen, as Xvfb's "WxHxDepth".
    virtual std::string screen() const { return "1280x1024x24"; }
    void TearDown() override {
        const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
        const ScreenCost& c = screen_cost();
        char line[512];
        std::snprintf(line, sizeof line,
                      "%lld ms in all, window after %lld ms, %d grabs %lld ms, %d Tesseract reads %lld ms, "
                      "%d clicks and drags %lld ms, waits for a still page %lld ms, quitting %lld ms",
                      static_cast<long long>(ms(std::chrono::steady_clock::now() - began_)),
                      static_cast<long long>(window_after_), c.grabs, static_cast<long long>(ms(c.grab_time)), c.ocr,
                      static_cast<long long>(ms(c.ocr_time)), c.presses, static_cast<long long>(ms(c.press_time)),
                      static_cast<long long>(ms(c.rest_time)), static_cast<long long>(ms(c.quit_time)));
        std::printf("screen test cost: %s\n", line);
        // One line a test for the whole run, written at once.
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        const std::string entry = std::string(info->test_suite_name()) + "." + info->name() + ": " + line + "\n";
        if (const int fd = ::open((fs::path(PAVORET_BINARY_DIR) / "screen-test-costs.txt").c_str(),
                                  O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            fd >= 0) {
            (void)!::write(fd, entry.data(), entry.size());
            ::close(fd);
        }
        if (HasFailure() && app_ && last_) {
            const fs::path shot =
                fs::path(PAVORET_BINARY_DIR) / "screenshots" /
                (std::string("binary-") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".ppm");
            fs::create_directories(shot.parent_path());
            last_->save_ppm(shot);
            ADD_FAILURE() << "last screen: " << shot << "\nlog:\n" << app_->log_text();
        }
    }

    void launch(const std::string& prefs, std::vector<std::string> env, std::vector<std::string> args = {}) {
        const auto t0 = std::chrono::steady_clock::now();
        app_.emplace(display_->name(), prefs, std::move(env), std::move(args));
        ASSERT_TRUE(eventually([&] { return (window_ = x_->window_of(app_->pid())).has_value(); }, 30s))
            << "no window of the program";
        if (window_after_ < 0)
            window_after_ =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    }
    Box geometry() { return x_->geometry(*window_).value_or(Box{}); }
    // The program's newest "window: layout settled #N at WxH+X+Y" line.
    struct SettledLine {
        long number = 0;
        int w = 0, h = 0;
        std::string text;
    };
    std::optional<SettledLine> newest_settled_line(std::size_t before = std::string::npos) {
        if (!app_) return std::nullopt;
        const std::string text = app_->log_text();
        static constexpr std::string_view line = "window: layout settled #";
        const auto at = text.rfind(line, before == std::string::npos ? std::string::npos : before);
        SettledLine out;
        if (at == std::string::npos ||
            std::sscanf(text.c_str() + at + line.size(), "%ld at %dx%d", &out.number, &out.w, &out.h) != 3)
            return std::nullopt;
        out.text = text.substr(at, text.find('\n', at) - at);
        return out;
    }
    // The number of the newest settled line (0 before any): read before a
    // step, it lets settled() wait for the program's answer to that step.
    long settled_mark() {
        const auto line = newest_settled_line();
        return line ? line->number : 0;
    }
    // Waits until the window's rectangle has not changed for 300 ms and the
    // program's newest settled line, numbered above `after`, has that size
    // (the position is the window manager's business): the program centres
    // the window once shown, grows it for a panel, fits it to the picture,
    // keeps it on the screen. A step that changes the window's rectangle
    // always gets a line of its own; one that may not must not pass a mark.
    // Fails the test with what it saw when that does not come in 10 s.
    Box settled(long after = 0) { return stands_still(true, after); }
    // The same for a window whose process logs no settled lines (an app
    // window's own process): the rectangle alone.
    Box stands_still(bool by_program = false, long after = 0) {
        Box last = geometry();
        auto since = std::chrono::steady_clock::now();
        std::optional<SettledLine> line;
        const bool ok = eventually(
            [&] {
                const Box now = geometry();
                if (now.x != last.x || now.y != last.y || now.w != last.w || now.h != last.h) {
                    last = now;
                    since = std::chrono::steady_clock::now();
                }
                if (std::chrono::steady_clock::now() - since < std::chrono::milliseconds(300)) return false;
                if (!by_program || !app_) return true;
                line = newest_settled_line();
                return line && line->number > after && line->w == last.w && line->h == last.h;
            },
            std::chrono::seconds(10));
        if (!ok) {
            const auto still_ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
            ADD_FAILURE() << "the window did not settle in 10 s: it stood at " << last.w << "x" << last.h << "+"
                          << last.x << "+" << last.y << " for " << still_ms
                          << " ms; the program's newest settled line: " << (line ? line->text : std::string("none"))
                          << (after ? " (wanted one after #" + std::to_string(after) + ")" : "");
        }
        return last;
    }
    // The mirror view's rectangle in the window: the largest child window
    // shown (the picture's own native window).
    std::optional<Box> mirror_view_box() {
        const auto outer = x_->geometry(*window_);
        const auto child = x_->largest_child(*window_);
        if (!outer || !child) return std::nullopt;
        return Box{child->x - outer->x, child->y - outer->y, child->w, child->h};
    }
    // Waits until the program has logged the `count`-th window size of a
    // kind ("window: fitted to the picture at" or "window: size from before
    // mirroring back at", then "WxH") and the window has taken that size,
    // then for the window to stand still (a move onto the screen may follow).
    std::optional<Box> window_sized(const std::string& line, std::size_t count, std::chrono::milliseconds limit) {
        int w = 0, h = 0;
        std::size_t at = std::string::npos;
        const bool logged = eventually(
            [&] {
                const std::string text = app_->log_text();
                std::size_t seen = 0;
                at = std::string::npos;
                for (auto i = text.find(line); i != std::string::npos; i = text.find(line, i + 1)) ++seen, at = i;
                return seen >= count && std::sscanf(text.c_str() + at + line.size(), " %dx%d", &w, &h) == 2;
            },
            limit);
        if (!logged || !eventually(
                           [&] {
                               const Box g = geometry();
                               return g.w == w && g.h == h;
                           },
                           10s))
            return std::nullopt;
        // A settled line written after the size was logged; a fit to the
        // size the window already had changes nothing and gets no new line,
        // so the one before it stands.
        const auto before = newest_settled_line(at);
        if (before && before->w == w && before->h == h) return settled(before->number - 1);
        return settled(before ? before->number : 0);
    }
    // Checks `done` until it holds, again each time something is drawn on the
    // screen and at least every 250 ms (a check that waits for time to pass).
    bool until_screen(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= end) return false;
            x_->wait_for_drawing(std::min(std::chrono::duration_cast<std::chrono::milliseconds>(end - now), 250ms));
        }
        return true;
    }
    // Grabs the window until `found` gives a box.
    std::optional<Box> wait_on_screen(const std::function<std::optional<Box>(const Image&)>& found,
                                      std::chrono::milliseconds limit) {
        std::optional<Box> box;
        until_screen(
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
    // A word in an area of the window, read from grabs until it shows.
    std::optional<Box> word_in(const Box& area, const std::string& w, std::chrono::milliseconds limit = 20s) {
        return wait_on_screen([&](const Image& img) { return find_text(img, area, w, ocr_.path() / "word.ppm"); },
                              limit);
    }
    // The same in an area that follows the window's size.
    std::optional<Box> word_in(Box (*area)(const Image&), const std::string& w, std::chrono::milliseconds limit = 20s) {
        return wait_on_screen([&](const Image& img) { return find_text(img, area(img), w, ocr_.path() / "word.ppm"); },
                              limit);
    }
    // The window moved to the screen's top left in the given size, all of it
    // on the screen (the toast and the picture sit near its bottom).
    bool place_window(int w, int h) {
        Display* d = x_->display();
        const bool fits = w <= DisplayWidth(d, DefaultScreen(d)) && h <= DisplayHeight(d, DefaultScreen(d));
        return fits && eventually(
                           [&] {
                               XMoveResizeWindow(d, *window_, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));
                               XSync(d, False);
                               const auto g = x_->geometry(*window_);
                               return g && g->x == 0 && g->y == 0 && g->w == w && g->h == h;
                           },
                           10s);
    }
    // A field of the window clicked and given the keyboard (no window
    // manager here: the focus is set by hand, and keys go to the window
    // under the pointer), emptied, then `text` typed.
    void fill(const Box& field, const std::string& text) {
        const auto g = x_->geometry(*window_);
        ASSERT_TRUE(g);
        const auto point_at_field = [&] { x_->move(g->x + field.cx(), g->y + field.cy()); };
        ASSERT_TRUE(click_in_window(field.cx(), field.cy()));
        point_at_field();
        XSetInputFocus(x_->display(), *window_, RevertToParent, CurrentTime);
        XSync(x_->display(), False);
        ASSERT_TRUE(eventually(
            [&] {
                Window focus = 0;
                int revert = 0;
                XGetInputFocus(x_->display(), &focus, &revert);
                return focus == *window_;
            },
            5s));
        ASSERT_TRUE(click_in_window(field.cx(), field.cy()));
        point_at_field();
        x_->key("a", {"Control_L"});
        x_->key("BackSpace");
        x_->type(text);
    }

    // The toast's one line of text: the page behind it shows text above and
    // below, which would mix into a taller reading.
    static Box toast_line(const Image& shown) { return {0, shown.height - 102, shown.width, 32}; }
    // A wrapped toast's next line starts this far below its first.
    static constexpr int toast_wrap_step = 17;
    // Whether an OCR reading holds `want`, also when a capital I right after
    // the pill's edge was read as a bar or a bracket.
    static bool reads_as(const std::string& text, const std::string& want) {
        if (text.find(want) != std::string::npos) return true;
        std::string eased = text;
        for (char& c : eased)
            if (c == '|' || c == '[') c = 'I';
        return eased.find(want) != std::string::npos;
    }
    struct ToastReading {
        bool seen = false;
        std::vector<Image> looks;  // the looks of the line read
        std::string readings;      // what they read, each once
    };
    // Whether a toast reading `want` shows after the step just taken. A toast
    // shows for 3.5 s and one Tesseract read may take longer on a busy
    // machine, so the toast's line is recorded first, as fast as grabs come:
    // each new look of it is kept until a look has stood for 2 s after the
    // line changed (a toast has settled, or gone). Only then are the kept
    // looks read, the newest first; when none reads `want` (an earlier toast
    // settled first), the recording goes on until `limit`. `shot` names a
    // screenshot of the look that reads it.
    ToastReading read_toast(const std::string& want, std::chrono::milliseconds limit,
                            Box (*line)(const Image&) = toast_line, const std::string& shot = {}) {
        ToastReading out;
        std::vector<Image> looks;  // not read yet, oldest first
        std::optional<Image> previous;
        bool changed = false;
        const auto end = std::chrono::steady_clock::now() + limit;
        auto changed_at = std::chrono::steady_clock::now();
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            bool settled = now >= end;
            if (!settled) {
                // A new look only once something was drawn (or to see time pass).
                if (previous) x_->wait_for_drawing(100ms);
                auto shown = x_->grab(*window_);
                if (!shown) continue;
                // The line below as well: a long toast wraps downwards.
                Box band = line(*shown);
                band.h = std::min(band.h + toast_wrap_step, shown->height - band.y);
                Image look = cut(*shown, band);
                last_ = std::move(shown);
                if (!previous || looks_differ(look, *previous)) {
                    changed = previous.has_value();
                    changed_at = now;
                    previous = look;
                    looks.push_back(std::move(look));
                } else {
                    settled = changed && now - changed_at > 2s;
                }
            }
            if (!settled) continue;
            for (auto it = looks.rbegin(); it != looks.rend(); ++it) {
                const int h = std::max(1, it->height - toast_wrap_step);
                std::string text = read_text(*it, {0, 0, it->width, h}, ocr_.path() / "toast.ppm");
                if (!reads_as(text, want) && it->height > h)
                    text += "\n" + read_text(*it, {0, it->height - h, it->width, h}, ocr_.path() / "toast.ppm");
                out.looks.push_back(*it);
                if (!text.empty() && out.readings.find(text) == std::string::npos) out.readings += text;
                if (reads_as(text, want)) {
                    if (!shot.empty()) it->save_screenshot(shot);
                    out.seen = true;
                    return out;
                }
            }
            looks.clear();
            changed = false;
            if (std::chrono::steady_clock::now() >= end) return out;
        }
    }
    // The same as a check: a failure names what the looks read and keeps
    // them as screenshots.
    bool toast_shows(const std::string& want, std::chrono::milliseconds limit = 30s, const std::string& shot = {},
                     Box (*line)(const Image&) = toast_line) {
        const ToastReading r = read_toast(want, limit, line, shot);
        if (r.seen) return true;
        const std::string name =
            std::string("toast-") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-";
        for (std::size_t i = 0; i < r.looks.size(); ++i) r.looks[i].save_screenshot(name + std::to_string(i));
        ADD_FAILURE() << r.looks.size() << " looks of the toast's line read: " << r.readings << " (kept as " << name
                      << "N)";
        return false;
    }

    // openbox as the display's window manager (skips the test without it).
    void with_openbox() {
        if (!fs::exists("/usr/bin/openbox")) GTEST_SKIP() << "needs openbox";
        wm_.emplace(display_->name(), std::vector<std::string>{"/usr/bin/openbox", "--sm-disable"}, wm_home_);
        ASSERT_TRUE(eventually([&] { return x_->window_manager_runs(); }, 10s)) << "openbox did not start";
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
    // A click whose answer resizes the window (Stop while the window is
    // fitted to the picture): the window must stand still before it, as
    // nothing tells a move before the click from the answer after it.
    bool click_that_resizes(int x, int y) {
        const auto g = x_->geometry(*window_);
        if (!g) return false;
        x_->click(g->x + x, g->y + y);
        return true;
    }
    std::chrono::steady_clock::time_point began_;
    long long window_after_ = -1;  // ms from the first launch to its window
    std::optional<PrivateDisplay> display_;
    std::optional<XClient> x_;
    std::optional<Quillet> app_;
    std::optional<Window> window_;
    std::optional<Image> last_;
    TempDir ocr_;  // Tesseract's scratch files
    TempDir wm_home_;
    std::optional<DisplayHelper> wm_;  // ended before the display
};

}  // namespace quillet::xtest
