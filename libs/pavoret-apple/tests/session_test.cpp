// The session lifecycle with injected bodies and thread starters, and the
// status merge.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <sys/syscall.h>
#include <unistd.h>

#include <asio/steady_timer.hpp>
#include <pavoret-testing/env.h>

#include "pavoret-apple/device_address.h"
#include "pavoret-apple/command_channel.h"
#include "pavoret-apple/session.h"
#include "pavoret-apple/watch.h"

using namespace pavoret::apple;
using json = nlohmann::json;

namespace {

// A row without a network address stands for the cable; wifi() below fills that field, and this is
// the only difference between the two links.
AppleDevice usb(const std::string& udid, bool paired) { return {udid, Clock::now(), std::nullopt, paired}; }
AppleDevice wifi(const std::string& udid, bool paired) {
    return {udid, Clock::now(), to_device_address({asio::ip::make_address("10.0.0.9"), 5000}), paired};
}

// Stands in for a link that does not finish by itself: the timer runs for an hour, far longer than
// a test. Raced against a stop flag, it leaves the flag as the only practical way to end the
// session.
asio::awaitable<pavoret::Result<void>> forever() {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await t.async_wait(asio::use_awaitable);
    co_return pavoret::Result<void>();
}

// Mode, link, selection and session hooks are globals shared by the whole test program, so the
// fixture sets them to known values before each test and puts them back afterwards. The AppleState
// itself is new for each test.
class Lifecycle : public ::testing::Test {
protected:
    // data_ reads tmp_.path(), which works only because tmp_ is declared before it: members are
    // initialised in declaration order, not in the order written here.
    Lifecycle() : data_("XDG_DATA_HOME", tmp_.path().c_str()) {
        apple_mode = true;
        wifi_link = false;
        selected_device.set(std::nullopt);
        state->watch_started = true;  // the merge here spawns no watch
    }
    ~Lifecycle() override {
        // Joining comes first, so no session thread held here still runs while the hooks and
        // globals are reset. Destroying a joinable std::thread would end the program. A test must
        // therefore let its sessions finish, or this line blocks.
        for (auto& t : threads) t.join();
        set_session_hooks({});
        apple_mode = false;
        wifi_link = false;
        selected_device.set(std::nullopt);
    }
    // Session threads the test joins.
    void joined_threads(SessionBody body) {
        SessionHooks h;
        h.body = std::move(body);
        // Returning no text means the thread was started; a string would be taken as the reason it
        // could not start.
        h.start_thread = [this](std::function<void()> fn) -> std::optional<std::string> {
            threads.emplace_back(std::move(fn));
            return std::nullopt;
        };
        set_session_hooks(h);
    }
    // Waits until the sessions have ended, so their last status can be read. The list is emptied
    // because joining the same thread again in the destructor would throw.
    void join() {
        for (auto& t : threads) t.join();
        threads.clear();
    }
    // Looks before indexing, since m[id] on a missing id would insert a null session into the map.
    // The shared pointer it returns keeps a session readable after Stop has removed it from the
    // map.
    std::shared_ptr<AppleSession> session(const std::string& id) {
        return state->sessions.with([&](auto& m) { return m.contains(id) ? m[id] : nullptr; });
    }
    // The order matters at the end too: data_ is destroyed before the directory it points to.
    pavoret::testing::TempDir tmp_;
    pavoret::testing::ScopedEnv data_;
    std::shared_ptr<AppleState> state = std::make_shared<AppleState>();
    std::vector<std::thread> threads;
};

}  // namespace

