/*
 * Runs openssl s_server as a child process for the lifetime of the object. Port 0 lets the kernel
 * choose a free loopback port, which the constructor reads from the child's output before it
 * returns.
 */
#include "ios-testbed/openssl_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace pavoret::testbed {

OpensslServer::OpensslServer(const std::vector<std::string>& args) {
    // Its standard input stays open and silent: at end of input it stops.
    int out[2], in[2];
    // Close-on-exec keeps the parent's pipe ends out of the child; the copies made by dup2 lose
    // the flag and survive.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> argv = {"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:0"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargs;
    // These pointers refer to the strings in argv, which must not change until the spawn is done.
    for (auto& a : argv) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    std::string path = "PATH=/usr/bin:/bin";
    char* envp[] = {path.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int rc = ::posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, cargs.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(in[0]);
    out_fd_ = out[0];
    in_fd_ = in[1];
    if (rc != 0) throw std::runtime_error("cannot start openssl s_server");
    // It prints "ACCEPT 127.0.0.1:<port>" once it listens.
    std::string text;
    char c;
    // The parent has closed its copy of the write end, so a child that exits early causes end of
    // input here instead of a lasting wait.
    while (::read(out_fd_, &c, 1) == 1) {
        if (c != '\n') {
            text += c;
            continue;
        }
        if (text.rfind("ACCEPT ", 0) == 0) {
            port_ = std::uint16_t(std::stoi(text.substr(text.rfind(':') + 1)));
            return;
        }
        text.clear();
    }
    throw std::runtime_error("openssl s_server did not start");
}

OpensslServer::~OpensslServer() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(out_fd_);
    ::close(in_fd_);
}

}  // namespace pavoret::testbed
