// Turns between the presenter and Qt Quick's render threads on a software
// OpenGL: who waits for whom, for how long, and that a hardware driver
// draws without turns.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "pavoret-video/gl_turns.h"

using namespace std::chrono_literals;
namespace pv = pavoret::video;

TEST(GlTurns, SoftwareRenderersAreKnownByName) {
    const std::pair<const char*, bool> cases[] = {
        {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
        {"softpipe", true},
        {"Software Rasterizer", true},
        {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
        {"AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-18-amd64)", false},
        {"NVIDIA GeForce GTX 1060 6GB/PCIe/SSE2", false},
        {"", false},
    };
    for (const auto& [name, software] : cases) EXPECT_EQ(pv::is_software_renderer(name), software) << name;
}

// A Qt Quick frame holds the turn from its begin to its end: the presenter
// waits for it, and draws anyway once its patience is over (a frame that
// never ends must not stop the picture for good). A begin without its end
// does not lock twice. With a hardware renderer nobody waits.
TEST(GlTurns, APresenterWaitsForTheWindowsFrameOnASoftwareRenderer) {
    pv::note_gl_renderer("llvmpipe (LLVM 15.0.6, 256 bits)");
    ASSERT_TRUE(pv::gl_turns_needed());

    std::promise<void> begun, end;
    std::thread quick([&] {
        pv::begin_quick_frame_turn();
        pv::begin_quick_frame_turn();  // a frame that failed to start, then the next
        begun.set_value();
        end.get_future().wait();
        pv::end_quick_frame_turn();
    });
    begun.get_future().wait();
    {
        const auto t0 = std::chrono::steady_clock::now();
        pv::SoftwareDrawingTurn impatient(50ms);
        EXPECT_FALSE(impatient.held());
        EXPECT_FALSE(impatient.may_draw());
        EXPECT_GE(std::chrono::steady_clock::now() - t0, 50ms);
    }
    std::atomic<bool> drawn{false};
    std::thread presenter([&] {
        pv::SoftwareDrawingTurn turn(10s);
        drawn = turn.held();
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(drawn) << "the presenter drew during the window's frame";
    // A second frame that waits lets the waiting presenter go first: the
    // turn goes to whoever did not have it last.
    std::promise<void> second_waits;
    std::atomic<bool> second_drew{false}, presenter_first{false};
    std::thread second([&] {
        second_waits.set_value();
        pv::begin_quick_frame_turn();
        second_drew = true;
        presenter_first = drawn.load();
        pv::end_quick_frame_turn();
    });
    second_waits.get_future().wait();
    while (pv::gl_frames_waiting() == 0) std::this_thread::sleep_for(1ms);
    end.set_value();
    presenter.join();
    quick.join();
    second.join();
    EXPECT_TRUE(drawn);
    EXPECT_TRUE(second_drew);
    EXPECT_TRUE(presenter_first) << "a second window frame went before the waiting presenter";
    {
        pv::SoftwareDrawingTurn again(10ms);
        EXPECT_TRUE(again.held()) << "the window's frame kept the turn";
    }

    // Nor does the presenter take turn after turn while a frame waits.
    std::atomic<bool> frame_drew{false};
    std::optional<std::thread> frame;
    {
        pv::SoftwareDrawingTurn first(1s);
        ASSERT_TRUE(first.held());
        frame.emplace([&] {
            pv::begin_quick_frame_turn();
            frame_drew = true;
            pv::end_quick_frame_turn();
        });
        while (pv::gl_frames_waiting() == 0) std::this_thread::sleep_for(1ms);
    }
    {
        pv::SoftwareDrawingTurn next(10s);
        EXPECT_TRUE(next.held());
        EXPECT_TRUE(frame_drew) << "the presenter took two turns while a frame waited";
    }
    frame->join();

    pv::note_gl_renderer("Mesa Intel(R) UHD Graphics 620 (KBL GT2)");
    EXPECT_FALSE(pv::gl_turns_needed());
    pv::begin_quick_frame_turn();
    pv::SoftwareDrawingTurn free_turn(10s);
    EXPECT_FALSE(free_turn.held());
    EXPECT_TRUE(free_turn.may_draw());
    pv::end_quick_frame_turn();
}
