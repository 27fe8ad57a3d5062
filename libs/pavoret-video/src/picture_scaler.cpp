#include "pavoret-video/picture_scaler.h"

#include <algorithm>
#include <cmath>
#include <utility>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace pavoret::video {

namespace {

// A point of the fitted rectangle (fractions) as a point of the picture
// before its turn, as the shader's vertex stage does.
std::pair<float, float> unturn(int turn, float x, float y) {
    switch (turn) {
    case 1: return {y, 1.0f - x};
    case 2: return {1.0f - x, 1.0f - y};
    case 3: return {1.0f - y, x};
    default: return {x, y};
    }
}

}  // namespace

PicturePlacement place_picture(const CropRect& crop, std::int32_t w, std::int32_t h, ViewInsets insets,
                               std::int32_t rotation, ViewFit fit) {
    PicturePlacement p;
    p.turn = rotation == 90 ? 1 : rotation == 180 ? 2 : rotation == 270 ? 3 : 0;
    CropRect src = crop;
    const std::int32_t half_w = src.width() / 2, half_h = src.height() / 2;
    src.left += std::min<std::int64_t>(insets.left, half_w);
    src.right -= std::min<std::int64_t>(insets.right, half_w);
    src.top += std::min<std::int64_t>(insets.top, half_h);
    src.bottom -= std::min<std::int64_t>(insets.bottom, half_h);
    const DestRect dest = fit_content_rect(w, h, static_cast<std::uint32_t>(std::max(src.width(), 0)),
                                           static_cast<std::uint32_t>(std::max(src.height(), 0)), rotation, fit);
    // The part of the fitted rectangle inside the window, and the same part
    // as fractions of it.
    DestRect visible{std::max(dest.left, 0), std::max(dest.top, 0), std::min(dest.right, w), std::min(dest.bottom, h)};
    if (visible.width() <= 0 || visible.height() <= 0 || src.width() <= 0 || src.height() <= 0) {
        src = crop;
        visible = {0, 0, w, h};
    } else {
        const float dw = static_cast<float>(std::max(dest.width(), 1));
        const float dh = static_cast<float>(std::max(dest.height(), 1));
        p.span[0] = static_cast<float>(visible.left - dest.left) / dw;
        p.span[1] = static_cast<float>(visible.top - dest.top) / dh;
        p.span[2] = static_cast<float>(visible.right - dest.left) / dw;
        p.span[3] = static_cast<float>(visible.bottom - dest.top) / dh;
    }
    p.source = src;
    p.visible = visible;
    const auto [ax, ay] = unturn(p.turn, p.span[0], p.span[1]);
    const auto [bx, by] = unturn(p.turn, p.span[2], p.span[3]);
    const auto at = [](std::int32_t from, std::int32_t length, float f) {
        return from + static_cast<std::int32_t>(std::lround(f * static_cast<float>(length)));
    };
    p.shown = {at(src.left, src.width(), std::min(ax, bx)), at(src.top, src.height(), std::min(ay, by)),
               at(src.left, src.width(), std::max(ax, bx)), at(src.top, src.height(), std::max(ay, by))};
    if (p.shown.width() < 1) p.shown.right = p.shown.left + 1;
    if (p.shown.height() < 1) p.shown.bottom = p.shown.top + 1;
    const bool quarter = p.turn == 1 || p.turn == 3;
    p.scaled_width = quarter ? visible.height() : visible.width();
    p.scaled_height = quarter ? visible.width() : visible.height();
    return p;
}

namespace {

// A context for one pair of sizes and formats on `threads`; null when it
// cannot be made. Limited-range BT.709 input whatever the frame says, as
// the shader reads it.
SwsContext* make_context(std::int32_t in_w, std::int32_t in_h, AVPixelFormat in_format, AVPixelFormat out_format,
                         std::int32_t out_w, std::int32_t out_h, int flags, int threads) {
    SwsContext* c = sws_alloc_context();
    if (!c) return nullptr;
    const bool set = av_opt_set_int(c, "srcw", in_w, 0) >= 0 && av_opt_set_int(c, "srch", in_h, 0) >= 0 &&
                     av_opt_set_int(c, "src_format", in_format, 0) >= 0 && av_opt_set_int(c, "dstw", out_w, 0) >= 0 &&
                     av_opt_set_int(c, "dsth", out_h, 0) >= 0 && av_opt_set_int(c, "dst_format", out_format, 0) >= 0 &&
                     av_opt_set_int(c, "sws_flags", flags, 0) >= 0 && av_opt_set_int(c, "threads", threads, 0) >= 0;
    if (!set || sws_init_context(c, nullptr, nullptr) < 0 ||
        (in_format == AV_PIX_FMT_YUV420P &&
         sws_setColorspaceDetails(c, sws_getCoefficients(SWS_CS_ITU709), 0, sws_getCoefficients(SWS_CS_ITU709), 1, 0, 1 << 16,
                                  1 << 16) < 0)) {
        sws_freeContext(c);
        return nullptr;
    }
    return c;
}

bool allocate(AVFrame* f, AVPixelFormat format, std::int32_t w, std::int32_t h) {
    av_frame_unref(f);
    f->format = format;
    f->width = w;
    f->height = h;
    return av_frame_get_buffer(f, 0) >= 0;
}

}  // namespace

