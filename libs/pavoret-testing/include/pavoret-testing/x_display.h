#pragma once
// A private Xvfb for tests that read the screen back: windows of tests
// running side by side on a shared display can cover each other.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace pavoret::testing {

// Xvfb on a display number it picks itself: no other test's window can
// cover ours or take our clicks.
class PrivateDisplay {
public:
    PrivateDisplay() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        const char* argv[] = {"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", nullptr};
        const char* envp[] = {"PATH=/usr/bin:/bin", nullptr};
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            // Ends with the test even when the test is killed (a time-out).
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) ::_exit(1);
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0), ::dup2(null, 1), ::dup2(null, 2);
            if (fds[1] == 3) ::fcntl(3, F_SETFD, 0);  // dup2 onto itself would keep close-on-exec
            else ::dup2(fds[1], 3);
            ::execve(argv[0], const_cast<char**>(argv), const_cast<char**>(envp));
            ::_exit(127);
        }
        ::close(fds[1]);
        if (pid_ < 0) {
            pid_ = 0;
            ::close(fds[0]);
            return;
        }
        // Xvfb writes the number once it accepts clients.
        std::string number;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        if (!number.empty()) name_ = ":" + number;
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

private:
    pid_t pid_ = 0;
    std::string name_;
};

// Points DISPLAY at a private Xvfb for the object's life; the previous value
// comes back afterwards.
class ScopedPrivateDisplay {
public:
    ScopedPrivateDisplay() {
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
