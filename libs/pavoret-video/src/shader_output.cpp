// Pictures drawn by a shader from the decoder's planes: it filters and
// converts them on the GPU (a hardware renderer).
#include <algorithm>

#include <QOpenGLExtraFunctions>

#include "picture_output.h"
#include "view_shared.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace pavoret::video {

namespace {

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

// Keeps the last picture's three planes in textures, so drawing it again (at a new size, say)
// costs no upload. present() runs init(), clears, then draw(), which calls upload() first. GL
// objects are made in the first present(), not in the constructor, so every call that reaches GL
// needs the surface's context current, the destructor included.
class ShaderOutput final : public PictureOutput {
public:
    ShaderOutput(ViewShared& s, GlSurface& surface) : s_(s), surface_(surface), gl_(surface.gl()) {}
    ~ShaderOutput() override {
        // The three names are generated together, so the first one stands for all of them.
        if (textures_[0]) gl_.glDeleteTextures(3, textures_);
        if (program_) gl_.glDeleteProgram(program_);
    }

    // A frame is swapped even with no picture or one that cannot be drawn: the window then shows
    // the background alone. Only a failed init() returns an error, before anything is cleared.
    Result<std::optional<Presented>> present(const PresentJob& job) override {
        if (auto ready = init(); !ready) return std::unexpected(ready.error());
        const std::int32_t h = job.state.height;
        surface_.clear(job.state.width, h, job.state.background);
        Presented out;
        if (job.picture) {
            out.drawn = draw(*job.picture, job.at, h);
            // The textures hold the pixels once draw() succeeds, so drawing this picture again
            // does not need the decoder's planes.
            out.kept_a_copy = out.drawn;
            // The flag is taken only after a picture was drawn, so a request made while there is
            // none stays pending for a later pass. The read comes before the swap, since the back
            // buffer's content is undefined after it.
            if (out.drawn && s_.frame_read_requested.exchange(false))
                answer_frame_read(s_, surface_.read_back_rect(job.at.visible, h));
        }
        // The two times enclose the swap alone; the upload and drawing come before them, the fence
        // after.
        out.before_present = Clock::now();
        surface_.swap();
        out.after_present = Clock::now();
        surface_.fence_frame();
        return out;
    }

    bool wants_scaled() const override { return false; }
    bool needs_turn() const override { return true; }
    bool swaps() const override { return true; }
    // Zero is refused because uploaded_seq_ is zero before the first upload and would match it.
    bool holds(std::uint64_t seq, std::uint32_t width, std::uint32_t height) const override {
        return seq != 0 && seq == uploaded_seq_ && width == tex_w_ && height == tex_h_;
    }
    void forget() override { textures_[0] = program_ = 0; }

private:
    // A non-zero program_ marks the work as done. Sampler units are part of the program's state,
    // so setting them once is enough; units 0, 1 and 2 must agree with the order of textures_ in
    // upload() and draw().
    Result<void> init() {
        if (program_) return {};
        if (auto linked = surface_.link(kFragmentShader, program_); !linked) return linked;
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
        gl_.glGenTextures(3, textures_);
        for (GLuint t : textures_) make_picture_texture(gl_, t, GL_LINEAR);
        return {};
    }

