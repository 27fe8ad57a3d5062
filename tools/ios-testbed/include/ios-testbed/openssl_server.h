#pragma once
// OpenSSL's own s_server as a real TLS peer on a free loopback port: the
// arguments after "s_server -accept 127.0.0.1:0" are the test's. Killed with
// the object.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace pavoret::testbed {

class OpensslServer {
public:
    explicit OpensslServer(const std::vector<std::string>& args);
    ~OpensslServer();
    OpensslServer(const OpensslServer&) = delete;
    OpensslServer& operator=(const OpensslServer&) = delete;
    std::uint16_t port() const { return port_; }
    // Its standard output (after the ACCEPT line: session details, then what
    // the client sent) and standard input (sent to the client).
    int output_fd() const { return out_fd_; }
    int input_fd() const { return in_fd_; }

private:
    pid_t pid_ = 0;
    int out_fd_ = -1;
    int in_fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace pavoret::testbed
