// Mirroring sessions against Debian's real adb server with the fake phone
// and its fake scrcpy server: both tunnel modes, H.264 and HEVC, the
// encoder plan's retries, stop, parking, control bytes, device messages
// and the phone's sound on a private PulseAudio daemon.
#include <gtest/gtest.h>

#include <future>

#include <pavoret-android/control.h>
#include <pavoret-android/media.h>
#include <pavoret-android/sound.h>
#include <pavoret-testing/log_capture.h>
#include <pavoret-audio-testing/tone.h>
#include <pavoret-testing/env.h>

#include <adb-testbed/av_decode.h>
#include "session_bench.h"

namespace pavoret::android {
namespace {

using audio::testing::threads_named;
using pavoret::testing::LogCapture;

// Pulls `frames` frames and decodes them; the configuration comes first.
// A resumed stream is decoded from its following key frame on.
void expect_decodes(core::OpenedStream& opened, const testbed::FakeVideoStream& v, int frames, bool from_key = false) {
    // The decoder is set up from the configuration that open_stream returned, so frames can be fed
    // from the first unit on.
    testbed::TestDecoder dec(opened.config);
    int pulled = 0;
    while (pulled < frames) {
        auto unit = opened.stream->next_unit();
        ASSERT_TRUE(unit) << "after " << pulled << " frames";
        // Units of other kinds are pulled but not counted, so the loop may read more units than
        // frames.
        if (auto* f = std::get_if<core::VideoFrame>(&*unit)) {
            // Frames before the first key frame refer to pictures this decoder has not seen and
            // would count as errors. Once one frame is decoded the condition no longer applies.
            if (from_key && pulled == 0 && !f->key) continue;
            dec.decode(*f);
            ++pulled;
        }
    }
    // A decoder may hold back its last pictures; without the flush the count below could fall
    // short of the frames fed in.
    dec.flush();
    EXPECT_EQ(dec.pictures, frames);
    EXPECT_EQ(dec.errors, 0);
    EXPECT_EQ(dec.width, static_cast<int>(v.width));
    EXPECT_EQ(dec.height, static_cast<int>(v.height));
    // Index 0 is the luma value. Two opposite corners are enough to notice a picture that is
    // flipped, blank or wrongly laid out.
    EXPECT_GT(dec.yuv_at(dec.width - 1, 0)[0], 120) << "green top right is bright";
    EXPECT_LT(dec.yuv_at(0, dec.height - 1)[0], 60) << "blue bottom left is dark";
}

// Counts the strings that contain the needle, not its occurrences: a string with two matches adds
// 1.
std::size_t count_containing(const std::vector<std::string>& list, const std::string& needle) {
    std::size_t n = 0;
    for (const auto& s : list) n += s.find(needle) != std::string::npos;
    return n;
}

// Every session thread has ended when a test is over.
class MirrorSession : public ::testing::Test {
protected:
    // Runs after the test body's locals are destroyed, so the bench and the source are gone by
    // now. A thread left over would also upset the exact thread counts in later tests.
    void TearDown() override { EXPECT_TRUE(wait_for_session_threads(10s)) << "a session thread is still running"; }
};

TEST_F(MirrorSession, BothTunnelModesWithH264AndHevc) {
    struct Case {
        bool refuse_reverse;
        const char* codec;
        core::VideoCodec expected;
    } cases[] = {
        {false, "auto", core::VideoCodec::H264},
        {false, "h265", core::VideoCodec::Hevc},
        {true, "h264", core::VideoCodec::H264},
        {true, "h265", core::VideoCodec::Hevc},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.refuse_reverse ? "forward " : "reverse ") + c.codec);
        // Created anew for each case, so the exact counts below are not disturbed by lines from
        // the case before.
        LogCapture log;
        testbed::FakeScrcpyOptions o;
        o.refuse_reverse = c.refuse_reverse;
        o.forward_serve_delay = 250ms;  // the first forward connections find nobody
        // Each codec has a hardware encoder, so the first attempt of either plan can succeed and
        // no fallback should be reported.
        o.encoder_list =
            "    --video-codec=h264 --video-encoder=c2.fake.avc (hw)\n"
            "    --video-codec=h265 --video-encoder=c2.fake.hevc (hw)\n";
        MirrorBench bench(o);
        auto shared = std::make_shared<AndroidShared>();
        auto source = bench.source(shared, {}, c.codec);
        auto opened = source->open_stream();
        ASSERT_TRUE(opened) << android_status_snapshot(*shared).detail();
        // With "auto", H.264 is chosen even though the bench allows H.265; HEVC needs the explicit
        // profile setting.
        EXPECT_EQ(opened->config.codec, c.expected);
        const AndroidStatus st = android_status_snapshot(*shared);
        EXPECT_EQ(st.phase, phase::streaming);
        // The bench passes an empty device name, so this one has to come from the phone.
        EXPECT_EQ(st.device, "Fake Phone");
        EXPECT_EQ(st.codec, c.expected == core::VideoCodec::H264 ? "h264" : "h265");
        EXPECT_FALSE(st.encoder_fallback);
        // The clip has 30 frames, so 45 run past its end and through another key frame.
        expect_decodes(*opened, test_video(c.expected), 45);

        const auto jar = bench.fake.file("/data/local/tmp/scrcpy-server.jar");
        ASSERT_TRUE(jar);
        EXPECT_EQ(jar->contents(), *placeholder_server());
        // The mode includes the regular-file bit: 0100000 plus 0644 in octal.
        EXPECT_EQ(jar->mode, 0100644u);
        const auto commands = bench.scrcpy().server_commands();
        ASSERT_EQ(commands.size(), 1u);
        // The server has to be told which side opens the connection, so the option must appear
        // exactly when reverse was refused.
        EXPECT_EQ(commands[0].find("tunnel_forward=true") != std::string::npos, c.refuse_reverse);
        const auto services = bench.fake.services();
        if (c.refuse_reverse) {
            EXPECT_EQ(log.count("android: adb reverse failed (adb: reverse refused by the device), using forward"), 1u);
            // Video, sound and control each need a connection. Tries made during the serve delay
            // add more, so there is a lower bound and no exact count.
            EXPECT_GE(count_containing(services, "localabstract:scrcpy_"), 3u);
        } else {
            // A reverse tunnel is set up once and removed once; the three sockets share it.
            EXPECT_EQ(count_containing(services, "reverse:forward:localabstract:scrcpy_"), 1u);
            EXPECT_EQ(count_containing(services, "reverse:killforward:localabstract:scrcpy_"), 1u);
        }
        EXPECT_EQ(log.count("android: mirroring Fake Phone video=" + st.codec + " audio=raw"), 1u);
        // The server's output is copied to the log by a separate thread, so this line may arrive
        // after open_stream has returned.
        EXPECT_TRUE(log.wait_for("scrcpy: [server] INFO: Device: [Fake] Fake Phone"));
        // The tunnel is gone once the session runs.
        EXPECT_TRUE(bench.server.host_query("host:list-forward").value_or("x").empty());

