// A whole session through the real tunnel that turned the device's volume
// down (the sound plays on the PC) puts it back when it ends: ten presses of
// the button that raises it, which on an iPad turned to 270 degrees is
// "volume-down" (root only, for the TUN; else skipped).
#include <gtest/gtest.h>

#include <thread>

#include <pavoret-testing/log_capture.h>

#include "session_threads.h"
#include "pavoret-apple/session.h"
#include "pavoret-apple/sound.h"
#include "screen_phone.h"

namespace pavoret::apple {
namespace {

using namespace std::chrono_literals;
using testing::ApplePhone;
using Lines = std::vector<std::string>;

// Button edges as runs of whole presses: "volume-down x20, home x1"; an
// unmatched edge stands alone.
std::string runs(const Lines& edges) {
    std::string out;
    std::size_t i = 0;
    while (i < edges.size()) {
        const std::string& e = edges[i];
        const std::string name = e.substr(0, e.size() - 1);
        std::size_t n = 0;
        while (i + 1 < edges.size() && edges[i] == name + "+" && edges[i + 1] == name + "-") i += 2, ++n;
        if (!out.empty()) out += ", ";
        if (n) out += name + " x" + std::to_string(n);
        else out += edges[i++];
    }
    return out;
}

bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (!ready()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

TEST(SessionVolume, LoweredVolumeIsRestoredWhenTheSessionEnds) {
    if (auto why = ApplePhone::unavailable()) GTEST_SKIP() << "TUN harness unavailable: " << *why;
    const struct {
        const char* name;
        const char* device_class;
        std::uint64_t orientation;  // springboard's interfaceOrientation
        std::uint32_t rotation;
        const char *lower, *raise;
    } cases[] = {
        {"iPhone", "iPhone", 1, 0, "volume-down", "volume-up"},
        {"iPhone in landscape", "iPhone", 3, 270, "volume-down", "volume-up"},
        {"iPad upright", "iPad", 1, 0, "volume-down", "volume-up"},
        {"iPad at 270: the buttons swap", "iPad", 3, 270, "volume-up", "volume-down"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pavoret::testing::TempDir data;
        pavoret::testing::ScopedEnv home("XDG_DATA_HOME", data.path().c_str());
        ApplePhone phone;
        pavoret::testing::ScopedEnv mux("USBMUXD_SOCKET_ADDRESS", phone.usbmux_address().c_str());
        phone.set_orientation(c.orientation);
        pavoret::testing::LogCapture log;
        auto state = std::make_shared<AppleState>();
        state->devices.set({{testing::phone_udid, Clock::now(), std::nullopt, true}});
        state->saved_devices.with([&](SavedDevices& m) {
            m[testing::phone_udid] = SavedAppleDevice{"Anna's iPhone", "iPhone16,1", "27.0", c.device_class};
        });
        std::vector<std::thread> threads;
        pavoret::apple::testing::start_session_threads_into(threads);
        apple_mode = true;
        APPLE_SOUND_ON_PC = true;
        ASSERT_TRUE(start_apple_session(state));
        auto session = state->sessions.with([](auto& m) { return m.at(testing::phone_udid); });
        const auto status = [&] { return session->status.get(); };
        EXPECT_TRUE(wait_until([&] { return status().phase == "streaming" && status().rotation == c.rotation; }, 20s))
            << status().phase << " " << status().error.value_or("") << " rotation " << status().rotation;
        // Lowered a few seconds into the stream, the sound then playing on the PC only.
        EXPECT_TRUE(log.wait_for("apple: device volume down (PC only)", 1, 15s));
        // The device answers no press: the last edge may still be on its way.
        const auto edges = [&](std::size_t n) {
            phone.input.indigo.wait_for([&] { return phone.input.buttons().size() >= n; });
            return runs(phone.input.buttons());
        };
        EXPECT_EQ(edges(40), std::string(c.lower) + " x20");

        EXPECT_TRUE(stop_apple_session(*state));
        for (auto& t : threads) t.join();
        EXPECT_EQ(edges(60), std::string(c.lower) + " x20, " + c.raise + " x10");
        EXPECT_FALSE(log.contains("apple: device volume not restored"));
        apple_mode = false;
        set_session_hooks({});
    }
}

}  // namespace
}  // namespace pavoret::apple
