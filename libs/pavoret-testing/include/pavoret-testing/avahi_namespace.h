/*
 * The constructor does all the work, in an order that matters: keep handles on the old namespaces,
 * enter new ones, make the mounts private, bring up loopback, write the configuration, bind it
 * over the daemon's fixed folders, then start the daemon and read its log until it is up. The
 * destructor goes back the other way. Namespaces are entered per thread, so the object must be
 * destroyed on the thread that made it. Callers can ask unavailable() first and skip their test.
 */
#pragma once
// A real avahi-daemon in a network and mount namespace of this process's own
// (only lo, with multicast), publishing the given static services: an mDNS
// responder that no other program on the machine sees or disturbs. The
// calling thread enters the namespaces while the object lives and leaves
// them when it goes. Needs root, iproute2 and avahi-daemon.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "pavoret-testing/process.h"

namespace pavoret::testing {

// One service for the daemon to publish. The strings go into the XML as they are, so a name
// holding & or < has to be passed already escaped.
struct StaticService {
    std::string name;  // the instance label
    std::string type;  // "_x._tcp"
    int port = 0;
    std::vector<std::string> txt;  // "key=value"
};

class AvahiNamespace {
public:
    static constexpr const char* daemon = "/usr/sbin/avahi-daemon";
    static constexpr const char* ip_tool = "/usr/sbin/ip";

    // Why the responder cannot run here, or nothing.
    static std::optional<std::string> unavailable() {
        if (::geteuid() != 0) return "needs root for a private network and mount namespace";
        if (!std::filesystem::exists(daemon)) return std::string("no ") + daemon + " (avahi-daemon)";
        if (!std::filesystem::exists(ip_tool)) return std::string("no ") + ip_tool + " (iproute2)";
        return std::nullopt;
    }

    explicit AvahiNamespace(const std::vector<StaticService>& services) {
        // These descriptors keep the original namespaces reachable, and the destructor hands them
        // to setns to go back. Close-on-exec keeps them out of the daemon.
        old_net_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        old_mnt_ = ::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
        if (old_net_ < 0 || old_mnt_ < 0 || ::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
            throw std::runtime_error("cannot make namespaces");
        entered_ = true;
        // A new mount namespace copies the mounts together with their propagation. Where / is
        // shared, the bind mounts below would spread to the rest of the machine unless this comes
        // first.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            throw std::runtime_error("cannot make mounts private");
        run({ip_tool, "link", "set", "lo", "up"});
        run({ip_tool, "link", "set", "lo", "multicast", "on"});
        run({ip_tool, "route", "add", "224.0.0.0/4", "dev", "lo"});

        char tmpl[] = "/tmp/quillet-avahi-XXXXXX";
        if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
        dir_ = tmpl;
        std::filesystem::create_directories(dir_ / "services");
        std::filesystem::create_directories(dir_ / "run");
        {
            std::ofstream conf(dir_ / "avahi.conf");
            conf << "[server]\nhost-name=quillet-test\ndomain-name=local\nuse-ipv4=yes\nuse-ipv6=no\n"
                    "allow-interfaces=lo\nenable-dbus=no\n[publish]\npublish-workstation=no\n"
                    "[wide-area]\nenable-wide-area=no\n";
        }
        // Numbered file names keep services apart even when their labels are equal.
        for (std::size_t i = 0; i < services.size(); ++i) {
            const auto& s = services[i];
            std::ofstream f(dir_ / "services" / ("s" + std::to_string(i) + ".service"));
            f << "<?xml version=\"1.0\" standalone='no'?>\n<!DOCTYPE service-group SYSTEM \"avahi-service.dtd\">\n"
                 "<service-group><name>"
              << s.name << "</name><service><type>" << s.type << "</type><port>" << s.port << "</port>";
            for (const auto& t : s.txt) f << "<txt-record>" << t << "</txt-record>";
            f << "</service></service-group>\n";
        }
        // A bind mount needs an existing folder to sit on. These two are created in the machine's
        // real file system, as the namespace separates mounts and not files, but what is bound
        // over them shows only inside.
        std::filesystem::create_directories("/etc/avahi/services");
        std::filesystem::create_directories("/run/avahi-daemon");
        if (::mount((dir_ / "services").c_str(), "/etc/avahi/services", nullptr, MS_BIND, nullptr) != 0 ||
            ::mount((dir_ / "run").c_str(), "/run/avahi-daemon", nullptr, MS_BIND, nullptr) != 0)
            throw std::runtime_error("cannot bind the daemon's folders");

        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The copies on 1 and 2 survive the exec while the original pipe ends close. The parent
        // closes its own write end after the spawn too, or the read loop would never see end of
        // file when the daemon dies.
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
        std::string conf = (dir_ / "avahi.conf").string();
        // Without -D the daemon stays in the foreground, so pid_ is the daemon itself and its log
        // reaches the pipe.
        std::vector<std::string> argv{daemon, "-f", conf, "--no-drop-root", "--no-chroot", "--no-rlimits"};
        // The pointers refer to the strings in argv, which must stay unchanged until the spawn is
        // done.
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        char* envp[] = {nullptr};
        int rc = ::posix_spawn(&pid_, daemon, &actions, nullptr, args.data(), envp);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (rc != 0) {
            ::close(fds[0]);
            throw std::runtime_error("cannot start avahi-daemon");
        }
        output_fd_ = fds[0];
        // Ready once every service is announced.
        std::size_t established = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        std::size_t scanned = 0;
        while (established < services.size() || output_.find("Server startup complete") == std::string::npos) {
            // The 20 seconds cover the whole start: each round waits only for what is left of
            // them, so steady output does not extend the limit.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{output_fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                throw std::runtime_error("avahi-daemon did not come up:\n" + output_);
            char buf[4096];
            ssize_t n = ::read(output_fd_, buf, sizeof buf);
            if (n <= 0) throw std::runtime_error("avahi-daemon ended:\n" + output_);
            output_.append(buf, static_cast<std::size_t>(n));
            // The search runs over all the output so far because a phrase can be split between two
            // reads. Moving scanned past the start of each hit keeps it from being counted twice.
            for (std::size_t at; (at = output_.find("successfully established", scanned)) != std::string::npos;) {
                ++established;
                scanned = at + 1;
            }
        }
    }

    // The daemon is stopped and reaped before the namespaces are left, and the folder goes last,
    // when this thread no longer sees the mounts made from it. Removal errors are dropped, as a
    // destructor must not throw.
    ~AvahiNamespace() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        if (output_fd_ >= 0) ::close(output_fd_);
        if (entered_) {
            ::setns(old_mnt_, CLONE_NEWNS);
            ::setns(old_net_, CLONE_NEWNET);
        }
        if (old_net_ >= 0) ::close(old_net_);
        if (old_mnt_ >= 0) ::close(old_mnt_);
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    // A copy would signal the same process and close the same descriptors a second time.
    AvahiNamespace(const AvahiNamespace&) = delete;
    AvahiNamespace& operator=(const AvahiNamespace&) = delete;

    // Holds the log up to the moment the daemon was ready; nothing is read from the pipe after the
    // constructor.
    const std::string& output() const { return output_; }

private:
    static void run(const std::vector<std::string>& argv) { run_capture(argv, {}); }

    int old_net_ = -1;
    int old_mnt_ = -1;
    bool entered_ = false;
    std::filesystem::path dir_;
    pid_t pid_ = -1;
    int output_fd_ = -1;
    std::string output_;
};

}  // namespace pavoret::testing
