#pragma once
// One way the presenter's pictures reach the window: drawn by the shader
// (a hardware renderer), scaled on the CPU and copied by GL (a software one
// where the X server cannot share our memory), or scaled and put into the
// window through X shared memory (a software one). The presenter's loop
// (presenter.cpp) asks each pass for one present of what the window shows.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <pavoret-core/bytes.h>

#include "pavoret-video/picture_scaler.h"
#include "pavoret-video/slots.h"
#include "pavoret-video/view.h"

class QOpenGLContext;
class QOpenGLExtraFunctions;
class QWindow;
struct AVFrame;

namespace pavoret::video {

struct ViewShared;
class ShmWindowPicture;

// The picture a pass took from the slots.
struct Picture {
    AVFrame* frame = nullptr;
    CropRect crop;
    std::uint32_t width = 0, height = 0;
    std::uint64_t seq = 0;
    std::optional<Clock::time_point> published_at, input_at;

    Picture();
    ~Picture();
    Picture(const Picture&) = delete;
    Picture& operator=(const Picture&) = delete;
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

// One present asked of an output. One that needs the drawing turn is
// called in it, its context current; it finishes with the swap.
struct PresentJob {
    const DrawnState& state;
    const Picture* picture;      // null: the background only
    const PicturePlacement& at;  // where the picture goes
    const AVFrame* scaled;       // the picture at its drawn size, where the output wants one
    // The scaled picture's memory may be written again (the next picture
    // can be scaled into it while this one reaches the screen).
    const std::function<void()>& scaled_taken;
    // What the window shows is not known (exposed again, a skipped frame):
    // draw all of it, not only what changed.
    bool repaint = true;
};

struct Presented {
    bool drawn = false;        // the picture reached the window
    bool kept_a_copy = false;  // the output holds the picture's planes now (the slot may let go)
    Clock::time_point before_present, after_present;
};

class PictureOutput {
public:
    virtual ~PictureOutput() = default;

    // Presents the job; nullopt where it could not now (no drawing turn, or
    // failed(): the pass is tried again); an error ends the run.
    virtual Result<std::optional<Presented>> present(const PresentJob& job) = 0;
    // It draws a picture already scaled to its drawn size.
    virtual bool wants_scaled() const = 0;
    // Where the scaler writes the pictures it wants (null: the scaler's own memory).
    virtual PictureScaler::OutputMemory scaled_memory() { return nullptr; }
    // It draws with GL and so in the drawing turn.
    virtual bool needs_turn() const = 0;
    // Its present is a swap, which may wait for the display (and so pace
    // the presenter); one that cannot puts each picture as soon as it has it.
    virtual bool swaps() const = 0;
    // The picture `seq` of that coded size is held by the output already
    // (a slot that let go of it can still be drawn again).
    virtual bool holds(std::uint64_t /*seq*/, std::uint32_t /*width*/, std::uint32_t /*height*/) const { return false; }
    // The output can present no more (told): the run moves to another.
    virtual bool failed() const { return false; }
    // Lets go of GL objects without a GL call (the context keeps them).
    virtual void forget() {}
};

// What the GL outputs share: the context on the view's window, the quad's
// vertex array and the fence of the last frame.
class GlSurface {
public:
    GlSurface(QWindow& window, QOpenGLContext& context);
    ~GlSurface();
    GlSurface(const GlSurface&) = delete;
    GlSurface& operator=(const GlSurface&) = delete;

    Result<void> init();
    void forget();

    QOpenGLExtraFunctions& gl() { return gl_; }
    bool make_current();
    // The drawable's size when the context was first bound (GL sets the
    // first viewport to it).
    std::pair<std::int32_t, std::int32_t> bound_size();
    void clear(std::int32_t w, std::int32_t h, std::uint32_t background);
    void swap();
    void finish();
    // Waits for the previous frame to finish on the GPU (at most 100 ms).
    void wait_previous_frame();
    void fence_frame();
    void draw_quad();
    // The drawn rectangle from the back buffer, top row first, B G R A.
    std::optional<ViewFrame> read_back_rect(const DestRect& r, std::int32_t h);
    // A program of the quad's vertex shader and `fragment`.
    Result<void> link(const char* fragment, unsigned& program);

private:
    Result<void> compile(unsigned type, const char* text, unsigned& out);

    QWindow& window_;
    QOpenGLContext& context_;
    QOpenGLExtraFunctions& gl_;
    unsigned vao_ = 0;
    void* fence_ = nullptr;  // GLsync
};

// A picture texture (clamped at the edges) filtered by `filter`.
void make_picture_texture(QOpenGLExtraFunctions& gl, unsigned t, int filter);

// The frame read asked of the view, answered with `frame` (nullopt: failed, told).
void answer_frame_read(ViewShared& s, std::optional<ViewFrame> frame);

std::unique_ptr<PictureOutput> make_shader_output(ViewShared& s, GlSurface& surface);
std::unique_ptr<PictureOutput> make_gl_copy_output(ViewShared& s, GlSurface& surface);
std::unique_ptr<PictureOutput> make_shm_output(ViewShared& s, std::unique_ptr<ShmWindowPicture> window);

}  // namespace pavoret::video
