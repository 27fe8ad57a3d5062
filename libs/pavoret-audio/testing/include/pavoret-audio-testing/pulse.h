#pragma once
// A private PulseAudio daemon for tests and benchmarks: its own runtime
// folder, a 48 kHz null sink and a unix socket, with no system daemon or home
// folder touched. While a PulseDaemon lives, this process's own libpulse
// clients (the sound output) talk to it too.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <pavoret-testing/env.h>
#include <pavoret-testing/process.h>

namespace pavoret::audio::testing {

using pavoret::testing::ScopedEnv;
using pavoret::testing::TempDir;

// A child process with an exact environment; its standard output is readable
// through out_fd() when asked for, else discarded. Killed and reaped at scope end.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool capture_stdout,
          const std::string& stderr_path = "/dev/null") {
        int fds[2] = {-1, -1};
        if (capture_stdout && ::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (capture_stdout) posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        else posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        std::vector<char*> args, envp;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        const int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (capture_stdout) {
            ::close(fds[1]);
            out_fd_ = fds[0];
        }
        if (rc != 0) {
            if (out_fd_ >= 0) ::close(out_fd_);
            throw std::runtime_error("cannot start " + argv[0]);
        }
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait();
        }
        if (out_fd_ >= 0) ::close(out_fd_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    int out_fd() const { return out_fd_; }
    void signal(int sig) {
        if (pid_ > 0) ::kill(pid_, sig);
    }
    // Exit status as waitpid reports it.
    int wait() {
        int status = 0;
        if (pid_ > 0) {
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
        return status;
    }

private:
    pid_t pid_ = -1;
    int out_fd_ = -1;
};

class PulseDaemon {
public:
    static constexpr const char* kSink = "quillet_test";

    PulseDaemon() {
        const auto& d = tmp_.path();
        std::filesystem::create_directories(d / "state");
        std::filesystem::create_directories(d / "config");
        write(d / "client.conf", "autospawn = no\nenable-shm = no\n");
        write(d / "daemon.pa", sink_line(kSink) + "\n" + "load-module module-native-protocol-unix socket=" +
                                   socket().string() + " auth-anonymous=1\n" + "set-default-sink " + kSink + "\n");
        const char* path = std::getenv("PATH");
        env_ = {
            "PULSE_RUNTIME_PATH=" + d.string(),
            "PULSE_STATE_PATH=" + (d / "state").string(),
            "HOME=" + d.string(),
            "XDG_RUNTIME_DIR=" + d.string(),
            "XDG_CONFIG_HOME=" + (d / "config").string(),
            "PULSE_SERVER=unix:" + socket().string(),
            "PULSE_CLIENTCONFIG=" + (d / "client.conf").string(),
            std::string("PATH=") + (path ? path : "/usr/bin:/bin"),
        };
        for (const auto& e : env_) {
            const auto eq = e.find('=');
            scoped_.push_back(std::make_unique<ScopedEnv>(e.substr(0, eq), e.c_str() + eq + 1));
        }
        scoped_.push_back(std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", nullptr));
        daemon_ = std::make_unique<Child>(
            std::vector<std::string>{"/usr/bin/pulseaudio", "-n", "--daemonize=no", "--system=no", "--use-pid-file=no",
                                     "--exit-idle-time=-1", "--disallow-exit", "-F", (d / "daemon.pa").string()},
            env_, false, (d / "daemon.log").string());
        // No readiness signal: ask until the server answers (tens of ms).
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!answers()) {
            if (std::chrono::steady_clock::now() > deadline) {
                throw std::runtime_error("pulseaudio did not start: " + pavoret::testing::read_file(d / "daemon.log"));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~PulseDaemon() {
        daemon_->signal(SIGTERM);
        daemon_->wait();
    }
    PulseDaemon(const PulseDaemon&) = delete;
    PulseDaemon& operator=(const PulseDaemon&) = delete;

    const std::vector<std::string>& env() const { return env_; }
    std::filesystem::path socket() const { return tmp_.path() / "native"; }

    // Runs pactl against this daemon and returns its output; throws on failure.
    std::string pactl(const std::vector<std::string>& args) const {
        std::vector<std::string> argv = {"/usr/bin/pactl"};
        argv.insert(argv.end(), args.begin(), args.end());
        return pavoret::testing::run_capture(argv, env_);
    }
    bool answers() const {
        Child info({"/usr/bin/pactl", "info"}, env_, false);  // its complaints stay out of the test log
        const int status = info.wait();
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    // Loads another 48 kHz null sink; returns its module index.
    std::string load_sink(const std::string& name) const {
        auto line = sink_line(name);
        std::vector<std::string> args;
        for (std::size_t pos = 0; pos < line.size();) {
            const auto space = line.find(' ', pos);
            args.push_back(line.substr(pos, space - pos));
            if (space == std::string::npos) break;
            pos = space + 1;
        }
        auto index = pactl(args);
        while (!index.empty() && (index.back() == '\n' || index.back() == ' ')) index.pop_back();
        return index;
    }

private:
    static std::string sink_line(const std::string& name) {
        return "load-module module-null-sink sink_name=" + name + " rate=48000 channels=2 format=s16le norewinds=1";
    }
    static void write(const std::filesystem::path& p, const std::string& text) { std::ofstream(p) << text; }

    TempDir tmp_;
    std::vector<std::string> env_;
    std::vector<std::unique_ptr<ScopedEnv>> scoped_;
    std::unique_ptr<Child> daemon_;
};

// Records a sink's monitor with parec: raw 48 kHz s16le stereo.
class Recorder {
public:
    Recorder(const PulseDaemon& daemon, const std::string& sink = PulseDaemon::kSink)
        : child_({"/usr/bin/parec", "-d", sink + ".monitor", "--format=s16le", "--rate=48000", "--channels=2", "--raw",
                  "--latency-msec=20"},
                 daemon.env(), true) {
        reader_ = std::thread([this] { read_loop(); });
    }
    ~Recorder() { stop(); }
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Waits until `frames` frames have been recorded in total.
    bool wait_frames(std::size_t frames, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return samples_.size() / 2 >= frames || ended_; }) &&
               samples_.size() / 2 >= frames;
    }
    std::size_t frames() const {
        std::lock_guard lock(mutex_);
        return samples_.size() / 2;
    }
    std::vector<std::int16_t> samples() const {
        std::lock_guard lock(mutex_);
        return samples_;
    }
    void stop() {
        if (!reader_.joinable()) return;
        child_.signal(SIGINT);
        reader_.join();
        child_.wait();
    }

private:
    void read_loop() {
        std::vector<std::uint8_t> carry;
        std::uint8_t buf[8192];
        for (ssize_t n; (n = ::read(child_.out_fd(), buf, sizeof buf)) > 0;) {
            carry.insert(carry.end(), buf, buf + n);
            const std::size_t whole = carry.size() / 2 * 2;
            {
                std::lock_guard lock(mutex_);
                for (std::size_t i = 0; i < whole; i += 2) {
                    samples_.push_back(static_cast<std::int16_t>(carry[i] | (carry[i + 1] << 8)));
                }
            }
            carry.erase(carry.begin(), carry.begin() + static_cast<std::ptrdiff_t>(whole));
            changed_.notify_all();
        }
        {
            std::lock_guard lock(mutex_);
            ended_ = true;
        }
        changed_.notify_all();
    }

    Child child_;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::int16_t> samples_;
    bool ended_ = false;
};

// Threads of this process named `name` (the output thread is "pavoret-audio").
inline int threads_named(const std::string& name) {
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) ++count;
    }
    return count;
}

// Whether no thread of that name is left. The kernel wakes a joiner before
// it removes the ended thread from /proc, so a thread joined just now may
// still be listed for a moment (long on a loaded machine).
inline bool no_thread_named(const std::string& name) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (threads_named(name) != 0) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace pavoret::audio::testing
