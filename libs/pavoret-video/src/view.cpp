/*
 * Puts a native child window for decoded video into a Qt window and runs the threads behind it: a
 * decoder thread for each source and one presenter thread that belongs to the window. They meet in
 * ViewShared: the decoder gets its frame slots and counters, the functions here store sizes and
 * settings in it and wake the presenter, and pointer events leave through its handler.
 * create_video_view comes first, and the window stays hidden until place_video_view shows it.
 * Destroying the view stops the source and then joins the presenter.
 */
#include "pavoret-video/view.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <future>
#include <system_error>
#include <thread>

#include <QGuiApplication>
#include <QMouseEvent>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QPointer>
#include <QScreen>
#include <QThread>
#include <QWheelEvent>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>

#include <pavoret-core/log.h>
#include <pavoret-platform/heap.h>
#include <pavoret-platform/threads.h>

#include "pavoret-video/decoder.h"
#include "view_shared.h"

namespace pavoret::video {

namespace {

// The longest that place_video_view holds up its caller for a resized picture. The warning there
// spells out the same 120 ms, so the two change together.
constexpr auto kResizeBound = std::chrono::milliseconds(120);

// Requests such as a new geometry wait in the X connection's buffer until the
// event loop runs; the presenter must see them now, while the UI thread waits.
void flush_window_system() {
    if (!qGuiApp) return;
    // The offscreen platform may answer as X11 without a connection.
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (xcb_connection_t* c = x11 ? x11->connection() : nullptr) xcb_flush(c);
}

double screen_rate(const QScreen* screen) {
    const double hz = screen ? screen->refreshRate() : 0.0;
    // No screen, or a rate outside 10 to 1000 Hz, counts as 60 Hz, so that users of the rate never
    // divide by 0.
    return hz >= 10.0 && hz <= 1000.0 ? hz : 60.0;
}

float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }

PointMapping mapping_of(const ViewShared& s) {
    return {s.client_width, s.client_height, s.stats->width, s.stats->height, s.insets(), s.rotation, s.fit};
}

// The native child window: receives the pointer, owns the presenter thread.
class ViewWindow final : public QWindow {
public:
    explicit ViewWindow(std::shared_ptr<ViewShared> shared) : shared_(std::move(shared)) {}
    // The presenter holds a plain pointer to this window, so it is joined here, before QWindow's
    // own destructor takes the native window away.
    ~ViewWindow() override { stop_presenter(); }

    // Two promises order the hand-over of the context: the new thread tells which QThread it is,
    // this thread moves the context there, and only then may the new one go on. On false the
    // context has not been moved and still belongs to the caller.
    bool start_presenter(QOpenGLContext* context, QSurface* probe) {
        std::promise<QThread*> thread_known;
        std::promise<void> context_moved;
        auto known = thread_known.get_future();
        auto moved = context_moved.get_future();
        auto started = platform::start_named_thread(
            "pavoret-render", [shared = shared_, window = static_cast<QWindow*>(this), context, probe,
                               thread_known = std::move(thread_known), moved = std::move(moved)]() mutable {
                // Qt can move the context only to a thread it knows.
                thread_known.set_value(QThread::currentThread());
                // Rendering before the move is done would use a context that still belongs to the
                // UI thread.
                moved.wait();
                run_render_thread(shared, window, context, probe);
            });
        if (!started) {
            view_log()->warn("render thread: {}", started.error());
            return false;
        }
        presenter_ = std::move(*started);
        // get() blocks until the new thread has named itself. Qt wants the move made from the
        // thread the context lives in, so it cannot be left to the new one.
        context->moveToThread(known.get());
        context_moved.set_value();
        return true;
    }

    void stop_presenter() {
        // The flag is set before the wake, so that a presenter woken by it finds the flag; the
        // join then waits for its end.
        shared_->stopping = true;
        shared_->wake_presenter();
        if (auto failed = presenter_.join()) view_log()->error("render thread: {}", *failed);
    }

protected:
    void exposeEvent(QExposeEvent*) override {
        shared_->exposed = isExposed();
        shared_->wake_presenter(true);
    }

    void mousePressEvent(QMouseEvent* e) override {
        e->accept();
        if (e->button() != Qt::LeftButton) return;
        const auto [x, y] = map(e->position());
        // Positions are fractions of the content, so 0 to 1 is the picture. A press on the border
        // around it starts no drag.
        if (x < 0 || x > 1 || y < 0 || y > 1) return;
        // The grab keeps moves and the release coming to this window when the pointer leaves it
        // during a drag.
        setMouseGrabEnabled(true);
        shared_->pointer_captured = true;
        send({PointerKind::Down, x, y, 0});
    }

