// The presenter thread: draws the picture of the frame slots into the view's
// child window with its own OpenGL context, answers resize handshakes and
// frame reads, and paces itself to the display.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

#include <QOpenGLContext>
#include <QOpenGLExtraFunctions>
#include <QWindow>

#include <pavoret-core/log.h>

#include "pavoret-video/gl_turns.h"
#include "pavoret-video/stats_log.h"
#include "pavoret-video/swap_pacing.h"
#include "view_shared.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace pavoret::video {

namespace {

constexpr auto kLatencyWaitBound = std::chrono::milliseconds(100);
constexpr auto kPictureWait = std::chrono::milliseconds(50);
constexpr auto kRestartPause = std::chrono::milliseconds(100);

// One quad, generated from the vertex index. The destination fraction
// (`span`, the part of the fitted rectangle inside the window) is turned
// back into the picture's orientation and mapped into the source rectangle.
constexpr const char* kVertexShader = R"(#version 130
uniform vec4 span;
uniform int turn;
uniform vec4 source;
out vec2 tc;
void main() {
    vec2 corner = vec2(float(gl_VertexID & 1), float(gl_VertexID >> 1));
    vec2 uv = mix(span.xy, span.zw, corner);
    vec2 s = uv;
    if (turn == 1) s = vec2(uv.y, 1.0 - uv.x);
    else if (turn == 2) s = vec2(1.0) - uv;
    else if (turn == 3) s = vec2(1.0 - uv.y, uv.x);
    tc = mix(source.xy, source.zw, s);
    gl_Position = vec4(corner.x * 2.0 - 1.0, 1.0 - corner.y * 2.0, 0.0, 1.0);
}
)";

// BT.709 limited-range YUV to full-range RGB. Sampling is kept half a texel
// inside the source rectangle so that padding rows never bleed in.
constexpr const char* kFragmentShader = R"(#version 130
in vec2 tc;
uniform sampler2D plane_y;
uniform sampler2D plane_u;
uniform sampler2D plane_v;
uniform vec4 clamp_y;
uniform vec4 clamp_c;
out vec4 color;
void main() {
    float y = texture(plane_y, clamp(tc, clamp_y.xy, clamp_y.zw)).r;
    vec2 tcc = clamp(tc, clamp_c.xy, clamp_c.zw);
    float cb = (texture(plane_u, tcc).r * 255.0 - 128.0) / 224.0;
    float cr = (texture(plane_v, tcc).r * 255.0 - 128.0) / 224.0;
    float l = (y * 255.0 - 16.0) / 219.0;
    vec3 rgb = vec3(l + 1.5748 * cr, l - 0.1873 * cb - 0.4681 * cr, l + 1.8556 * cb);
    color = vec4(clamp(rgb, 0.0, 1.0), 1.0);
}
)";

struct Picture {
    AVFrame* frame = nullptr;
    CropRect crop;
    std::uint32_t width = 0, height = 0;
    std::uint64_t seq = 0;
    std::optional<Clock::time_point> published_at, input_at;

    Picture() : frame(av_frame_alloc()) {}
    ~Picture() { av_frame_free(&frame); }
    Picture(const Picture&) = delete;
    Picture& operator=(const Picture&) = delete;
};

class Renderer {
public:
    Renderer(QOpenGLContext& context, QOpenGLExtraFunctions& gl) : context_(context), gl_(gl) {}
    ~Renderer() {
        if (fence_) gl_.glDeleteSync(fence_);
        if (textures_[0]) gl_.glDeleteTextures(3, textures_);
        if (vao_) gl_.glDeleteVertexArrays(1, &vao_);
        if (program_) gl_.glDeleteProgram(program_);
    }

