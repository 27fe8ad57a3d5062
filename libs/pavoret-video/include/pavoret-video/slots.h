#pragma once
// The six frame slots through which decoded pictures pass from a decoder
// thread to the presenter thread, and the counters both report to.
//
// A slot holds a reference to a decoded picture (an AVFrame), so the decoder
// never touches OpenGL. Every function below is called with the slots' mutex
// held; filling a slot (taking the picture reference) happens outside it, on
// a slot marked as being filled so that no one else can touch it.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

struct AVFrame;

namespace pavoret::video {

using Clock = std::chrono::steady_clock;

// Left, top, right, bottom in picture pixels; right and bottom exclusive.
struct CropRect {
    std::int32_t left = 0, top = 0, right = 0, bottom = 0;
    std::int32_t width() const { return right - left; }
    std::int32_t height() const { return bottom - top; }
    bool operator==(const CropRect&) const = default;
};

inline constexpr std::size_t kFrameSlotCount = 6;
inline constexpr std::size_t kMaxQueuedFrames = 3;
inline constexpr auto kBacklogSkipAfter = std::chrono::milliseconds(250);

struct FrameSlot {
    AVFrame* frame = nullptr;             // owned; holds a picture only while filling, queued or presenting
    CropRect crop;                        // visible rectangle inside the picture
    std::uint32_t width = 0, height = 0;  // coded size of `frame`
    std::uint64_t seq = 0;                // 0 = never published
    std::optional<Clock::time_point> published_at;
    std::optional<Clock::time_point> input_at;  // arrival of the unit the picture came from
};

struct FrameSlots {
    FrameSlots() = default;
    ~FrameSlots();
    FrameSlots(const FrameSlots&) = delete;
    FrameSlots& operator=(const FrameSlots&) = delete;

    std::mutex mutex;
    // Notified (under `mutex`) by publishes and by everyone who wants the
    // presenter to look again (resize, frame read, stop, expose).
    std::condition_variable signal;

    std::array<FrameSlot, kFrameSlotCount> entries;
    std::array<bool, kFrameSlotCount> filling{};
    std::optional<std::size_t> presenting;
    std::deque<std::size_t> queue;  // oldest first, each index at most once
    std::optional<Clock::time_point> backlog_since;
    std::uint64_t publish_counter = 0;
    // Bumped by every reset: a decoder thread started before the reset
    // publishes with an older generation and its pictures are dropped.
    std::uint64_t generation = 0;
};

struct FreeSlot {
    std::size_t index = 0;
    std::uint64_t dropped = 0;
};

struct PublishOutcome {
    bool published = false;  // false: the slot belonged to a source stopped since
    std::uint64_t dropped = 0;
};

struct TakenSlot {
    bool found = false;
    std::size_t index = 0;
    std::uint64_t dropped = 0;
};

// Lowest slot that is neither queued, presenting nor being filled; marks it
// as being filled. Drops the oldest queued pictures when none is free;
// nothing only when every slot is presenting or being filled.
std::optional<FreeSlot> find_free_frame_slot(FrameSlots& pool);
// Queues a filled slot (moving it to the back if it was queued) and keeps at
// most three queued. A slot filled for an older generation goes back to free.
PublishOutcome publish_frame_slot(FrameSlots& pool, std::size_t index, std::uint64_t generation,
                                  Clock::time_point now = Clock::now());
// Gives a slot back unpublished (its picture could not be stored).
void release_frame_slot(FrameSlots& pool, std::size_t index);
// The presenter's low-latency take: the newest picture, dropping the rest.
TakenSlot take_latest_frame_slot(FrameSlots& pool);
// The presenter's default take: pictures in order, skipping one per call
// while two or more have waited for 250 ms.
TakenSlot take_oldest_frame_slot(FrameSlots& pool, Clock::time_point now = Clock::now());
// The presenter's take for one pass: pictures in order while it keeps up
// (at most one waiting); once two or more wait it has fallen behind the
// stream, so it shows the newest and the others count as dropped. With
// `latest_only` always the newest.
TakenSlot take_frame_slot_for_pass(FrameSlots& pool, bool latest_only, Clock::time_point now = Clock::now());
// A source was stopped: nothing queued or presenting any more, and the slots
// let go of their pictures (except one still being filled). Returns the new
// generation.
std::uint64_t reset_frame_slots(FrameSlots& pool);

// Counters of one view, written by the decoder and presenter threads without
// a lock; readers accept slightly inconsistent snapshots.
struct VideoStats {
    std::atomic<std::uint64_t> decoded_frames{0};
    std::atomic<std::uint64_t> presented_frames{0};
    std::atomic<std::uint64_t> superseded_frames{0};
    std::atomic<std::uint64_t> received_bytes{0};
    std::atomic<std::uint32_t> width{0}, height{0};  // visible picture size
    std::atomic<std::uint32_t> decode_us{0};
    std::atomic<std::uint32_t> present_us{0};
    std::atomic<std::uint32_t> decode_errors{0};
    std::atomic<bool> gpu_decode{false};
};

}  // namespace pavoret::video
