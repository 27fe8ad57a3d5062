// The access-unit channel between a session's screen and the video source,
// and the slot that holds its receiving end.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <pavoret-testing/env.h>

#include "pavoret-apple/session.h"
#include "pavoret-apple/watch.h"

using namespace pavoret::apple;
using namespace std::chrono_literals;

// With room for two units the third try_send is refused, and the refused unit is not kept: after
// {1} and {2} have come out, the receiver times out instead of giving {3}.
TEST(VideoChannel, BoundedInOrderAndEndsWithItsSenders) {
    auto [sender, receiver] = video_channel(2);
    EXPECT_EQ(sender.try_send({1}), SendResult::Sent);
    EXPECT_EQ(sender.try_send({2}), SendResult::Sent);
    EXPECT_EQ(sender.try_send({3}), SendResult::Full);
    AccessUnit u;
    EXPECT_EQ(receiver.receive(u, 0ms), ReceiveStatus::Unit);
    EXPECT_EQ(u, AccessUnit{1});
    // Senders can be copied and the channel counts the copies as senders of their own. After the
    // first one is destroyed, an empty queue must give TimedOut, not Closed, as long as this copy
    // lives.
    VideoSender copy = sender;
    { auto gone = std::move(sender); }  // the first end goes; the copy keeps the channel open
    EXPECT_EQ(receiver.receive(u, 0ms), ReceiveStatus::Unit);
    EXPECT_EQ(u, AccessUnit{2});
    EXPECT_EQ(receiver.receive(u, 20ms), ReceiveStatus::TimedOut);
    // The wait runs on its own thread with a long limit, so that destroying the last sender has to
    // wake it. Closed rather than TimedOut shows that it did not merely run out its 10 s.
    auto waiting = std::async(std::launch::async, [&] { return receiver.receive(u, 10s); });
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    { auto gone = std::move(copy); }
    EXPECT_EQ(waiting.get(), ReceiveStatus::Closed) << "every sender gone";
}

TEST(VideoChannel, QueuedUnitsComeBeforeTheEnd) {
    // The sender goes before the first receive. The queued {7} must still be delivered, and Closed
    // may be reported once the queue is empty.
    auto [sender, receiver] = video_channel(4);
    sender.send({7});
    { auto gone = std::move(sender); }
    AccessUnit u;
    EXPECT_EQ(receiver.receive(u, 0ms), ReceiveStatus::Unit);
    EXPECT_EQ(receiver.receive(u, 0ms), ReceiveStatus::Closed);
}

TEST(VideoChannel, AGoneReceiverFreesAWaitingSender) {
    // With a capacity of one, {1} fills the channel and the second send has to wait. Moving the
    // receiver into a short-lived local destroys it while that send is blocked, which must return
    // Closed instead of hanging.
    auto [sender, receiver] = video_channel(1);
    EXPECT_EQ(sender.send({1}), SendResult::Sent);
    auto blocked = std::async(std::launch::async, [&] { return sender.send({2}); });
    EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout) << "waits for room";
    { auto gone = std::move(receiver); }
    EXPECT_EQ(blocked.get(), SendResult::Closed);
    EXPECT_EQ(sender.try_send({3}), SendResult::Closed);
}

namespace {

class VideoSlot : public ::testing::Test {
protected:
    VideoSlot() : data_("XDG_DATA_HOME", tmp_.path().c_str()) {}
    ~VideoSlot() override { apple_mode = false; }
    // A slot holding a receiver; the sender says when it is dropped.
    VideoSender fill(const std::string& udid) {
        auto [sender, receiver] = video_channel(120);
        state->video_slot.with([&](auto& slot) { slot.emplace(udid, std::move(receiver)); });
        return std::move(sender);
    }
    bool slot_empty() {
        return state->video_slot.with([](const auto& slot) { return !slot.has_value(); });
    }
    pavoret::testing::TempDir tmp_;
    // Must be declared after tmp_, because members are built in declaration order and the
    // constructor passes tmp_'s path to it.
    pavoret::testing::ScopedEnv data_;
    std::shared_ptr<AppleState> state = std::make_shared<AppleState>();
};

}  // namespace

TEST_F(VideoSlot, StopEmptiesItOnlyWithACurrentDevice) {
    auto sender = fill("A");
    EXPECT_FALSE(stop_apple_session(*state));
    EXPECT_FALSE(slot_empty()) << "no current device: nothing to stop";
    // The slot is filled for the same id that becomes current here. The sender kept by the test
    // then sees from outside that the receiver was destroyed, not just moved elsewhere.
    state->current_device.set("A");
    stop_apple_session(*state);
    EXPECT_TRUE(slot_empty());
    EXPECT_EQ(sender.try_send({1}), SendResult::Closed) << "the receiver was dropped";
}

TEST_F(VideoSlot, LeavingAppleModeEmptiesIt) {
    state->watch_started = true;
    nlohmann::json doc = {{"connection", {{"active", "apple"}}}};
    merge_apple_status(state, doc);
    // Filled after the first merge has entered Apple mode, so the emptying can come only from the
    // second merge, which switches to "android".
    auto sender = fill("A");
    nlohmann::json off = {{"connection", {{"active", "android"}}}};
    merge_apple_status(state, off);
    EXPECT_TRUE(slot_empty());
    EXPECT_FALSE(off.contains("phase")) << "no Apple keys in that call";
    EXPECT_EQ(sender.try_send({1}), SendResult::Closed);
}
