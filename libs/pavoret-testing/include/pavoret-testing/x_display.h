#pragma once
// A private Xvfb for tests that read the screen back: windows of tests
// running side by side on a shared display can cover each other.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace pavoret::testing {

// Xvfb on a display number of its own: no other test's window can cover ours
// or take our clicks.
//
// Xvfb's own pick (-displayfd) takes no lock file: a server that starts while
// another one on the same number is closing can find a socket nobody listens
// on, take it over, and then lose its socket file when the closing server
// removes it, so every client after that fails to connect. A numbered server
// takes /tmp/.X<n>-lock, which a closing server gives up only after its socket
// is gone.
class PrivateDisplay {
public:
    // `screen`: Xvfb's "WxHxDepth" for its one screen; `uid` other than -1:
    // the server runs as that user (and group), as a server on another
    // machine is not this program's user; `extra`: more of Xvfb's options.
    explicit PrivateDisplay(std::string screen = "1280x1024x24", int uid = -1, std::vector<std::string> extra = {})
        : screen_(std::move(screen)), uid_(uid), extra_(std::move(extra)) {
        // Tests side by side start from different numbers to meet less often.
        const int offset = static_cast<int>(::getpid() % kNumbers);
        for (int i = 0; i < kTries && name_.empty(); ++i) try_start(kFirst + (offset + i) % kNumbers);
    }
    ~PrivateDisplay() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    PrivateDisplay(const PrivateDisplay&) = delete;
    PrivateDisplay& operator=(const PrivateDisplay&) = delete;
    const std::string& name() const { return name_; }  // empty when Xvfb did not start
    pid_t pid() const { return pid_; }                 // the server's, for what it costs
    // For a failure message: whether the server still runs and its socket is there.
    std::string state() {
        if (pid_ <= 0) return "no Xvfb";
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = 0;
            return "Xvfb " + name_ + " ended (" +
                   (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                        : "exit " + std::to_string(WEXITSTATUS(status))) +
                   ")";
        }
        const std::string socket = "/tmp/.X11-unix/X" + name_.substr(1);
        return "Xvfb " + name_ + " runs, its socket " + (::access(socket.c_str(), F_OK) == 0 ? "is there" : "is gone");
    }

private:
    static constexpr int kFirst = 100, kNumbers = 800, kTries = 40;

    // Starts Xvfb on :number and waits until it listens; false when the number
    // is taken (the server exits) or the server did not come up in 30 s.
    void try_start(int number) {
        const std::string display = ":" + std::to_string(number);
        // -noreset: a server whose last client leaves resets, and a client that
        // connects meanwhile fails (tests poll with short-lived clients such as xdotool).
        std::vector<const char*> argv = {"/usr/bin/Xvfb", display.c_str(), "-screen", "0",
                                         screen_.c_str(), "-nolisten",     "tcp",     "-noreset"};
        for (const auto& a : extra_) argv.push_back(a.c_str());
        argv.push_back(nullptr);
        const char* envp[] = {"PATH=/usr/bin:/bin", nullptr};
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid < 0) return;
        if (pid == 0) {
            if (uid_ != -1 &&
                (::setgroups(0, nullptr) != 0 || ::setgid(gid_t(uid_)) != 0 || ::setuid(uid_t(uid_)) != 0))
                ::_exit(126);
            // Ends with the test even when the test is killed (a time-out);
            // set after the user changed, which clears it.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) ::_exit(1);
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0), ::dup2(null, 1), ::dup2(null, 2);
            ::execve(argv[0], const_cast<char**>(argv.data()), const_cast<char**>(envp));
            ::_exit(127);
        }
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "/tmp/.X11-unix/X%d", number);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            if (::waitpid(pid, nullptr, WNOHANG) == pid) return;  // taken
            const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (probe >= 0 && ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
                // The socket may still be another server's, one that took no lock.
                ucred peer{};
                socklen_t size = sizeof peer;
                const bool ours = ::getsockopt(probe, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.pid == pid;
                ::close(probe);
                if (ours) {
                    pid_ = pid;
                    name_ = display;
                    return;
                }
            } else if (probe >= 0) {
                ::close(probe);
            }
            ::usleep(5000);
        }
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }

    std::string screen_;
    int uid_ = -1;
    std::vector<std::string> extra_;  // more of Xvfb's options
    pid_t pid_ = 0;
    std::string name_;
};

// Points DISPLAY at a private Xvfb for the object's life; the previous value
// comes back afterwards.
class ScopedPrivateDisplay {
public:
    // `uid`, `extra`: as PrivateDisplay's.
    explicit ScopedPrivateDisplay(int uid = -1, std::vector<std::string> extra = {})
        : display_("1280x1024x24", uid, std::move(extra)) {
        if (const char* old = std::getenv("DISPLAY")) old_ = old, had_ = true;
        if (!display_.name().empty()) ::setenv("DISPLAY", display_.name().c_str(), 1);
    }
    ~ScopedPrivateDisplay() {
        if (had_) ::setenv("DISPLAY", old_.c_str(), 1);
        else ::unsetenv("DISPLAY");
    }
    ScopedPrivateDisplay(const ScopedPrivateDisplay&) = delete;
    ScopedPrivateDisplay& operator=(const ScopedPrivateDisplay&) = delete;
    const std::string& name() const { return display_.name(); }

private:
    PrivateDisplay display_;
    std::string old_;
    bool had_ = false;
};

}  // namespace pavoret::testing
