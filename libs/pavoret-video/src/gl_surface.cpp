// The GL outputs' common ground: the view window's context, the quad every
// picture is drawn on, the last frame's fence and the read back.
#include <algorithm>
#include <cstring>

#include <QOpenGLContext>
#include <QOpenGLExtraFunctions>
#include <QWindow>

#include "pavoret-video/picture_pool.h"
#include "picture_output.h"
#include "view_shared.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace pavoret::video {

namespace {

// After this long wait_previous_frame goes on regardless, so a stalled GPU delays the caller but
// cannot block it for good.
constexpr auto kLatencyWaitBound = std::chrono::milliseconds(100);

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

}  // namespace

Picture::Picture() : frame(av_frame_alloc()) {}
Picture::~Picture() { free_picture(&frame); }

// A failed read is stored and signalled too, so whoever waits on the signal wakes either way. The
// result is set under the mutex before the notify.
void answer_frame_read(ViewShared& s, std::optional<ViewFrame> frame) {
    if (!frame) view_log()->warn("snapshot: read back failed");
    std::lock_guard lock(s.frame_read_mutex);
    s.frame_read = std::move(frame);
    s.frame_read_signal.notify_all();
}

// Window, context and the context's function table are borrowed, so both objects must outlive this
// one.
GlSurface::GlSurface(QWindow& window, QOpenGLContext& context)
    : window_(window), context_(context), gl_(*context.extraFunctions()) {}

// Deleting needs the context current, unless forget() has already cleared both handles.
GlSurface::~GlSurface() {
    if (fence_) gl_.glDeleteSync(static_cast<GLsync>(fence_));
    if (vao_) gl_.glDeleteVertexArrays(1, &vao_);
}

Result<void> GlSurface::init() {
    const auto version = context_.format().version();
    // Pairs compare major first, so 2.1 is refused and 3.0 passes. Vertex array objects and the
    // shaders' GLSL 1.30 both come with 3.0.
    if (version < qMakePair(3, 0))
        return std::unexpected(
            fmt::format("OpenGL 3.0 is needed, this context has {}.{}", version.first, version.second));
    gl_.glGenVertexArrays(1, &vao_);
    return {};
}

// With both handles cleared the destructor makes no GL call. init() has to run again before
// draw_quad() has a vertex array to bind.
void GlSurface::forget() {
    fence_ = nullptr;
    vao_ = 0;
}

bool GlSurface::make_current() { return context_.makeCurrent(&window_); }

// Ask before the first clear() or other viewport change, as this reads whatever viewport is set
// now.
std::pair<std::int32_t, std::int32_t> GlSurface::bound_size() {
    GLint viewport[4] = {0, 0, 0, 0};
    gl_.glGetIntegerv(GL_VIEWPORT, viewport);
    return {viewport[2], viewport[3]};
}

void GlSurface::clear(std::int32_t w, std::int32_t h, std::uint32_t background) {
    // Qt's default framebuffer is not object 0 on every platform, so the context is asked for it.
    gl_.glBindFramebuffer(GL_FRAMEBUFFER, context_.defaultFramebufferObject());
    gl_.glViewport(0, 0, w, h);
    // Red sits in bits 16 to 23, green in 8 to 15, blue in 0 to 7: 0x336699 clears to 0.2, 0.4,
    // 0.6. Higher bits are ignored and alpha stays 1.
    gl_.glClearColor(((background >> 16) & 0xFF) / 255.0f, ((background >> 8) & 0xFF) / 255.0f,
                     (background & 0xFF) / 255.0f, 1.0f);
    gl_.glClear(GL_COLOR_BUFFER_BIT);
}

// The back buffer's content is undefined after the swap, so read_back_rect() has to come before
// it.
void GlSurface::swap() { context_.swapBuffers(&window_); }

void GlSurface::finish() { gl_.glFinish(); }

void GlSurface::wait_previous_frame() {
    if (!fence_) return;
    // The flush bit submits the fence if it is still queued; without it the wait could run to its
    // limit for a command the GPU never received.
    gl_.glClientWaitSync(static_cast<GLsync>(fence_), GL_SYNC_FLUSH_COMMANDS_BIT,
                         static_cast<GLuint64>(std::chrono::nanoseconds(kLatencyWaitBound).count()));
    gl_.glDeleteSync(static_cast<GLsync>(fence_));
    fence_ = nullptr;
}

// Call it once the frame's commands are issued, since the fence covers only those before it. A
// fence nobody waited for is replaced, so at most one is held.
void GlSurface::fence_frame() {
    if (fence_) gl_.glDeleteSync(static_cast<GLsync>(fence_));
    fence_ = gl_.glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
}

// The vertex array has no attributes: indices 0 to 3 alone give the corners, index 2 being (0, 1),
// the bottom left. The caller sets the viewport, program and uniforms first.
void GlSurface::draw_quad() {
    gl_.glBindVertexArray(vao_);
    gl_.glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    gl_.glBindVertexArray(0);
}

std::optional<ViewFrame> GlSurface::read_back_rect(const DestRect& r, std::int32_t h) {
    if (r.width() <= 0 || r.height() <= 0) return std::nullopt;
    ViewFrame f;
    f.width = static_cast<std::uint32_t>(r.width());
    f.height = static_cast<std::uint32_t>(r.height());
    const std::size_t row = f.width * 4;
    Bytes bottom_up(row * f.height);
    gl_.glPixelStorei(GL_PACK_ALIGNMENT, 1);
    // GL counts rows from the bottom, so the rectangle's bottom edge is the start: in a window 600
    // high, top 50 and bottom 450 read 400 rows from y 150.
    gl_.glReadPixels(r.left, h - r.bottom, r.width(), r.height(), GL_BGRA, GL_UNSIGNED_BYTE, bottom_up.data());
    if (gl_.glGetError() != GL_NO_ERROR) return std::nullopt;
    f.pixels.resize(bottom_up.size());
    // The rows arrive bottom first and are copied in reverse: of 400 rows, output row 0 comes from
    // row 399.
    for (std::uint32_t y = 0; y < f.height; ++y)
        std::memcpy(f.pixels.data() + y * row, bottom_up.data() + (f.height - 1 - y) * row, row);
    return f;
}

// `out` holds the shader even when compiling fails, which lets link() delete it on every path.
Result<void> GlSurface::compile(unsigned type, const char* text, unsigned& out) {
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

Result<void> GlSurface::link(const char* fragment, unsigned& program) {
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
    // Deleting an attached shader only marks it; GL keeps it until the program goes. A shader
    // never created is still 0 and is skipped.
    if (vs) gl_.glDeleteShader(vs);
    if (fs) gl_.glDeleteShader(fs);
    return compiled;
}

void make_picture_texture(QOpenGLExtraFunctions& gl, unsigned t, int filter) {
    gl.glBindTexture(GL_TEXTURE_2D, t);
    // GL's default minifying filter expects mipmaps, and a texture without them would be
    // incomplete, so `filter` should be a plain one such as GL_NEAREST. The texture stays bound on
    // return.
    gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
    gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
    gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
}

}  // namespace pavoret::video