    void mouseMoveEvent(QMouseEvent* e) override {
        e->accept();
        // Moves count only between a press inside the picture and its release. They are clamped,
        // so a drag out to x = 1.2 goes on along the edge at 1.0.
        if (!shared_->pointer_captured) return;
        const auto [x, y] = map(e->position());
        send({PointerKind::Move, clamp01(x), clamp01(y), 0});
    }

    void mouseReleaseEvent(QMouseEvent* e) override {
        e->accept();
        switch (e->button()) {
        case Qt::LeftButton: {
            // The exchange ends the drag and tells whether there was one, so an Up is not sent for
            // a press that began outside the picture.
            if (!shared_->pointer_captured.exchange(false)) return;
            setMouseGrabEnabled(false);
            const auto [x, y] = map(e->position());
            send({PointerKind::Up, clamp01(x), clamp01(y), 0});
            return;
        }
        // These buttons act on release and carry no position; their zeros do not mean the top left
        // corner.
        case Qt::RightButton: send({PointerKind::RightButton, 0, 0, 0}); return;
        case Qt::MiddleButton: send({PointerKind::MiddleButton, 0, 0, 0}); return;
        case Qt::BackButton: send({PointerKind::SideButton, 0, 0, 0}); return;
        default: return;
        }
    }

    void wheelEvent(QWheelEvent* e) override {
        e->accept();
        const int delta = e->angleDelta().y();
        // A purely horizontal scroll has no vertical part and sends nothing.
        if (delta == 0) return;
        const auto [x, y] = map(e->position());
        const bool ctrl = e->modifiers().testFlag(Qt::ControlModifier);
        // Qt reports 120 for one notch of a common wheel, so 1.0 is a notch and a fine wheel's 60
        // gives 0.5. The position is not clamped and may lie outside 0 to 1.
        send({ctrl ? PointerKind::CtrlWheel : PointerKind::Wheel, x, y, static_cast<float>(delta) / 120.0f});
    }

private:
    std::pair<float, float> map(QPointF logical) const {
        // Qt gives logical pixels while ViewShared's client size is in device pixels: at a ratio
        // of 1.5 the point (100, 40) becomes (150, 60).
        const double dpr = devicePixelRatio();
        return client_to_content_point(mapping_of(*shared_), static_cast<float>(logical.x() * dpr),
                                       static_cast<float>(logical.y() * dpr));
    }

    void send(const ViewPointerEvent& event) {
        // The handler runs with pointer_mutex held, so set_view_event_handler cannot replace it in
        // the middle of a call.
        std::lock_guard lock(shared_->pointer_mutex);
        if (shared_->pointer_handler) shared_->pointer_handler(event);
    }

    std::shared_ptr<ViewShared> shared_;
    platform::NamedThread presenter_;
};

// Never stands for a view not yet placed: its first placement is not taken for an unchanged one,
// and set_view_cutouts leaves the mask to it.
enum class Shown { Never, Visible, Hidden };

// What place_video_view was last given, in device pixels; a repeated call is recognised by
// comparing with it.
struct Placement {
    std::int32_t x = 0, y = 0, width = 0, height = 0, corner_radius = 0;
    Shown shown = Shown::Never;
};

// The counters as the last view_stats call found them; the rates are the differences from these.
struct StatsBaseline {
    std::uint64_t decoded_frames = 0, presented_frames = 0, received_bytes = 0;
    Clock::time_point at;
};

// The view's shape in the window's logical pixels.
void apply_mask(QWindow& window, const Placement& p, const std::vector<ViewRect>& cutouts) {
    const double dpr = window.devicePixelRatio();
    if (dpr == 1.0) {
        window.setMask(view_region(p.width, p.height, p.corner_radius, cutouts, p.x, p.y));
        return;
    }
    // Left and top edges round down, right and bottom edges up, so a cut-out never gets smaller
    // than asked. At a ratio of 1.5, x = 10 with width 25 runs from 6 to 24 and so becomes 18
    // wide.
    auto lo = [dpr](std::int32_t v) { return static_cast<std::int32_t>(std::floor(v / dpr)); };
    auto hi = [dpr](std::int32_t v) { return static_cast<std::int32_t>(std::ceil(v / dpr)); };
    std::vector<ViewRect> logical;
    for (const ViewRect& c : cutouts)
        logical.push_back({lo(c.x), lo(c.y), hi(c.x + c.width) - lo(c.x), hi(c.y + c.height) - lo(c.y)});
    window.setMask(view_region(hi(p.width), hi(p.height), static_cast<std::int32_t>(std::lround(p.corner_radius / dpr)),
                               logical, lo(p.x), lo(p.y)));
}

}  // namespace