    Result<void> init() {
        const auto version = context_.format().version();
        if (version < qMakePair(3, 0)) return std::unexpected(fmt::format("OpenGL 3.0 is needed, this context has {}.{}", version.first, version.second));
        GLuint vs = 0, fs = 0;
        auto compiled = compile(GL_VERTEX_SHADER, kVertexShader, vs);
        if (compiled) compiled = compile(GL_FRAGMENT_SHADER, kFragmentShader, fs);
        if (compiled) {
            program_ = gl_.glCreateProgram();
            gl_.glAttachShader(program_, vs);
            gl_.glAttachShader(program_, fs);
            gl_.glLinkProgram(program_);
            GLint ok = 0;
            gl_.glGetProgramiv(program_, GL_LINK_STATUS, &ok);
            if (!ok) compiled = std::unexpected(std::string("the picture shader does not link"));
        }
        if (vs) gl_.glDeleteShader(vs);
        if (fs) gl_.glDeleteShader(fs);
        if (!compiled) return compiled;
        gl_.glUseProgram(program_);
        gl_.glUniform1i(gl_.glGetUniformLocation(program_, "plane_y"), 0);
        gl_.glUniform1i(gl_.glGetUniformLocation(program_, "plane_u"), 1);
        gl_.glUniform1i(gl_.glGetUniformLocation(program_, "plane_v"), 2);
        loc_span_ = gl_.glGetUniformLocation(program_, "span");
        loc_turn_ = gl_.glGetUniformLocation(program_, "turn");
        loc_source_ = gl_.glGetUniformLocation(program_, "source");
        loc_clamp_y_ = gl_.glGetUniformLocation(program_, "clamp_y");
        loc_clamp_c_ = gl_.glGetUniformLocation(program_, "clamp_c");
        gl_.glGenVertexArrays(1, &vao_);
        gl_.glGenTextures(3, textures_);
        for (GLuint t : textures_) {
            gl_.glBindTexture(GL_TEXTURE_2D, t);
            gl_.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
            gl_.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
            gl_.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
            gl_.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        }
        return {};
    }

    // The drawable's size when the context was first bound (GL sets the
    // first viewport to it).
    std::pair<std::int32_t, std::int32_t> bound_size() {
        GLint viewport[4] = {0, 0, 0, 0};
        gl_.glGetIntegerv(GL_VIEWPORT, viewport);
        return {viewport[2], viewport[3]};
    }

    void finish() { gl_.glFinish(); }

    // Waits for the previous frame to finish on the GPU (at most 100 ms).
    void wait_previous_frame() {
        if (!fence_) return;
        gl_.glClientWaitSync(fence_, GL_SYNC_FLUSH_COMMANDS_BIT,
                             static_cast<GLuint64>(std::chrono::nanoseconds(kLatencyWaitBound).count()));
        gl_.glDeleteSync(fence_);
        fence_ = nullptr;
    }

    void fence_frame() {
        if (fence_) gl_.glDeleteSync(fence_);
        fence_ = gl_.glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    }

    void clear(std::int32_t w, std::int32_t h, std::uint32_t background) {
        gl_.glBindFramebuffer(GL_FRAMEBUFFER, context_.defaultFramebufferObject());
        gl_.glViewport(0, 0, w, h);
        gl_.glClearColor(((background >> 16) & 0xFF) / 255.0f, ((background >> 8) & 0xFF) / 255.0f,
                         (background & 0xFF) / 255.0f, 1.0f);
        gl_.glClear(GL_COLOR_BUFFER_BIT);
    }

