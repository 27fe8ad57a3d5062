#include "shm_picture.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>

#include <pavoret-core/log.h>

#include <X11/Xlib.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

namespace pavoret::video {

namespace {

struct Segment {
    int shmid = -1;
    std::uint8_t* addr = nullptr;
    std::size_t size = 0;
    xcb_shm_seg_t seg = 0;
    bool attached = false;  // to the server
};

}  // namespace

// Every request that can fail is a checked one: its X error comes back to
// the request that made it, on this connection alone. Xlib would hand it to
// the process's one error handler, which another thread may be swapping.
struct ShmWindowPicture::Impl {
    xcb_connection_t* connection = nullptr;
    xcb_window_t window = 0;
    std::uint8_t depth = 0;
    xcb_gcontext_t gc = 0;

    // Guards the segments against a scale on another thread.
    mutable std::mutex mutex;
    // What the scaler writes, and (a quarter or half turn) the turned copy.
    std::optional<Segment> scaled, turned;
    std::vector<Segment> retired;  // replaced, still attached
    std::int32_t shown_w = 0, shown_h = 0;
    Segment* shown_from = nullptr;
    // What the fills around the last picture covered: the same again is
    // not filled again (a third of a 1280 x 720 window's pixels, each frame).
    struct Bars {
        std::int32_t w, h;
        DestRect visible;
        std::uint32_t background;
        bool operator==(const Bars&) const = default;
    };
    std::optional<Bars> bars;

    ~Impl() {
        if (!connection) return;
        for (auto* s : {scaled ? &*scaled : nullptr, turned ? &*turned : nullptr}) {
            if (s) release(*s);
        }
        for (auto& s : retired) release(s);
        if (gc) xcb_free_gc(connection, gc);
        xcb_disconnect(connection);
    }

    // Waits for the server to have handled the request (and those before
    // it); false when it failed.
    bool ok(xcb_void_cookie_t cookie) {
        if (xcb_generic_error_t* error = xcb_request_check(connection, cookie)) {
            std::free(error);
            return false;
        }
        return xcb_connection_has_error(connection) == 0;
    }

    void release(Segment& s) {
        // Detached on the server before our side lets go of the memory.
        if (s.attached) ok(xcb_shm_detach_checked(connection, s.seg));
        if (s.addr) shmdt(s.addr);
        if (!s.attached && s.shmid >= 0) shmctl(s.shmid, IPC_RMID, nullptr);
        s = {};
    }

    // A segment of at least `size` bytes (grown only: a window resized
    // back and forth keeps one).
    std::uint8_t* reserve(std::optional<Segment>& slot, std::size_t size) {
        if (slot && slot->size >= size) return slot->addr;
        if (slot) retired.push_back(*slot);
        slot.reset();
        Segment s;
        s.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (s.shmid < 0) return nullptr;
        void* at = shmat(s.shmid, nullptr, 0);
        if (at == reinterpret_cast<void*>(-1)) {
            shmctl(s.shmid, IPC_RMID, nullptr);
            return nullptr;
        }
        s.addr = static_cast<std::uint8_t*>(at);
        s.size = size;
        slot = s;
        return s.addr;
    }

    // Attaches a new segment to the server (read only); once it is, the
    // segment is marked for removal and goes when both sides detach (no
    // leak if the program dies).
    bool attach(Segment& s) {
        if (s.attached) return true;
        s.seg = xcb_generate_id(connection);
        s.attached = ok(xcb_shm_attach_checked(connection, s.seg, static_cast<std::uint32_t>(s.shmid), 1));
        shmctl(s.shmid, IPC_RMID, nullptr);
        return s.attached;
    }

    // Requests whose answers settle() waits for, all in one round trip.
    void put_from(Segment& s, std::int32_t sw, std::int32_t sh, std::int32_t x, std::int32_t y) {
        const std::int32_t row = ShmWindowPicture::row_bytes(sw);
        pending.push_back(xcb_shm_put_image_checked(
            connection, window, gc, static_cast<std::uint16_t>(row / 4), static_cast<std::uint16_t>(sh), 0, 0,
            static_cast<std::uint16_t>(sw), static_cast<std::uint16_t>(sh), static_cast<std::int16_t>(x),
            static_cast<std::int16_t>(y), depth, XCB_IMAGE_FORMAT_Z_PIXMAP, 0, s.seg, 0));
    }

    void fill(const DestRect& r) {
        if (r.width() <= 0 || r.height() <= 0) return;
        const xcb_rectangle_t rect{static_cast<std::int16_t>(r.left), static_cast<std::int16_t>(r.top),
                                   static_cast<std::uint16_t>(r.width()), static_cast<std::uint16_t>(r.height())};
        pending.push_back(xcb_poly_fill_rectangle_checked(connection, window, gc, 1, &rect));
    }

    void set_background(std::uint32_t background) {
        // An ARGB visual takes the alpha from the pixel: opaque.
        const std::uint32_t pixel = (background & 0xFFFFFFu) | (depth == 32 ? 0xFF000000u : 0u);
        pending.push_back(xcb_change_gc_checked(connection, gc, XCB_GC_FOREGROUND, &pixel));
    }

    // Waits for the server to have handled the pending requests (the first
    // check syncs; the rest are answered by then); false when one failed.
    bool settle() {
        bool all = true;
        for (const auto cookie : pending) all = ok(cookie) && all;
        pending.clear();
        return all;
    }

