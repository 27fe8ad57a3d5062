#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <thread>

#include <pavoret-core/files.h>
#include <pavoret-testing/log_capture.h>

#include "apple/apple_casting.h"
#include "apple_fixture.h"

using namespace quillet;
using Supervisor = quillet::testing::BackendTest;

TEST_F(Supervisor, PassRelaysTheStateAndClearsCasting) {
    casting_active = true;
    auto state = airplay_supervisor_pass();
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)["phase"], "idle");
    EXPECT_FALSE(casting_active) << "no stream runs";
    EXPECT_FALSE(apple_mode);
}

TEST_F(Supervisor, RemembersTheDevicesItSees) {
    drivers["devices"] =
        json::array({{{"serial", "00008030001A2D3E0C38802E"}, {"family", "iPhone"}, {"mode", "apple"}}});
    write_settings(R"({"keep": 1})");
    ASSERT_TRUE(airplay_supervisor_pass());
    EXPECT_EQ(settings_file(), (json{{"keep", 1},
                                     {"appleDevices",
                                      {{"00008030-001A2D3E0C38802E",
                                        {{"name", "iPhone 11 series"}, {"family", "iPhone"}, {"written", 1}}}}}}));
    // Unchanged rows do not rewrite the file.
    const auto stamp = std::filesystem::last_write_time(data() / "settings.json");
    ASSERT_TRUE(airplay_supervisor_pass());
    EXPECT_EQ(std::filesystem::last_write_time(data() / "settings.json"), stamp);
    const json known = get("/api/state").body["known"];
    ASSERT_EQ(known.size(), 1u);
    EXPECT_EQ(known[0]["present"], true);

    // The AirPlay receiver's row is not a device to remember.
    write_settings(R"({"connectionMode": "usbdirect", "rememberConnectionMode": true, "appleLink": "wireless"})");
    reset_backend_state();
    auto state = airplay_supervisor_pass();
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)["devices"][0]["id"], "airplay");
    EXPECT_FALSE(settings_file().contains("appleDevices"));
}

TEST_F(Supervisor, AppleModeFollowsTheBackEnd) {
    post("/api/connection", {{"mode", "apple"}});
    post("/api/device/select", {{"id", "00008030-001A2D3E0C38802E"}});
    auto state = airplay_supervisor_pass();
    ASSERT_TRUE(state);
    EXPECT_TRUE(apple_mode);
    EXPECT_FALSE(apple_wifi_link());
    EXPECT_EQ((*state)["phase"], "idle");
    EXPECT_EQ((*state)["rotation"], 0);
    EXPECT_EQ(current_apple_device_id(), "00008030-001A2D3E0C38802E");

    // A start finds no device yet; the refusal shows as the status.
    EXPECT_TRUE(start_casting());
    state = airplay_supervisor_pass();
    EXPECT_EQ((*state)["phase"], "error");
    EXPECT_EQ((*state)["error"], "No iPhone or iPad found. Connect it with a cable, unlock it and tap Trust.");
    EXPECT_FALSE(casting_active);

    post("/api/connection", {{"link", "wireless"}});
    state = airplay_supervisor_pass();
    EXPECT_TRUE(apple_wifi_link());

    // Leaving Apple mode clears the refusal; the document gets no Apple keys.
    post("/api/connection", {{"mode", "usbdirect"}});
    post("/api/app/restart", json::object());
    state = airplay_supervisor_pass();
    EXPECT_FALSE(apple_mode);
    EXPECT_EQ((*state)["phase"], "idle");
    EXPECT_TRUE((*state)["rotation"].is_null());
    EXPECT_FALSE(start_apple_session()) << "Apple mode is off";
}