    // Draws the picture; returns the window rectangle it covers (for reads).
    std::optional<DestRect> draw(const Picture& p, std::int32_t w, std::int32_t h, ViewInsets insets, std::int32_t rotation,
                                 ViewFit fit) {
        if (!upload(p)) return std::nullopt;
        CropRect src = p.crop;
        const std::int32_t half_w = src.width() / 2, half_h = src.height() / 2;
        src.left += std::min<std::int64_t>(insets.left, half_w);
        src.right -= std::min<std::int64_t>(insets.right, half_w);
        src.top += std::min<std::int64_t>(insets.top, half_h);
        src.bottom -= std::min<std::int64_t>(insets.bottom, half_h);
        const DestRect dest = fit_content_rect(w, h, static_cast<std::uint32_t>(std::max(src.width(), 0)),
                                               static_cast<std::uint32_t>(std::max(src.height(), 0)), rotation, fit);
        // The part of the fitted rectangle inside the window, and the same
        // part as fractions of it; the shader turns those into source cuts.
        DestRect visible{std::max(dest.left, 0), std::max(dest.top, 0), std::min(dest.right, w), std::min(dest.bottom, h)};
        float span[4] = {0, 0, 1, 1};
        if (visible.width() <= 0 || visible.height() <= 0 || src.width() <= 0 || src.height() <= 0) {
            src = p.crop;
            visible = {0, 0, w, h};
        } else {
            const float dw = static_cast<float>(std::max(dest.width(), 1));
            const float dh = static_cast<float>(std::max(dest.height(), 1));
            span[0] = static_cast<float>(visible.left - dest.left) / dw;
            span[1] = static_cast<float>(visible.top - dest.top) / dh;
            span[2] = static_cast<float>(visible.right - dest.left) / dw;
            span[3] = static_cast<float>(visible.bottom - dest.top) / dh;
        }
        const float tw = static_cast<float>(p.width), th = static_cast<float>(p.height);
        const float cw = static_cast<float>((p.width + 1) / 2), ch = static_cast<float>((p.height + 1) / 2);
        const float s[4] = {src.left / tw, src.top / th, src.right / tw, src.bottom / th};
        const float hy = 0.5f / tw, vy = 0.5f / th, hc = 0.5f / cw, vc = 0.5f / ch;
        gl_.glViewport(visible.left, h - visible.bottom, visible.width(), visible.height());
        gl_.glUseProgram(program_);
        gl_.glUniform4f(loc_span_, span[0], span[1], span[2], span[3]);
        gl_.glUniform1i(loc_turn_, rotation == 90 ? 1 : rotation == 180 ? 2 : rotation == 270 ? 3 : 0);
        gl_.glUniform4f(loc_source_, s[0], s[1], s[2], s[3]);
        gl_.glUniform4f(loc_clamp_y_, s[0] + hy, s[1] + vy, s[2] - hy, s[3] - vy);
        gl_.glUniform4f(loc_clamp_c_, s[0] + hc, s[1] + vc, s[2] - hc, s[3] - vc);
        for (int i = 0; i < 3; ++i) {
            gl_.glActiveTexture(GL_TEXTURE0 + i);
            gl_.glBindTexture(GL_TEXTURE_2D, textures_[i]);
        }
        gl_.glBindVertexArray(vao_);
        gl_.glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        gl_.glBindVertexArray(0);
        return visible;
    }

    // The picture `seq` of that coded size is in the textures already.
    bool holds(std::uint64_t seq, std::uint32_t width, std::uint32_t height) const {
        return seq != 0 && seq == uploaded_seq_ && width == tex_w_ && height == tex_h_;
    }

    // The drawn rectangle from the back buffer, top row first, B G R A.
    std::optional<ViewFrame> read_back_rect(const DestRect& r, std::int32_t h) {
        if (r.width() <= 0 || r.height() <= 0) return std::nullopt;
        ViewFrame f;
        f.width = static_cast<std::uint32_t>(r.width());
        f.height = static_cast<std::uint32_t>(r.height());
        const std::size_t row = f.width * 4;
        Bytes bottom_up(row * f.height);
        gl_.glPixelStorei(GL_PACK_ALIGNMENT, 1);
        gl_.glReadPixels(r.left, h - r.bottom, r.width(), r.height(), GL_BGRA, GL_UNSIGNED_BYTE, bottom_up.data());
        if (gl_.glGetError() != GL_NO_ERROR) return std::nullopt;
        f.pixels.resize(bottom_up.size());
        for (std::uint32_t y = 0; y < f.height; ++y)
            std::memcpy(f.pixels.data() + y * row, bottom_up.data() + (f.height - 1 - y) * row, row);
        return f;
    }

private:
    Result<void> compile(GLenum type, const char* text, GLuint& out) {
        out = gl_.glCreateShader(type);
        gl_.glShaderSource(out, 1, &text, nullptr);
        gl_.glCompileShader(out);
        GLint ok = 0;
        gl_.glGetShaderiv(out, GL_COMPILE_STATUS, &ok);
        if (ok) return {};
        char info[512] = {};
        gl_.glGetShaderInfoLog(out, sizeof info, nullptr, info);
        return std::unexpected(fmt::format("the picture shader does not compile: {}", info));
    }

