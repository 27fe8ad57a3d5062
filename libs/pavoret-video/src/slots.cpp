/*
 * Keeps the books of a fixed set of picture slots between a writer that fills them and a presenter
 * that shows them. A slot goes from free to filling, then queued, then presenting, and gives up
 * its picture when it leaves that path. An index from find_free_frame_slot has to come back
 * through publish_frame_slot or release_frame_slot. Nothing here locks, so whoever shares a
 * FrameSlots between threads holds its mutex around these calls.
 */
#include "pavoret-video/slots.h"

#include <algorithm>

#include "pavoret-video/picture_pool.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace pavoret::video {

FrameSlots::~FrameSlots() {
    for (auto& slot : entries) free_picture(&slot.frame);
}

namespace {

bool is_queued(const FrameSlots& s, std::size_t index) {
    return std::find(s.queue.begin(), s.queue.end(), index) != s.queue.end();
}

// A free slot lets go of its picture, so that the decoder's buffer pool can
// hand that buffer out again instead of growing: a 1080p picture is 3 MiB.
void let_go(FrameSlots& s, std::size_t index) { drop_picture(s.entries[index].frame); }

void drop_oldest(FrameSlots& s) {
    let_go(s, s.queue.front());
    s.queue.pop_front();
}

// `index` becomes the presenting slot; the one shown before is free now.
void present(FrameSlots& s, std::size_t index) {
    if (s.presenting && *s.presenting != index && !is_queued(s, *s.presenting)) let_go(s, *s.presenting);
    s.presenting = index;
}

}  // namespace

// Each round without a free slot gives up the oldest queued picture, so the search ends: a slot
// comes free, or the queue runs empty because the rest are being filled or shown.
std::optional<FreeSlot> find_free_frame_slot(FrameSlots& s) {
    FreeSlot out;
    for (;;) {
        for (std::size_t i = 0; i < kFrameSlotCount; ++i) {
            if (s.filling[i] || s.presenting == i || is_queued(s, i)) continue;
            s.filling[i] = true;
            out.index = i;
            return out;
        }
        if (s.queue.empty()) return std::nullopt;
        drop_oldest(s);
        ++out.dropped;
    }
}

PublishOutcome publish_frame_slot(FrameSlots& s, std::size_t index, std::uint64_t generation, Clock::time_point now) {
    PublishOutcome out;
    if (index >= kFrameSlotCount) return out;
    s.filling[index] = false;
    // A reset raised the generation while this slot was filling: its picture is from the source
    // before and must not be queued.
    if (generation != s.generation) {
        let_go(s, index);
        return out;
    }
    std::erase(s.queue, index);
    s.queue.push_back(index);
    FrameSlot& slot = s.entries[index];
    slot.seq = ++s.publish_counter;
    slot.published_at = now;
    s.signal.notify_all();
    while (s.queue.size() > kMaxQueuedFrames) {
        drop_oldest(s);
        ++out.dropped;
    }
    out.published = true;
    return out;
}

void release_frame_slot(FrameSlots& s, std::size_t index) {
    if (index >= kFrameSlotCount) return;
    s.filling[index] = false;
    let_go(s, index);
}

TakenSlot take_latest_frame_slot(FrameSlots& s) {
    s.backlog_since.reset();
    if (s.queue.empty()) return {s.presenting.has_value(), s.presenting.value_or(0), 0};
    TakenSlot out{true, s.queue.back(), s.queue.size() - 1};
    // The chosen slot leaves the queue first, or the loop below would let go of its picture. With
    // 3 queued, the newest is shown and 2 are reported as skipped.
    s.queue.pop_back();
    while (!s.queue.empty()) drop_oldest(s);
    present(s, out.index);
    return out;
}

TakenSlot take_oldest_frame_slot(FrameSlots& s, Clock::time_point now) {
    if (s.queue.empty()) {
        s.backlog_since.reset();
        return {s.presenting.has_value(), s.presenting.value_or(0), 0};
    }
    present(s, s.queue.front());
    s.queue.pop_front();
    if (s.queue.size() <= 1) {
        s.backlog_since.reset();
        return {true, *s.presenting, 0};
    }
    // The clock runs while two or more pictures still wait behind the one shown. Once it reaches
    // kBacklogSkipAfter, one picture is skipped and the clock starts over.
    if (!s.backlog_since) s.backlog_since = now;
    if (now - *s.backlog_since >= kBacklogSkipAfter) {
        present(s, s.queue.front());
        s.queue.pop_front();
        s.backlog_since.reset();
        return {true, *s.presenting, 1};
    }
    return {true, *s.presenting, 0};
}

TakenSlot take_frame_slot_for_pass(FrameSlots& s, bool latest_only, Clock::time_point now) {
    // Showing a stale picture first would keep every later one late too.
    if (latest_only || s.queue.size() > 1) return take_latest_frame_slot(s);
    return take_oldest_frame_slot(s, now);
}

std::uint64_t reset_frame_slots(FrameSlots& s) {
    // A slot being filled is left to its writer, whose publish then finds an old generation and
    // lets go of the picture.
    for (std::size_t i = 0; i < kFrameSlotCount; ++i)
        if (!s.filling[i]) let_go(s, i);
    s.queue.clear();
    s.presenting.reset();
    s.backlog_since.reset();
    return ++s.generation;
}

}  // namespace pavoret::video
