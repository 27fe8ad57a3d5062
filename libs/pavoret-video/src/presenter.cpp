// The presenter thread: the loop that takes the picture of the frame slots
// to the view's child window through one output (picture_output.h), answers
// resize handshakes and frame reads, and paces itself to the display. On a
// software renderer the picture is scaled on the CPU (scale_ahead.h) and put
// into the window through X shared memory (copied by GL where the server
// cannot share it); on a hardware one a shader scales and converts it.
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string_view>
#include <thread>

#include <QOpenGLContext>
#include <QOpenGLExtraFunctions>
#include <QWindow>

#include <pavoret-core/log.h>

#include "pavoret-video/decoder.h"
#include "pavoret-video/gl_turns.h"
#include "pavoret-video/picture_pool.h"
#include "pavoret-video/picture_scaler.h"
#include "pavoret-video/stats_log.h"
#include "pavoret-video/swap_pacing.h"
#include "picture_output.h"
#include "scale_ahead.h"
#include "shm_picture.h"
#include "short_slices.h"
#include "view_shared.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace pavoret::video {

namespace {

constexpr auto kLatencyWaitBound = std::chrono::milliseconds(100);
constexpr auto kPictureWait = std::chrono::milliseconds(50);
constexpr auto kRestartPause = std::chrono::milliseconds(100);
// One scale split over more threads than this gains nothing measurable.
constexpr int kMostScaleThreads = 8;

// Which way pictures reach the screen: scaled on the CPU and put into the
// window through X shared memory (a software renderer, where the X server
// can share our memory), scaled and copied by GL (a software renderer
// without it), or filtered and converted by the shader (a hardware one).
// TQ_PICTURE=xshm, =scaled or =shader forces one, for tests.
enum class PicturePath { Shader, Scaled, Shm };
constexpr PicturePath kSoftwarePath = PicturePath::Shm;

PicturePath choose_picture_path(bool software_renderer) {
    if (const char* forced = std::getenv("TQ_PICTURE")) {
        const std::string_view v(forced);
        if (v == "shader") return PicturePath::Shader;
        if (v == "scaled") return PicturePath::Scaled;
        if (v == "xshm") return PicturePath::Shm;
    }
    return software_renderer ? kSoftwarePath : PicturePath::Shader;
}

// Ending takes the drawing turn as drawing does (GL calls outside it are
// what crashed llvmpipe), however long a window's frame keeps it, up to
// kEndTurnWait (five times the drawing patience): the UI thread waits for
// the presenter to end, so a frame that never ended (its turn never given
// back) must not hold it for good.
// False when the turn did not come: nothing of GL may be touched then.
constexpr auto kEndTurnWait = std::chrono::seconds(10);
// The last such wait on this thread ran out: the thread's end waits no more.
thread_local bool t_end_turn_lost = false;

bool take_turn_to_end(std::optional<SoftwareDrawingTurn>& turn) {
    const auto deadline = std::chrono::steady_clock::now() + kEndTurnWait;
    for (bool told = false;;) {
        turn.emplace();
        if (turn->may_draw()) {
            t_end_turn_lost = false;
            return true;
        }
        turn.reset();
        if (std::chrono::steady_clock::now() >= deadline) {
            t_end_turn_lost = true;
            view_log()->warn("render: no drawing turn in {} s; the OpenGL context is left as it is",
                             std::chrono::duration_cast<std::chrono::seconds>(kEndTurnWait).count());
            return false;
        }
        if (!told) {
            told = true;
            view_log()->warn("render: waiting for the drawing turn to end (a window's frame keeps it)");
        }
    }
}

std::uint32_t saturated_us(Clock::duration d) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(us, 0, UINT32_MAX));
}

void answer_resize(ViewShared& s, std::uint64_t target) {
    std::lock_guard lock(s.resize_mutex);
    if (s.resize_presented < target) {
        s.resize_presented = target;
        s.resize_presented_signal.notify_all();
    }
}

