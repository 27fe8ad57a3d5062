// The frame-slot pool: which slot the decoder fills, what the presenter
// takes, and that pictures of a stopped source never reach the screen.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pavoret-video/slots.h"

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
}

using namespace pavoret::video;
using namespace std::chrono_literals;

namespace {

std::size_t fill_and_publish(FrameSlots& s, Clock::time_point now = Clock::now()) {
    auto free = find_free_frame_slot(s);
    EXPECT_TRUE(free);
    publish_frame_slot(s, free->index, s.generation, now);
    return free->index;
}

}  // namespace

TEST(FrameSlots, LowestFreeSlotSkipsQueuedPresentingAndFilling) {
    FrameSlots s;
    s.queue = {0, 1, 2};
    s.presenting = 3;
    auto a = find_free_frame_slot(s);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->index, 4u);
    EXPECT_EQ(a->dropped, 0u);
    // Slot 4 is being filled: a second filler (an old decoder still finishing
    // its unit) gets another slot, never the same one.
    auto b = find_free_frame_slot(s);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->index, 5u);
}

TEST(FrameSlots, NoFreeSlotDropsTheOldestQueuedPicture) {
    FrameSlots s;
    s.queue = {0, 1, 2};
    s.presenting = 3;
    s.filling[4] = s.filling[5] = true;
    auto free = find_free_frame_slot(s);
    ASSERT_TRUE(free);
    EXPECT_EQ(free->index, 0u);
    EXPECT_EQ(free->dropped, 1u);
    EXPECT_EQ(s.queue, (std::deque<std::size_t>{1, 2}));

    FrameSlots full;
    full.presenting = 0;
    for (std::size_t i = 1; i < kFrameSlotCount; ++i) full.filling[i] = true;
    EXPECT_FALSE(find_free_frame_slot(full));
}

TEST(FrameSlots, PublishQueuesAtTheBackAndKeepsThree) {
    FrameSlots s;
    for (int i = 0; i < 3; ++i) fill_and_publish(s);
    EXPECT_EQ(s.queue, (std::deque<std::size_t>{0, 1, 2}));
    EXPECT_EQ(s.entries[2].seq, 3u);
    EXPECT_TRUE(s.entries[2].published_at);

    // Publishing a queued slot again moves it to the back, not in twice.
    s.filling[0] = true;
    auto again = publish_frame_slot(s, 0, s.generation);
    EXPECT_TRUE(again.published);
    EXPECT_EQ(again.dropped, 0u);
    EXPECT_EQ(s.queue, (std::deque<std::size_t>{1, 2, 0}));

    // A fourth queued picture drops the oldest.
    auto free = find_free_frame_slot(s);
    ASSERT_TRUE(free);
    EXPECT_EQ(free->index, 3u);
    auto fourth = publish_frame_slot(s, 3, s.generation);
    EXPECT_EQ(fourth.dropped, 1u);
    EXPECT_EQ(s.queue, (std::deque<std::size_t>{2, 0, 3}));
    EXPECT_FALSE(s.filling[3]);
}

TEST(FrameSlots, TakeLatestShowsTheNewestAndDropsTheRest) {
    FrameSlots s;
    auto none = take_latest_frame_slot(s);
    EXPECT_FALSE(none.found);

    for (int i = 0; i < 3; ++i) fill_and_publish(s);
    auto taken = take_latest_frame_slot(s);
    EXPECT_TRUE(taken.found);
    EXPECT_EQ(taken.index, 2u);
    EXPECT_EQ(taken.dropped, 2u);
    EXPECT_TRUE(s.queue.empty());

    // Nothing new: the same picture is drawn again.
    auto same = take_latest_frame_slot(s);
    EXPECT_TRUE(same.found);
    EXPECT_EQ(same.index, 2u);
    EXPECT_EQ(same.dropped, 0u);
}

TEST(FrameSlots, TakeOldestSkipsOnePictureOnceABacklogLasts250ms) {
    FrameSlots s;
    const auto t0 = Clock::now();
    for (int i = 0; i < 3; ++i) fill_and_publish(s, t0);

    auto first = take_oldest_frame_slot(s, t0);
    EXPECT_EQ(first.index, 0u);
    EXPECT_EQ(first.dropped, 0u);
    ASSERT_TRUE(s.backlog_since);

    fill_and_publish(s, t0);  // slot 3: two or more still wait
    auto early = take_oldest_frame_slot(s, t0 + 100ms);
    EXPECT_EQ(early.index, 1u);
    EXPECT_EQ(early.dropped, 0u);

    fill_and_publish(s, t0);  // slot 0 again (1 presenting now)
    auto late = take_oldest_frame_slot(s, t0 + 250ms);
    EXPECT_EQ(late.index, 3u);  // 2 skipped
    EXPECT_EQ(late.dropped, 1u);
    EXPECT_FALSE(s.backlog_since);
    EXPECT_EQ(s.queue, (std::deque<std::size_t>{0}));

    auto last = take_oldest_frame_slot(s, t0 + 300ms);
    EXPECT_EQ(last.index, 0u);
    auto repeat = take_oldest_frame_slot(s, t0 + 400ms);
    EXPECT_TRUE(repeat.found);
    EXPECT_EQ(repeat.index, 0u);
}

