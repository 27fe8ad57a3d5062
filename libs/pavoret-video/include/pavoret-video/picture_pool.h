#pragma once
// The decoder's picture buffers. libavcodec's own pool keeps every buffer it
// ever made until the decoder closes, so one burst (three pictures queued
// while the presenter waits, one uploading, the decoder's references) sets
// a mirror's memory for the rest of the session. This pool keeps only a few
// idle buffers and frees the rest as they come back: memory follows the
// pictures in flight.
#include <cstddef>
#include <cstdint>
#include <utility>

struct AVCodecContext;
struct AVFrame;

namespace pavoret::video {

// Idle buffers kept for reuse: a steady stream cycles through these without
// allocating; the buffers of a burst past them are freed when given back.
inline constexpr std::size_t kIdlePictureBuffers = 2;

struct PicturePoolCounts {
    std::size_t live = 0;  // handed out and not given back yet
    std::size_t idle = 0;  // kept for reuse
};

// The context's hold on its pool: the pool lives until this is gone and
// every picture is given back. Destroy it after the context is freed.
class PicturePoolRef {
public:
    PicturePoolRef() = default;
    ~PicturePoolRef();
    PicturePoolRef(PicturePoolRef&& other) noexcept : pool_(std::exchange(other.pool_, nullptr)) {}
    PicturePoolRef& operator=(PicturePoolRef&& other) noexcept {
        std::swap(pool_, other.pool_);
        return *this;
    }
    PicturePoolRef(const PicturePoolRef&) = delete;
    PicturePoolRef& operator=(const PicturePoolRef&) = delete;
    explicit operator bool() const { return pool_ != nullptr; }

private:
    explicit PicturePoolRef(void* pool) : pool_(pool) {}
    friend PicturePoolRef use_picture_pool(AVCodecContext* context);
    friend PicturePoolCounts picture_pool_counts(const PicturePoolRef& ref);
    void* pool_ = nullptr;
};

// Makes `context` take its pictures from a pool of its own (decoders that
// allow it; others keep libavcodec's, and the ref is empty). Call before
// avcodec_open2.
PicturePoolRef use_picture_pool(AVCodecContext* context);

// av_frame_unref / av_frame_free for a frame that may hold a decoded
// picture other threads read too. The buffer's reference count lives inside
// libavutil, out of the thread sanitizer's sight, so these mark the hand-back
// for it: what this thread did with the picture is ordered before the
// buffer is freed or handed to the decoder again.
void drop_picture(AVFrame* frame);
void free_picture(AVFrame** frame);

// What the pool holds now; zeros for an empty ref.
PicturePoolCounts picture_pool_counts(const PicturePoolRef& ref);

}  // namespace pavoret::video
