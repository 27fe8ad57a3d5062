#include "pavoret-video/slots.h"

#include <algorithm>

extern "C" {
#include <libavutil/frame.h>
}

namespace pavoret::video {

FrameSlots::~FrameSlots() {
    for (auto& slot : entries) av_frame_free(&slot.frame);
}

namespace {

bool is_queued(const FrameSlots& s, std::size_t index) {
    return std::find(s.queue.begin(), s.queue.end(), index) != s.queue.end();
}

}  // namespace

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
        s.queue.pop_front();
        ++out.dropped;
    }
}

PublishOutcome publish_frame_slot(FrameSlots& s, std::size_t index, std::uint64_t generation, Clock::time_point now) {
    PublishOutcome out;
    if (index >= kFrameSlotCount) return out;
    s.filling[index] = false;
    if (generation != s.generation) return out;
    std::erase(s.queue, index);
    s.queue.push_back(index);
    FrameSlot& slot = s.entries[index];
    slot.seq = ++s.publish_counter;
    slot.published_at = now;
    s.signal.notify_all();
    while (s.queue.size() > kMaxQueuedFrames) {
        s.queue.pop_front();
        ++out.dropped;
    }
    out.published = true;
    return out;
}

void release_frame_slot(FrameSlots& s, std::size_t index) {
    if (index < kFrameSlotCount) s.filling[index] = false;
}

TakenSlot take_latest_frame_slot(FrameSlots& s) {
    s.backlog_since.reset();
    if (s.queue.empty()) return {s.presenting.has_value(), s.presenting.value_or(0), 0};
    TakenSlot out{true, s.queue.back(), s.queue.size() - 1};
    s.queue.clear();
    s.presenting = out.index;
    return out;
}

TakenSlot take_oldest_frame_slot(FrameSlots& s, Clock::time_point now) {
    if (s.queue.empty()) {
        s.backlog_since.reset();
        return {s.presenting.has_value(), s.presenting.value_or(0), 0};
    }
    s.presenting = s.queue.front();
    s.queue.pop_front();
    if (s.queue.size() <= 1) {
        s.backlog_since.reset();
        return {true, *s.presenting, 0};
    }
    if (!s.backlog_since) s.backlog_since = now;
    if (now - *s.backlog_since >= kBacklogSkipAfter) {
        s.presenting = s.queue.front();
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
    s.queue.clear();
    s.presenting.reset();
    s.backlog_since.reset();
    return ++s.generation;
}

}  // namespace pavoret::video