        stop_android_session(*shared);
        EXPECT_TRUE(bench.scrcpy().wait_running(0, 5s)) << "stop ends the server";
        // The stream object outlives the session: after a stop it reports its end and does not
        // block.
        EXPECT_FALSE(opened->stream->next_unit());
        EXPECT_TRUE(source->is_ended());
    }
}

// The adb server may still hold the second and third connection in its
// listener when the first one's byte arrived: the forward stays until the
// device name came.
TEST_F(MirrorSession, ForwardStartsAreReliable) {
    testbed::FakeScrcpyOptions o;
    o.refuse_reverse = true;
    MirrorBench bench(o);
    // The race depends on timing, so one good start would prove little. The bench stays while each
    // round gets fresh shared state.
    for (int i = 0; i < 8; ++i) {
        auto shared = std::make_shared<AndroidShared>();
        auto source = bench.source(shared);
        auto opened = source->open_stream();
        ASSERT_TRUE(opened) << "start " << i << ": " << android_status_snapshot(*shared).detail();
        ASSERT_TRUE(opened->stream->next_unit());
        stop_android_session(*shared);
        // The next round begins once the old server has ended, so that two servers do not overlap
        // on the phone.
        ASSERT_TRUE(bench.scrcpy().wait_running(0, 5s));
    }
    EXPECT_TRUE(bench.server.host_query("host:list-forward").value_or("x").empty()) << "no forward is left behind";
}

TEST_F(MirrorSession, EncoderPlanRetriesInOrder) {
    LogCapture log;
    testbed::FakeScrcpyOptions o;
    o.encoder_list =
        "    --video-codec=h264 --video-encoder=c2.soft.avc (sw)\n"
        "    --video-codec=h264 --video-encoder=c2.first.avc (hw)\n"
        "    --video-codec=h264 --video-encoder=c2.second.avc (hybrid)\n";
    // The first two starts fail and the third succeeds, which is just enough to reach the last
    // entry of the plan.
    o.fail_starts = 2;
    MirrorBench bench(o);
    auto shared = std::make_shared<AndroidShared>();
    auto source = bench.source(shared);
    std::optional<core::OpenedStream> opened;
    // Each open_stream call makes one attempt, and the caller is the one who retries. The source
    // must not report its end while attempts remain.
    for (int i = 0; i < 3 && !opened; ++i) {
        ASSERT_FALSE(source->is_ended());
        opened = source->open_stream();
    }
    ASSERT_TRUE(opened);
    const auto commands = bench.scrcpy().server_commands();
    ASSERT_EQ(commands.size(), 3u);
    // The software encoder is listed first but left out of the plan. Hardware and hybrid encoders
    // keep the order in which the phone lists them.
    EXPECT_NE(commands[0].find(" video_encoder=c2.first.avc"), std::string::npos);
    EXPECT_NE(commands[1].find(" video_encoder=c2.second.avc"), std::string::npos);
    EXPECT_EQ(commands[2].find("video_encoder="), std::string::npos) << "the server's own choice comes last";
    // One warning per failed start; the third start adds none.
    EXPECT_EQ(log.count("android: the scrcpy server exited before connecting"), 2u);
    EXPECT_EQ(log.count("android: Attempt { codec: \"h264\", encoder: Some(\"c2.first.avc\") } failed; trying "
                        "Attempt { codec: \"h264\", encoder: Some(\"c2.second.avc\") }"),
              1u);
    EXPECT_EQ(log.count("android: encoders h264:c2.soft.avc(sw) h264:c2.first.avc(hw) h264:c2.second.avc(hybrid)"), 1u);
    const AndroidStatus st = android_status_snapshot(*shared);
    EXPECT_EQ(st.phase, phase::streaming);
    // Streaming came from a later entry than the first, and the encoder name stays empty because
    // the server made the choice.
    EXPECT_TRUE(st.encoder_fallback);
    EXPECT_EQ(st.encoder, "");
    EXPECT_EQ(st.detail(), "") << "cleared once streaming";
    // A successful start resets the count, so a later restart has its full allowance again.
    EXPECT_EQ(source->attempts(), 0u);
    ASSERT_TRUE(cached_encoder_list(*shared));
    // The whole list is kept, including the software encoder that the plan passed over.
    EXPECT_EQ(cached_encoder_list(*shared)->size(), 3u);
    EXPECT_TRUE(source->transport_id() == std::nullopt);
    stop_android_session(*shared);
    EXPECT_TRUE(bench.scrcpy().wait_running(0, 5s));
}

// A server can die before it connects or after its headers. Both count as a failed start and
// differ in the text that the user sees.
TEST_F(MirrorSession, ExhaustedAttemptsEndTheSource) {
    struct Case {
        testbed::FakeScrcpyOptions::FailMode mode;
        const char* detail;
    } cases[] = {
        {testbed::FakeScrcpyOptions::FailMode::BeforeConnect, "the scrcpy server exited before connecting"},
        {testbed::FakeScrcpyOptions::FailMode::AfterHeaders, "failed to fill whole buffer"},
    };
    for (const auto& c : cases) {
        testbed::FakeScrcpyOptions o;
        // More failures than the session will ask for, so it is the limit on attempts that ends
        // the loop.
        o.fail_starts = 10;
        o.fail_mode = c.mode;
        MirrorBench bench(o);  // no encoder list: plan of one attempt, 3 tries
        auto shared = std::make_shared<AndroidShared>();
        auto source = bench.source(shared);
        int opens = 0;
        // The bound of 10 keeps a source that never reports its end from hanging the test.
        while (!source->is_ended() && opens < 10) {
            EXPECT_FALSE(source->open_stream());
            ++opens;
        }
        EXPECT_EQ(opens, 3);
        EXPECT_EQ(bench.scrcpy().server_commands().size(), 3u);
        const AndroidStatus st = android_status_snapshot(*shared);
        EXPECT_EQ(st.phase, phase::error);
        EXPECT_EQ(st.detail(), c.detail);
        // An ended source refuses without touching the phone: the command count stays at 3 after
        // this extra call.
        EXPECT_FALSE(source->open_stream()) << "nothing more is tried";
        EXPECT_EQ(bench.scrcpy().server_commands().size(), 3u);
    }
}