TEST(FrameSlots, ResetLeavesNothingToDrawAndDropsStalePublishes) {
    FrameSlots s;
    fill_and_publish(s);
    take_latest_frame_slot(s);
    fill_and_publish(s);
    const std::uint64_t old_generation = s.generation;
    auto filling = find_free_frame_slot(s);  // an old decoder mid-copy
    ASSERT_TRUE(filling);

    reset_frame_slots(s);
    EXPECT_FALSE(take_oldest_frame_slot(s).found);
    EXPECT_FALSE(take_latest_frame_slot(s).found);

    // The old decoder finishes after the reset: its picture is not shown and
    // the slot is free again.
    const std::uint64_t counter = s.publish_counter;
    auto stale = publish_frame_slot(s, filling->index, old_generation);
    EXPECT_FALSE(stale.published);
    EXPECT_TRUE(s.queue.empty());
    EXPECT_EQ(s.publish_counter, counter);
    auto reused = find_free_frame_slot(s);
    ASSERT_TRUE(reused);
    EXPECT_EQ(reused->index, 0u);
}

TEST(FrameSlots, ReleasedSlotIsFreeAndNotShown) {
    FrameSlots s;
    auto free = find_free_frame_slot(s);
    ASSERT_TRUE(free);
    release_frame_slot(s, free->index);
    EXPECT_TRUE(s.queue.empty());
    EXPECT_FALSE(take_oldest_frame_slot(s).found);
    auto again = find_free_frame_slot(s);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->index, free->index);
}

