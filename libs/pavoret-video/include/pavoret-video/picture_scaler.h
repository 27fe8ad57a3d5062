#pragma once
// Where a picture lands in the view, and the picture scaled on the CPU to
// the size it is drawn at. On a software OpenGL a shader that filters and
// converts YUV costs tens of milliseconds of a core per megapixel and frame;
// the CPU does the same on several threads for a fraction of it, and the
// renderer then only copies pixels 1:1.
#include <cstdint>
#include <functional>
#include <memory>

#include "pavoret-video/geometry.h"
#include "pavoret-video/slots.h"

struct AVFrame;
struct SwsContext;

namespace pavoret::video {

// One picture's placement in a w x h view.
struct PicturePlacement {
    // The source rectangle after the edge crop (in coded pixels), and the
    // part of the view it covers.
    CropRect source;
    DestRect visible;
    // `visible` as fractions of the fitted rectangle (less than 0..1 where
    // Cover cuts it at the window's edges).
    float span[4] = {0, 0, 1, 1};
    // 0, 1, 2, 3: quarter turns clockwise.
    int turn = 0;
    // The part of `source` that `visible` shows, in coded pixels, and the
    // size it is scaled to before the turn (width and height of `visible`,
    // swapped for a quarter turn).
    CropRect shown;
    std::int32_t scaled_width = 0, scaled_height = 0;
};

// `crop`: the picture's crop; `insets`: the edge crop, at most half of each
// side. A picture that would cover nothing fills the view instead.
PicturePlacement place_picture(const CropRect& crop, std::int32_t w, std::int32_t h, ViewInsets insets,
                               std::int32_t rotation, ViewFit fit);

// Scales and converts YUV 4:2:0 pictures (BT.709 limited range, as the
// shader does) into B G R A at a placement's scaled size.
class PictureScaler {
public:
    // `threads`: how many threads one scale is split over.
    explicit PictureScaler(int threads);
    ~PictureScaler();
    PictureScaler(const PictureScaler&) = delete;
    PictureScaler& operator=(const PictureScaler&) = delete;

    // Where output() goes instead of a buffer of its own: memory for a
    // w x h picture and its row length (a multiple of 4 bytes), or null.
    // Asked again only when the output size changes.
    using OutputMemory = std::function<std::uint8_t*(std::int32_t w, std::int32_t h, int& row_bytes)>;
    void set_output_memory(OutputMemory memory) {
        memory_ = std::move(memory);
        drop_contexts();
    }

    // Scales the part `p.shown` of `frame` into output(); false when the
    // frame or the sizes cannot be scaled.
    bool scale(const AVFrame& frame, const PicturePlacement& p);
    // The last scaled picture (B G R A rows, top first, linesize[0] bytes
    // apart; alpha 255).
    const AVFrame& output() const { return *out_; }
    int threads() const { return threads_; }

private:
    struct Filters;
    class Helpers;

    void drop_contexts();

    bool allocate_output(std::int32_t w, std::int32_t h);

    int threads_;
    OutputMemory memory_;
    // A resize filters and converts in one pass of its own (`filters_`, for
    // one placement); the same size converts through libswscale.
    std::unique_ptr<Filters> filters_;
    SwsContext* convert_ = nullptr;
    CropRect shown_;
    std::int32_t out_w_ = 0, out_h_ = 0;
    AVFrame* in_;
    AVFrame* out_;
    // Threads that scale the other row bands of a resize; made at the first.
    std::unique_ptr<Helpers> helpers_;
};

}  // namespace pavoret::video
