#include "pavoret-platform/threads.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <pavoret-testing/child_inspect.h>
#include <pavoret-testing/env.h>
#include <pavoret-testing/threads_refused.h>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace pavoret::platform;

namespace {
std::mutex g_mutex;
std::vector<std::pair<std::string, std::string>> g_reports;
void record(std::string_view thread, std::string_view what) {
    std::lock_guard lock(g_mutex);
    g_reports.emplace_back(thread, what);
}
}  // namespace

TEST(Threads, NamesAreKeptInFullBeyondTheKernelLimit) {
    EXPECT_EQ(current_thread_name(), "main");
    std::string seen_unnamed, seen_named, kernel;
    std::thread([&] { seen_unnamed = current_thread_name(); }).join();
    NamedThread t("android-control-rx-long-name", [&] {
        seen_named = current_thread_name();
        char buf[32] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        kernel = buf;
    });
    EXPECT_FALSE(t.join());
    EXPECT_EQ(seen_unnamed, "?");
    EXPECT_EQ(seen_named, "android-control-rx-long-name");
    EXPECT_EQ(kernel, "android-control");
}

// Callers count their threads by the kernel's name right after making one
// (and a crash report reads the full name): both are there once it is made.
TEST(Threads, AMadeThreadIsListedUnderItsNameAtOnce) {
    int missing = 0;
    for (int round = 0; round < 50; ++round) {
        // A name of its own each round: a joined thread may still be listed
        // for a moment while the kernel reaps it.
        const std::string name = "listed-" + std::to_string(round);
        std::atomic<bool> go{false};
        NamedThread t(name, [&] {
            while (!go.load()) std::this_thread::yield();
        });
        if (pavoret::testing::thread_count(::getpid(), {name}) != 1) ++missing;
        go = true;
        EXPECT_FALSE(t.join());
    }
    EXPECT_EQ(missing, 0) << "rounds in which the new thread was not yet listed";
}

TEST(Threads, AFailedBodyIsReportedAndHandedToTheJoiner) {
    set_crash_reporter(record);
    {
        std::lock_guard lock(g_mutex);
        g_reports.clear();
    }
    NamedThread ok("h264-probe", [] {});
    NamedThread bad("android-audio", [] { throw std::runtime_error("socket closed"); });
    EXPECT_EQ(ok.join(), std::nullopt);
    EXPECT_EQ(bad.join(), std::optional<std::string>("socket closed"));
    EXPECT_EQ(bad.join(), std::nullopt);  // joined already
    std::lock_guard lock(g_mutex);
    ASSERT_EQ(g_reports.size(), 1u);
    EXPECT_EQ(g_reports[0].first, "android-audio");
    EXPECT_EQ(g_reports[0].second, "socket closed");
}

// A refused start comes back as the system's words, both for a thread
// someone joins and for one nobody does; the body is dropped unrun, and
// the next start, once threads are there again, runs.
TEST(Threads, ARefusedStartIsAnAnswerNotAThrow) {
    auto ran = std::make_shared<int>(0);
    {
        pavoret::testing::ThreadsRefused refused;
        auto joined = start_named_thread("refused-joined", [ran] { ++*ran; });
        auto detached = start_detached_thread("refused-detached", [ran] { ++*ran; });
        ASSERT_FALSE(joined);
        ASSERT_FALSE(detached);
        EXPECT_EQ(joined.error(), detached.error());
        EXPECT_NE(joined.error().find("unavailable"), std::string::npos) << joined.error();
        EXPECT_THROW(NamedThread("refused-throws", [] {}), std::system_error);
    }
    EXPECT_EQ(ran.use_count(), 1);  // the refused bodies are gone
    auto started = start_named_thread("started", [ran] { ++*ran; });
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(started->join(), std::nullopt);
    EXPECT_EQ(*ran, 1);
}

// A fatal signal writes one line in the log format with async-signal-safe
// calls only, naming the thread by its record, else by its kernel name (one
// only inherited from the process is "?"), then the thread's raw frames; an
// uncaught exception reports through the reporter and the abort that
// follows writes no second line.
TEST(Threads, FatalSignalsAndUncaughtExceptionsLeaveOneCrashLine) {
    pavoret::testing::TempDir dir;
    enum class Body { Named, KernelNamed, Unnamed, Throws };
    struct Case {
        const char* name;
        Body body;
        std::regex want;
    };
    const auto signal_line = [](const std::string& thread) {
        return std::regex(R"(^ {4}\d+\.\d{3}s \[ERROR\] Quillet: crash: thread ')" + thread +
                          R"(' panicked: SIGSEGV[^\n]*\n([^\n]+\[0x[0-9a-f]+\]\n){3,}$)");
    };
    const Case cases[] = {
        {"record", Body::Named, signal_line("pavoret-input")},
        {"kernel", Body::KernelNamed, signal_line("QXcbEventQueue")},
        {"unnamed", Body::Unnamed, signal_line("\\?")},
        {"throw", Body::Throws, std::regex(R"(^REPORT pavoret-pinch: lost the session\n$)")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir.path() / c.name;
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            static int s_fd = fd;
            set_crash_reporter([](std::string_view t, std::string_view w) {
                std::string line = "REPORT " + std::string(t) + ": " + std::string(w) + "\n";
                (void)!::write(s_fd, line.data(), line.size());
            });
            install_fatal_signal_writer(fd, std::chrono::steady_clock::now(), "Quillet");
            std::thread([body = c.body] {
                if (body == Body::Named) set_current_thread_name("pavoret-input");
                if (body == Body::KernelNamed) ::pthread_setname_np(::pthread_self(), "QXcbEventQueue");
                if (body == Body::Throws) {
                    set_current_thread_name("pavoret-pinch");
                    throw std::runtime_error("lost the session");
                }
                ::raise(SIGSEGV);
            }).join();
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), c.body == Body::Throws ? SIGABRT : SIGSEGV);
        std::string text = pavoret::testing::read_file(path);
        EXPECT_TRUE(std::regex_search(text, c.want)) << text;
    }
}