TEST_F(Lifecycle, DeviceChoice) {
    // The rows fix this order of choice: the selected device if paired, on the preferred link
    // before the other; then the first paired row on the preferred link; then any paired row. With
    // S unpaired and USB preferred, the paired Wi-Fi row P is passed over for Q, although P comes
    // first.
    struct Case {
        const char* what;
        std::vector<AppleDevice> rows;
        std::optional<std::string> selected;
        bool wifi;
        std::optional<std::string> chosen;  // none: refused
        bool over_wifi = false;
        const char* error = nullptr;
    } cases[] = {
        {"no rows",
         {},
         std::nullopt,
         false,
         std::nullopt,
         false,
         "No iPhone or iPad found. Connect it with a cable, unlock it and tap Trust."},
        {"all unpaired",
         {usb("A", false), wifi("B", false)},
         "A",
         false,
         std::nullopt,
         false,
         "Unlock the device and tap Trust, then press Start again."},
        {"selected over the preferred link", {wifi("S", true), usb("S", true)}, "S", false, "S", false},
        {"selected over Wi-Fi", {usb("S", true), wifi("S", true)}, "S", true, "S", true},
        {"only the other link paired", {usb("S", false), wifi("S", true)}, "S", false, "S", true},
        {"selected unpaired: first paired of the link",
         {usb("S", false), wifi("P", true), usb("Q", true)},
         "S",
         false,
         "Q",
         false},
        {"no selection: the preferred link", {usb("A", true), wifi("B", true)}, std::nullopt, true, "B", true},
        {"no selection: any paired", {usb("A", false), usb("B", true)}, std::nullopt, true, "B", false},
        {"selected not listed", {usb("A", true)}, "Z", false, "A", false},
    };
    SessionHooks h;
    // Reports success without running anything, so the session stays as the start call left it and
    // the checks below race with no thread.
    h.start_thread = [](std::function<void()>) -> std::optional<std::string> { return std::nullopt; };
    set_session_hooks(h);
    for (const auto& c : cases) {
        // The old values are planted on purpose: a refused start must clear the current device and
        // replace the error, and an accepted one must replace the device and clear the error.
        state->sessions.set({});
        state->current_device.set("old");
        state->start_error.set("earlier");
        state->devices.set(c.rows);
        selected_device.set(c.selected);
        wifi_link = c.wifi;
        // True comes back even when no device can be used. A refusal shows in start_error, not in
        // the result.
        EXPECT_TRUE(start_apple_session(state)) << c.what;
        if (!c.chosen) {
            EXPECT_EQ(state->start_error.get(), c.error) << c.what;
            EXPECT_FALSE(state->current_device.get()) << c.what;
            EXPECT_TRUE(state->sessions.get().empty()) << c.what;
            continue;
        }
        EXPECT_FALSE(state->start_error.get()) << c.what;
        EXPECT_EQ(state->current_device.get(), c.chosen) << c.what;
        auto s = session(*c.chosen);
        ASSERT_TRUE(s) << c.what;
        const SessionStatus st = s->status.get();
        EXPECT_EQ(st.phase, "connecting") << c.what;
        EXPECT_EQ(st.wifi, c.over_wifi) << c.what;
        EXPECT_EQ(st.detail,
                  c.over_wifi ? "Opening a secure Wi-Fi tunnel to the device" : "Opening the USB tunnel to the device")
            << c.what;
        // No saved record exists for these ids, so the general name is used.
        EXPECT_EQ(st.name, "iPhone/iPad") << c.what;
    }
}

// This is the one case here in which the start call returns false, and it must leave an earlier
// error untouched.
TEST_F(Lifecycle, AppleModeOffChangesNothing) {
    apple_mode = false;
    state->devices.set({usb("A", true)});
    state->start_error.set("kept");
    EXPECT_FALSE(start_apple_session(state));
    EXPECT_EQ(state->start_error.get(), "kept");
    EXPECT_TRUE(state->sessions.get().empty());
}

