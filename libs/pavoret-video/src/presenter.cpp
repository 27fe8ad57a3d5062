// The presenter thread: draws the picture of the frame slots into the view's
// child window with its own OpenGL context, answers resize handshakes and
// frame reads, and paces itself to the display. On a software renderer the
// picture is scaled on the CPU and put into the window through X shared
// memory (copied by GL where the server cannot share it); on a hardware one
// a shader scales and converts it.
#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

#include <QOpenGLContext>
#include <QOpenGLExtraFunctions>
#include <QWindow>

#include <pavoret-core/log.h>

#include "pavoret-video/decoder.h"
#include "pavoret-video/gl_turns.h"
#include "pavoret-video/picture_scaler.h"
#include "pavoret-video/stats_log.h"
#include "pavoret-video/swap_pacing.h"
#include "shm_picture.h"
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
// inside the source rectangle so that padding rows never bleed in. A plane
// drawn smaller is filtered by a tent as wide as a drawn pixel (`reach`, in
// texels), as the CPU scaler does, two taps to a linear fetch: GL's linear
// filter alone reads only the two nearest texels, and lines finer than a
// drawn pixel then beat into a moiré.
constexpr const char* kFragmentShader = R"(#version 130
in vec2 tc;
uniform sampler2D plane_y;
uniform sampler2D plane_u;
uniform sampler2D plane_v;
uniform vec4 clamp_y;
uniform vec4 clamp_c;
uniform vec2 reach_y;
uniform vec2 reach_c;
out vec4 color;
// Two neighbouring taps of a tent as one linear fetch between them: their
// weights' sum, and where between them the fetch goes.
vec2 pair(float first, float c, float reach, bool second) {
    float a = max(0.0, 1.0 - abs(first - c) / reach);
    float b = second ? max(0.0, 1.0 - abs(first + 1.0 - c) / reach) : 0.0;
    return vec2(a + b, a + b > 0.0 ? first + b / (a + b) : first);
}
float tent(sampler2D plane, vec2 at, vec2 reach, vec4 inside) {
    vec2 size = vec2(textureSize(plane, 0));
    vec2 c = at * size - 0.5;
    ivec2 lo = ivec2(floor(c - reach)) + 1, n = ivec2(ceil(c + reach)) - lo;
    float sum = 0.0, weight = 0.0;
    for (int j = 0; j < n.y; j += 2) {
        vec2 y = pair(float(lo.y + j), c.y, reach.y, j + 1 < n.y);
        for (int i = 0; i < n.x; i += 2) {
            vec2 x = pair(float(lo.x + i), c.x, reach.x, i + 1 < n.x);
            vec2 p = clamp((vec2(x.y, y.y) + 0.5) / size, inside.xy, inside.zw);
            sum += x.x * y.x * textureLod(plane, p, 0.0).r;
            weight += x.x * y.x;
        }
    }
    return sum / weight;
}
float sample_plane(sampler2D plane, vec2 at, vec4 inside, vec2 reach) {
    if (reach.x > 1.0 || reach.y > 1.0) return tent(plane, at, reach, inside);
    return texture(plane, clamp(at, inside.xy, inside.zw)).r;
}
void main() {
    float y = sample_plane(plane_y, tc, clamp_y, reach_y);
    float cb = (sample_plane(plane_u, tc, clamp_c, reach_c) * 255.0 - 128.0) / 224.0;
    float cr = (sample_plane(plane_v, tc, clamp_c, reach_c) * 255.0 - 128.0) / 224.0;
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

// The scaled picture (already at the size it is drawn, before its turn)
// copied 1:1: nearest sampling, one read per pixel, the texel as it is
// (opaque already), which llvmpipe can run as a plain copy.
constexpr const char* kCopyFragmentShader = R"(#version 130
in vec2 tc;
uniform sampler2D picture;
out vec4 color;
void main() {
    color = texture(picture, tc);
}
)";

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

class Renderer {
public:
    Renderer(QOpenGLContext& context, QOpenGLExtraFunctions& gl) : context_(context), gl_(gl) {}
    ~Renderer() {
        if (fence_) gl_.glDeleteSync(fence_);
        if (textures_[0]) gl_.glDeleteTextures(3, textures_);
        if (scaled_texture_) gl_.glDeleteTextures(1, &scaled_texture_);
        if (vao_) gl_.glDeleteVertexArrays(1, &vao_);
        if (program_) gl_.glDeleteProgram(program_);
        if (copy_program_) gl_.glDeleteProgram(copy_program_);
    }