// One run of the presenter's swap chain: its output and what it keeps from
// pass to pass. A pass waits for something to draw, takes the picture from
// the slots, scales it (software renderer) outside the drawing turn, then
// has the output present it (in the turn where it draws with GL), and last
// tells what it presented.
class PresentRun {
public:
    PresentRun(ViewShared& s, QWindow& window, QOpenGLContext& context, QSurface& probe)
        : s_(s),
          window_(window),
          context_(context),
          probe_(probe),
          pool_(*s.frame_slots),
          stats_(*s.stats),
          last_seen_resize_(s.resize_requested),
          last_seen_redraw_(s.redraw_requested) {}
    // The GL objects go in a turn of their own (after the pass's turn
    // ended), waited for; without it they are left to go with the context.
    ~PresentRun() {
        ahead_.reset();
        if (!surface_) return;
        std::optional<SoftwareDrawingTurn> turn;
        if (take_turn_to_end(turn)) {
            output_.reset();
            surface_.reset();
        } else {
            output_->forget();
            surface_->forget();
        }
    }
    PresentRun(const PresentRun&) = delete;
    PresentRun& operator=(const PresentRun&) = delete;

    Result<void> run() {
        while (!s_.stopping) {
            const auto pass_start = Clock::now();
            wait_for_previous_frame();
            wait_for_work();
            ++s_.presenter_passes;
            last_seen_resize_ = s_.resize_requested;
            const std::uint64_t redraw = s_.redraw_requested;
            if (redraw != last_seen_redraw_) on_screen_known_ = false;
            last_seen_redraw_ = redraw;
            if (s_.stopping) break;
            if (auto drawn = pass(pass_start, Clock::now()); !drawn) return drawn;
        }
        return {};
    }

private:
    // The frame-latency wait: the previous frame done on the GPU (in a
    // turn: it flushes), then, when the swap did not wait for the display
    // (Xvfb, vsync off), the next refresh tick, so that no mode ever spins.
    // An output without a swap waits for no tick: a pass of it comes only
    // with work (a new picture, a change, a read), except in "vblank" mode.
    void wait_for_previous_frame() {
        if (output_ && output_->needs_turn()) {
            SoftwareDrawingTurn turn;
            if (turn.may_draw()) surface_->wait_previous_frame();
        }
        // Two pictures waiting means the presenter is already behind: it
        // goes on at once instead of waiting for the tick.
        if (pace_by_ticks_ && last_swap_start_) {
            const auto pass_start = Clock::now();
            const auto period = refresh_period();
            const auto ticks = (*last_swap_start_ - epoch_) / period + 1;
            const auto next_tick = std::min(epoch_ + ticks * period, pass_start + kLatencyWaitBound);
            const auto behind = [&] { return pool_.queue.size() > 1 || s_.stopping; };
            std::unique_lock lock(pool_.mutex);
            if (behind() || next_tick <= pass_start) return;
            ++s_.presenter_tick_waits;
            pool_.signal.wait_until(lock, next_tick, behind);
        }
    }

    // Everything that changes what the window shows wakes this wait, so an
    // idle view sleeps until then; the pacing log alone needs a pass at
    // least every 50 ms, and a frame skipped for want of the turn is tried
    // again at once (the turn's own wait paces that).
    void wait_for_work() {
        if (vblank_mode_) return;
        const auto something_to_do = [&] {
            return !pool_.queue.empty() || s_.frame_read_requested || s_.stopping || retry_skipped_ ||
                   s_.resize_requested != last_seen_resize_ || s_.redraw_requested != last_seen_redraw_;
        };
        std::unique_lock lock(pool_.mutex);
        if (present_every_pass_) pool_.signal.wait_until(lock, Clock::now() + kPictureWait, something_to_do);
        else pool_.signal.wait(lock, something_to_do);
    }