// A server that runs but never connects: the start gives up after 10 s,
// ends the server and leaves no tunnel. Both modes wait side by side.
TEST_F(MirrorSession, AServerThatNeverConnectsTimesOut) {
    struct Case {
        bool refuse_reverse;
        const char* error;
        const char* tunnel_removal;
    } cases[] = {
        {false, "the scrcpy server did not connect", "reverse:killforward:localabstract:scrcpy_"},
        {true, "could not connect to the scrcpy server", nullptr},
    };
    // Captures nothing and builds its own bench, so both cases can run at once on separate threads
    // and the test takes about 10 s instead of 20.
    auto run = [](const Case& c) {
        SCOPED_TRACE(c.error);
        testbed::FakeScrcpyOptions o;
        o.refuse_reverse = c.refuse_reverse;
        o.fail_starts = 1;
        o.fail_mode = testbed::FakeScrcpyOptions::FailMode::NeverConnects;
        MirrorBench bench(o);
        auto shared = std::make_shared<AndroidShared>();
        auto source = bench.source(shared);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(source->open_stream());
        // Half a second below the nominal 10 s leaves room for deadlines that are measured from
        // slightly different moments.
        EXPECT_GE(std::chrono::steady_clock::now() - start, 9500ms);
        const AndroidStatus st = android_status_snapshot(*shared);
        EXPECT_EQ(st.detail(), c.error);
        EXPECT_EQ(st.phase, phase::connecting) << "one attempt of three";
        // Giving up has to end the server as well, or each failed attempt would leave one running
        // on the phone.
        EXPECT_TRUE(bench.scrcpy().wait_running(0, 5s)) << "the waiting server was ended";
        // The forward case has no reverse tunnel to remove; for it, the forward list checked below
        // is what counts.
        if (c.tunnel_removal) {
            EXPECT_EQ(count_containing(bench.fake.services(), c.tunnel_removal), 1u);
        }
        EXPECT_TRUE(bench.server.host_query("host:list-forward").value_or("x").empty());
        // Two attempts are still open, so the session is ended explicitly before the bench goes
        // away.
        stop_android_session(*shared);
    };
    std::thread forward([&] { run(cases[1]); });
    run(cases[0]);
    forward.join();
}

// A phone that stops after the 68-byte header with its sockets open: the
// start gives up once the video socket's 15 s read time-out runs out, with a
// text that names what was missing, and the next attempt streams.
TEST_F(MirrorSession, APhoneSilentAfterTheHeaderTimesOut) {
    testbed::FakeScrcpyOptions o;
    o.fail_starts = 1;
    o.fail_mode = testbed::FakeScrcpyOptions::FailMode::StallsAfterHeaders;
    MirrorBench bench(o);
    auto shared = std::make_shared<AndroidShared>();
    auto source = bench.source(shared);
    // Run through a future so that the wait has a limit of its own; a direct call that hung would
    // block the whole test program.
    auto first = std::async(std::launch::async, [&] { return source->open_stream().has_value(); });
    // Generous: the time-out is 15 s, a busy machine adds to it.
    const bool ended = first.wait_for(90s) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the start still waits for the configuration";
    // If the start is still waiting, the stop is what releases it. Without it the get() below
    // could block for good.
    if (!ended) stop_android_session(*shared);
    EXPECT_FALSE(first.get());
    AndroidStatus st = android_status_snapshot(*shared);
    EXPECT_EQ(st.detail(), video_config_timeout_text);
    EXPECT_EQ(st.phase, phase::connecting) << "one attempt of three";
    // After a forced stop the source is at its end and could not open again, so the second attempt
    // is tried when the first gave up by itself.
    if (ended) {
        auto opened = source->open_stream();
        ASSERT_TRUE(opened) << android_status_snapshot(*shared).detail();
        expect_decodes(*opened, test_video(core::VideoCodec::H264), 3);
    }
    stop_android_session(*shared);
}