    bool upload(const Picture& p) {
        if (p.seq == uploaded_seq_ && p.width == tex_w_ && p.height == tex_h_) return true;
        const AVFrame* f = p.frame;
        if (!f->data[0] || !f->data[1] || !f->data[2] || f->linesize[0] <= 0 || f->linesize[1] <= 0 || f->linesize[2] <= 0)
            return false;
        const GLsizei sizes[3][2] = {{static_cast<GLsizei>(p.width), static_cast<GLsizei>(p.height)},
                                     {static_cast<GLsizei>((p.width + 1) / 2), static_cast<GLsizei>((p.height + 1) / 2)},
                                     {static_cast<GLsizei>((p.width + 1) / 2), static_cast<GLsizei>((p.height + 1) / 2)}};
        const bool resized = p.width != tex_w_ || p.height != tex_h_;
        gl_.glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        for (int i = 0; i < 3; ++i) {
            gl_.glActiveTexture(GL_TEXTURE0 + i);
            gl_.glBindTexture(GL_TEXTURE_2D, textures_[i]);
            gl_.glPixelStorei(GL_UNPACK_ROW_LENGTH, f->linesize[i]);
            if (resized)
                gl_.glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, sizes[i][0], sizes[i][1], 0, GL_RED, GL_UNSIGNED_BYTE, f->data[i]);
            else
                gl_.glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, sizes[i][0], sizes[i][1], GL_RED, GL_UNSIGNED_BYTE, f->data[i]);
        }
        gl_.glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        tex_w_ = p.width;
        tex_h_ = p.height;
        uploaded_seq_ = p.seq;
        return true;
    }

    QOpenGLContext& context_;
    QOpenGLExtraFunctions& gl_;
    GLuint program_ = 0, vao_ = 0;
    GLuint textures_[3] = {0, 0, 0};
    GLint loc_span_ = -1, loc_turn_ = -1, loc_source_ = -1, loc_clamp_y_ = -1, loc_clamp_c_ = -1;
    std::uint32_t tex_w_ = 0, tex_h_ = 0;
    std::uint64_t uploaded_seq_ = 0;
    GLsync fence_ = nullptr;
};

// What one drawn frame depends on. A pass where none of it changed leaves
// the screen as it is (unless every pass must present): drawing the same frame again costs a whole frame of
// work where the GPU is software, for no visible change.
struct DrawnState {
    bool have_picture = false;
    std::uint64_t seq = 0;
    std::int32_t width = 0, height = 0;
    ViewInsets insets;
    std::int32_t rotation = 0;
    ViewFit fit = ViewFit::Contain;
    std::uint32_t background = 0;
    bool operator==(const DrawnState&) const = default;
};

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