    Result<void> pass(Clock::time_point pass_start, Clock::time_point after_wait) {
        std::uint64_t resize_target;
        {
            std::lock_guard lock(s_.resize_mutex);
            resize_target = s_.resize_asked;
        }
        const std::int32_t w = std::max<std::int32_t>(s_.client_width, 1),
                           h = std::max<std::int32_t>(s_.client_height, 1);
        // One reading of both flags decides and is waited on: read again
        // after the decision, an exposure that came in between would be
        // taken as the state to wait out, and the presenter would sleep on
        // an exposed window, drawing nothing until the next resize.
        const bool shown = s_.visible, mapped = s_.exposed;
        if (!shown || !mapped) {
            wait_while_hidden(shown, mapped, resize_target);
            return {};
        }
        if (!output_) {
            if (auto started = start_output(w, h); !started) return started;
            if (!output_) {
                retry_skipped_ = true;  // no turn: tried again
                return {};
            }
        }
        take_picture();
        taken_at_ = Clock::now();
        const DrawnState state{have_picture_, have_picture_ ? picture_.seq : 0, w, h, s_.insets(), s_.rotation, s_.fit,
                               s_.background};
        if (!present_every_pass_ && on_screen_known_ && on_screen_ == state && !s_.frame_read_requested) {
            answer_resize(s_, resize_target);
            drop_picture(picture_.frame);
            return {};
        }
        PicturePlacement at;
        const AVFrame* scaled = nullptr;
        if (have_picture_) {
            at = place_picture(picture_.crop, w, h, state.insets, state.rotation, state.fit);
            // On the CPU's cores, outside the turn: the windows draw meanwhile.
            if (output_->wants_scaled()) {
                scaled = ahead_->collect(picture_.seq, at);
                if (!scaled) scaled = ahead_->scale_now(*picture_.frame, at);
            }
        }
        scaled_at_ = Clock::now();
        // Scaling the next picture ahead pays where a present waits (a
        // swap). A put is done at once: the presenter is idle when the next
        // picture comes and scales it itself with the helpers, the picture
        // going straight to the put without a hand-over between threads.
        const std::function<void()> scaled_taken = [&] {
            if (output_->swaps())
                ahead_->arm(picture_.seq, {state.width, state.height, state.insets, state.rotation, state.fit});
        };
        const auto presented =
            present({state, have_picture_ ? &picture_ : nullptr, at, scaled, scaled_taken, !on_screen_known_});
        if (!presented) return std::unexpected(presented.error());
        if (!*presented) {
            if (output_->failed()) move_to_gl_copies();
            // No turn: the frame is skipped and tried again.
            on_screen_known_ = false;
            retry_skipped_ = true;
            drop_picture(picture_.frame);
            return {};
        }
        retry_skipped_ = false;
        on_screen_ = state;
        on_screen_known_ = true;
        if ((*presented)->kept_a_copy) let_go_of_uploaded_picture();
        tell_presented(**presented, pass_start, after_wait);
        answer_resize(s_, resize_target);
        drop_picture(picture_.frame);
        return {};
    }

    // The output's present, in the turn where it draws with GL. Nothing
    // without the turn; a context that cannot be made current ends the run.
    Result<std::optional<Presented>> present(const PresentJob& job) {
        if (!output_->needs_turn()) return output_->present(job);
        SoftwareDrawingTurn turn;
        if (!turn_given(turn)) return std::nullopt;
        if (!surface_->make_current()) return std::unexpected(std::string("the OpenGL context cannot be made current"));
        auto presented = output_->present(job);
        // The software rasteriser's threads finish this frame inside the
        // turn, so that no other context meets it half drawn.
        if (turn.held()) surface_->finish();
        return presented;
    }

    // Nothing to draw on until the view is shown or mapped (a hidden view
    // answers neither frame reads nor resizes).
    void wait_while_hidden(bool shown, bool mapped, std::uint64_t resize_target) {
        on_screen_known_ = false;
        // Shown but not mapped yet: nothing can reach the screen, so the UI need not wait.
        if (shown) answer_resize(s_, resize_target);
        std::unique_lock lock(pool_.mutex);
        pool_.signal.wait(lock, [&] {
            return s_.stopping || s_.visible != shown || s_.exposed != mapped ||
                   (shown && s_.resize_requested != last_seen_resize_);
        });
    }

