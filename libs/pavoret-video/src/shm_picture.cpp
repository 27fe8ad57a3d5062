#include "shm_picture.h"

#include <cstring>

#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>

#include <pavoret-core/log.h>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

namespace pavoret::video {

namespace {

// Xlib reports errors through one handler for the whole process: while a
// request of ours may fail, ours stands in and passes other displays' errors
// on to the one it replaced.
std::mutex trap_mutex;
Display* trapped_display = nullptr;
bool trapped_error = false;
XErrorHandler replaced_handler = nullptr;

int trap_handler(Display* d, XErrorEvent* e) {
    if (d == trapped_display) {
        trapped_error = true;
        return 0;
    }
    return replaced_handler ? replaced_handler(d, e) : 0;
}

// Runs `requests` and waits for the server to have handled them; false
// when one failed.
template <class F>
bool without_error(Display* d, F&& requests) {
    std::lock_guard lock(trap_mutex);
    trapped_display = d;
    trapped_error = false;
    replaced_handler = XSetErrorHandler(trap_handler);
    requests();
    XSync(d, False);
    XSetErrorHandler(replaced_handler);
    trapped_display = nullptr;
    return !trapped_error;
}

struct Segment {
    XShmSegmentInfo info{.shmseg = 0, .shmid = -1, .shmaddr = nullptr, .readOnly = False};
    std::size_t size = 0;
    bool attached = false;  // to the server
};

}  // namespace

struct ShmWindowPicture::Impl {
    Display* display = nullptr;
    Window window = 0;
    Visual* visual = nullptr;
    int depth = 0;
    GC gc = nullptr;

    // Guards the segments against a scale on another thread.
    mutable std::mutex mutex;
    // What the scaler writes, and (a quarter or half turn) the turned copy.
    std::optional<Segment> scaled, turned;
    std::vector<Segment> retired;  // replaced, still attached
    std::int32_t shown_w = 0, shown_h = 0;
    Segment* shown_from = nullptr;

    ~Impl() {
        if (!display) return;
        for (auto* s : {scaled ? &*scaled : nullptr, turned ? &*turned : nullptr}) {
            if (s) release(*s);
        }
        for (auto& s : retired) release(s);
        if (gc) XFreeGC(display, gc);
        XCloseDisplay(display);
    }

    void release(Segment& s) {
        if (s.attached) XShmDetach(display, &s.info);
        XSync(display, False);
        if (s.info.shmaddr) shmdt(s.info.shmaddr);
        if (!s.attached && s.info.shmid >= 0) shmctl(s.info.shmid, IPC_RMID, nullptr);
        s = {};
    }

    // A segment of at least `size` bytes (grown only: a window resized
    // back and forth keeps one).
    std::uint8_t* reserve(std::optional<Segment>& slot, std::size_t size) {
        if (slot && slot->size >= size) return reinterpret_cast<std::uint8_t*>(slot->info.shmaddr);
        if (slot) retired.push_back(*slot);
        slot.reset();
        Segment s;
        s.info.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (s.info.shmid < 0) return nullptr;
        void* at = shmat(s.info.shmid, nullptr, 0);
        if (at == reinterpret_cast<void*>(-1)) {
            shmctl(s.info.shmid, IPC_RMID, nullptr);
            return nullptr;
        }
        s.info.shmaddr = static_cast<char*>(at);
        s.info.readOnly = True;
        s.size = size;
        slot = s;
        return reinterpret_cast<std::uint8_t*>(at);
    }

    // Attaches a new segment to the server; once it is, the segment is
    // marked for removal and goes when both sides detach (no leak if the
    // program dies).
    bool attach(Segment& s) {
        if (s.attached) return true;
        s.attached = without_error(display, [&] { XShmAttach(display, &s.info); });
        shmctl(s.info.shmid, IPC_RMID, nullptr);
        return s.attached;
    }

    bool put_from(Segment& s, std::int32_t sw, std::int32_t sh, std::int32_t x, std::int32_t y) {
        const std::int32_t row = ShmWindowPicture::row_bytes(sw);
        XImage* image = XShmCreateImage(display, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &s.info,
                                        static_cast<unsigned>(row / 4), static_cast<unsigned>(sh));
        if (!image) return false;
        image->data = s.info.shmaddr;
        const bool ok = image->bytes_per_line == row && image->bits_per_pixel == 32 &&
                        without_error(display, [&] {
                            XShmPutImage(display, window, gc, image, 0, 0, x, y, static_cast<unsigned>(sw),
                                         static_cast<unsigned>(sh), False);
                        });
        image->data = nullptr;
        XDestroyImage(image);
        return ok;
    }

    void fill(const DestRect& r) {
        if (r.width() <= 0 || r.height() <= 0) return;
        XFillRectangle(display, window, gc, r.left, r.top, static_cast<unsigned>(r.width()),
                       static_cast<unsigned>(r.height()));
    }