TEST_F(Supervisor, CastingDispatch) {
    // No mode: the back end answers with its error.
    EXPECT_TRUE(start_casting());
    EXPECT_EQ(get("/api/state").body["error"], "Choose a connection mode first.");
    EXPECT_TRUE(stop_casting()) << "the back end answered";

    // AirPlay wanted: a start clears the pause; the receiver itself never runs here.
    post("/api/connection", {{"mode", "usbdirect"}});
    post("/api/connection", {{"link", "wireless"}});
    EXPECT_FALSE(resume_airplay_receiver()) << "not wanted before the supervisor saw the mode";
    ASSERT_TRUE(airplay_supervisor_pass());
    EXPECT_TRUE(resume_airplay_receiver());
    EXPECT_TRUE(start_casting());
    EXPECT_FALSE(is_airplay_running());
    EXPECT_FALSE(pause_airplay_receiver());
    const int before = stops;
    stop_all_sessions();
    EXPECT_EQ(stops, before) << "the real stop, not the router's";
}

// The window gets the first state and each change, not every pass: an
// unchanged state would wake it for nothing.
TEST_F(Supervisor, LoopPostsTheFirstStateAndEachChangeUntilStopped) {
    std::mutex m;
    std::condition_variable cv;
    std::vector<json> posts;
    int passes = 0;  // each pass asks the clock
    BackendServices s;
    s.query_driver_status = [this] {
        std::lock_guard lock(mutex);
        return drivers;
    };
    s.run_driver_action = [](const std::string&, const std::string&) -> pavoret::Result<json> {
        return json::object();
    };
    s.stop_all_sessions = [] {};
    s.now = [&] {
        std::lock_guard lock(m);
        ++passes;
        cv.notify_all();
        std::lock_guard clock_lock(mutex);
        return clock;
    };
    set_backend_services(s);
    write_settings(R"({"appleDevice": "00008030-001A2D3E0C38802E"})");
    std::filesystem::last_write_time(data() / "settings.json",
                                     std::filesystem::file_time_type::clock::now() - std::chrono::seconds(5));

    std::jthread loop([&](std::stop_token stop) {
        run_airplay_supervisor(
            stop,
            [&](json state) {
                std::lock_guard lock(m);
                posts.push_back(std::move(state));
                cv.notify_all();
            },
            std::chrono::milliseconds(2));
    });
    std::unique_lock lock(m);
    const auto wait = [&](auto done) { return cv.wait_for(lock, std::chrono::seconds(10), done); };
    ASSERT_TRUE(wait([&] { return posts.size() == 1; }));
    EXPECT_EQ(posts[0]["selected"], "00008030-001A2D3E0C38802E");

    // Twenty passes with nothing changed: no post, and the file is not read.
    const auto reads = pavoret::core::capped_file_reads();
    const int seen = passes;
    ASSERT_TRUE(wait([&] { return passes >= seen + 20; }));
    EXPECT_EQ(posts.size(), 1u);
    EXPECT_EQ(pavoret::core::capped_file_reads(), reads);

    struct Change {
        const char* name;
        std::function<void()> make;
        std::function<bool(const json&)> seen;
    } changes[] = {
        {"a mode chosen",
         [&] {
             post("/api/connection", {{"mode", "usbdirect"}});
         },
         [](const json& st) { return st["connection"]["active"] == "usbdirect"; }},
        {"another process saves the settings",
         // Whole, as every writer of it saves it: the loop reads meanwhile.
         [&] {
             ASSERT_TRUE(pavoret::core::write_file_atomic(data() / "settings.json",
                                                          R"({"appleDevice": "00008030-001A2D3E0C38802F"})"));
         },
         [](const json& st) { return st["selected"] == "00008030-001A2D3E0C38802F"; }},
        {"a device plugged in, seen at the next driver check",
         [&] {
             std::lock_guard drivers_lock(mutex);
             drivers["devices"] =
                 json::array({{{"serial", "00008030001A2D3E0C38802E"}, {"family", "iPhone"}, {"mode", "apple"}}});
             clock += std::chrono::seconds(5);
         },
         // The pass after it also lists it among the remembered ones.
         [](const json& st) {
             return st["devices"].size() == 1 && st["known"].size() == 1 && st["known"][0]["present"] == true;
         }},
        {"the window asks again", [] { request_state_post(); }, [](const json&) { return true; }},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.name);
        const std::size_t before = posts.size();
        lock.unlock();
        c.make();
        lock.lock();
        ASSERT_TRUE(wait([&] { return posts.size() > before && c.seen(posts.back()); })) << posts.back().dump();
        // Then the passes are quiet again.
        const std::size_t settled = posts.size();
        const int at = passes;
        ASSERT_TRUE(wait([&] { return passes >= at + 5; }));
        EXPECT_EQ(posts.size(), settled);
    }
    lock.unlock();

    const auto asked = std::chrono::steady_clock::now();
    loop.request_stop();
    loop.join();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1)) << "the pause ends with the stop";
}

