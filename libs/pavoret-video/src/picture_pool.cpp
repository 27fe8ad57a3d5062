#include "pavoret-video/picture_pool.h"

#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
}

#if defined(__SANITIZE_THREAD__)
#define PAVORET_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PAVORET_TSAN 1
#endif
#endif
#if defined(PAVORET_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

namespace pavoret::video {

namespace {

// Plane starts and the header are kept to 64 bytes, the widest SIMD loads
// libavcodec does (its own buffers are aligned the same way).
constexpr std::size_t kAlign = 64;
// Each buffer starts with its size, so a buffer of an earlier picture size
// is recognised when it comes back.
constexpr std::size_t kHeader = kAlign;
// Past a plane's end libavcodec may read a little (its pool adds 16 bytes
// and an alignment's worth).
constexpr std::size_t kPlaneTail = 16 + kAlign;

std::size_t align_up(std::size_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }

struct Pool {
    std::mutex mutex;
    std::size_t size = 0;  // bytes of a buffer for the current picture layout
    std::vector<std::uint8_t*> idle;
    std::size_t live = 0;
    std::size_t refs = 1;  // the context's, and one per live buffer
};

void free_all(std::vector<std::uint8_t*>& buffers) {
    for (std::uint8_t* b : buffers) av_free(b);
    buffers.clear();
}

// Drops one reference; the last one frees the pool.
void unref(Pool* pool, std::unique_lock<std::mutex>& lock) {
    if (--pool->refs != 0) return;
    std::vector<std::uint8_t*> idle = std::move(pool->idle);
    lock.unlock();
    free_all(idle);
    delete pool;
}

// A buffer's reference count is an atomic inside libavutil, which the thread
// sanitizer cannot see: each holder releases the buffer's address as it lets
// go (drop_picture), and whoever frees or reuses the buffer acquires it
// first, so every thread's reading of the picture is seen as done before.
void let_go(const void* data) {
#if defined(PAVORET_TSAN)
    __tsan_release(const_cast<void*>(data));
#else
    (void)data;
#endif
}
void taken_back(const void* data) {
#if defined(PAVORET_TSAN)
    __tsan_acquire(const_cast<void*>(data));
#else
    (void)data;
#endif
}

void give_back(void* opaque, std::uint8_t* data) {
    taken_back(data);
    auto* pool = static_cast<Pool*>(opaque);
    std::uint8_t* base = data - kHeader;
    std::size_t size = 0;
    std::memcpy(&size, base, sizeof size);
    std::unique_lock lock(pool->mutex);
    --pool->live;
    const bool keep = size == pool->size && pool->idle.size() < kIdlePictureBuffers;
    if (keep) pool->idle.push_back(base);
    unref(pool, lock);
    if (!keep) av_free(base);
}

struct Layout {
    int linesize[4] = {};
    std::size_t offset[4] = {};
    std::size_t total = 0;
    int planes = 0;
};

// Lines and planes as libavcodec lays out its own pictures: the coded size
// padded as the codec asks, each line a multiple of the codec's alignment.
int layout_for(AVCodecContext* c, const AVFrame* f, Layout& out) {
    const auto format = static_cast<AVPixelFormat>(f->format);
    int w = f->width, h = f->height;
    int align[AV_NUM_DATA_POINTERS] = {};
    avcodec_align_dimensions2(c, &w, &h, align);
    for (int widened = 0;; ++widened) {
        if (int r = av_image_fill_linesizes(out.linesize, format, w); r < 0) return r;
        bool aligned = true;
        for (int i = 0; i < 4; ++i)
            if (align[i] > 0 && out.linesize[i] % align[i] != 0) aligned = false;
        if (aligned) break;
        if (widened > 16) return AVERROR(EINVAL);
        w += w & ~(w - 1);
    }
    ptrdiff_t lines[4];
    for (int i = 0; i < 4; ++i) lines[i] = out.linesize[i];
    std::size_t sizes[4] = {};
    if (int r = av_image_fill_plane_sizes(sizes, format, h, lines); r < 0) return r;
    std::size_t at = 0;
    for (int i = 0; i < 4 && sizes[i] > 0; ++i) {
        out.offset[i] = at;
        at = align_up(at + sizes[i] + kPlaneTail);
        out.planes = i + 1;
    }
    out.total = at;
    return out.planes > 0 ? 0 : AVERROR(EINVAL);
}

int get_picture(AVCodecContext* c, AVFrame* f, int flags) {
    auto* pool = static_cast<Pool*>(c->opaque);
    if (!pool || c->codec_type != AVMEDIA_TYPE_VIDEO || f->width <= 0 || f->height <= 0)
        return avcodec_default_get_buffer2(c, f, flags);
    Layout layout;
    if (int r = layout_for(c, f, layout); r < 0) return r;

    std::uint8_t* base = nullptr;
    {
        std::lock_guard lock(pool->mutex);
        if (pool->size != layout.total) {
            // A new picture size: idle buffers of the old one are of no use.
            free_all(pool->idle);
            pool->size = layout.total;
        }
        if (!pool->idle.empty()) {
            base = pool->idle.back();
            pool->idle.pop_back();
        }
        ++pool->live;
        ++pool->refs;
    }
    const auto undo = [&] {
        std::unique_lock lock(pool->mutex);
        --pool->live;
        unref(pool, lock);
        return AVERROR(ENOMEM);
    };
    // A new buffer is zeroed, as libavcodec's are: a damaged stream may
    // leave parts of a picture unwritten.
    if (!base) base = static_cast<std::uint8_t*>(av_mallocz(kHeader + layout.total));
    if (!base) return undo();
    std::memcpy(base, &layout.total, sizeof layout.total);
    AVBufferRef* ref = av_buffer_create(base + kHeader, layout.total, give_back, pool, 0);
    if (!ref) {
        av_free(base);
        return undo();
    }
    f->buf[0] = ref;
    for (int i = 0; i < layout.planes; ++i) {
        f->data[i] = ref->data + layout.offset[i];
        f->linesize[i] = layout.linesize[i];
    }
    f->extended_data = f->data;
    return 0;
}

}  // namespace

void drop_picture(AVFrame* frame) {
    if (!frame) return;
    for (AVBufferRef* b : frame->buf) {
        if (!b) continue;
        let_go(b->data);
        // The last reference of a buffer not of our pool (a converted
        // picture) frees it in libavutil: the earlier holders' releases are
        // taken here, as the give-back takes them for ours.
        if (av_buffer_get_ref_count(b) == 1) taken_back(b->data);
    }
    for (int i = 0; i < frame->nb_extended_buf; ++i) {
        let_go(frame->extended_buf[i]->data);
        if (av_buffer_get_ref_count(frame->extended_buf[i]) == 1) taken_back(frame->extended_buf[i]->data);
    }
    av_frame_unref(frame);
}

void free_picture(AVFrame** frame) {
    if (!frame || !*frame) return;
    drop_picture(*frame);
    av_frame_free(frame);
}

PicturePoolRef::~PicturePoolRef() {
    if (!pool_) return;
    auto* pool = static_cast<Pool*>(pool_);
    std::unique_lock lock(pool->mutex);
    unref(pool, lock);
}

PicturePoolRef use_picture_pool(AVCodecContext* context) {
    if (!context || !context->codec || !(context->codec->capabilities & AV_CODEC_CAP_DR1)) return {};
    auto* pool = new Pool();
    context->opaque = pool;
    context->get_buffer2 = get_picture;
    return PicturePoolRef(pool);
}

PicturePoolCounts picture_pool_counts(const PicturePoolRef& ref) {
    if (!ref.pool_) return {};
    auto* pool = static_cast<Pool*>(ref.pool_);
    std::lock_guard lock(pool->mutex);
    return {pool->live, pool->idle.size()};
}

}  // namespace pavoret::video
