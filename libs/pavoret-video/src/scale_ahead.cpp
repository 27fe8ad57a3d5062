/*
 * A helper thread sleeps on the slots' signal, references a queued picture under the slots' mutex
 * and scales it with the mutex released. arm() gives it a request; collect() withdraws one not yet
 * begun and waits out one in progress. Only after that may scale_now() use the same scaler. One
 * arm() yields at most one scale, so each picture needs its own.
 */
#include "scale_ahead.h"

#include <pavoret-core/log.h>
#include "short_slices.h"
#include "pavoret-video/picture_pool.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace pavoret::video {

ScaleAhead::ScaleAhead(FrameSlots& pool, int threads) : pool_(pool), scaler_(threads), in_(av_frame_alloc()) {
    auto started = platform::start_named_thread("pavoret-scale-ahead", [this] { run(); });
    if (started) thread_ = std::move(*started);
    else
        core::logger("pavoret_video::view")
            ->warn("render: scaling ahead did not start ({}); each picture is scaled when shown", started.error());
}

ScaleAhead::~ScaleAhead() {
    {
        std::lock_guard lock(pool_.mutex);
        stop_ = true;
    }
    pool_.signal.notify_all();
    (void)thread_.join();
    free_picture(&in_);
}

void ScaleAhead::arm(std::uint64_t after, const Settings& settings) {
    {
        std::lock_guard lock(pool_.mutex);
        armed_ = true;
        after_ = after;
        settings_ = settings;
        done_ = {};
    }
    pool_.signal.notify_all();
}

const AVFrame* ScaleAhead::collect(std::uint64_t seq, const PicturePlacement& at) {
    std::unique_lock lock(pool_.mutex);
    // Cleared before the wait, else the helper could start on the request after this returns and
    // scale over the output handed out.
    armed_ = false;
    finished_.wait(lock, [&] { return !busy_; });
    const Done& d = done_;
    if (!d.ok || d.seq != seq || d.at.shown != at.shown || d.at.scaled_width != at.scaled_width ||
        d.at.scaled_height != at.scaled_height)
        return nullptr;
    return &scaler_.output();
}

const AVFrame* ScaleAhead::scale_now(const AVFrame& frame, const PicturePlacement& at) {
    {
        std::lock_guard lock(pool_.mutex);
        // The scale below overwrites the output, so a later collect() must not match the old
        // record.
        done_ = {};
    }
    return scaler_.scale(frame, at) ? &scaler_.output() : nullptr;
}

void ScaleAhead::run() {
    request_short_slices();
    std::unique_lock lock(pool_.mutex);
    for (;;) {
        pool_.signal.wait(lock, [&] { return stop_ || (armed_ && newest_queued() > after_); });
        if (stop_) return;
        armed_ = false;
        const FrameSlot& slot = pool_.entries[pool_.queue.back()];
        // A picture that cannot be referenced uses up the arming; the helper then sleeps until the
        // next arm().
        if (!slot.frame || !slot.frame->buf[0] || av_frame_ref(in_, slot.frame) < 0) continue;
        // Copied while locked: the slot may be refilled once the mutex is released.
        const std::uint64_t seq = slot.seq;
        const CropRect crop = slot.crop;
        const Settings set = settings_;
        busy_ = true;
        lock.unlock();
        Done d;
        d.seq = seq;
        d.at = place_picture(crop, set.w, set.h, set.insets, set.rotation, set.fit);
        d.ok = scaler_.scale(*in_, d.at);
        drop_picture(in_);
        lock.lock();
        done_ = d;
        busy_ = false;
        finished_.notify_all();
    }
}

}  // namespace pavoret::video
