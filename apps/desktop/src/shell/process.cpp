/*
 * Starts other programs detached from this one and searches /proc for running ones. start_program
 * sets up the child's arguments, descriptors, session and signals and returns its pid without
 * waiting, so reaping the child is left to the caller. open_with_desktop builds on it and gives
 * the wait to a worker thread; program_running stands apart and looks only at other processes.
 */
#include "shell/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>

extern char** environ;

#include "shell/logging.h"
#include "shell/ui_thread.h"

namespace quillet {
namespace fs = std::filesystem;

pavoret::Result<pid_t> start_program(const fs::path& program, const std::vector<std::string>& args, bool search_path) {
    // argv will point into these strings, so the list must be complete before the pointers are
    // taken: a later insert could move the strings and leave them dangling.
    std::vector<std::string> argv_text{program.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // The new program gets none of our descriptors (sockets, the log, pipes).
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // Its own session: it outlives us and gets none of our signals.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // Blocked and ignored signals are inherited across an exec. The empty mask unblocks them for
    // the child, and the full set puts their handling back to the default.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    pid_t pid = 0;
    const int rc = search_path ? ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ)
                               : ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns the error number itself, so the text comes from rc and not from errno.
    if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
    return pid;
}

bool program_running(const fs::path& program) {
    std::error_code ec;
    const pid_t self = ::getpid();
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Only names made of digits are processes; this check also keeps std::stol from throwing
        // on the other entries.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (std::stol(name) == self) continue;
        struct stat st {};
        // A process can end during the scan; a failed stat or an unreadable link just skips it.
        if (::stat(it->path().c_str(), &st) != 0 || st.st_uid != ::getuid()) continue;
        std::error_code link_ec;
        const fs::path exe = fs::read_symlink(it->path() / "exe", link_ec);
        if (!link_ec && exe == program) return true;
    }
    return false;
}

bool open_with_desktop(const std::string& target) {
    auto pid = start_program("xdg-open", {target}, true);
    if (!pid) {
        log()->warn("xdg-open did not start: {}", pid.error());
        return false;
    }
    // Without the reaper the opener stays a zombie until Quillet ends.
    (void)start_ui_worker("opener-reaper", [p = *pid] { ::waitpid(p, nullptr, 0); });
    // True means that the opener started, not that it managed to open the target.
    return true;
}

}  // namespace quillet