    Result<void> init() {
        const auto version = context_.format().version();
        if (version < qMakePair(3, 0)) return std::unexpected(fmt::format("OpenGL 3.0 is needed, this context has {}.{}", version.first, version.second));
        auto linked = link(kFragmentShader, program_);
        if (linked) linked = link(kCopyFragmentShader, copy_program_);
        if (!linked) return linked;
        gl_.glUseProgram(program_);
        gl_.glUniform1i(gl_.glGetUniformLocation(program_, "plane_y"), 0);
        gl_.glUniform1i(gl_.glGetUniformLocation(program_, "plane_u"), 1);
        gl_.glUniform1i(gl_.glGetUniformLocation(program_, "plane_v"), 2);
        loc_span_ = gl_.glGetUniformLocation(program_, "span");
        loc_turn_ = gl_.glGetUniformLocation(program_, "turn");
        loc_source_ = gl_.glGetUniformLocation(program_, "source");
        loc_clamp_y_ = gl_.glGetUniformLocation(program_, "clamp_y");
        loc_clamp_c_ = gl_.glGetUniformLocation(program_, "clamp_c");
        loc_reach_y_ = gl_.glGetUniformLocation(program_, "reach_y");
        loc_reach_c_ = gl_.glGetUniformLocation(program_, "reach_c");
        gl_.glUseProgram(copy_program_);
        gl_.glUniform1i(gl_.glGetUniformLocation(copy_program_, "picture"), 0);
        copy_loc_span_ = gl_.glGetUniformLocation(copy_program_, "span");
        copy_loc_turn_ = gl_.glGetUniformLocation(copy_program_, "turn");
        copy_loc_source_ = gl_.glGetUniformLocation(copy_program_, "source");
        gl_.glGenVertexArrays(1, &vao_);
        gl_.glGenTextures(3, textures_);
        for (GLuint t : textures_) make_texture(t, GL_LINEAR);
        gl_.glGenTextures(1, &scaled_texture_);
        make_texture(scaled_texture_, GL_NEAREST);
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

    // The objects are left to go with the context (no GL call).
    void forget() {
        fence_ = nullptr;
        textures_[0] = scaled_texture_ = vao_ = program_ = copy_program_ = 0;
    }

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

    // Draws the picture by the shader; false when it has no planes.
    bool draw(const Picture& p, const PicturePlacement& at, std::int32_t h) {
        if (!upload(p)) return false;
        const CropRect& src = at.source;
        const float tw = static_cast<float>(p.width), th = static_cast<float>(p.height);
        const float cw = static_cast<float>((p.width + 1) / 2), ch = static_cast<float>((p.height + 1) / 2);
        const float s[4] = {src.left / tw, src.top / th, src.right / tw, src.bottom / th};
        const float hy = 0.5f / tw, vy = 0.5f / th, hc = 0.5f / cw, vc = 0.5f / ch;
        gl_.glViewport(at.visible.left, h - at.visible.bottom, at.visible.width(), at.visible.height());
        gl_.glUseProgram(program_);
        gl_.glUniform4f(loc_span_, at.span[0], at.span[1], at.span[2], at.span[3]);
        gl_.glUniform1i(loc_turn_, at.turn);
        gl_.glUniform4f(loc_source_, s[0], s[1], s[2], s[3]);
        gl_.glUniform4f(loc_clamp_y_, s[0] + hy, s[1] + vy, s[2] - hy, s[3] - vy);
        gl_.glUniform4f(loc_clamp_c_, s[0] + hc, s[1] + vc, s[2] - hc, s[3] - vc);
        // Texels of the source a drawn pixel spans (before the turn).
        const float across = static_cast<float>(at.shown.width()) / static_cast<float>(std::max(at.scaled_width, 1));
        const float down = static_cast<float>(at.shown.height()) / static_cast<float>(std::max(at.scaled_height, 1));
        gl_.glUniform2f(loc_reach_y_, std::max(across, 1.0f), std::max(down, 1.0f));
        gl_.glUniform2f(loc_reach_c_, std::max(across / 2, 1.0f), std::max(down / 2, 1.0f));
        for (int i = 0; i < 3; ++i) {
            gl_.glActiveTexture(GL_TEXTURE0 + i);
            gl_.glBindTexture(GL_TEXTURE_2D, textures_[i]);
        }
        gl_.glBindVertexArray(vao_);
        gl_.glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        gl_.glBindVertexArray(0);
        return true;
    }

    // Draws a picture scaled to `at`'s size (B G R A), pixel for pixel.
    void draw_scaled(const AVFrame& scaled, const PicturePlacement& at, std::int32_t h) {
        const GLsizei w = scaled.width, sh = scaled.height;
        gl_.glActiveTexture(GL_TEXTURE0);
        gl_.glBindTexture(GL_TEXTURE_2D, scaled_texture_);
        gl_.glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
        gl_.glPixelStorei(GL_UNPACK_ROW_LENGTH, scaled.linesize[0] / 4);
        if (w != scaled_w_ || sh != scaled_h_)
            gl_.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, sh, 0, GL_BGRA, GL_UNSIGNED_BYTE, scaled.data[0]);
        else
            gl_.glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, sh, GL_BGRA, GL_UNSIGNED_BYTE, scaled.data[0]);
        gl_.glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        scaled_w_ = w;
        scaled_h_ = sh;
        gl_.glViewport(at.visible.left, h - at.visible.bottom, at.visible.width(), at.visible.height());
        gl_.glUseProgram(copy_program_);
        gl_.glUniform4f(copy_loc_span_, 0, 0, 1, 1);
        gl_.glUniform1i(copy_loc_turn_, at.turn);
        gl_.glUniform4f(copy_loc_source_, 0, 0, 1, 1);
        gl_.glBindVertexArray(vao_);
        gl_.glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        gl_.glBindVertexArray(0);
    }

    // The picture `seq` of that coded size is in the shader's textures already.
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

    Result<void> link(const char* fragment, GLuint& program) {
        GLuint vs = 0, fs = 0;
        auto compiled = compile(GL_VERTEX_SHADER, kVertexShader, vs);
        if (compiled) compiled = compile(GL_FRAGMENT_SHADER, fragment, fs);
        if (compiled) {
            program = gl_.glCreateProgram();
            gl_.glAttachShader(program, vs);
            gl_.glAttachShader(program, fs);
            gl_.glLinkProgram(program);
            GLint ok = 0;
            gl_.glGetProgramiv(program, GL_LINK_STATUS, &ok);
            if (!ok) compiled = std::unexpected(std::string("the picture shader does not link"));
        }
        if (vs) gl_.glDeleteShader(vs);
        if (fs) gl_.glDeleteShader(fs);
        return compiled;
    }

    void make_texture(GLuint t, GLint filter) {
        gl_.glBindTexture(GL_TEXTURE_2D, t);
        gl_.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
        gl_.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
        gl_.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        gl_.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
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
    GLuint program_ = 0, copy_program_ = 0, vao_ = 0;
    GLuint textures_[3] = {0, 0, 0};
    GLuint scaled_texture_ = 0;
    GLint loc_span_ = -1, loc_turn_ = -1, loc_source_ = -1, loc_clamp_y_ = -1, loc_clamp_c_ = -1;
    GLint loc_reach_y_ = -1, loc_reach_c_ = -1;
    GLint copy_loc_span_ = -1, copy_loc_turn_ = -1, copy_loc_source_ = -1;
    std::uint32_t tex_w_ = 0, tex_h_ = 0;
    GLsizei scaled_w_ = 0, scaled_h_ = 0;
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

// Scales the picture the next pass will most likely take while this pass
// swaps: frame n+1 on the CPU's cores while frame n reaches the screen.
// Armed by the presenter once frame n is in the texture; it takes a
// reference to the newest queued picture newer than n (the one a pass
// takes: the newest wins), scales it with the settings of the arming pass,
// and the next pass uses the result when it took that picture with the
// same placement (else it scales it then, with the same scaler). Its state
// is under the slots' mutex, whose signal tells it of new pictures.
class ScaleAhead {
public:
    struct Settings {
        std::int32_t w = 0, h = 0;
        ViewInsets insets;
        std::int32_t rotation = 0;
        ViewFit fit = ViewFit::Contain;
    };

    ScaleAhead(FrameSlots& pool, int threads) : pool_(pool), scaler_(threads), in_(av_frame_alloc()), thread_([this] { run(); }) {}
    ~ScaleAhead() {
        {
            std::lock_guard lock(pool_.mutex);
            stop_ = true;
        }
        pool_.signal.notify_all();
        thread_.join();
        av_frame_free(&in_);
    }
    ScaleAhead(const ScaleAhead&) = delete;
    ScaleAhead& operator=(const ScaleAhead&) = delete;

    // Picture `after` is in the texture: scale the next one for `settings`.
    void arm(std::uint64_t after, const Settings& settings) {
        {
            std::lock_guard lock(pool_.mutex);
            armed_ = true;
            after_ = after;
            settings_ = settings;
            done_ = {};
        }
        pool_.signal.notify_all();
    }

    // The scaled picture `seq` at `at`, once a scale in progress is done;
    // null when it scaled something else (or nothing). Disarms; the result
    // stays valid until the next arm.
    const AVFrame* collect(std::uint64_t seq, const PicturePlacement& at) {
        std::unique_lock lock(pool_.mutex);
        armed_ = false;
        finished_.wait(lock, [&] { return !busy_; });
        const Done& d = done_;
        if (!d.ok || d.seq != seq || d.at.shown != at.shown || d.at.scaled_width != at.scaled_width ||
            d.at.scaled_height != at.scaled_height)
            return nullptr;
        return &scaler_.output();
    }

    // Scales on the caller's thread, after collect() (the helper is idle
    // until the next arm): one scaler and one set of buffers serve both.
    const AVFrame* scale_now(const AVFrame& frame, const PicturePlacement& at) {
        {
            std::lock_guard lock(pool_.mutex);
            done_ = {};
        }
        return scaler_.scale(frame, at) ? &scaler_.output() : nullptr;
    }

    int threads() const { return scaler_.threads(); }

    // Only while the helper is idle (before the first arm, or after collect).
    void set_output_memory(PictureScaler::OutputMemory memory) { scaler_.set_output_memory(std::move(memory)); }

private:
    struct Done {
        bool ok = false;
        std::uint64_t seq = 0;
        PicturePlacement at;
    };

    std::uint64_t newest_queued() const { return pool_.queue.empty() ? 0 : pool_.entries[pool_.queue.back()].seq; }

    void run() {
        std::unique_lock lock(pool_.mutex);
        for (;;) {
            pool_.signal.wait(lock, [&] { return stop_ || (armed_ && newest_queued() > after_); });
            if (stop_) return;
            armed_ = false;
            const FrameSlot& slot = pool_.entries[pool_.queue.back()];
            if (!slot.frame || !slot.frame->buf[0] || av_frame_ref(in_, slot.frame) < 0) continue;
            const std::uint64_t seq = slot.seq;
            const CropRect crop = slot.crop;
            const Settings set = settings_;
            busy_ = true;
            lock.unlock();
            Done d;
            d.seq = seq;
            d.at = place_picture(crop, set.w, set.h, set.insets, set.rotation, set.fit);
            d.ok = scaler_.scale(*in_, d.at);
            av_frame_unref(in_);
            lock.lock();
            done_ = d;
            busy_ = false;
            finished_.notify_all();
        }
    }

    FrameSlots& pool_;
    PictureScaler scaler_;
    AVFrame* in_;
    // Guarded by pool_.mutex.
    bool stop_ = false, armed_ = false, busy_ = false;
    std::uint64_t after_ = 0;
    Settings settings_;
    Done done_;
    std::condition_variable finished_;
    std::thread thread_;  // last: starts once the rest is made
};

// One run of the presenter's swap chain: its GL objects and what it keeps
// from pass to pass. A pass waits for something to draw, takes the picture
// from the slots, scales it (software renderer) outside the drawing turn,
// then draws and swaps in the turn, and last tells what it presented.
class PresentRun {
public:
    PresentRun(ViewShared& s, QWindow& window, QOpenGLContext& context)
        : s_(s), window_(window), context_(context), pool_(*s.frame_slots), stats_(*s.stats),
          last_seen_resize_(s.resize_requested), last_seen_redraw_(s.redraw_requested) {}
    // The GL objects go in a turn of their own (after the pass's turn
    // ended), waited for; without it they are left to go with the context.
    ~PresentRun() {
        ahead_.reset();
        if (!renderer_) return;
        std::optional<SoftwareDrawingTurn> turn;
        if (take_turn_to_end(turn)) renderer_.reset();
        else renderer_->forget();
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
    void wait_for_previous_frame() {
        if (renderer_ && path_ != PicturePath::Shm) {
            SoftwareDrawingTurn turn;
            if (turn.may_draw()) renderer_->wait_previous_frame();
        }
        // Two pictures waiting means the presenter is already behind: it
        // goes on at once instead of waiting for the tick.
        if (pace_by_ticks_ && last_swap_start_) {
            const auto pass_start = Clock::now();
            const auto period = refresh_period();
            const auto ticks = (*last_swap_start_ - epoch_) / period + 1;
            const auto next_tick = std::min(epoch_ + ticks * period, pass_start + kLatencyWaitBound);
            std::unique_lock lock(pool_.mutex);
            pool_.signal.wait_until(lock, next_tick, [&] { return pool_.queue.size() > 1 || s_.stopping; });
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
        const std::int32_t w = std::max<std::int32_t>(s_.client_width, 1), h = std::max<std::int32_t>(s_.client_height, 1);
        // One reading of both flags decides and is waited on: read again
        // after the decision, an exposure that came in between would be
        // taken as the state to wait out, and the presenter would sleep on
        // an exposed window, drawing nothing until the next resize.
        const bool shown = s_.visible, mapped = s_.exposed;
        if (!shown || !mapped) {
            wait_while_hidden(shown, mapped, resize_target);
            return {};
        }
        if (!renderer_) {
            if (auto started = start_renderer(w, h); !started) return started;
            if (!renderer_) {
                retry_skipped_ = true;  // no turn: tried again
                return {};
            }
        }
        take_picture();
        const DrawnState state{have_picture_, have_picture_ ? picture_.seq : 0, w, h, s_.insets(), s_.rotation, s_.fit,
                               s_.background};
        if (!present_every_pass_ && on_screen_known_ && on_screen_ == state && !s_.frame_read_requested) {
            answer_resize(s_, resize_target);
            av_frame_unref(picture_.frame);
            return {};
        }
        PicturePlacement at;
        const AVFrame* scaled = nullptr;
        if (have_picture_) {
            at = place_picture(picture_.crop, w, h, state.insets, state.rotation, state.fit);
            // On the CPU's cores, outside the turn: the windows draw meanwhile.
            if (path_ != PicturePath::Shader) {
                scaled = ahead_->collect(picture_.seq, at);
                if (!scaled) scaled = ahead_->scale_now(*picture_.frame, at);
            }
        }
        const auto presented = path_ == PicturePath::Shm ? put_into_window(state, at, scaled) : draw_and_swap(state, at, scaled);
        if (!presented) return std::unexpected(presented.error());
        if (!*presented) {
            // No turn: the frame is skipped and tried again.
            on_screen_known_ = false;
            retry_skipped_ = true;
            av_frame_unref(picture_.frame);
            return {};
        }
        retry_skipped_ = false;
        on_screen_ = state;
        on_screen_known_ = true;
        tell_presented(**presented, pass_start, after_wait);
        answer_resize(s_, resize_target);
        av_frame_unref(picture_.frame);
        return {};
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
    Result<void> start_renderer(std::int32_t w, std::int32_t h) {
        SoftwareDrawingTurn turn;
        if (!turn_given(turn)) return {};
        if (!context_.makeCurrent(&window_)) return std::unexpected(std::string("the OpenGL context cannot be made current"));
        const auto* name = reinterpret_cast<const char*>(context_.functions()->glGetString(GL_RENDERER));
        note_gl_renderer(name ? name : "");
        path_ = choose_picture_path(is_software_renderer(name ? name : ""));
        if (path_ == PicturePath::Shm) {
            auto opened = ShmWindowPicture::open(window_.winId());
            if (opened) {
                shm_ = std::move(*opened);
            } else {
                view_log()->warn("render: pictures go through OpenGL instead of X shared memory: {}", opened.error());
                path_ = PicturePath::Scaled;
            }
        }
        if (path_ != PicturePath::Shader) {
            ahead_.emplace(pool_, std::min(allowed_cores(), kMostScaleThreads));
            if (shm_) ahead_->set_output_memory(shm_memory());
        }
        view_log()->info("render: OpenGL renderer {}{}; pictures {}", name ? name : "unknown",
                         gl_turns_needed() ? " (software: drawing in turns with the window)" : "",
                         path_ == PicturePath::Shm      ? fmt::format("scaled on {} threads into X shared memory", ahead_->threads())
                         : path_ == PicturePath::Scaled ? fmt::format("scaled on {} threads and copied", ahead_->threads())
                                                        : std::string("drawn by the shader"));
        renderer_.emplace(context_, *context_.extraFunctions());
        if (auto ready = renderer_->init(); !ready) {
            renderer_.reset();
            return ready;
        }
        // A software drawable learns a new size only after a swap: when the
        // window changed since it was bound, swap an empty frame so that
        // the first picture covers the whole window.
        if (renderer_->bound_size() != std::pair{w, h}) {
            renderer_->clear(w, h, s_.background);
            context_.swapBuffers(&window_);
        }
        if (turn.held()) renderer_->finish();
        return {};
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
        av_frame_unref(picture_.frame);
        // A presenting slot let go of its picture once it was in the
        // shader's textures (see below): drawing it again needs no picture.
        const bool held = slot.frame && slot.frame->buf[0];
        if (held ? av_frame_ref(picture_.frame, slot.frame) == 0 : renderer_->holds(slot.seq, slot.width, slot.height)) {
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

    struct Presented {
        bool new_picture = false;
        Clock::time_point before_present, after_present;
    };

    // In the turn: clear, draw, answer a frame read, swap. Nothing without
    // the turn; a context that cannot be made current ends the run.
    Result<std::optional<Presented>> draw_and_swap(const DrawnState& state, const PicturePlacement& at, const AVFrame* scaled) {
        SoftwareDrawingTurn turn;
        if (!turn_given(turn)) return std::nullopt;
        if (!context_.makeCurrent(&window_)) return std::unexpected(std::string("the OpenGL context cannot be made current"));
        const std::int32_t h = state.height;
        renderer_->clear(state.width, h, state.background);
        Presented out;
        if (have_picture_) {
            bool drawn = true;
            if (scaled) {
                renderer_->draw_scaled(*scaled, at, h);
                // Its pixels are in the texture: the next picture may be
                // scaled into them while this one is swapped.
                ahead_->arm(picture_.seq, {state.width, state.height, state.insets, state.rotation, state.fit});
            } else {
                drawn = renderer_->draw(picture_, at, h);
            }
            out.new_picture = drawn && picture_.seq != last_presented_seq_;
            if (drawn && !scaled) let_go_of_uploaded_picture();
            if (drawn && s_.frame_read_requested.exchange(false)) answer_frame_read(at.visible, h);
        }
        out.before_present = Clock::now();
        context_.swapBuffers(&window_);
        out.after_present = Clock::now();
        renderer_->fence_frame();
        // The software rasteriser's threads finish this frame inside the
        // turn, so that no other context meets it half drawn.
        if (turn.held()) renderer_->finish();
        return out;
    }

    PictureScaler::OutputMemory shm_memory() {
        return [shm = shm_.get()](std::int32_t w, std::int32_t h, int& row) {
            row = ShmWindowPicture::row_bytes(w);
            return shm->buffer(w, h);
        };
    }

    // The scaled picture put into the window through X shared memory. No
    // GL call and so no drawing turn: the turn keeps two llvmpipe contexts
    // from drawing at once, and the X server takes these requests one by
    // one from every client. An X error moves the run to GL copies (told).
    Result<std::optional<Presented>> put_into_window(const DrawnState& state, const PicturePlacement& at,
                                                     const AVFrame* scaled) {
        Presented out;
        out.before_present = Clock::now();
        const bool put = have_picture_ && scaled;
        const bool ok = put ? shm_->put(scaled->width, scaled->height, at.turn, at.visible, state.width, state.height,
                                        state.background)
                            : shm_->clear(state.width, state.height, state.background);
        out.after_present = Clock::now();
        if (!ok) {
            view_log()->warn("render: the X server refused a shared-memory picture; pictures go through OpenGL from now on");
            shm_.reset();
            path_ = PicturePath::Scaled;
            ahead_->set_output_memory(nullptr);
            return std::nullopt;  // tried again through GL
        }
        if (put) {
            out.new_picture = picture_.seq != last_presented_seq_;
            if (s_.frame_read_requested.exchange(false)) {
                auto frame = shm_->shown();
                if (!frame) view_log()->warn("snapshot: read back failed");
                std::lock_guard lock(s_.frame_read_mutex);
                s_.frame_read = std::move(frame);
                s_.frame_read_signal.notify_all();
            }
            // The server has read it: the next picture may be scaled into it.
            ahead_->arm(picture_.seq, {state.width, state.height, state.insets, state.rotation, state.fit});
        }
        return out;
    }

    // The shader's textures hold a copy now: the presenting slot gives its
    // picture back to the decoder's pool, which then needs one picture
    // fewer (3 MiB at 1080p). A scaled picture keeps it: a resize scales
    // it again.
    void let_go_of_uploaded_picture() {
        if (!shown_slot_) return;
        av_frame_unref(picture_.frame);
        std::lock_guard lock(pool_.mutex);
        FrameSlot& slot = pool_.entries[*shown_slot_];
        if (pool_.presenting == *shown_slot_ && slot.seq == picture_.seq && slot.frame &&
            std::find(pool_.queue.begin(), pool_.queue.end(), *shown_slot_) == pool_.queue.end())
            av_frame_unref(slot.frame);
    }

    // The picture as presented, read back from the frame just drawn.
    void answer_frame_read(const DestRect& drawn, std::int32_t h) {
        auto frame = renderer_->read_back_rect(drawn, h);
        if (!frame) view_log()->warn("snapshot: read back failed");
        std::lock_guard lock(s_.frame_read_mutex);
        s_.frame_read = std::move(frame);
        s_.frame_read_signal.notify_all();
    }

    // Pacing, statistics, the present observer and the pacing log.
    void tell_presented(const Presented& p, Clock::time_point pass_start, Clock::time_point after_wait) {
        last_swap_start_ = p.before_present;
        pace_by_ticks_ = swap_pacing_.after_swap(p.before_present, p.after_present, refresh_period());
        if (p.new_picture) {
            ++stats_.presented_frames;
            last_presented_seq_ = picture_.seq;
            if (picture_.published_at) stats_.present_us = saturated_us(p.after_present - *picture_.published_at);
            std::lock_guard lock(s_.observer_mutex);
            if (s_.present_observer)
                s_.present_observer({picture_.seq, picture_.input_at, picture_.published_at, p.after_present});
        }
        if (stats_enabled_) {
            const PassRecord pass{pass_start,    after_wait,   p.before_present, p.after_present,
                                  have_picture_, picture_.seq, p.new_picture,    picture_.published_at};
            for (const auto& line : stats_log_.record(pass, Clock::now())) view_log()->info("{}", line);
        }
    }

    Clock::duration refresh_period() const {
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / s_.refresh_hz));
    }

    ViewShared& s_;
    QWindow& window_;
    QOpenGLContext& context_;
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
    std::optional<Renderer> renderer_;
    PicturePath path_ = PicturePath::Shader;
    std::unique_ptr<ShmWindowPicture> shm_;  // the X shared-memory path's window
    std::optional<ScaleAhead> ahead_;  // scales every picture (software renderers); after shm_: it writes there
    Picture picture_;
    bool have_picture_ = false;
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
    bool retry_skipped_ = false;  // a frame went undrawn for want of the turn
};

Result<void> present_loop(ViewShared& s, QWindow& window, QOpenGLContext& context) {
    PresentRun run(s, window, context);
    return run.run();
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
    // Without the turn the context is left as it is: no GL call outside it.
    std::optional<SoftwareDrawingTurn> turn;
    if (t_end_turn_lost || !take_turn_to_end(turn)) return;
    context->doneCurrent();
    delete context;
}

}  // namespace pavoret::video