struct VideoView::Impl {
    std::shared_ptr<ViewShared> shared;
    // The parent window may delete its child first. The pointer is then null, and the delete in
    // the destructor does nothing.
    QPointer<ViewWindow> window;
    std::shared_ptr<std::atomic<bool>> decoder_stop;
    platform::NamedThread decoder_thread;

    std::mutex baseline_mutex;
    StatsBaseline baseline;
    // Where both locks are held, placement_mutex is taken first and this one inside it. Taking
    // them the other way round could deadlock place_video_view against set_view_cutouts.
    std::mutex cutouts_mutex;
    std::vector<ViewRect> cutouts;
    std::mutex placement_mutex;
    Placement placement;

    ~Impl() {
        stop_source();
        delete window.data();  // joins the presenter
    }

    // Does not wait for the decoder. The thread is told to stop and detached, and it may outlive
    // the view because it holds its own references to the slots, the counters and its stop flag.
    void stop_source() {
        if (decoder_stop) {
            *decoder_stop = true;
            decoder_stop.reset();
        }
        // The thread ends on its own after its current unit.
        if (decoder_thread.joinable()) decoder_thread.detach();
        {
            // The reset raises the generation, so a picture that the detached thread still
            // publishes is let go instead of shown in the next source's stream.
            std::lock_guard lock(shared->frame_slots->mutex);
            reset_frame_slots(*shared->frame_slots);
            shared->stats->width = 0;
            shared->stats->height = 0;
        }
        shared->wake_presenter(true);
    }
};