// A start the user asked for shows at once: a wake makes a pass without
// waiting for the period (an hour here) to end.
TEST_F(Supervisor, AWakeMakesAPassBeforeThePeriodEnds) {
    std::mutex m;
    std::condition_variable cv;
    std::vector<json> posts;
    std::jthread loop([&](std::stop_token stop) {
        const auto keep = [&](json state) {
            std::lock_guard lock(m);
            posts.push_back(std::move(state));
            cv.notify_all();
        };
        run_airplay_supervisor(stop, keep, std::chrono::hours(1));
    });
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return posts.size() == 1; }));
    lock.unlock();
    post("/api/connection", {{"mode", "usbdirect"}});
    wake_state_supervisor();
    lock.lock();
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10),
                            [&] { return posts.size() == 2 && posts.back()["connection"]["active"] == "usbdirect"; }));
    lock.unlock();
    loop.request_stop();
}

TEST(Casting, AudioCells) {
    Prefs prefs;
    prefs.audioOut = "device";
    prefs.volume = 150;
    prefs.unlockLimit = false;
    prefs.unlockOnLock = true;
    apply_audio_prefs(prefs, true);
    EXPECT_FLOAT_EQ(sound_volume, 1.0f);
    EXPECT_TRUE(sound_muted);
    EXPECT_FALSE(unlock_limit);
    EXPECT_TRUE(unlock_on_lock);
    prefs.volume = 40;
    apply_audio_prefs(prefs, false);
    EXPECT_FLOAT_EQ(sound_volume, 0.4f);
    EXPECT_FALSE(sound_muted);
}

// The probe's answer is kept for the process: each case runs in a process of
// its own (the "threadsafe" death-test style starts the test binary afresh).
[[noreturn]] void exit_with_false_probe_kept() {
    int calls = 0;
    set_hevc_decoder_probe([&] {
        ++calls;
        return false;
    });
    const bool first = probe_hevc_decoder_once();
    const bool second = probe_hevc_decoder_once();
    std::exit(!first && !second && calls == 1 ? 0 : 1);
}

TEST(Casting, HevcProbeAsksOnceAndKeepsTheAnswer) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // FFmpeg here has an HEVC decoder.
    EXPECT_EXIT(std::exit(probe_hevc_decoder_once() && probe_hevc_decoder_once() ? 0 : 1), ::testing::ExitedWithCode(0),
                "");
    EXPECT_EXIT(exit_with_false_probe_kept(), ::testing::ExitedWithCode(0), "");
}

// A probe that throws leaves HEVC off and says why in the log.
[[noreturn]] void exit_with_throwing_probe_logged() {
    pavoret::testing::LogCapture log;
    set_hevc_decoder_probe([]() -> bool { throw std::runtime_error("no decoder library"); });
    const bool answer = probe_hevc_decoder_once();
    std::exit(!answer && log.count("the HEVC decoder probe failed (no decoder library)") == 1 ? 0 : 1);
}

TEST(Casting, AThrowingHevcProbeIsLogged) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exit_with_throwing_probe_logged(), ::testing::ExitedWithCode(0), "");
}