// The plan's encoder list: handed in from an earlier session (no listing
// run), or asked of the phone, which may list nothing or refuse.
TEST_F(MirrorSession, EncoderListFromTheCacheOrThePhone) {
    // This encoder's name differs from the one the phone would list, so the server command shows
    // which list was used.
    const std::vector<EncoderInfo> cached = {{"h264", "c2.cached.avc", std::nullopt, false, false, EncoderMode::Hw}};
    struct Case {
        const char* name;
        bool use_cache;
        const char* phone_list;
        bool refuse_listing;
        std::size_t listing_runs;
        const char* log_line;
        std::optional<std::vector<EncoderInfo>> kept;
        const char* first_encoder;  // null: the server chooses
    } cases[] = {
        {"cached list", true, "    --video-codec=h264 --video-encoder=c2.phone.avc (hw)\n", false, 0,
         "[info] Quillet::android: android: encoders h264:c2.cached.avc(hw)", cached, "c2.cached.avc"},
        {"phone lists nothing", false, "", false, 1,
         "[warning] Quillet::android: android: the server listed no encoders", std::nullopt, nullptr},
        {"listing refused", false, "", true, 1,
         "[warning] Quillet::android: android: encoder list failed: ", std::nullopt, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        testbed::FakeScrcpyOptions o;
        o.encoder_list = c.phone_list;
        o.refuse_listing = c.refuse_listing;
        MirrorBench bench(o);
        auto shared = std::make_shared<AndroidShared>();
        ScrcpySourceArgs a = bench.args(shared);
        a.options.audio = false;
        // Set before the source is built, since the arguments are moved into it.
        if (c.use_cache) a.cached_encoders = cached;
        auto source = new_scrcpy_source(std::move(a));
        auto opened = source->open_stream();
        ASSERT_TRUE(opened) << android_status_snapshot(*shared).detail();
        // Listing is a separate run of the server. With a cached list it is saved altogether, and
        // even a fruitless one is made once.
        EXPECT_EQ(count_containing(bench.fake.shell_commands(), " list_encoders=true"), c.listing_runs);
        EXPECT_EQ(log.count(c.log_line), 1u);
        // An empty or refused listing leaves no cached value, so the two failures cannot be taken
        // for a phone with a known, empty list.
        EXPECT_EQ(cached_encoder_list(*shared), c.kept);
        const std::string command = bench.scrcpy().server_commands().at(0);
        if (c.first_encoder) {
            EXPECT_NE(command.find(std::string(" video_encoder=") + c.first_encoder), std::string::npos);
        } else {
            // Without a list the plan is H.264 with no encoder named, so a failed listing costs
            // the choice of encoder but not the session.
            EXPECT_EQ(source->plan(), (std::vector<Attempt>{{"h264", std::nullopt}}));
            EXPECT_EQ(command.find("video_encoder="), std::string::npos);
        }
        stop_android_session(*shared);
    }
}

// Every start fails: the plan is walked once, its last entry repeats, and
// the session allows max(3, plan length) starts.
TEST_F(MirrorSession, FailedStartsWalkThePlanThenEnd) {
    // The starts column holds what the server should be asked for, in order. With two plan
    // entries, max(3, 2) gives three starts and the last entry is used twice. With four entries,
    // max(3, 4) gives four, and the codec changes from H.265 to H.264 halfway.
    struct Case {
        const char* name;
        const char* encoder_list;
        const char* profile_codec;
        std::vector<Attempt> starts;  // what each start asked the server for
        std::size_t moves;            // "failed; trying" lines
    } cases[] = {
        {"plan of two allows three starts",
         "    --video-codec=h264 --video-encoder=c2.a.avc (hw)\n",
         "auto",
         {{"h264", "c2.a.avc"}, {"h264", std::nullopt}, {"h264", std::nullopt}},
         1},
        {"plan of four allows four starts",
         "    --video-codec=h265 --video-encoder=c2.e.hevc (hw)\n"
         "    --video-codec=h264 --video-encoder=c2.a1.avc (hw)\n"
         "    --video-codec=h264 --video-encoder=c2.a2.avc (hw)\n",
         "h265",
         {{"h265", "c2.e.hevc"}, {"h265", std::nullopt}, {"h264", "c2.a1.avc"}, {"h264", std::nullopt}},
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        testbed::FakeScrcpyOptions o;
        o.encoder_list = c.encoder_list;
        o.fail_starts = 10;
        MirrorBench bench(o);
        auto shared = std::make_shared<AndroidShared>();
        auto source = bench.source(shared, {}, c.profile_codec);
        std::size_t opens = 0;
        while (!source->is_ended() && opens < 10) {
            EXPECT_FALSE(source->open_stream());
            ++opens;
            // A failure with attempts left keeps the phase at connecting; the error phase is kept
            // for the last one, so the view does not flicker between the two.
            if (opens < c.starts.size()) {
                EXPECT_EQ(android_status_snapshot(*shared).phase, phase::connecting);
            }
        }
        EXPECT_EQ(opens, c.starts.size());
        // No start succeeded, so the count was not reset and equals the number of opens.
        EXPECT_EQ(source->attempts(), c.starts.size());
        EXPECT_EQ(source->index(), source->plan().size() - 1) << "the index never runs past the plan";
        const auto commands = bench.scrcpy().server_commands();
        ASSERT_EQ(commands.size(), c.starts.size());
        for (std::size_t i = 0; i < commands.size(); ++i) {
            const Attempt& a = c.starts[i];
            // The spaces around the option keep one codec name from matching as part of a longer
            // word.
            EXPECT_NE(commands[i].find(" video_codec=" + a.codec + " "), std::string::npos) << i;
            if (a.encoder) {
                EXPECT_NE(commands[i].find(" video_encoder=" + *a.encoder), std::string::npos) << i;
            } else {
                EXPECT_EQ(commands[i].find("video_encoder="), std::string::npos) << i;
            }
        }
        // A move is logged when the plan advances, not when its last entry is repeated: two
        // entries give 1 line for three failures, four entries give 3.
        EXPECT_EQ(log.count("failed; trying"), c.moves);
        EXPECT_EQ(log.count("[warning] Quillet::android: android: the scrcpy server exited before connecting"),
                  c.starts.size());
        const AndroidStatus st = android_status_snapshot(*shared);
        EXPECT_EQ(st.phase, phase::error);
        EXPECT_EQ(st.detail(), "the scrcpy server exited before connecting");
        // Set although nothing streamed, because the plan had moved beyond its first entry.
        EXPECT_TRUE(st.encoder_fallback);
    }
}

TEST_F(MirrorSession, StopEndsTheServerAndEveryThread) {
    // Gives the session's sound a place to play, so that its thread is there to be ended by the
    // stop.
    audio::testing::PulseDaemon pulse;
    MirrorBench bench;
    auto shared = std::make_shared<AndroidShared>();
    auto source = bench.source(shared);
    auto opened = source->open_stream();
    ASSERT_TRUE(opened);
    ASSERT_TRUE(opened->stream->next_unit());
    // The log and control threads exist once open_stream returns and can be counted directly. The
    // sound thread may appear a little later, hence the wait.
    EXPECT_EQ(threads_named(server_log_thread_name), 1);
    EXPECT_EQ(threads_named(control_reader_thread_name), 1);
    EXPECT_TRUE(wait_until([&] { return threads_named(audio_thread_name) == 1; }));

    // Stop while the decoder thread waits for the following frame.
    std::thread decoder([&] {
        // Runs until the stream reports its end, so the thread finishes just when the stop gets
        // through to it.
        while (opened->stream->next_unit()) {
        }
    });
    // Gives the decoder time to settle into its reading loop before the stop comes from another
    // thread.
    std::this_thread::sleep_for(50ms);
    stop_android_session(*shared);
    // If the stop did not wake a blocked read, this join would hang.
    decoder.join();
    EXPECT_TRUE(bench.scrcpy().wait_running(0, 5s));
    for (const char* name : {server_log_thread_name, control_reader_thread_name, audio_thread_name, parked_thread_name})
        EXPECT_TRUE(threads_gone(name)) << name;
    EXPECT_EQ(shared->audio_delay_ms, 0u);
    EXPECT_EQ(android_status_snapshot(*shared).phase, phase::idle);
    EXPECT_TRUE(source->is_ended());
    // A stopped source does not start the phone again, even if a decoder still asks for a stream.
    EXPECT_FALSE(source->open_stream());
}

TEST_F(MirrorSession, ParkingKeepsTheServerAndResumes) {
    LogCapture log;
    MirrorBench bench;
    auto shared = std::make_shared<AndroidShared>();
    // The shared source outlasts the decoder wrappers made from it. That is what lets a second
    // decoder pick up the session that the first one left.
    auto source = share_video_source(bench.source(shared));
    auto decoder_source = decoder_video_source(source);
    auto opened = decoder_source->open_stream();
    ASSERT_TRUE(opened);
    ASSERT_TRUE(opened->stream->next_unit());

    set_android_hidden(*shared, true);
    // For the decoder the source has ended, which makes its thread leave, while the session behind
    // it lives on.
    EXPECT_TRUE(decoder_source->is_ended());
    EXPECT_FALSE(opened->stream->next_unit());
    opened.reset();  // the decoder drops the stream: it parks
    ASSERT_TRUE(log.wait_for("android: off screen; the session keeps running"));
    EXPECT_EQ(threads_named(parked_thread_name), 1);
    // Counted after parking, so the further 30 frames must have been written while hidden. They
    // have to be read by someone, since full socket buffers would stall the phone's encoder.
    const std::size_t written = bench.scrcpy().frames_written();
    EXPECT_TRUE(bench.scrcpy().wait_frames_written(written + 30, 5s)) << "the phone is not blocked while parked";

    set_android_hidden(*shared, false);
    auto again = decoder_video_source(source);  // a new decoder thread
    auto resumed = again->open_stream();
    ASSERT_TRUE(resumed);
    EXPECT_TRUE(log.wait_for("android: back on screen after "));
    EXPECT_EQ(bench.scrcpy().server_commands().size(), 1u) << "no new server";
    // The stream has one reader at a time: the parked thread must be gone, or it would take units
    // away from the new decoder.
    EXPECT_TRUE(threads_gone(parked_thread_name));
    // The decoder is new and the stream resumes in the middle, so decoding starts at the next key
    // frame.
    expect_decodes(*resumed, test_video(core::VideoCodec::H264), 40, true);

    // The parked stream breaks while hidden: the following open waits,
    // asks once for a key frame and then starts a new server.
    set_android_hidden(*shared, true);
    EXPECT_FALSE(resumed->stream->next_unit());
    resumed.reset();
    // Waits for the second occurrence, because the line from the first parking is still in the
    // same log.
    ASSERT_TRUE(log.wait_for("android: off screen; the session keeps running", 2));
    bench.scrcpy().end_servers();
    // The break must have been noticed before the view returns; otherwise the open below could
    // still find a parked stream that looks alive.
    ASSERT_TRUE(log.wait_for("android: parked stream ended: "));
    set_android_hidden(*shared, false);
    auto fresh = decoder_video_source(source)->open_stream();
    ASSERT_TRUE(fresh);
    // The open replaces the broken stream within one call, and the caller sees no failure.
    EXPECT_EQ(bench.scrcpy().server_commands().size(), 2u);
    // Still the single line from the first return: a new server is not reported as a resumed
    // session.
    EXPECT_EQ(log.count("back on screen"), 1u);
    stop_android_session(*shared);
    EXPECT_TRUE(bench.scrcpy().wait_running(0, 5s));
}

TEST_F(MirrorSession, InputReachesThePhoneAndTheClipboardComesBack) {
    MirrorBench bench;
    auto shared = std::make_shared<AndroidShared>();
    MirrorOptions options;
    options.audio = false;
    auto source = bench.source(shared, options);
    auto opened = source->open_stream();
    ASSERT_TRUE(opened);
    set_active_android_session(shared);
    auto session = active_android_session();
    ASSERT_EQ(session, shared);
    // Drops whatever the start itself sent, so that the comparison below covers exactly the input
    // made here.
    bench.scrcpy().clear_control_bytes();

    // Collects the expected bytes with the program's own serializer. The comparison therefore
    // checks which messages are sent and in what order, and the size sum at the end is a check on
    // the format itself.
    Bytes expected;
    auto expect_sent = [&](const std::vector<ControlMsg>& msgs) {
        for (const auto& m : msgs) append_control_msg(expected, m);
    };
    // The fractions become pixels of the 320 by 240 stream: 0.5 and 0.5 give 160 and 120.
    send_pointer_event(session, {0, 0.5f, 0.5f, 0}, 0);
    expect_sent({InjectTouch{key_action::down, mouse_pointer_id, Position{160, 120, 320, 240}, 1.0f, 0, 0}});
    send_pointer_event(session, {6, 0.25f, 0.75f, 1.0f}, 0);
    // The fraction is rounded to 16 bits first and the pixel is then cut. 0.25 gives 16384, and
    // 16384 * 320 / 65535 is just above 80; 49151 * 240 / 65535 is 179.998, so 179.
    expect_sent({InjectScroll{Position{80, 179, 320, 240}, 0, 1.0f, 0}});  // 0.75 maps to 49151 of 65535
    auto keys = key_to_android_messages("c", true, true, false);
    // std::get throws if the key produced something other than messages, which fails the test here
    // and not later in the byte comparison.
    send_control_messages(*session, std::get<std::vector<ControlMsg>>(keys));
    expect_sent(std::get<std::vector<ControlMsg>>(keys));
    // The letter é in UTF-8: it goes out as text, not as a key press.
    auto text = key_to_android_messages("\xC3\xA9", false, false, false);
    send_control_messages(*session, std::get<std::vector<ControlMsg>>(text));
    expect_sent({InjectText{"\xC3\xA9"}});
    send_control_message(*session, ResizeDisplay{1280, 720});
    expect_sent({ResizeDisplay{1280, 720}});
    // On the wire, asking for a key frame is a single byte that resets the phone's video.
    source->request_keyframe();
    expect_sent({ResetVideo{}});
    // The bytes cross the adb server and arrive later, so their number is awaited before the
    // content is compared.
    ASSERT_TRUE(bench.scrcpy().wait_control_bytes(expected.size(), 5s));
    EXPECT_EQ(bench.scrcpy().control_bytes(), expected);
    // Touch 32, scroll 21, two key messages of 14 each, text 1 + 4 + 2 = 7, resize 1 + 2 + 2 = 5,
    // and the reset 1.
    EXPECT_EQ(expected.size(), 32u + 21 + 28 + 7 + 5 + 1);

    std::mutex m;
    std::condition_variable cv;
    std::string copied;
    // The sink is called from a session thread, not from this one, so the text is handed over
    // under a lock.
    install_clipboard_sink([&](std::string t) {
        std::lock_guard lock(m);
        copied = std::move(t);
        cv.notify_all();
    });
    // A clipboard message is a zero type byte, a four-byte big-endian length and the text; here
    // the length is 12, which "from the pho" fills exactly.
    ASSERT_TRUE(bench.scrcpy().send_device_message(
        {0, 0, 0, 0, 12, 'f', 'r', 'o', 'm', ' ', 't', 'h', 'e', ' ', 'p', 'h', 'o'}));
    {
        std::unique_lock lock(m);
        EXPECT_TRUE(cv.wait_for(lock, 5s, [&] { return !copied.empty(); }));
        EXPECT_EQ(copied, "from the pho");
    }
    // The sink refers to locals of this test, so it is removed before they go out of scope.
    install_clipboard_sink(nullptr);

    stop_android_session(*shared);
    // A stopped session no longer counts as active even though it is still registered, so late
    // input finds no target.
    EXPECT_EQ(active_android_session(), nullptr);
    set_active_android_session(nullptr);
    EXPECT_TRUE(bench.scrcpy().wait_running(0, 5s));
}

TEST_F(MirrorSession, WithControlOffThereIsNoInputPath) {
    MirrorBench bench;
    auto shared = std::make_shared<AndroidShared>();
    MirrorOptions options;
    options.control = false;
    options.audio = false;
    auto source = bench.source(shared, options);
    auto opened = source->open_stream();
    ASSERT_TRUE(opened);
    EXPECT_NE(bench.scrcpy().server_commands().at(0).find(" audio=false control=false"), std::string::npos);
    // Without a control channel the shared state holds no handle that input could be written to.
    EXPECT_FALSE(shared->control);
    set_active_android_session(shared);
    // Registering the session does not make it a target for input; it also needs a working control
    // channel.
    EXPECT_EQ(active_android_session(), nullptr);
    set_active_android_session(nullptr);
    EXPECT_EQ(threads_named(control_reader_thread_name), 0);
    EXPECT_TRUE(opened->stream->next_unit());
    stop_android_session(*shared);
    EXPECT_TRUE(bench.scrcpy().wait_running(0, 5s));
}

TEST_F(MirrorSession, StartAppMiuiCheckAndDeveloperOptions) {
    testbed::FakeScrcpyOptions o;
    MirrorBench bench(o);
    // The reply is tied to this exact command line and has one line per property: a version, an
    // empty one, and 0 for input over adb. Together they should mark input as blocked.
    bench.fake.set_shell_reply(
        "getprop ro.miui.ui.version.name; getprop ro.mi.os.version.name; getprop persist.security.adbinput",
        "14\n\n0\n");
    auto shared = std::make_shared<AndroidShared>();
    ScrcpySourceArgs a = bench.args(shared);
    a.device_name = "My Phone";
    a.options.audio = false;
    a.app_to_start = "com.example.app";
    auto source = new_scrcpy_source(std::move(a));
    // Known before the stream is opened, since the source publishes the given name when it is
    // built.
    EXPECT_EQ(android_status_snapshot(*shared).device, "My Phone");
    auto opened = source->open_stream();
    ASSERT_TRUE(opened);
    EXPECT_EQ(android_status_snapshot(*shared).device, "My Phone") << "the given name stays";
    // One type byte, one length byte and the 15 characters of com.example.app make 17.
    ASSERT_TRUE(bench.scrcpy().wait_control_bytes(17, 5s));
    Bytes start_app = serialize_control_msg(StartApp{"com.example.app"});
    // Equality of the whole buffer also shows that nothing else was sent ahead of the start
    // request.
    EXPECT_EQ(bench.scrcpy().control_bytes(), start_app);
    // The properties are not necessarily read by the time open_stream returns, so the flag is
    // awaited.
    EXPECT_TRUE(wait_until([&] { return android_status_snapshot(*shared).input_blocked; }));
    open_developer_options(shared);
    // The command runs in the background, so its arrival at the phone is polled for.
    EXPECT_TRUE(wait_until([&] {
        const auto cmds = bench.fake.shell_commands();
        return std::find(cmds.begin(), cmds.end(), "am start -a android.settings.APPLICATION_DEVELOPMENT_SETTINGS") !=
               cmds.end();
    }));
    stop_android_session(*shared);
}

// A phone that plays the 1 kHz test tone, heard through a private
// PulseAudio daemon whose sink's monitor is recorded.
struct TonePhone {
    // The phase sits behind a shared pointer, so copies of the callback continue one waveform. A
    // restart at 0 for each block of 480 frames, 10 ms at 48 kHz, could put a jump into the tone.
    static testbed::FakeScrcpyOptions tone_options() {
        testbed::FakeScrcpyOptions o;
        auto phase = std::make_shared<std::size_t>(0);
        o.next_pcm = [phase] { return audio::testing::tone_pcm(480, phase.get()); };
        return o;
    }
    // Order matters here: the recorder needs the daemon, and the source needs the bench and the
    // shared state. Destruction runs the other way, so the source goes first and the daemon last.
    audio::testing::PulseDaemon pulse;
    MirrorBench bench{tone_options()};
    audio::testing::Recorder rec{pulse};
    std::shared_ptr<AndroidShared> shared = std::make_shared<AndroidShared>();
    std::unique_ptr<ScrcpySource> source = bench.source(shared);
    // Starts the session once the recorder runs.
    std::optional<core::OpenedStream> open() {
        // 100 ms of recorded frames show that the recorder is really running, so the beginning of
        // the phone's sound is not missed.
        if (!rec.wait_frames(100 * 48)) return std::nullopt;
        return source->open_stream();
    }
};

TEST_F(MirrorSession, PhoneSoundReachesTheSink) {
    using namespace audio::testing;
    TonePhone phone;
    auto opened = phone.open();
    ASSERT_TRUE(opened);
    // Binds references to the members in their declared order; reordering the struct would
    // silently change what these names stand for.
    auto& [pulse, bench, rec, shared, source] = phone;
    // Positions are counted in recorded frames instead of wall time, so a slow machine shifts them
    // along with the recording.
    const std::size_t full_from = rec.frames();
    ASSERT_TRUE(rec.wait_frames(full_from + 48000, 15s));
    EXPECT_TRUE(wait_until([&] { return shared->audio_delay_ms > 0; }, 5s));
    sound_settings().volume = 0.5f;  // the application's sound setting
    // Skips 200 ms, in which sound queued at the old volume may still be playing.
    const std::size_t half_from = rec.frames() + 200 * 48;
    ASSERT_TRUE(rec.wait_frames(half_from + 500 * 48, 15s));
    // The setting is global, so full volume is restored for the tests that follow.
    sound_settings().volume = 1.0f;
    rec.stop();
    const auto samples = rec.samples();

    // Played with rate adaptation (±0.5 %): the tone keeps its pitch and level.
    const auto full = std::vector<std::int16_t>(samples.begin() + static_cast<long>(2 * full_from),
                                                samples.begin() + static_cast<long>(2 * (full_from + 48000)));
    // Gaps at the start or from a busy machine are tolerated, as long as one unbroken stretch of
    // at least 150 ms remains to be measured.
    const ToneRun run = longest_sound(full);
    ASSERT_GE(run.frames, 150u * 48) << "a stretch of the phone's sound without a gap";
    const auto left = channel(full, run.start, run.frames, 0);
    // Adapting the rate by 0.5 % moves 1000 Hz by up to 5 Hz; one more is left for the
    // measurement.
    EXPECT_NEAR(tone_frequency(left), 1000.0, 6.0);
    EXPECT_NEAR(peak(left), kLeftAmplitude, kLeftAmplitude * 0.01);
    const auto half = channel(samples, half_from, 500 * 48, 0);
    // Half the volume must give half the peak, still within 1 % of the full level.
    EXPECT_NEAR(peak(half), kLeftAmplitude / 2.0, kLeftAmplitude * 0.01);

    stop_android_session(*shared);
    EXPECT_TRUE(threads_gone(audio_thread_name));
    // A stopped session must not leave an old delay behind for whoever reads it next.
    EXPECT_EQ(shared->audio_delay_ms, 0u);
    EXPECT_EQ(android_audio_latency_ms(false), 40.0f);
    EXPECT_EQ(android_audio_latency_ms(true), 60.0f);
}

// While the view is hidden the phone's sound is read and dropped, and the
// delay estimate goes on; a socket that ends leaves the estimate at 0.
TEST_F(MirrorSession, SoundWhileHiddenAndAfterItsSocketEnded) {
    using namespace audio::testing;
    TonePhone phone;
    auto opened = phone.open();
    ASSERT_TRUE(opened);
    auto& [pulse, bench, rec, shared, source] = phone;
    ASSERT_TRUE(wait_until([&] { return shared->audio_delay_ms > 0; }, 5s));
    {
        const std::size_t from = rec.frames();
        ASSERT_TRUE(rec.wait_frames(from + 300 * 48, 5s));
        // Shows first that sound arrives at all; without this, the silence measured later would
        // prove nothing.
        EXPECT_GT(peak(channel(rec.samples(), from, 300 * 48, 0)), kLeftAmplitude / 2.0) << "the phone is heard";
    }

    set_android_hidden(*shared, true);
    EXPECT_FALSE(opened->stream->next_unit());
    // Hiding ends the stream for the decoder, but it takes the release of the stream to park it.
    opened.reset();  // parks
    const std::size_t hidden_at = rec.frames();
    // Cleared by hand, so that a value above 0 afterwards must be a new estimate and not the one
    // from before.
    shared->audio_delay_ms = 0;
    EXPECT_TRUE(wait_until([&] { return shared->audio_delay_ms > 0; }, 3s)) << "the estimate goes on while hidden";
    const std::size_t quiet_from = hidden_at + 300 * 48;  // what was queued has played
    ASSERT_TRUE(rec.wait_frames(quiet_from + 500 * 48, 5s));
    // Exactly 0, not merely quiet: the samples are dropped and not played at a low volume.
    EXPECT_EQ(peak(channel(rec.samples(), quiet_from, 500 * 48, 0)), 0.0) << "no sound while hidden";
    EXPECT_EQ(threads_named(audio_thread_name), 1) << "the packets are still read";

    bench.scrcpy().end_servers();  // the sockets end without a stop
    EXPECT_TRUE(threads_gone(audio_thread_name));
    // With the socket closed there is no more sound to delay, and the sound thread resets the
    // value itself, without a stop.
    EXPECT_EQ(shared->audio_delay_ms, 0u);
    EXPECT_TRUE(threads_gone(parked_thread_name));
    stop_android_session(*shared);
}

// Each case makes sound impossible in another way, and in each the session must still open and
// deliver video.
TEST_F(MirrorSession, AudioTheClientCannotPlayLeavesVideoOnly) {
    struct Case {
        std::uint32_t codec;
        bool fails;  // the audio socket closes before its codec id
        const char* line;
    } cases[] = {
        {0, false, "[info] pavoret_android::mirror: android: the device disabled audio; video only"},
        {testbed::codec_opus, false, "[warning] pavoret_android::mirror: android: audio stream opus; video only"},
        {testbed::codec_raw, true,
         "[warning] pavoret_android::mirror: android: audio did not open (failed to fill whole buffer); mirroring "
         "without sound"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        testbed::FakeScrcpyOptions o;
        o.audio_codec = c.codec;
        // Here the codec is one the client can play, so the failure lies in the connection and not
        // in the format.
        o.audio_fails = c.fails;
        MirrorBench bench(o);
        auto shared = std::make_shared<AndroidShared>();
        auto source = bench.source(shared);
        auto opened = source->open_stream();
        ASSERT_TRUE(opened);
        // The text includes the level: audio disabled by the device is information, while an
        // unusable stream is a warning.
        EXPECT_EQ(log.count(c.line), 1u);
        EXPECT_EQ(log.count("audio=off"), 1u);
        // The decision is made during the start, so no sound thread exists even for a short while
        // afterwards.
        EXPECT_EQ(threads_named(audio_thread_name), 0);
        EXPECT_TRUE(opened->stream->next_unit());
        stop_android_session(*shared);
    }
    {
        // No sound server: one warning, the video goes on.
        pavoret::testing::ScopedEnv no_pulse("PULSE_SERVER", "unix:/nonexistent/pulse");
        LogCapture log;
        MirrorBench bench;
        auto shared = std::make_shared<AndroidShared>();
        auto source = bench.source(shared);
        auto opened = source->open_stream();
        ASSERT_TRUE(opened);
        // The output is opened apart from the video start, so the warning may come after
        // open_stream has succeeded.
        EXPECT_TRUE(log.wait_for("android: no sound output ("));
        // Several frames, to show that the failed sound output does not end the stream a moment
        // later.
        for (int i = 0; i < 10; ++i) ASSERT_TRUE(opened->stream->next_unit());
        stop_android_session(*shared);
    }
}

TEST_F(MirrorSession, ListingModes) {
    testbed::FakeScrcpyOptions o;
    o.encoder_list =
        "[server] INFO: List of video encoders:\n"
        "    --video-codec=h264 --video-encoder=c2.fake.avc (hw) [vendor]\n";
    o.app_list = "[server] INFO: List of apps:\n * Settings  com.android.settings\n - Maps  com.example.maps\n";
    MirrorBench bench(o);
    // Both listings pick the phone by its serial, the same way a session from the bench does.
    const auto selector = DeviceSelector::serial(bench.fake.serial());
    auto encoders = list_encoders(bench.addr, selector, *placeholder_server());
    ASSERT_TRUE(encoders);
    // The heading in the server's output is not taken for an encoder.
    ASSERT_EQ(encoders->size(), 1u);
    EXPECT_TRUE((*encoders)[0].vendor);

    // The thread below is given no server address, so the port has to reach it through the
    // environment. The direct call above got the address as an argument.
    pavoret::testing::ScopedEnv port("ANDROID_ADB_SERVER_PORT", std::to_string(bench.server.port()).c_str());
    std::promise<Result<std::vector<PhoneApp>>> result;
    start_app_list_thread(selector, placeholder_server(),
                          [&](Result<std::vector<PhoneApp>> r) { result.set_value(std::move(r)); });
    // Blocks until the callback has run on the listing thread, which also keeps the captured
    // promise alive for as long as it is needed.
    auto apps = result.get_future().get();
    ASSERT_TRUE(apps);
    // A star marks a system app and a dash any other, which becomes the flag at the end of each
    // entry.
    EXPECT_EQ(*apps,
              (std::vector<PhoneApp>{{"Settings", "com.android.settings", true}, {"Maps", "com.example.maps", false}}));
    const auto cmds = bench.fake.shell_commands();
    // The count of 1 also shows that the app listing did not set off a second run of its own.
    EXPECT_EQ(count_containing(cmds, "app_process / com.genymobile.scrcpy.Server 5.0.1 log_level=info list_apps=true"),
              1u);
    EXPECT_EQ(count_containing(cmds, "log_level=info list_encoders=true"), 1u);
}

}  // namespace
}  // namespace pavoret::android

namespace pavoret::android {
namespace {

// A started server whose stop handle cannot be made (a socket already gone)
// is ended at once and the start fails, logged: nothing could stop it later.
TEST(ServerHandle, AServerThatCannotBeKeptStoppableIsEnded) {
    LogCapture log;
    // A real loopback connection stands in for the server's shell: one end goes into the session,
    // and the other watches what happens to it.
    auto listener = TcpListener::bind_loopback();
    ASSERT_TRUE(listener) << listener.error().display();
    auto phone_side = connect_loopback(listener->port(), 2s);
    ASSERT_TRUE(phone_side) << phone_side.error().display();
    auto accepted = listener->accept_within(2s);
    ASSERT_TRUE(accepted && *accepted);
    // Lets the read below tell a closed stream from one left open: the first returns 0 bytes, the
    // second would fail after 5 s.
    ASSERT_TRUE(phone_side->set_read_timeout(5s));

    ScrcpySession session;
    session.shell = std::move(**accepted);
    // Duplicating a closed descriptor fails with EBADF, which is where the error text below comes
    // from.
    session.clones.emplace_back();  // closed: no clone of it can be made
    AndroidShared shared;
    auto kept = keep_server_handle(shared, session);
    ASSERT_FALSE(kept) << "a session nobody can stop must not stream";
    EXPECT_EQ(kept.error().display(), "Bad file descriptor");
    // No half-made handle is stored, so a later stop does not find one that covers just some of
    // the sockets.
    EXPECT_FALSE(shared.server.has_value());
    std::uint8_t byte;
    auto read = phone_side->read_some(std::span(&byte, 1));
    ASSERT_TRUE(read) << "the server's shell stream ends instead of timing out: " << read.error().display();
    // Zero bytes is an orderly end of stream: the session's side of the shell was really closed,
    // not just forgotten.
    EXPECT_EQ(*read, 0u);
    EXPECT_EQ(log.count("the server cannot be kept stoppable (Bad file descriptor)"), 1u);

    // With every socket there the handle is kept.
    ScrcpySession whole;
    // The watching end has done its work and now serves as an open shell socket. There are no
    // further sockets to clone, so nothing can fail.
    whole.shell = std::move(*phone_side);
    ASSERT_TRUE(keep_server_handle(shared, whole));
    // The same shared state takes the handle after the earlier refusal, so a failed start does not
    // spoil it for the next one.
    EXPECT_TRUE(shared.server.has_value());
}

}  // namespace
}  // namespace pavoret::android