    std::vector<xcb_void_cookie_t> pending;
};

namespace {

// The visual's description in the server's list, if it is there.
const xcb_visualtype_t* find_visual(const xcb_setup_t* setup, xcb_visualid_t id) {
    for (auto screens = xcb_setup_roots_iterator(setup); screens.rem; xcb_screen_next(&screens))
        for (auto depths = xcb_screen_allowed_depths_iterator(screens.data); depths.rem; xcb_depth_next(&depths))
            for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem; xcb_visualtype_next(&visuals))
                if (visuals.data->visual_id == id) return visuals.data;
    return nullptr;
}

// Bits per pixel of a Z image of `depth`, with the row padding allowed: rows
// of row_bytes() must need no other padding.
bool pixels_are_32_bits(const xcb_setup_t* setup, std::uint8_t depth) {
    for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f))
        if (f.data->depth == depth) return f.data->bits_per_pixel == 32 && f.data->scanline_pad <= 128;
    return false;
}

}  // namespace

Result<std::unique_ptr<ShmWindowPicture>> ShmWindowPicture::open(unsigned long window) {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    Display* app_display = x11 ? x11->display() : nullptr;
    if (!app_display) return std::unexpected(std::string("the program does not run on X11"));
    auto impl = std::make_unique<Impl>();
    // Its own connection: the presenter's requests never meet the UI
    // thread's on one, and its errors stay on it.
    xcb_connection_t* c = xcb_connect(DisplayString(app_display), nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return std::unexpected(std::string("the display cannot be opened a second time"));
    }
    impl->connection = c;
    impl->window = static_cast<xcb_window_t>(window);
    const xcb_query_extension_reply_t* shm = xcb_get_extension_data(c, &xcb_shm_id);
    if (!shm || !shm->present) return std::unexpected(std::string("the X server has no MIT-SHM extension"));
    xcb_generic_error_t* error = nullptr;
    auto* attributes = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, impl->window), &error);
    auto* geometry = attributes ? xcb_get_geometry_reply(c, xcb_get_geometry(c, impl->window), &error) : nullptr;
    std::free(error);
    const xcb_setup_t* setup = xcb_get_setup(c);
    const xcb_visualtype_t* visual = attributes ? find_visual(setup, attributes->visual) : nullptr;
    const std::uint8_t depth = geometry ? geometry->depth : 0;
    std::free(attributes);
    std::free(geometry);
    if (!visual || !depth) return std::unexpected(std::string("the view's window cannot be read"));
    // B G R A in memory is what a little-endian 24- or 32-bit TrueColor
    // visual takes.
    if ((depth != 24 && depth != 32) || visual->red_mask != 0xFF0000 || visual->green_mask != 0xFF00 ||
        visual->blue_mask != 0xFF || setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST ||
        !pixels_are_32_bits(setup, depth))
        return std::unexpected(fmt::format("the view's window has a visual of depth {} that is not B G R X", depth));
    impl->depth = depth;
    impl->gc = xcb_generate_id(c);
    if (!impl->ok(xcb_create_gc_checked(c, impl->gc, impl->window, 0, nullptr))) {
        impl->gc = 0;
        return std::unexpected(std::string("no X graphics context"));
    }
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
                           std::int32_t h, std::uint32_t background, bool repaint) {
    Impl& m = *impl_;
    std::lock_guard lock(m.mutex);
    const Impl::Bars bars{w, h, visible, background};
    const bool fill = repaint || m.bars != bars;
    m.bars.reset();
    for (auto& s : m.retired) m.release(s);
    m.retired.clear();
    if (!m.scaled || static_cast<std::size_t>(row_bytes(sw)) * static_cast<std::size_t>(sh) > m.scaled->size)
        return false;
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
        const auto* in = reinterpret_cast<const std::uint32_t*>(m.scaled->addr);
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
    if (fill) {
        m.set_background(background);
        // Around the picture only: no pixel is filled and then covered.
        m.fill({0, 0, w, visible.top});
        m.fill({0, visible.bottom, w, h});
        m.fill({0, visible.top, visible.left, visible.bottom});
        m.fill({visible.right, visible.top, w, visible.bottom});
    }
    m.put_from(*from, pw, ph, visible.left, visible.top);
    if (!m.settle()) return false;
    m.bars = bars;
    m.shown_w = pw;
    m.shown_h = ph;
    m.shown_from = from;
    return true;
}

bool ShmWindowPicture::clear(std::int32_t w, std::int32_t h, std::uint32_t background) {
    Impl& m = *impl_;
    std::lock_guard lock(m.mutex);
    m.shown_from = nullptr;
    m.bars.reset();
    m.set_background(background);
    m.fill({0, 0, w, h});
    return m.settle();
}

std::optional<ViewFrame> ShmWindowPicture::shown() const {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->shown_from || !impl_->shown_from->addr) return std::nullopt;
    ViewFrame f;
    f.width = static_cast<std::uint32_t>(impl_->shown_w);
    f.height = static_cast<std::uint32_t>(impl_->shown_h);
    const std::uint8_t* p = impl_->shown_from->addr;
    const std::size_t row = f.width * 4, stride = static_cast<std::size_t>(row_bytes(impl_->shown_w));
    f.pixels.resize(row * f.height);
    for (std::uint32_t y = 0; y < f.height; ++y) std::memcpy(f.pixels.data() + y * row, p + y * stride, row);
    return f;
}

}  // namespace pavoret::video