Result<void> present_loop(ViewShared& s, QWindow& window, QOpenGLContext& context) {
    // Made at the first pass that can draw: the GL drawable learns the
    // window's size when the context is first bound.
    std::optional<Renderer> renderer;
    // Its GL objects go in a turn of their own (after the pass's turn ended).
    struct ReleasedInATurn {
        std::optional<Renderer>& renderer;
        ~ReleasedInATurn() {
            if (!renderer) return;
            GlTurn turn;
            renderer.reset();
        }
    } released_in_a_turn{renderer};
    const bool stats_enabled = std::getenv("TQ_STATS_LOG") != nullptr;
    const char* present_mode = std::getenv("TQ_PRESENT");
    const bool vblank_mode = present_mode && std::string_view(present_mode) == "vblank";
    // "vblank" mode and the pacing log are about one present per pass.
    const bool present_every_pass = vblank_mode || stats_enabled;
    PresenterStatsLog stats_log;
    FrameSlots& pool = *s.frame_slots;
    VideoStats& stats = *s.stats;
    Picture picture;
    std::uint64_t last_presented_seq = UINT64_MAX;
    std::uint64_t last_seen_resize = s.resize_requested;
    std::uint64_t last_seen_redraw = s.redraw_requested;
    const auto epoch = Clock::now();
    std::optional<Clock::time_point> last_swap_start;
    SwapPacing swap_pacing;
    bool pace_by_ticks = false;  // not before the first swap
    DrawnState on_screen;
    bool on_screen_known = false;  // false: what the window shows is unknown, draw
    bool turn_overdue_told = false;

    while (!s.stopping) {
        const auto pass_start = Clock::now();
        // The frame-latency wait: the previous frame done on the GPU, then,
        // when the swap did not wait for the display (Xvfb, vsync off),
        // the next refresh tick, so that no mode ever spins.
        if (renderer) {
            GlTurn turn;
            renderer->wait_previous_frame();
        }
        // Two pictures waiting means the presenter is already behind: it
        // goes on at once instead of waiting for the tick.
        if (pace_by_ticks && last_swap_start) {
            const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / s.refresh_hz));
            const auto ticks = (*last_swap_start - epoch) / period + 1;
            const auto next_tick = std::min(epoch + ticks * period, pass_start + kLatencyWaitBound);
            std::unique_lock lock(pool.mutex);
            pool.signal.wait_until(lock, next_tick, [&] { return pool.queue.size() > 1 || s.stopping; });
        }
        if (!vblank_mode) {
            // Everything that changes what the window shows wakes this wait,
            // so an idle view sleeps until then; the pacing log alone needs a
            // pass at least every 50 ms.
            const auto something_to_do = [&] {
                return !pool.queue.empty() || s.frame_read_requested || s.stopping ||
                       s.resize_requested != last_seen_resize || s.redraw_requested != last_seen_redraw;
            };
            std::unique_lock lock(pool.mutex);
            if (present_every_pass) pool.signal.wait_until(lock, Clock::now() + kPictureWait, something_to_do);
            else pool.signal.wait(lock, something_to_do);
        }
        ++s.presenter_passes;
        last_seen_resize = s.resize_requested;
        const std::uint64_t redraw = s.redraw_requested;
        if (redraw != last_seen_redraw) on_screen_known = false;
        last_seen_redraw = redraw;
        if (s.stopping) break;
        const auto after_wait = Clock::now();
        std::uint64_t resize_target;
        {
            std::lock_guard lock(s.resize_mutex);
            resize_target = s.resize_asked;
        }
        const std::int32_t w = std::max<std::int32_t>(s.client_width, 1), h = std::max<std::int32_t>(s.client_height, 1);
        // One reading of both flags decides and is waited on: read again
        // after the decision, an exposure that came in between would be
        // taken as the state to wait out, and the presenter would sleep on
        // an exposed window, drawing nothing until the next resize.
        const bool shown = s.visible, mapped = s.exposed;
        if (!shown || !mapped) {
            on_screen_known = false;
            // Shown but not mapped yet: nothing can reach the screen, so the UI need not wait.
            if (shown) answer_resize(s, resize_target);
            // Nothing to draw on until the view is shown or mapped (a hidden
            // view answers neither frame reads nor resizes).
            std::unique_lock lock(pool.mutex);
            pool.signal.wait(lock, [&] {
                return s.stopping || s.visible != shown || s.exposed != mapped ||
                       (shown && s.resize_requested != last_seen_resize);
            });
            continue;
        }
        // From here to the frame's end the presenter draws: on a software
        // renderer, in its turn (see gl_turns.h).
        std::optional<GlTurn> turn;
        turn.emplace();
        if (!turn->held() && gl_turns_needed() && !turn_overdue_told) {
            turn_overdue_told = true;
            view_log()->warn("render: the window kept the drawing turn for over 2 s; drawing without it");
        }
        if (!context.makeCurrent(&window)) return std::unexpected(std::string("the OpenGL context cannot be made current"));
        if (!renderer) {
            const auto* name = reinterpret_cast<const char*>(context.functions()->glGetString(GL_RENDERER));
            note_gl_renderer(name ? name : "");
            view_log()->info("render: OpenGL renderer {}{}", name ? name : "unknown",
                             gl_turns_needed() ? " (software: drawing in turns with the window)" : "");
            renderer.emplace(context, *context.extraFunctions());
            if (auto ready = renderer->init(); !ready) return ready;
            // A software drawable learns a new size only after a swap: when
            // the window changed since it was bound, swap an empty frame so
            // that the first picture covers the whole window.
            if (renderer->bound_size() != std::pair{w, h}) {
                renderer->clear(w, h, s.background);
                context.swapBuffers(&window);
            }
        }

        bool have_picture = false;
        std::optional<std::size_t> shown_slot;
        {
            std::lock_guard lock(pool.mutex);
            const TakenSlot taken = take_frame_slot_for_pass(pool, s.latest_only);
            stats.superseded_frames += taken.dropped;
            if (taken.found) {
                const FrameSlot& slot = pool.entries[taken.index];
                av_frame_unref(picture.frame);
                // A presenting slot let go of its picture once it was in the
                // textures (see below): drawing it again needs no picture.
                const bool held = slot.frame && slot.frame->buf[0];
                if (held ? av_frame_ref(picture.frame, slot.frame) == 0 : renderer->holds(slot.seq, slot.width, slot.height)) {
                    have_picture = true;
                    shown_slot = taken.index;
                    picture.crop = slot.crop;
                    picture.width = slot.width;
                    picture.height = slot.height;
                    picture.seq = slot.seq;
                    picture.published_at = slot.published_at;
                    picture.input_at = slot.input_at;
                }
            }
        }

        const DrawnState state{have_picture, have_picture ? picture.seq : 0, w, h, s.insets(), s.rotation, s.fit, s.background};
        if (!present_every_pass && on_screen_known && on_screen == state && !s.frame_read_requested) {
            answer_resize(s, resize_target);
            av_frame_unref(picture.frame);
            continue;
        }

        renderer->clear(w, h, state.background);
        bool new_picture = false;
        if (have_picture) {
            const auto drawn = renderer->draw(picture, w, h, state.insets, state.rotation, state.fit);
            new_picture = drawn && picture.seq != last_presented_seq;
            if (drawn && shown_slot) {
                // The textures hold a copy now: the presenting slot gives its
                // picture back to the decoder's pool, which then needs one
                // picture fewer (3 MiB at 1080p).
                av_frame_unref(picture.frame);
                std::lock_guard lock(pool.mutex);
                FrameSlot& slot = pool.entries[*shown_slot];
                if (pool.presenting == *shown_slot && slot.seq == picture.seq && slot.frame &&
                    std::find(pool.queue.begin(), pool.queue.end(), *shown_slot) == pool.queue.end())
                    av_frame_unref(slot.frame);
            }
            if (drawn && s.frame_read_requested.exchange(false)) {
                auto frame = renderer->read_back_rect(*drawn, h);
                if (!frame) view_log()->warn("snapshot: read back failed");
                std::lock_guard lock(s.frame_read_mutex);
                s.frame_read = std::move(frame);
                s.frame_read_signal.notify_all();
            }
        }

        const auto before_present = Clock::now();
        context.swapBuffers(&window);
        const auto after_present = Clock::now();
        renderer->fence_frame();
        // The software rasteriser's threads finish this frame inside the
        // turn, so that no other context meets it half drawn.
        if (turn->held()) renderer->finish();
        turn.reset();  // nothing below waits for anyone while holding the turn
        on_screen = state;
        on_screen_known = true;
        last_swap_start = before_present;
        pace_by_ticks = swap_pacing.after_swap(before_present, after_present, std::chrono::duration<double>(1.0 / s.refresh_hz));

        if (new_picture) {
            ++stats.presented_frames;
            last_presented_seq = picture.seq;
            if (picture.published_at) stats.present_us = saturated_us(after_present - *picture.published_at);
            std::lock_guard lock(s.observer_mutex);
            if (s.present_observer)
                s.present_observer({picture.seq, picture.input_at, picture.published_at, after_present});
        }
        if (stats_enabled) {
            const PassRecord pass{pass_start, after_wait,  before_present,         after_present,
                                  have_picture, picture.seq, new_picture, picture.published_at};
            for (const auto& line : stats_log.record(pass, Clock::now())) view_log()->info("{}", line);
        }
        answer_resize(s, resize_target);
        av_frame_unref(picture.frame);
    }
    return {};
}

}  // namespace

void run_render_thread(std::shared_ptr<ViewShared> shared, QWindow* window, QOpenGLContext* context) {
    for (int attempt = 1; !shared->stopping; ++attempt) {
        auto ended = present_loop(*shared, *window, *context);
        if (ended) break;
        if (attempt <= 20 || attempt % 100 == 0)
            view_log()->warn("render: {}; starting the swap chain again ({})", ended.error(), attempt);
        std::this_thread::sleep_for(kRestartPause);
    }
    GlTurn turn;
    context->doneCurrent();
    delete context;
}

}  // namespace pavoret::video