PictureScaler::PictureScaler(int threads)
    : threads_(std::max(threads, 1)), in_(av_frame_alloc()), resized_(av_frame_alloc()), out_(av_frame_alloc()) {}

PictureScaler::~PictureScaler() {
    sws_freeContext(resize_);
    sws_freeContext(convert_);
    av_frame_free(&in_);
    av_frame_free(&resized_);
    av_frame_free(&out_);
}

void PictureScaler::drop_contexts() {
    sws_freeContext(resize_);
    sws_freeContext(convert_);
    resize_ = convert_ = nullptr;
    in_w_ = in_h_ = out_w_ = out_h_ = 0;
}

bool PictureScaler::allocate_output(std::int32_t w, std::int32_t h) {
    if (!memory_) return allocate(out_, AV_PIX_FMT_BGRA, w, h);
    av_frame_unref(out_);
    int row = 0;
    std::uint8_t* data = memory_(w, h, row);
    if (!data || row < w * 4) return false;
    // The memory is the owner's: the reference frees nothing.
    out_->buf[0] = av_buffer_create(data, static_cast<std::size_t>(row) * static_cast<std::size_t>(h),
                                    [](void*, std::uint8_t*) {}, nullptr, 0);
    if (!out_->buf[0]) return false;
    out_->format = AV_PIX_FMT_BGRA;
    out_->width = w;
    out_->height = h;
    out_->data[0] = data;
    out_->linesize[0] = row;
    return true;
}

bool PictureScaler::scale(const AVFrame& frame, const PicturePlacement& p) {
    const std::int32_t in_w = p.shown.width(), in_h = p.shown.height();
    const std::int32_t out_w = p.scaled_width, out_h = p.scaled_height;
    if (in_w < 1 || in_h < 1 || out_w < 1 || out_h < 1 || !in_ || !resized_ || !out_) return false;
    if (!frame.buf[0] || !frame.data[0] || !frame.data[1] || !frame.data[2] || p.shown.left < 0 || p.shown.top < 0 ||
        p.shown.right > frame.width || p.shown.bottom > frame.height)
        return false;
    if (!convert_ || in_w != in_w_ || in_h != in_h_ || out_w != out_w_ || out_h != out_h_) {
        drop_contexts();
        // A resize filters luma and chroma at every drawn pixel, as the
        // shader does, into planar RGB, then packs it: half the cost of
        // libswscale's packed RGB output of a resize, which has no fast
        // path. Chroma resized at half size instead and then doubled puts a
        // light seam at hard colour edges, where luma has crossed the edge
        // and chroma not yet; the fast-bilinear filter adds one of its own.
        const bool resizes = in_w != out_w || in_h != out_h;
        if (resizes) {
            resize_ = make_context(in_w, in_h, AV_PIX_FMT_YUV420P, AV_PIX_FMT_GBRP, out_w, out_h,
                                   SWS_BILINEAR | SWS_FULL_CHR_H_INT, threads_);
            convert_ = make_context(out_w, out_h, AV_PIX_FMT_GBRP, AV_PIX_FMT_BGRA, out_w, out_h, SWS_POINT, threads_);
        } else {
            convert_ = make_context(out_w, out_h, AV_PIX_FMT_YUV420P, AV_PIX_FMT_BGRA, out_w, out_h, SWS_POINT, threads_);
        }
        if (!convert_ || (resizes && (!resize_ || !allocate(resized_, AV_PIX_FMT_GBRP, out_w, out_h))) ||
            !allocate_output(out_w, out_h)) {
            drop_contexts();
            return false;
        }
        in_w_ = in_w, in_h_ = in_h, out_w_ = out_w, out_h_ = out_h;
    }
    // The shown part as a frame of its own: the same buffers, moved planes.
    if (av_frame_ref(in_, &frame) < 0) return false;
    in_->format = AV_PIX_FMT_YUV420P;
    in_->color_range = AVCOL_RANGE_MPEG;
    in_->width = in_w;
    in_->height = in_h;
    const int x = p.shown.left, y = p.shown.top;
    in_->data[0] += static_cast<std::ptrdiff_t>(y) * in_->linesize[0] + x;
    in_->data[1] += static_cast<std::ptrdiff_t>(y / 2) * in_->linesize[1] + x / 2;
    in_->data[2] += static_cast<std::ptrdiff_t>(y / 2) * in_->linesize[2] + x / 2;
    bool done = !resize_ || sws_scale_frame(resize_, resized_, in_) >= 0;
    if (done) done = sws_scale_frame(convert_, out_, resize_ ? resized_ : in_) >= 0;
    av_frame_unref(in_);
    return done;
}

}  // namespace pavoret::video
