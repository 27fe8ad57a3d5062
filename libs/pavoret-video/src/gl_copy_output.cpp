// Pictures scaled on the CPU, then copied into the window by GL pixel for
// pixel (a software renderer where the X server cannot share our memory).
#include <QOpenGLExtraFunctions>

#include "picture_output.h"
#include "view_shared.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace pavoret::video {

namespace {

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

class GlCopyOutput final : public PictureOutput {
public:
    GlCopyOutput(ViewShared& s, GlSurface& surface) : s_(s), surface_(surface), gl_(surface.gl()) {}
    ~GlCopyOutput() override {
        if (texture_) gl_.glDeleteTextures(1, &texture_);
        if (program_) gl_.glDeleteProgram(program_);
    }

    Result<std::optional<Presented>> present(const PresentJob& job) override {
        // A picture the scaler could not take is drawn by the shader.
        if (job.picture && !job.scaled) {
            if (!shader_) shader_ = make_shader_output(s_, surface_);
            return shader_->present(job);
        }
        if (auto ready = init(); !ready) return std::unexpected(ready.error());
        const std::int32_t h = job.state.height;
        surface_.clear(job.state.width, h, job.state.background);
        Presented out;
        if (job.picture) {
            draw(*job.scaled, job.at, h);
            // Its pixels are in the texture: the next picture may be
            // scaled into them while this one is swapped.
            job.scaled_taken();
            out.drawn = true;
            if (s_.frame_read_requested.exchange(false))
                answer_frame_read(s_, surface_.read_back_rect(job.at.visible, h));
        }
        out.before_present = Clock::now();
        surface_.swap();
        out.after_present = Clock::now();
        surface_.fence_frame();
        return out;
    }

    bool wants_scaled() const override { return true; }
    bool needs_turn() const override { return true; }
    bool swaps() const override { return true; }
    bool holds(std::uint64_t seq, std::uint32_t width, std::uint32_t height) const override {
        return shader_ && shader_->holds(seq, width, height);
    }
    void forget() override {
        texture_ = program_ = 0;
        if (shader_) shader_->forget();
    }

private:
    Result<void> init() {
        if (program_) return {};
        if (auto linked = surface_.link(kCopyFragmentShader, program_); !linked) return linked;
        gl_.glUseProgram(program_);
        gl_.glUniform1i(gl_.glGetUniformLocation(program_, "picture"), 0);
        loc_span_ = gl_.glGetUniformLocation(program_, "span");
        loc_turn_ = gl_.glGetUniformLocation(program_, "turn");
        loc_source_ = gl_.glGetUniformLocation(program_, "source");
        gl_.glGenTextures(1, &texture_);
        make_picture_texture(gl_, texture_, GL_NEAREST);
        return {};
    }

    // Draws a picture scaled to `at`'s size (B G R A), pixel for pixel.
    void draw(const AVFrame& scaled, const PicturePlacement& at, std::int32_t h) {
        const GLsizei w = scaled.width, sh = scaled.height;
        gl_.glActiveTexture(GL_TEXTURE0);
        gl_.glBindTexture(GL_TEXTURE_2D, texture_);
        gl_.glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
        gl_.glPixelStorei(GL_UNPACK_ROW_LENGTH, scaled.linesize[0] / 4);
        if (w != texture_w_ || sh != texture_h_)
            gl_.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, sh, 0, GL_BGRA, GL_UNSIGNED_BYTE, scaled.data[0]);
        else gl_.glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, sh, GL_BGRA, GL_UNSIGNED_BYTE, scaled.data[0]);
        gl_.glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        texture_w_ = w;
        texture_h_ = sh;
        gl_.glViewport(at.visible.left, h - at.visible.bottom, at.visible.width(), at.visible.height());
        gl_.glUseProgram(program_);
        gl_.glUniform4f(loc_span_, 0, 0, 1, 1);
        gl_.glUniform1i(loc_turn_, at.turn);
        gl_.glUniform4f(loc_source_, 0, 0, 1, 1);
        surface_.draw_quad();
    }

    ViewShared& s_;
    GlSurface& surface_;
    QOpenGLExtraFunctions& gl_;
    GLuint program_ = 0, texture_ = 0;
    GLint loc_span_ = -1, loc_turn_ = -1, loc_source_ = -1;
    GLsizei texture_w_ = 0, texture_h_ = 0;
    std::unique_ptr<PictureOutput> shader_;  // made for the first picture the scaler could not take
};

}  // namespace

std::unique_ptr<PictureOutput> make_gl_copy_output(ViewShared& s, GlSurface& surface) {
    return std::make_unique<GlCopyOutput>(s, surface);
}

}  // namespace pavoret::video
