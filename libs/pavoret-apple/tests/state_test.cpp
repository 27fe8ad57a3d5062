/*
 * Checks the state behind the Apple devices: address conversion, the choice of the current device,
 * saved devices, worker threads and the command channel. The fixture gives each of its tests a
 * data folder of its own and clears the process-wide selection before and after. A state loads the
 * saved devices when it is made, so a test that needs a file writes it first. The threaded tests
 * join their threads before they compare anything.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <unistd.h>

#include <latch>
#include <thread>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <pavoret-platform/threads.h>
#include <pavoret-testing/child_inspect.h>
#include <pavoret-testing/env.h>

#include "pavoret-apple/command_channel.h"
#include "pavoret-apple/device_address.h"
#include "pavoret-apple/runtime.h"
#include "pavoret-apple/state.h"

using namespace pavoret::apple;

namespace {

AppleDevice usb(const std::string& udid, bool paired) { return {udid, Clock::now(), std::nullopt, paired}; }

// `tmp_` is declared before `data_`, so the folder exists when the variable is pointed at it and
// is removed only after the variable is put back.
class AppleStateTest : public ::testing::Test {
protected:
    AppleStateTest() : data_("XDG_DATA_HOME", tmp_.path().c_str()) { selected_device.set(std::nullopt); }
    ~AppleStateTest() override { selected_device.set(std::nullopt); }
    pavoret::testing::TempDir tmp_;
    pavoret::testing::ScopedEnv data_;
};

}  // namespace

// A row's address comes back as the endpoint it was made from, the IPv6
// interface of a link-local address included.
TEST(DeviceAddress, ComesBackAsTheSameEndpoint) {
    // The link-local case carries its scope as the number 2, which endpoint equality compares
    // along with the address bytes.
    for (const char* text : {"192.168.1.5", "fe80::1c2b:3aff:fe4d:5e6f%2", "2001:db8::7", "0.0.0.0"}) {
        const asio::ip::tcp::endpoint e(asio::ip::make_address(text), 49152);
        const auto back = to_endpoint(to_device_address(e));
        EXPECT_EQ(back, e) << text;
        // Compared with the text asio writes for `e`, not with the literal, because asio may write
        // a scope as an interface name.
        EXPECT_EQ(back.address().to_string(), e.address().to_string());
    }
    EXPECT_EQ(to_endpoint(std::optional<DeviceAddress>{}), std::nullopt);
}

// The steps build on one another: the first paired row gives way to the selection "S", and a
// device set explicitly outranks both. P1 is still listed at the end, yet "D" is returned.
TEST_F(AppleStateTest, CurrentDeviceId) {
    AppleState state;
    EXPECT_FALSE(current_apple_device_id(state)) << "nothing at all";
    state.devices.set({usb("U1", false), usb("U2", false)});
    EXPECT_FALSE(current_apple_device_id(state)) << "only unpaired rows";
    state.devices.set({usb("U1", false), usb("P1", true), usb("P2", true)});
    EXPECT_EQ(current_apple_device_id(state), "P1") << "first paired row";
    selected_device.set("S");
    EXPECT_EQ(current_apple_device_id(state), "S") << "selected, even when not listed";
    set_current_apple_device(state, "C");
    EXPECT_EQ(current_apple_device_id(state), "C");
    set_current_apple_device(state, "D");
    EXPECT_EQ(current_apple_device_id(state), "D") << "replaced";
    selected_device.set(std::nullopt);
    EXPECT_EQ(current_apple_device_id(state), "D") << "clearing the selection keeps the current device";
}

TEST_F(AppleStateTest, LoadsTheSavedDevicesAndRunsTwoWorkers) {
    std::filesystem::create_directories(tmp_.path() / "Quillet");
    pavoret::testing::write_file(tmp_.path() / "Quillet" / "apple-devices.json",
                                 R"({"A": {"name": "n", "version": "17.0"}})");
    // Other states in this process may own workers of the same name, so the test compares
    // differences, not absolute counts.
    const int before = pavoret::testing::thread_count(::getpid(), {"pavoret-apple"});
    {
        AppleState state;
        // The keys the JSON lacks load as empty strings.
        EXPECT_EQ(state.saved_devices.get().at("A"), (SavedAppleDevice{"n", "", "17.0", ""}));
        EXPECT_EQ(pavoret::testing::thread_count(::getpid(), {"pavoret-apple"}), before + 2);
        // A task on the runtime runs on one of its workers.
        auto name = asio::co_spawn(
                        state.runtime(),
                        []() -> asio::awaitable<std::string> {
                            // The short wait suspends the coroutine, so the name is read after the
                            // state's executor has resumed it.
                            asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
                            co_await t.async_wait(asio::use_awaitable);
                            co_return pavoret::platform::current_thread_name();
                        }(),
                        asio::use_future)
                        .get();
        EXPECT_EQ(name, "pavoret-apple");
    }
    // Read after the scope has closed; a worker not yet joined by the destructor would still be
    // counted.
    EXPECT_EQ(pavoret::testing::thread_count(::getpid(), {"pavoret-apple"}), before) << "joined with the state";
}

TEST_F(AppleStateTest, TheGlobalStateIsOne) {
    auto a = init_apple_state();
    auto b = init_apple_state();
    EXPECT_EQ(a.get(), b.get());
    EXPECT_EQ(block_on_apple_runtime([]() -> asio::awaitable<int> { co_return 7; }()), 7);
}

TEST(AppleCommands, ChannelDeliversInOrderAndRefusesWhenClosed) {
    // Both commands are sent before the context runs, so they have to be queued until the
    // coroutine takes them. It receives exactly two, which lets run() return.
    asio::io_context io;
    auto [tx, rx] = command_channel(io.get_executor());
    EXPECT_TRUE(tx.send(TextCommand{"a"}));
    EXPECT_TRUE(tx.send(ButtonCommand{"home"}));
    std::vector<AppleCommand> got;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (int i = 0; i < 2; ++i) got.push_back(*co_await rx.receive());
        },
        asio::detached);
    io.run();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(std::get<TextCommand>(got[0]).text, "a");
    EXPECT_EQ(std::get<ButtonCommand>(got[1]).name, "home");
    { auto gone = std::move(rx); }
    // With the receiver destroyed, a send reports false instead of queueing.
    EXPECT_FALSE(tx.send(ApplyAudioRouteCommand{}));
}

TEST_F(AppleStateTest, SavesOfTwoDevicesAtOnceBothReachTheFile) {
    // Each round, two threads record a different device at the same moment;
    // a copy written after the lock is let go can overwrite the other one's.
    AppleState state;
    for (int round = 0; round < 150; ++round) {
        // A latch works once, so each round makes its own. Neither thread goes on until both have
        // arrived, which brings the two saves as close together as possible.
        std::latch go(2);
        auto save = [&](const std::string& udid) {
            go.arrive_and_wait();
            remember_saved_device(state, udid, {udid, "iPhone16,1", "27.0", "iPhone"});
        };
        std::thread a(save, "A" + std::to_string(round));
        std::thread b(save, "B" + std::to_string(round));
        a.join();
        b.join();
        // The UDIDs are new in each round, so the map grows by two and a lost entry shows up as a
        // difference between file and memory. The assertion stops at the first such round.
        ASSERT_EQ(load_apple_devices(), state.saved_devices.get()) << "round " << round;
    }
}