VideoView::VideoView(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
VideoView::VideoView(VideoView&&) noexcept = default;
VideoView& VideoView::operator=(VideoView&&) noexcept = default;
// Defaulted here and not in the class, since destroying or moving the unique_ptr needs the
// complete Impl.
VideoView::~VideoView() = default;

Result<VideoView> create_video_view(QWindow* parent) {
    if (!parent) return std::unexpected(std::string("The mirror view needs a window to live in."));
    auto shared = std::make_shared<ViewShared>();
    auto* window = new ViewWindow(shared);
    // The surface type and format have to be set before create(), which makes the native window
    // from them.
    window->setSurfaceType(QSurface::OpenGLSurface);
    QSurfaceFormat format = QSurfaceFormat::defaultFormat();
    format.setSwapInterval(1);
    window->setFormat(format);
    // A click on the picture must not take the keyboard from the main window.
    window->setFlag(Qt::WindowDoesNotAcceptFocus, true);
    window->setParent(parent);
    window->setGeometry(0, 0, 16, 16);
    window->setCursor(Qt::ArrowCursor);
    window->create();
    if (!window->handle()) {
        delete window;
        return std::unexpected(std::string("The mirror view window could not be created."));
    }
    shared->refresh_hz = screen_rate(window->screen());
    // The weak pointer keeps this connection from prolonging the life of the shared state.
    QObject::connect(window, &QWindow::screenChanged, window,
                     [weak = std::weak_ptr<ViewShared>(shared)](QScreen* screen) {
                         if (auto s = weak.lock()) s->refresh_hz = screen_rate(screen);
                     });

    // Until start_presenter succeeds the context is this function's to delete, which the two
    // failure paths below do.
    auto* context = new QOpenGLContext();
    context->setFormat(window->requestedFormat());
    if (!context->create()) {
        delete context;
        delete window;
        return std::unexpected(std::string("OpenGL is not available for the mirror view."));
    }
    // The renderer is asked on a surface of its own (a 1 x 1 pbuffer): the
    // shared-memory output never binds the window, so the GL driver keeps
    // no window-sized back buffer for it (a software one is X shared memory).
    // Made here (the UI thread); goes with the window, after its presenter.
    auto* probe = new QOffscreenSurface(window->screen(), window);
    probe->setFormat(window->requestedFormat());
    probe->create();
    QSurface* probe_surface = probe->isValid() ? static_cast<QSurface*>(probe) : window;
    // Without a presenter thread the view is still returned; its window exists but has nobody to
    // draw it.
    if (!window->start_presenter(context, probe_surface)) delete context;

    auto impl = std::make_unique<VideoView::Impl>();
    impl->shared = shared;
    impl->window = window;
    // The first view_stats call then measures from the view's creation.
    impl->baseline.at = Clock::now();
    return VideoView(std::move(impl));
}

void place_video_view(VideoView& view, std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height,
                      bool visible, std::int32_t corner_radius) {
    VideoView::Impl& v = view.impl();
    ViewShared& s = *v.shared;
    // Zero and negative sizes become 1, since a native window cannot be empty.
    if (width < 2) width = 1;
    if (height < 2) height = 1;
    bool region_changed = false;
    bool shown_changed = false;
    bool on_screen = false;
    {
        std::lock_guard lock(v.placement_mutex);
        Placement& p = v.placement;
        const Shown shown = visible ? Shown::Visible : Shown::Hidden;
        const bool first = p.shown == Shown::Never;
        if (!first && p.x == x && p.y == y && p.width == width && p.height == height && p.shown == shown &&
            p.corner_radius == corner_radius)
            return;
        // Three kinds of change cost different work: a new size or corner radius needs a new mask
        // and a wait for the presenter, a change of visibility a wake, and a mere move little more
        // than new geometry.
        region_changed = first || p.width != width || p.height != height || p.corner_radius != corner_radius;
        shown_changed = first || p.shown != shown;
        const bool moved = first || p.x != x || p.y != y;
        p = {x, y, width, height, corner_radius, shown};
        std::vector<ViewRect> cutouts;
        {
            std::lock_guard cut_lock(v.cutouts_mutex);
            cutouts = v.cutouts;
        }
        // Stored before the geometry changes, so a presenter pass caused by the resize already
        // finds the new size.
        s.client_width = width;
        s.client_height = height;
        s.visible = visible;
        if (ViewWindow* w = v.window) {
            // The position enters the mask only through the cut-outs, which stay where they are
            // while the view moves under them. Without cut-outs a move keeps its mask.
            if (region_changed || (moved && !cutouts.empty())) apply_mask(*w, p, cutouts);
            const double dpr = w->devicePixelRatio();
            // Qt takes logical pixels. The minimum matters for tiny views: a width of 1 at a ratio
            // of 3 is 0.33 and would round to 0.
            w->setGeometry(QRect(static_cast<int>(std::lround(x / dpr)), static_cast<int>(std::lround(y / dpr)),
                                 std::max(1, static_cast<int>(std::lround(width / dpr))),
                                 std::max(1, static_cast<int>(std::lround(height / dpr)))));
            // Read before setVisible, so that a window only now being shown does not count as on
            // the screen and is not waited for below.
            on_screen = w->isExposed();
            w->setVisible(visible);
            flush_window_system();
        }
    }
    // The presenter sleeps while hidden: shown again, it has to look.
    if (shown_changed) s.wake_presenter(true);
    // A window not yet on the screen (first shown, or shown again) has no
    // old picture to replace: the presenter draws it once it is exposed.
    if (!region_changed || !visible || !on_screen) return;

    // The resize handshake: each request takes the next number, and the caller sleeps until the
    // presenter reports that number or a later one. placement_mutex has been released by now, so
    // the wait does not hold up set_view_cutouts.
    std::unique_lock lock(s.resize_mutex);
    const std::uint64_t target = ++s.resize_asked;
    s.resize_requested = target;
    const auto asked_at = Clock::now();
    lock.unlock();
    // Woken without resize_mutex held, so the presenter does not run straight into a lock this
    // thread still has.
    s.wake_presenter();
    lock.lock();
    // The limit counts from asked_at, so time spent on the wake is part of it. The predicate also
    // covers an answer given before the wait begins.
    const bool answered = s.resize_presented_signal.wait_until(lock, asked_at + kResizeBound,
                                                               [&] { return s.resize_presented >= target; });
    const double waited = std::chrono::duration<double, std::milli>(Clock::now() - asked_at).count();
    lock.unlock();
    if (!answered) view_log()->warn("view: resize not presented within 120 ms (OBS may lose the capture)");
    if (std::getenv("TQ_STATS_LOG") && view_log()->should_log(spdlog::level::info))
        view_log()->info("view: resize handshake {:.1f} ms", waited);
}

void set_view_cutouts(VideoView& view, std::span<const ViewRect> cutouts) {
    VideoView::Impl& v = view.impl();
    {
        std::lock_guard lock(v.cutouts_mutex);
        if (std::equal(cutouts.begin(), cutouts.end(), v.cutouts.begin(), v.cutouts.end())) return;
        v.cutouts.assign(cutouts.begin(), cutouts.end());
    }
    std::lock_guard lock(v.placement_mutex);
    // Before the first placement there is no size to build a mask from. The list is stored
    // already, and place_video_view applies it.
    if (v.placement.shown == Shown::Never || !v.window) return;
    std::vector<ViewRect> copy;
    {
        // Read again instead of using the argument: another call may have stored a newer list
        // before placement_mutex was ours, and the last mask set must match the last list stored.
        std::lock_guard cut_lock(v.cutouts_mutex);
        copy = v.cutouts;
    }
    apply_mask(*v.window, v.placement, copy);
    flush_window_system();
}

// Each setting wakes the presenter only when it changed: the UI sets them on
// every tick.
void set_view_insets(VideoView& view, ViewInsets insets) {
    ViewShared& s = *view.impl().shared;
    if (s.insets() == insets) return;
    s.inset_left = insets.left;
    s.inset_top = insets.top;
    s.inset_right = insets.right;
    s.inset_bottom = insets.bottom;
    // One wake after all four stores, so the pass it causes reads the complete new insets.
    s.wake_presenter(true);
}

void set_view_rotation(VideoView& view, std::int32_t degrees) {
    view.impl().shared->set_drawn(view.impl().shared->rotation, degrees);
}
void set_view_background(VideoView& view, std::uint32_t rgb) {
    // Only the 24 colour bits are kept, so 0xFF112233 and 0x112233 are the same background and the
    // second causes no redraw.
    view.impl().shared->set_drawn(view.impl().shared->background, rgb & 0xFFFFFF);
}
void set_view_fit(VideoView& view, ViewFit fit) { view.impl().shared->set_drawn(view.impl().shared->fit, fit); }
void set_view_latest_only(VideoView& view, bool latest_only) { view.impl().shared->latest_only = latest_only; }

void set_view_event_handler(VideoView& view, ViewEventHandler handler) {
    ViewShared& s = *view.impl().shared;
    // Declared outside the locked block, so the old handler and whatever it captured are destroyed
    // after pointer_mutex is free. Once this returns, no call to the old handler is running.
    ViewEventHandler old;
    {
        std::lock_guard lock(s.pointer_mutex);
        old = std::exchange(s.pointer_handler, std::move(handler));
    }
}

ContentInsets view_content_insets(const VideoView& view) {
    const ViewShared& s = *view.impl().shared;
    return content_insets(s.stats->width, s.stats->height, s.insets());
}

std::pair<std::uint32_t, std::uint32_t> rotated_source_size(const VideoView& view) {
    const ContentInsets c = view_content_insets(view);
    const std::int32_t r = view.impl().shared->rotation;
    // A quarter turn swaps the sides: content of 1080 x 2400 is reported as 2400 x 1080 at 90 or
    // 270 degrees.
    if (r == 90 || r == 270) return {c.height, c.width};
    return {c.width, c.height};
}

std::pair<float, float> client_to_content_point(const VideoView& view, float px, float py) {
    return client_to_content_point(mapping_of(*view.impl().shared), px, py);
}

void set_video_source(VideoView& view, std::unique_ptr<core::VideoSource> source) {
    VideoView::Impl& v = view.impl();
    // The old source stops first even when the new one is null, which makes a null source the same
    // as stopping.
    v.stop_source();
    if (!source) return;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::uint64_t generation;
    {
        std::lock_guard lock(v.shared->frame_slots->mutex);
        // Read after the reset in stop_source, so this decoder's pictures carry the current
        // generation and those of earlier decoders do not.
        generation = v.shared->frame_slots->generation;
    }
    // The thread gets shared pointers and its own stop flag but nothing of the view itself,
    // because it is detached on stop and may still run when the view is gone.
    auto started =
        platform::start_named_thread("pavoret-decode", [pool = v.shared->frame_slots, stats = v.shared->stats, stop,
                                                        generation, source = std::move(source)]() mutable {
            try {
                decoder_loop(std::move(pool), std::move(stats), std::move(stop), std::move(source), generation);
            } catch (const std::exception& e) {
                // A source that throws ends its own thread, not the program.
                core::logger("pavoret_video::decoder")->error("decoder thread: {}", e.what());
            }
            // The stream's pictures (3 MiB each at 1080p) are free now; without
            // this they stay resident after Stop until something reuses them.
            platform::release_free_heap();
        });
    if (started) {
        v.decoder_thread = std::move(*started);
        v.decoder_stop = std::move(stop);
    } else {
        // Nothing is shown to the user: the view simply stays empty.
        view_log()->warn("decoder thread: {}", started.error());
        ++v.shared->stats->decode_errors;
    }
}

void stop_video_source(VideoView& view) { view.impl().stop_source(); }

ViewStats view_stats(VideoView& view) {
    VideoView::Impl& v = view.impl();
    const VideoStats& st = *v.shared->stats;
    std::lock_guard lock(v.baseline_mutex);
    const auto now = Clock::now();
    // At least 1 ms, so two calls in quick succession do not divide by 0. Each call starts a new
    // interval, so two pollers would shorten each other's.
    const float dt = std::max(std::chrono::duration<float>(now - v.baseline.at).count(), 0.001f);
    // Each counter is read once, and the same value goes into the rate and the new baseline; a
    // second read would lose what was counted in between.
    const std::uint64_t decoded = st.decoded_frames, presented = st.presented_frames, bytes = st.received_bytes;
    ViewStats out;
    out.superseded_frames = st.superseded_frames;
    out.decoded_fps = static_cast<float>(decoded - v.baseline.decoded_frames) / dt;
    out.presented_fps = static_cast<float>(presented - v.baseline.presented_frames) / dt;
    out.width = static_cast<std::int32_t>(st.width.load());
    out.height = static_cast<std::int32_t>(st.height.load());
    out.decode_ms = static_cast<float>(st.decode_us) / 1000.0f;
    out.present_ms = static_cast<float>(st.present_us) / 1000.0f;
    // Bytes to megabits per second: 1,250,000 bytes in 0.5 s give 20.
    out.bitrate_mbps = static_cast<float>(bytes - v.baseline.received_bytes) * 8.0f / dt / 1'000'000.0f;
    out.gpu_decode = st.gpu_decode;
    v.baseline = {decoded, presented, bytes, now};
    return out;
}

std::optional<ViewFrame> read_view_frame(VideoView& view, std::chrono::milliseconds timeout) {
    return read_view_frame(view_frame_slot(view), timeout);
}

ViewFrameSlot view_frame_slot(const VideoView& view) { return ViewFrameSlot(view.impl().shared); }

std::optional<ViewFrame> read_view_frame(const ViewFrameSlot& slot, std::chrono::milliseconds timeout) {
    ViewShared& s = slot.shared();
    // One reader at a time: a second one gets nothing at once instead of waiting or resetting the
    // first one's request.
    std::unique_lock gate(s.frame_read_gate, std::try_to_lock);
    if (!gate.owns_lock()) return std::nullopt;
    std::unique_lock lock(s.frame_read_mutex);
    // A frame that arrived after an earlier call had given up would be out of date, so it is
    // dropped before asking.
    s.frame_read.reset();
    s.frame_read_requested = true;
    s.wake_presenter();
    const auto deadline = Clock::now() + timeout;
    while (!s.frame_read) {
        // Wake-ups without a frame go back to waiting until the deadline; a frame that arrives
        // just as the time runs out is still taken.
        if (s.frame_read_signal.wait_until(lock, deadline) == std::cv_status::timeout && !s.frame_read) break;
    }
    // Withdrawn after a timeout too, so that no copy is asked for when nobody waits.
    s.frame_read_requested = false;
    std::optional<ViewFrame> out = std::move(s.frame_read);
    // A moved-from optional still holds a value, so it is emptied explicitly.
    s.frame_read.reset();
    return out;
}

std::uint64_t view_presenter_passes(const VideoView& view) { return view.impl().shared->presenter_passes; }
std::uint64_t view_presenter_tick_waits(const VideoView& view) { return view.impl().shared->presenter_tick_waits; }

void set_view_present_observer(VideoView& view, std::function<void(const PresentRecord&)> observer) {
    ViewShared& s = *view.impl().shared;
    std::lock_guard lock(s.observer_mutex);
    s.present_observer = std::move(observer);
}

// The view keeps ownership. The result is null once the parent has deleted the window.
QWindow* view_window(const VideoView& view) { return view.impl().window.data(); }

}  // namespace pavoret::video