    // Without the turn it makes nothing (the pass is tried again); an error
    // ends the run.
    Result<void> start_output(std::int32_t w, std::int32_t h) {
        SoftwareDrawingTurn turn;
        if (!turn_given(turn)) return {};
        if (!context_.makeCurrent(&probe_))
            return std::unexpected(std::string("the OpenGL context cannot be made current"));
        const auto* name = reinterpret_cast<const char*>(context_.functions()->glGetString(GL_RENDERER));
        note_gl_renderer(name ? name : "");
        PicturePath path = choose_picture_path(is_software_renderer(name ? name : ""));
        if (path == PicturePath::Shm && shm_refused_) path = PicturePath::Scaled;
        std::unique_ptr<ShmWindowPicture> shm;
        if (path == PicturePath::Shm) {
            auto opened = ShmWindowPicture::open(window_.winId());
            if (opened) {
                shm = std::move(*opened);
            } else {
                view_log()->warn("render: pictures go through OpenGL instead of X shared memory: {}", opened.error());
                path = PicturePath::Scaled;
            }
        }
        if (path != PicturePath::Shader) ahead_.emplace(pool_, std::min(allowed_cores(), kMostScaleThreads));
        view_log()->info(
            "render: OpenGL renderer {}{}; pictures {}", name ? name : "unknown",
            gl_turns_needed() ? " (software: drawing in turns with the window)" : "",
            path == PicturePath::Shm      ? fmt::format("scaled on {} threads into X shared memory", ahead_->threads())
            : path == PicturePath::Scaled ? fmt::format("scaled on {} threads and copied", ahead_->threads())
                                          : std::string("drawn by the shader"));
        if (shm) {
            // No GL on the window: no back buffer of its size.
            context_.doneCurrent();
            output_ = make_shm_output(s_, std::move(shm));
            ahead_->set_output_memory(output_->scaled_memory());
            return {};
        }
        if (!context_.makeCurrent(&window_))
            return std::unexpected(std::string("the OpenGL context cannot be made current"));
        surface_.emplace(window_, context_);
        if (auto ready = surface_->init(); !ready) {
            surface_.reset();
            ahead_.reset();
            return ready;
        }
        output_ = path == PicturePath::Scaled ? make_gl_copy_output(s_, *surface_) : make_shader_output(s_, *surface_);
        // A software drawable learns a new size only after a swap: when the
        // window changed since it was bound, swap an empty frame so that
        // the first picture covers the whole window.
        if (surface_->bound_size() != std::pair{w, h}) {
            surface_->clear(w, h, s_.background);
            surface_->swap();
        }
        if (turn.held()) surface_->finish();
        return {};
    }

    // The shared-memory output failed: GL copies from now on, started by
    // the next pass (the window is bound to GL then). The scaler is idle
    // (collected, never armed for a put) and goes before the memory it writes.
    void move_to_gl_copies() {
        shm_refused_ = true;
        ahead_.reset();
        output_.reset();
    }

    // Whether the turn came; a software renderer without it draws nothing
    // (two contexts drawing at once crash llvmpipe), told once.
    bool turn_given(const SoftwareDrawingTurn& turn) {
        if (turn.may_draw()) return true;
        if (!turn_overdue_told_) {
            turn_overdue_told_ = true;
            view_log()->warn("render: the window kept the drawing turn for over 2 s; frames wait for it (told once)");
        }
        return false;
    }

    // The picture of this pass from the slots, into `picture_`.
    void take_picture() {
        have_picture_ = false;
        shown_slot_.reset();
        std::lock_guard lock(pool_.mutex);
        const TakenSlot taken = take_frame_slot_for_pass(pool_, s_.latest_only);
        stats_.superseded_frames += taken.dropped;
        if (!taken.found) return;
        const FrameSlot& slot = pool_.entries[taken.index];
        drop_picture(picture_.frame);
        // A presenting slot let go of its picture once the output held a
        // copy (see below): drawing it again needs no picture.
        const bool held = slot.frame && slot.frame->buf[0];
        if (held ? av_frame_ref(picture_.frame, slot.frame) == 0 : output_->holds(slot.seq, slot.width, slot.height)) {
            have_picture_ = true;
            shown_slot_ = taken.index;
            picture_.crop = slot.crop;
            picture_.width = slot.width;
            picture_.height = slot.height;
            picture_.seq = slot.seq;
            picture_.published_at = slot.published_at;
            picture_.input_at = slot.input_at;
        }
    }

    // The output holds a copy now (the shader's textures): the presenting
    // slot gives its picture back to the decoder's pool, which then needs
    // one picture fewer (3 MiB at 1080p). A scaled picture keeps it: a
    // resize scales it again.
    void let_go_of_uploaded_picture() {
        if (!shown_slot_) return;
        drop_picture(picture_.frame);
        std::lock_guard lock(pool_.mutex);
        FrameSlot& slot = pool_.entries[*shown_slot_];
        if (pool_.presenting == *shown_slot_ && slot.seq == picture_.seq && slot.frame &&
            std::find(pool_.queue.begin(), pool_.queue.end(), *shown_slot_) == pool_.queue.end())
            drop_picture(slot.frame);
    }

