#pragma once
// Scales the picture the next pass will most likely take while this pass
// presents: frame n+1 on the CPU's cores while frame n reaches the screen
// (armed only where a present waits for a swap; a put into X shared memory
// is done at once, and the presenter scales the next picture itself).
// Armed by the presenter once frame n is out of the scaler's memory; it
// takes a reference to the newest queued picture newer than n (the one a
// pass takes: the newest wins), scales it with the settings of the arming
// pass, and the next pass uses the result when it took that picture with
// the same placement (else it scales it then, with the same scaler). Its
// state is under the slots' mutex, whose signal tells it of new pictures.
#include <condition_variable>
#include <cstdint>

#include <pavoret-platform/threads.h>

#include "pavoret-video/picture_scaler.h"
#include "pavoret-video/slots.h"

struct AVFrame;

namespace pavoret::video {

class ScaleAhead {
public:
    struct Settings {
        std::int32_t w = 0, h = 0;
        ViewInsets insets;
        std::int32_t rotation = 0;
        ViewFit fit = ViewFit::Contain;
    };

    ScaleAhead(FrameSlots& pool, int threads);
    ~ScaleAhead();
    ScaleAhead(const ScaleAhead&) = delete;
    ScaleAhead& operator=(const ScaleAhead&) = delete;

    // Picture `after` is out of the scaler's memory: scale the next one for `settings`.
    void arm(std::uint64_t after, const Settings& settings);

    // The scaled picture `seq` at `at`, once a scale in progress is done;
    // null when it scaled something else (or nothing). Disarms; the result
    // stays valid until the next arm.
    const AVFrame* collect(std::uint64_t seq, const PicturePlacement& at);

    // Scales on the caller's thread, after collect() (the helper is idle
    // until the next arm): one scaler and one set of buffers serve both.
    const AVFrame* scale_now(const AVFrame& frame, const PicturePlacement& at);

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
    void run();

    FrameSlots& pool_;
    PictureScaler scaler_;
    AVFrame* in_;
    // Guarded by pool_.mutex.
    bool stop_ = false, armed_ = false, busy_ = false;
    std::uint64_t after_ = 0;
    Settings settings_;
    Done done_;
    std::condition_variable finished_;
    // Last: starts once the rest is made. Without it (the system refused
    // the thread) nothing is scaled ahead and each pass scales its own.
    platform::NamedThread thread_;
};

}  // namespace pavoret::video