TEST(FrameSlots, PassTakeKeepsOrderUntilThePresenterFallsBehind) {
    struct Case {
        const char* name;
        int queued;
        bool latest_only;
        bool found;
        std::size_t index;
        std::uint64_t dropped;
    };
    // Slot 5 is presenting; slots 0.. are queued in order.
    const Case cases[] = {
        {"nothing queued shows the same picture", 0, false, true, 5, 0},
        {"one waiting is shown", 1, false, true, 0, 0},
        {"two waiting: behind, the newest", 2, false, true, 1, 1},
        {"three waiting: behind, the newest", 3, false, true, 2, 2},
        {"latest only, one waiting", 1, true, true, 0, 0},
        {"latest only, nothing queued", 0, true, true, 5, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameSlots s;
        s.presenting = 5;
        for (int i = 0; i < c.queued; ++i) s.queue.push_back(static_cast<std::size_t>(i));
        const TakenSlot taken = take_frame_slot_for_pass(s, c.latest_only);
        EXPECT_EQ(taken.found, c.found);
        EXPECT_EQ(taken.index, c.index);
        EXPECT_EQ(taken.dropped, c.dropped);
        EXPECT_TRUE(s.queue.empty());
        EXPECT_EQ(s.presenting, c.index);
    }
    FrameSlots empty;
    EXPECT_FALSE(take_frame_slot_for_pass(empty, false).found);
}

// A presenter that takes one picture per `every` publishes: each take shows
// the newest picture decoded, and every picture is either shown or counted.
TEST(FrameSlots, SlowPresenterShowsTheNewestAndCountsEverySkip) {
    for (const int every : {1, 2, 3, 5}) {
        SCOPED_TRACE(every);
        FrameSlots s;
        std::uint64_t superseded = 0, presented = 0, last_seq = 0;
        const auto t0 = Clock::now();
        constexpr int kPictures = 120;
        for (int i = 1; i <= kPictures; ++i) {
            // Published over 2 s, as a 60 fps stream would be.
            const auto at = t0 + i * 16ms;
            auto free = find_free_frame_slot(s);
            ASSERT_TRUE(free);
            superseded += free->dropped;
            superseded += publish_frame_slot(s, free->index, s.generation, at).dropped;
            if (i % every != 0 && i != kPictures) continue;
            const TakenSlot taken = take_frame_slot_for_pass(s, false, at);
            superseded += taken.dropped;
            ASSERT_TRUE(taken.found);
            const std::uint64_t seq = s.entries[taken.index].seq;
            EXPECT_EQ(seq, s.publish_counter) << "a stale picture was shown at " << i;
            if (seq != last_seq) ++presented;
            last_seq = seq;
        }
        EXPECT_EQ(presented + superseded, static_cast<std::uint64_t>(kPictures));
        EXPECT_EQ(superseded, every == 1 ? 0u : static_cast<std::uint64_t>(kPictures - kPictures / every));
    }
}

// The same accounting with a real decoder thread and a presenter thread that
// looks only when woken: nothing is lost and nothing shown out of order.
TEST(FrameSlots, ConcurrentPresenterAccountsForEveryPicture) {
    FrameSlots s;
    constexpr std::uint64_t kPictures = 2000;
    std::atomic<std::uint64_t> superseded{0};
    bool done = false;
    std::thread decoder([&] {
        for (std::uint64_t i = 0; i < kPictures; ++i) {
            std::lock_guard lock(s.mutex);
            auto free = find_free_frame_slot(s);
            ASSERT_TRUE(free);
            superseded += free->dropped;
            superseded += publish_frame_slot(s, free->index, s.generation).dropped;
        }
        std::lock_guard lock(s.mutex);
        done = true;
        s.signal.notify_all();
    });
    std::uint64_t presented = 0, last_seq = 0;
    for (;;) {
        std::unique_lock lock(s.mutex);
        s.signal.wait(lock, [&] { return done || !s.queue.empty(); });
        const bool finished = done;
        const TakenSlot taken = take_frame_slot_for_pass(s, false);
        superseded += taken.dropped;
        if (taken.found && s.entries[taken.index].seq != last_seq) {
            EXPECT_GT(s.entries[taken.index].seq, last_seq);
            last_seq = s.entries[taken.index].seq;
            ++presented;
        }
        if (finished && s.queue.empty()) break;
    }
    decoder.join();
    EXPECT_EQ(last_seq, kPictures);
    EXPECT_EQ(presented + superseded, kPictures);
}

// Only filling, queued and presenting slots hold a picture: a slot that
// turns free lets go of it, so the decoder's buffers go back to its pool.
TEST(FrameSlots, FreeSlotsLetGoOfTheirPictures) {
    AVBufferPool* pool = av_buffer_pool_init(64, nullptr);
    ASSERT_TRUE(pool);
    FrameSlots s;
    const auto fill = [&] {
        auto free = find_free_frame_slot(s);
        EXPECT_TRUE(free);
        FrameSlot& slot = s.entries[free->index];
        if (!slot.frame) slot.frame = av_frame_alloc();
        av_frame_unref(slot.frame);
        slot.frame->buf[0] = av_buffer_pool_get(pool);
        slot.frame->data[0] = slot.frame->buf[0]->data;
        publish_frame_slot(s, free->index, s.generation);
    };
    const auto holders = [&] {
        std::vector<std::size_t> out;
        for (std::size_t i = 0; i < kFrameSlotCount; ++i)
            if (s.entries[i].frame && s.entries[i].frame->buf[0]) out.push_back(i);
        return out;
    };
    using Held = std::vector<std::size_t>;

    for (int i = 0; i < 4; ++i) fill();  // the fourth drops slot 0
    EXPECT_EQ(s.queue, (std::deque<std::size_t>{1, 2, 3}));
    EXPECT_EQ(holders(), (Held{1, 2, 3}));

    take_frame_slot_for_pass(s, false);  // behind: 3 shown, 1 and 2 dropped
    EXPECT_EQ(holders(), (Held{3}));
    take_frame_slot_for_pass(s, false);  // nothing new: 3 is drawn again and kept
    EXPECT_EQ(holders(), (Held{3}));

    fill();  // slot 0
    take_oldest_frame_slot(s);
    EXPECT_EQ(s.presenting, 0u);
    EXPECT_EQ(holders(), (Held{0}));

    fill();                                  // slot 1
    auto filling = find_free_frame_slot(s);  // slot 2, mid-copy when the source stops
    ASSERT_TRUE(filling);
    s.entries[filling->index].frame = av_frame_alloc();
    s.entries[filling->index].frame->buf[0] = av_buffer_pool_get(pool);
    reset_frame_slots(s);
    EXPECT_EQ(holders(), (Held{filling->index}));
    publish_frame_slot(s, filling->index, 0);  // the old generation: not shown
    EXPECT_EQ(holders(), Held{});
    av_buffer_pool_uninit(&pool);
}