    // Pacing, statistics, the present observer and the pacing log.
    void tell_presented(const Presented& p, Clock::time_point pass_start, Clock::time_point after_wait) {
        const bool new_picture = p.drawn && picture_.seq != last_presented_seq_;
        last_swap_start_ = p.before_present;
        // X shared memory has no scan-out to wait for: the next picture goes
        // as soon as it is scaled, unless every pass must present (no spin).
        pace_by_ticks_ = output_->swaps() ? swap_pacing_.after_swap(p.before_present, p.after_present, refresh_period())
                                          : vblank_mode_;
        if (new_picture) {
            ++stats_.presented_frames;
            last_presented_seq_ = picture_.seq;
            if (picture_.published_at) stats_.present_us = saturated_us(p.after_present - *picture_.published_at);
            std::lock_guard lock(s_.observer_mutex);
            if (s_.present_observer)
                s_.present_observer({picture_.seq, picture_.input_at, picture_.published_at, p.after_present, taken_at_,
                                     scaled_at_, p.before_present});
        }
        if (stats_enabled_) {
            const PassRecord pass{pass_start,    after_wait,   p.before_present, p.after_present,
                                  have_picture_, picture_.seq, new_picture,      picture_.published_at};
            for (const auto& line : stats_log_.record(pass, Clock::now())) view_log()->info("{}", line);
        }
    }

    Clock::duration refresh_period() const {
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / s_.refresh_hz));
    }

    ViewShared& s_;
    QWindow& window_;
    QOpenGLContext& context_;
    QSurface& probe_;
    FrameSlots& pool_;
    VideoStats& stats_;
    const bool stats_enabled_ = std::getenv("TQ_STATS_LOG") != nullptr;
    const bool vblank_mode_ = [] {
        const char* mode = std::getenv("TQ_PRESENT");
        return mode && std::string_view(mode) == "vblank";
    }();
    // "vblank" mode and the pacing log are about one present per pass.
    const bool present_every_pass_ = vblank_mode_ || stats_enabled_;
    PresenterStatsLog stats_log_;
    // Made at the first pass that can draw: the GL drawable learns the
    // window's size when the context is first bound.
    std::optional<GlSurface> surface_;
    std::unique_ptr<PictureOutput> output_;
    std::optional<ScaleAhead> ahead_;  // scales every picture an output wants scaled; after output_: it may write there
    Picture picture_;
    bool have_picture_ = false;
    Clock::time_point taken_at_, scaled_at_;  // of this pass's picture
    std::optional<std::size_t> shown_slot_;
    std::uint64_t last_presented_seq_ = UINT64_MAX;
    std::uint64_t last_seen_resize_, last_seen_redraw_;
    const Clock::time_point epoch_ = Clock::now();
    std::optional<Clock::time_point> last_swap_start_;
    SwapPacing swap_pacing_;
    bool pace_by_ticks_ = false;  // not before the first swap
    DrawnState on_screen_;
    bool on_screen_known_ = false;  // false: what the window shows is unknown, draw
    bool turn_overdue_told_ = false;
    bool shm_refused_ = false;    // the X server refused a put: GL copies
    bool retry_skipped_ = false;  // a frame went undrawn for want of the turn
};

Result<void> present_loop(ViewShared& s, QWindow& window, QOpenGLContext& context, QSurface& probe) {
    PresentRun run(s, window, context, probe);
    return run.run();
}

}  // namespace

void run_render_thread(std::shared_ptr<ViewShared> shared, QWindow* window, QOpenGLContext* context, QSurface* probe) {
    request_short_slices();
    for (int attempt = 1; !shared->stopping; ++attempt) {
        auto ended = present_loop(*shared, *window, *context, *probe);
        if (ended) break;
        if (attempt <= 20 || attempt % 100 == 0)
            view_log()->warn("render: {}; starting the swap chain again ({})", ended.error(), attempt);
        std::this_thread::sleep_for(kRestartPause);
    }
    // Without the turn the context is left as it is: no GL call outside it.
    std::optional<SoftwareDrawingTurn> turn;
    if (t_end_turn_lost || !take_turn_to_end(turn)) return;
    context->doneCurrent();
    delete context;
}

}  // namespace pavoret::video