    // Draws the picture by the shader; false when it has no planes.
    bool draw(const Picture& p, const PicturePlacement& at, std::int32_t h) {
        if (!upload(p)) return false;
        const CropRect& src = at.source;
        const float tw = static_cast<float>(p.width), th = static_cast<float>(p.height);
        // Chroma planes have half the size, rounded up: a width of 1279 gives 640.
        const float cw = static_cast<float>((p.width + 1) / 2), ch = static_cast<float>((p.height + 1) / 2);
        const float s[4] = {src.left / tw, src.top / th, src.right / tw, src.bottom / th};
        // Half a texel of each plane in texture coordinates. With 718 of 720 rows in the source,
        // the luma clamp ends at 717.5 / 720, the centre of row 717, and the chroma clamp at 358.5
        // / 360, the centre of row 358.
        const float hy = 0.5f / tw, vy = 0.5f / th, hc = 0.5f / cw, vc = 0.5f / ch;
        // GL counts rows from the bottom, the placement from the top: in a view 800 high, a
        // picture from 40 to 700 starts at 800 - 700 = 100.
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
        // A reach of 1 keeps the single linear fetch; above it the shader runs the tent. For 1920
        // texels drawn 640 wide, luma reaches 3 (up to six taps, three fetches across) and chroma
        // 1.5. Drawn 1280 wide, luma reaches 1.5, while chroma's 0.75 is raised to 1.
        gl_.glUniform2f(loc_reach_y_, std::max(across, 1.0f), std::max(down, 1.0f));
        gl_.glUniform2f(loc_reach_c_, std::max(across / 2, 1.0f), std::max(down / 2, 1.0f));
        // Bound here too, since upload() returns early for a picture it already holds and then
        // binds nothing.
        for (int i = 0; i < 3; ++i) {
            gl_.glActiveTexture(GL_TEXTURE0 + i);
            gl_.glBindTexture(GL_TEXTURE_2D, textures_[i]);
        }
        surface_.draw_quad();
        return true;
    }

    bool upload(const Picture& p) {
        if (p.seq == uploaded_seq_ && p.width == tex_w_ && p.height == tex_h_) return true;
        const AVFrame* f = p.frame;
        // Checked before any GL call or field changes, so a refused picture leaves the textures
        // and their record as they were. A negative line size (rows stored bottom up) cannot be
        // given as a row length.
        if (!f->data[0] || !f->data[1] || !f->data[2] || f->linesize[0] <= 0 || f->linesize[1] <= 0 ||
            f->linesize[2] <= 0)
            return false;
        const GLsizei sizes[3][2] = {
            {static_cast<GLsizei>(p.width), static_cast<GLsizei>(p.height)},
            {static_cast<GLsizei>((p.width + 1) / 2), static_cast<GLsizei>((p.height + 1) / 2)},
            {static_cast<GLsizei>((p.width + 1) / 2), static_cast<GLsizei>((p.height + 1) / 2)}};
        // Storage is allocated anew only when the size changes; otherwise the new pixels go into
        // the existing textures.
        const bool resized = p.width != tex_w_ || p.height != tex_h_;
        // With GL's default alignment of 4, a line size of 642 would be stepped as 644 and slant
        // the picture.
        gl_.glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        for (int i = 0; i < 3; ++i) {
            gl_.glActiveTexture(GL_TEXTURE0 + i);
            gl_.glBindTexture(GL_TEXTURE_2D, textures_[i]);
            // In texels, which here are bytes: a plane 1280 wide with a line size of 1344 has 64
            // bytes skipped after each row.
            gl_.glPixelStorei(GL_UNPACK_ROW_LENGTH, f->linesize[i]);
            if (resized)
                gl_.glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, sizes[i][0], sizes[i][1], 0, GL_RED, GL_UNSIGNED_BYTE,
                                 f->data[i]);
            else
                gl_.glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, sizes[i][0], sizes[i][1], GL_RED, GL_UNSIGNED_BYTE,
                                    f->data[i]);
        }
        // The row length is state of the context, and would otherwise apply to later uploads there
        // that expect tightly packed rows.
        gl_.glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        tex_w_ = p.width;
        tex_h_ = p.height;
        uploaded_seq_ = p.seq;
        return true;
    }

    ViewShared& s_;
    GlSurface& surface_;
    QOpenGLExtraFunctions& gl_;
    GLuint program_ = 0;
    GLuint textures_[3] = {0, 0, 0};
    GLint loc_span_ = -1, loc_turn_ = -1, loc_source_ = -1, loc_clamp_y_ = -1, loc_clamp_c_ = -1;
    GLint loc_reach_y_ = -1, loc_reach_c_ = -1;
    // Size and sequence number of the picture in the textures; upload() and holds() compare all
    // three.
    std::uint32_t tex_w_ = 0, tex_h_ = 0;
    std::uint64_t uploaded_seq_ = 0;
};

}  // namespace

// The output keeps references to both arguments, so they must outlive it.
std::unique_ptr<PictureOutput> make_shader_output(ViewShared& s, GlSurface& surface) {
    return std::make_unique<ShaderOutput>(s, surface);
}

}  // namespace pavoret::video