// The number before the first dot decides: 26 and below are hybrid, 27 and above are not. A
// leading plus is accepted. Text that gives no valid number counts as not hybrid, as with an empty
// string, "-1", "17a.2" or 4294967296, which is one more than 32 bits can hold.
TEST(HybridRule, VersionTable) {
    struct Case {
        const char* version;
        bool hybrid;
    } cases[] = {{"26.1", true}, {"27.0", false},         {"", false},  {"+17", true}, {"-1", false}, {"17a.2", false},
                 {"26", true},   {"4294967296.0", false}, {"+", false}, {".5", false}, {"0.1", true}, {"100", false}};
    for (const auto& c : cases) EXPECT_EQ(hybrid_for_version(c.version), c.hybrid) << c.version;
}

// A body that returns cleanly ends in idle, and one that fails ends in error with its text
// unchanged. For 26.1 the session fails before the body is called.
TEST_F(Lifecycle, EndsOfASession) {
    struct Case {
        const char* version;
        std::function<pavoret::Result<void>()> result;
        const char* phase;
        std::optional<std::string> error;
    } cases[] = {
        {"27.1", [] { return pavoret::Result<void>(); }, "idle", std::nullopt},
        {"27.1", [] { return pavoret::Result<void>(std::unexpected("lockdown: Timeout")); }, "error",
         "lockdown: Timeout"},
        {"26.1", [] { return pavoret::Result<void>(); }, "error",
         "This iPhone/iPad runs iOS 26 or earlier: mirroring it needs the AirPlay receiver, which this build does not "
         "include."},
    };
    for (const auto& c : cases) {
        // The saved record supplies both the name shown in the status and the version that decides
        // between hybrid and not.
        state->saved_devices.set({{"A", {"Anna", "iPhone16,1", c.version, "iPhone"}}});
        state->devices.set({usb("A", true)});
        bool ran = false;
        // The body holds references to ran and c, so join() has to come before this round of the
        // loop ends.
        joined_threads([&](auto, auto, AppleDevice, bool) -> asio::awaitable<pavoret::Result<void>> {
            ran = true;
            co_return c.result();
        });
        ASSERT_TRUE(start_apple_session(state));
        join();
        const SessionStatus st = session("A")->status.get();
        EXPECT_EQ(st.phase, c.phase) << c.version;
        EXPECT_EQ(st.error, c.error) << c.version;
        EXPECT_EQ(st.detail, "");
        EXPECT_EQ(st.name, "Anna");
        EXPECT_EQ(ran, std::string_view(c.version) != "26.1") << "hybrid: the AirPlay restart fails first";
    }
}