    void set_background(std::uint32_t background) {
        // An ARGB visual takes the alpha from the pixel: opaque.
        const unsigned long pixel = (background & 0xFFFFFFu) | (depth == 32 ? 0xFF000000u : 0u);
        XSetForeground(display, gc, pixel);
    }
};

Result<std::unique_ptr<ShmWindowPicture>> ShmWindowPicture::open(unsigned long window) {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    Display* app_display = x11 ? x11->display() : nullptr;
    if (!app_display) return std::unexpected(std::string("the program does not run on X11"));
    auto impl = std::make_unique<Impl>();
    // Its own connection: the presenter's requests never meet the UI
    // thread's on one.
    impl->display = XOpenDisplay(DisplayString(app_display));
    if (!impl->display) return std::unexpected(std::string("the display cannot be opened a second time"));
    impl->window = window;
    if (!XShmQueryExtension(impl->display)) return std::unexpected(std::string("the X server has no MIT-SHM extension"));
    XWindowAttributes attributes{};
    if (!without_error(impl->display, [&] { XGetWindowAttributes(impl->display, window, &attributes); }) ||
        !attributes.visual)
        return std::unexpected(std::string("the view's window cannot be read"));
    // B G R A in memory is what a little-endian 24- or 32-bit TrueColor
    // visual takes.
    if ((attributes.depth != 24 && attributes.depth != 32) || attributes.visual->red_mask != 0xFF0000 ||
        attributes.visual->green_mask != 0xFF00 || attributes.visual->blue_mask != 0xFF ||
        ImageByteOrder(impl->display) != LSBFirst)
        return std::unexpected(fmt::format("the view's window has a visual of depth {} that is not B G R X", attributes.depth));
    impl->visual = attributes.visual;
    impl->depth = attributes.depth;
    impl->gc = XCreateGC(impl->display, window, 0, nullptr);
    if (!impl->gc) return std::unexpected(std::string("no X graphics context"));
    // A remote server has the extension but cannot attach our memory.
    if (!impl->reserve(impl->scaled, 4096) || !impl->attach(*impl->scaled))
        return std::unexpected(std::string("the X server cannot share this program's memory (a remote display?)"));
    return std::unique_ptr<ShmWindowPicture>(new ShmWindowPicture(std::move(impl)));
}

ShmWindowPicture::ShmWindowPicture(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ShmWindowPicture::~ShmWindowPicture() = default;

std::uint8_t* ShmWindowPicture::buffer(std::int32_t w, std::int32_t h) {
    if (w < 1 || h < 1) return nullptr;
    std::lock_guard lock(impl_->mutex);
    return impl_->reserve(impl_->scaled, static_cast<std::size_t>(row_bytes(w)) * static_cast<std::size_t>(h));
}

bool ShmWindowPicture::put(std::int32_t sw, std::int32_t sh, int turn, const DestRect& visible, std::int32_t w,
                           std::int32_t h, std::uint32_t background) {
    Impl& m = *impl_;
    std::lock_guard lock(m.mutex);
    for (auto& s : m.retired) m.release(s);
    m.retired.clear();
    if (!m.scaled || static_cast<std::size_t>(row_bytes(sw)) * static_cast<std::size_t>(sh) > m.scaled->size) return false;
    Segment* from = &*m.scaled;
    std::int32_t pw = sw, ph = sh;
    if (turn != 0) {
        // Turned on the CPU into a second segment (the view's rotation
        // setting; rare, and a plain copy).
        const bool quarter = turn == 1 || turn == 3;
        pw = quarter ? sh : sw;
        ph = quarter ? sw : sh;
        const std::ptrdiff_t in_row = row_bytes(sw) / 4, out_row = row_bytes(pw) / 4;
        auto* out = reinterpret_cast<std::uint32_t*>(m.reserve(m.turned, static_cast<std::size_t>(out_row) * ph * 4));
        if (!out) return false;
        const auto* in = reinterpret_cast<const std::uint32_t*>(m.scaled->info.shmaddr);
        for (std::int32_t y = 0; y < ph; ++y) {
            std::uint32_t* row = out + y * out_row;
            for (std::int32_t x = 0; x < pw; ++x) {
                std::int32_t sx, sy;
                if (turn == 1) sx = y, sy = sh - 1 - x;
                else if (turn == 2) sx = sw - 1 - x, sy = sh - 1 - y;
                else sx = sw - 1 - y, sy = x;
                row[x] = in[sy * in_row + sx];
            }
        }
        from = &*m.turned;
    }
    if (!m.attach(*from)) return false;
    m.set_background(background);
    // Around the picture only: no pixel is filled and then covered.
    m.fill({0, 0, w, visible.top});
    m.fill({0, visible.bottom, w, h});
    m.fill({0, visible.top, visible.left, visible.bottom});
    m.fill({visible.right, visible.top, w, visible.bottom});
    if (!m.put_from(*from, pw, ph, visible.left, visible.top)) return false;
    m.shown_w = pw;
    m.shown_h = ph;
    m.shown_from = from;
    return true;
}

bool ShmWindowPicture::clear(std::int32_t w, std::int32_t h, std::uint32_t background) {
    Impl& m = *impl_;
    std::lock_guard lock(m.mutex);
    m.shown_from = nullptr;
    return without_error(m.display, [&] {
        m.set_background(background);
        m.fill({0, 0, w, h});
    });
}

std::optional<ViewFrame> ShmWindowPicture::shown() const {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->shown_from || !impl_->shown_from->info.shmaddr) return std::nullopt;
    ViewFrame f;
    f.width = static_cast<std::uint32_t>(impl_->shown_w);
    f.height = static_cast<std::uint32_t>(impl_->shown_h);
    const auto* p = reinterpret_cast<const std::uint8_t*>(impl_->shown_from->info.shmaddr);
    const std::size_t row = f.width * 4, stride = static_cast<std::size_t>(row_bytes(impl_->shown_w));
    f.pixels.resize(row * f.height);
    for (std::uint32_t y = 0; y < f.height; ++y) std::memcpy(f.pixels.data() + y * row, p + y * stride, row);
    return f;
}

}  // namespace pavoret::video