TEST_F(Lifecycle, TheProgramsBodyOpensTheLinkFirst) {
    pavoret::testing::TempDir dir;
    // The socket path lies in a fresh, empty directory, so connecting must fail. With no body set
    // in the hooks, the program's own one runs, and the usbmuxd label on the error shows that
    // opening the link was its first failing step.
    pavoret::testing::ScopedEnv mux("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + (dir.path() / "none").string()).c_str());
    state->devices.set({usb("A", true)});
    SessionHooks h;
    h.start_thread = [this](std::function<void()> fn) -> std::optional<std::string> {
        threads.emplace_back(std::move(fn));
        return std::nullopt;
    };
    set_session_hooks(h);
    ASSERT_TRUE(start_apple_session(state));
    join();
    const auto error = session("A")->status.get().error.value_or("");
    // Only the start is compared, because the rest is the system's own wording.
    EXPECT_TRUE(error.starts_with("usbmuxd: Socket(")) << error;
}

TEST_F(Lifecycle, ASecondStartStopsTheOldSessionOnly) {
    state->devices.set({usb("A", true), usb("B", true)});
    joined_threads(
        [](auto, std::shared_ptr<AppleSession> s, AppleDevice, bool) -> asio::awaitable<pavoret::Result<void>> {
            // Each session here lasts until its own stop flag is set, so the flags alone decide
            // which threads end.
            co_return co_await race_link_with_stop(forever(), s->stop);
        });
    selected_device.set("B");
    ASSERT_TRUE(start_apple_session(state));
    auto other = session("B");
    selected_device.set("A");
    ASSERT_TRUE(start_apple_session(state));
    auto first = session("A");
    ASSERT_TRUE(start_apple_session(state));
    auto second = session("A");
    ASSERT_NE(first, second);
    EXPECT_TRUE(first->stop);
    EXPECT_FALSE(second->stop);
    EXPECT_FALSE(other->stop) << "other devices' sessions stay";
    threads.front().swap(threads.back());  // wait for the first A session's thread
    // The threads were added in the order B, first A, second A, so index 1 belongs to the replaced
    // session. Once it is joined, that thread can no longer write anything, and the two status
    // checks below are final. The entry is then erased so that the destructor does not join it
    // again.
    threads[1].join();
    threads.erase(threads.begin() + 1);
    EXPECT_EQ(first->status.get().phase, "connecting") << "a stopped session writes no final status";
    EXPECT_EQ(second->status.get().phase, "connecting") << "the old thread's end leaves the new one alone";
    // Stop acts on the current device, which is A after the last start.
    EXPECT_TRUE(stop_apple_session(*state));
    EXPECT_FALSE(session("A"));
    // The destructor joins the two remaining threads. B was never told to stop, so without its
    // flag the test would hang on the one-hour timer.
    second->stop = other->stop = true;
}

TEST_F(Lifecycle, StopDuringTheLinkEndsTheThread) {
    state->devices.set({usb("A", true)});
    // Written on the session's thread and read here. It is stored before the promise is set, so
    // the value is there once the wait returns.
    std::atomic<pid_t> tid{0};
    std::promise<void> running;
    SessionHooks h;  // the program's own detached thread
    h.body = [&](auto, std::shared_ptr<AppleSession> s, AppleDevice, bool) -> asio::awaitable<pavoret::Result<void>> {
        tid = pid_t(::syscall(SYS_gettid));
        running.set_value();
        co_return co_await race_link_with_stop(forever(), s->stop);
    };
    set_session_hooks(h);
    ASSERT_TRUE(start_apple_session(state));
    running.get_future().wait();
    // Linux keeps this directory only while the thread lives. That lets the test watch a detached
    // thread, which it cannot join.
    const auto task = std::filesystem::path("/proc/self/task") / std::to_string(tid.load());
    ASSERT_TRUE(std::filesystem::exists(task));
    std::ifstream comm(task / "comm");
    std::string name;
    std::getline(comm, name);
    EXPECT_EQ(name, "pavoret-apple-s") << "the kernel keeps 15 bytes of the name";
    // Taken before Stop, because afterwards the map no longer leads to the session.
    auto s = session("A");
    EXPECT_TRUE(stop_apple_session(*state));
    EXPECT_FALSE(session("A")) << "removed from the map";
    EXPECT_FALSE(state->start_error.get());
    // The thread ends some time after Stop returns, so its end is polled every 10 ms. After five
    // seconds the loop gives up and the next check fails instead of hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::filesystem::exists(task) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(std::filesystem::exists(task)) << "the thread is gone";
    EXPECT_EQ(s->status.get().phase, "connecting");
    EXPECT_EQ(state->current_device.get(), "A") << "Stop keeps the current device";
}

// The starter's text gets the prefix "thread: " and must appear in three places: the start error,
// the session's own status and the merged document.
TEST_F(Lifecycle, AThreadThatCannotStartShowsAnError) {
    state->devices.set({usb("A", true)});
    SessionHooks h;
    h.start_thread = [](std::function<void()>) -> std::optional<std::string> {
        return std::string("Resource temporarily unavailable");
    };
    set_session_hooks(h);
    ASSERT_TRUE(start_apple_session(state));
    EXPECT_EQ(state->start_error.get(), "thread: Resource temporarily unavailable");
    auto s = session("A");
    ASSERT_TRUE(s) << "it stays registered";
    EXPECT_EQ(s->status.get().phase, "error");
    EXPECT_EQ(s->status.get().error, "thread: Resource temporarily unavailable");
    EXPECT_FALSE(session_is_active(*s));
    json doc = {{"connection", {{"active", "apple"}}}};
    merge_apple_status(state, doc);
    EXPECT_EQ(doc["phase"], "error");
    EXPECT_EQ(doc["error"], "thread: Resource temporarily unavailable");
    EXPECT_EQ(doc["failedStep"], 1) << "it failed while connecting";
}

// A failure names the start step it came at: the one the session was in, or
// for a refused start, finding the device (none) or trusting it (not paired).
TEST_F(Lifecycle, AFailureNamesTheStepItCameAt) {
    struct Case {
        std::vector<std::string_view> phases;
        int step;
    };
    // The phase before the error gives the step: connecting 1, activating 2, streaming 3, and idle
    // 0. The last case reports the error three times in all and still expects 1, so a repeated
    // error must not overwrite the step of the first.
    for (const Case& c : {Case{{"connecting"}, 1},
                          {{"connecting", "activating"}, 2},
                          {{"connecting", "activating", "streaming"}, 3},
                          {{"idle"}, 0},
                          {{"connecting", "error", "error"}, 1}}) {
        AppleSession s;
        for (auto ph : c.phases) set_session_status(s, ph, "", std::nullopt);
        set_session_status(s, "error", "", "failed");
        EXPECT_EQ(s.status.get().failed_step, c.step) << c.phases.back();
    }
    // Starts with the given rows and reads the step from the merged document. The fallback -1
    // matches neither expected step, so a missing key fails the check.
    const auto refused = [&](std::vector<AppleDevice> rows) {
        state->devices.set(std::move(rows));
        EXPECT_TRUE(start_apple_session(state));
        json doc = {{"connection", {{"active", "apple"}}}};
        merge_apple_status(state, doc);
        EXPECT_EQ(doc["phase"], "error");
        return doc.value("failedStep", -1);
    };
    EXPECT_EQ(refused({}), 0) << "no device";
    EXPECT_EQ(refused({usb("A", false)}), 1) << "found, not trusted";
    json idle = {{"connection", {{"active", "apple"}}}};
    // The refusal just above left its error behind. It is cleared by hand so that the next merge
    // has no failure to report.
    state->start_error.set(std::nullopt);
    merge_apple_status(state, idle);
    EXPECT_FALSE(idle.contains("failedStep")) << "no failure, no step";
    // A device below iOS 27 needs the receiver this build lacks: its session
    // ends before any step, with the page's own sentence.
    state->saved_devices.set({{"H", {"Anna", "iPhone15,2", "17.4", "iPhone"}}});
    state->devices.set({usb("H", true)});
    bool ran = false;
    joined_threads([&](auto, auto, auto, bool) -> asio::awaitable<pavoret::Result<void>> {
        ran = true;
        co_return pavoret::Result<void>();
    });
    ASSERT_TRUE(start_apple_session(state));
    join();
    json hybrid = {{"connection", {{"active", "apple"}}}};
    merge_apple_status(state, hybrid);
    EXPECT_FALSE(ran);
    EXPECT_EQ(hybrid["phase"], "error");
    EXPECT_EQ(hybrid["error"], std::string(hybrid_not_built_text));
    // The key is present with -1 here, unlike in the idle document above, which has no such key.
    EXPECT_EQ(hybrid["failedStep"], -1) << "a step is told as failed that was not tried";
}

// The window's sentence for a failed session follows the error's kind, as
// the step that made it kept it: not the words of its text.
TEST_F(Lifecycle, AFailureCarriesTheCauseOfItsKind) {
    using ostrel::OstrelError;
    struct Case {
        // The body returns only text, yet the merge must still know the kind of error behind it.
        // The second case puts "screen: " in front of a labelled text, so the cause has to survive
        // a prefix. The last one looks like a socket error but was not made from one, and must
        // give no cause.
        std::function<std::string()> error;
        const char* cause;  // "" for none
    } cases[] = {
        {[] { return labelled("lockdown", OstrelError::socket(ostrel::IoError::unexpected_eof())); }, "noAnswer"},
        {[] { return "screen: " + labelled("CoreDeviceProxy", OstrelError(OstrelError::Kind::ServiceNotFound)); },
         "refused"},
        {[] { return labelled("lockdown session", OstrelError::plist("bad")); }, "badReply"},
        {[] { return labelled("lockdown session", OstrelError::tls("handshake")); }, "insecure"},
        // Words that read like a kind, made without one.
        {[] { return std::string("lockdown session: Socket(timed out)"); }, ""},
    };
    for (const auto& c : cases) {
        const std::string error = c.error();
        SCOPED_TRACE(error);
        state->devices.set({usb("A", true)});
        // The text is captured by value, so the session's thread has its own copy.
        joined_threads([error](auto, auto, auto, bool) -> asio::awaitable<pavoret::Result<void>> {
            co_return std::unexpected(error);
        });
        ASSERT_TRUE(start_apple_session(state));
        join();
        json doc = {{"connection", {{"active", "apple"}}}};
        merge_apple_status(state, doc);
        EXPECT_EQ(doc["phase"], "error");
        // The fallback is an empty string, so a case without a cause also passes when the key is
        // absent.
        EXPECT_EQ(doc.value("errorCause", ""), c.cause);
    }
}

TEST_F(Lifecycle, CommandsReachOnlyAnOpenChannel) {
    state->devices.set({usb("A", true)});
    SessionHooks h;
    // No body runs, so the test itself can open and close the command channel at chosen moments.
    h.start_thread = [](std::function<void()>) -> std::optional<std::string> { return std::nullopt; };
    set_session_hooks(h);
    ASSERT_TRUE(start_apple_session(state));
    auto s = current_apple_session(*state);
    ASSERT_TRUE(s);
    send_session_command(*s, TextCommand{"lost"});  // no channel yet: dropped
    asio::io_context io;
    auto [tx, rx] = command_channel(io.get_executor());
    s->commands.set(std::make_shared<CommandSender>(std::move(tx)));
    send_session_command(*s, TextCommand{"kept"});
    s->commands.set(nullptr);  // the last sender: the channel ends after "kept"
    std::vector<std::string> got;
    // The coroutine collects commands until the channel ends. It starts only with io.run(), after
    // "kept" was sent and the sender dropped, so the command must wait in the channel.
    asio::co_spawn(
        io,
        [&, r = std::move(rx)]() mutable -> asio::awaitable<void> {
            for (;;) {
                auto c = co_await r.receive();
                // An empty result marks the end of the channel. Without this exit the coroutine
                // would go on receiving, and the check after io.run() would not be reached.
                if (!c) break;
                got.push_back(std::get<TextCommand>(*c).text);
            }
        },
        asio::detached);
    io.run();
    EXPECT_EQ(got, std::vector<std::string>{"kept"});
    send_session_command(*s, TextCommand{"closed"});  // dropped without a report
}

TEST_F(Lifecycle, Merge) {
    // Another letter case is not Apple mode: no Apple keys.
    json doc = {{"connection", {{"active", "Apple"}, {"link", "wireless"}}}, {"devices", {1}}, {"phase", "x"}};
    apple_mode = false;
    merge_apple_status(state, doc);
    EXPECT_FALSE(apple_mode);
    EXPECT_TRUE(wifi_link);
    EXPECT_EQ(doc,
              (json{{"connection", {{"active", "Apple"}, {"link", "wireless"}}}, {"devices", {1}}, {"phase", "x"}}));

    // Apple mode, nothing else: idle, and the back end's own rows stay.
    doc = {{"connection", {{"active", "apple"}}}, {"devices", {1}}, {"selected", "S"}};
    merge_apple_status(state, doc);
    EXPECT_TRUE(apple_mode);
    EXPECT_FALSE(wifi_link);
    EXPECT_EQ(doc, (json{{"connection", {{"active", "apple"}}},
                         {"devices", {1}},
                         {"selected", "S"},
                         {"phase", "idle"},
                         {"detail", ""},
                         {"error", nullptr},
                         {"device", nullptr},
                         {"capture", nullptr},
                         {"rotation", 0}}));
    EXPECT_EQ(state->current_device.get(), "S") << "the new selection";
    doc = {{"connection", {{"active", "apple"}}}};
    merge_apple_status(state, doc);
    EXPECT_EQ(state->current_device.get(), "S") << "clearing the selection keeps the current device";

    // Rows: USB first, then by id; a hybrid session connecting.
    state->devices.set({wifi("W", true), usb("B", true), usb("A", false)});
    state->saved_devices.set({{"B", {"Bea", "iPhone16,1", "26.1", "iPhone"}}});
    // With nothing selected and USB preferred, the start must pick B: A is not paired, and W is on
    // Wi-Fi.
    selected_device.set(std::nullopt);
    SessionHooks h;
    h.start_thread = [](std::function<void()>) -> std::optional<std::string> { return std::nullopt; };
    set_session_hooks(h);
    ASSERT_TRUE(start_apple_session(state));
    auto s = session("B");
    // Set now but reported as 0 while the session is hybrid; the same value must appear once
    // hybrid is off.
    s->status.with([](SessionStatus& st) { st.rotation = 90; });
    doc = {{"connection", {{"active", "apple"}}}, {"devices", {1}}};
    merge_apple_status(state, doc);
    ASSERT_EQ(doc["devices"].size(), 3u);
    EXPECT_EQ(doc["devices"][0]["id"], "A");
    EXPECT_EQ(doc["devices"][1]["id"], "B");
    // The row's name comes from the model iPhone16,1, while the device entry further down uses the
    // saved name, Bea.
    EXPECT_EQ(doc["devices"][1]["name"], "iPhone 15 Pro");
    EXPECT_EQ(doc["devices"][1]["live"], true);
    EXPECT_EQ(doc["devices"][2]["id"], "W");
    EXPECT_EQ(doc["phase"], "connecting");
    EXPECT_EQ(doc["detail"], "Opening the USB tunnel to the device");
    EXPECT_EQ(
        doc["capture"],
        (json{{"backend", "hybrid"}, {"codec", "H.264"}, {"source", "AirPlay (Wi-Fi) + touch over the Apple driver"}}));
    EXPECT_EQ(doc["rotation"], 0) << "hybrid";
    EXPECT_EQ(doc["device"], (json{{"name", "Bea"}, {"wifi", false}}));
    EXPECT_EQ(doc["selected"], "B");
    // Edits the running session in place, so the other capture text is tested without a second
    // start. The next merge goes into the same document, which shows that older Apple values are
    // overwritten.
    s->status.with([](SessionStatus& st) {
        st.hybrid = false;
        st.phase = "streaming";
    });
    merge_apple_status(state, doc);
    EXPECT_EQ(doc["capture"], (json{{"backend", "apple"}, {"codec", "HEVC"}, {"source", "CoreDevice DisplayService"}}));
    EXPECT_EQ(doc["rotation"], 90);

    // Leaving Apple mode: the start error goes, every session stops, no keys.
    state->start_error.set("refused");
    // Any other mode name leaves Apple mode. The pointer s is still held here, so its stop flag
    // can be read after the map has been emptied.
    doc = {{"connection", {{"active", "usbdirect"}}}};
    merge_apple_status(state, doc);
    EXPECT_FALSE(state->start_error.get());
    EXPECT_TRUE(state->sessions.get().empty());
    EXPECT_TRUE(s->stop);
    // The whole document is compared, so even one added key, such as an idle phase, would fail the
    // test.
    EXPECT_EQ(doc, (json{{"connection", {{"active", "usbdirect"}}}}));
}
