#pragma once
// Debian's real adb server on a private port, with its own HOME and TMPDIR
// in a temporary folder so it writes nothing outside it. Started by the
// constructor, stopped with "host:kill" by the destructor.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <pavoret-testing/env.h>

namespace pavoret::testbed {

class FakeAdbd;

class RealAdbServer {
public:
    static constexpr const char* adb_program = "/usr/bin/adb";

    RealAdbServer();  // throws when the server does not start
    ~RealAdbServer();
    RealAdbServer(const RealAdbServer&) = delete;
    RealAdbServer& operator=(const RealAdbServer&) = delete;

    std::uint16_t port() const { return port_; }
    const std::filesystem::path& home() const { return home_.path(); }
    // The environment the server and adb clients run with.
    std::vector<std::string> env() const;
    // Runs "adb -P <port> <args...>" and returns its standard output; throws on failure.
    std::string adb(const std::vector<std::string>& args) const;
    // "host:connect" to the fake and waits until the server lists it as a device.
    void attach(FakeAdbd& fake) const;
    // One host request answered with OKAY and a body; none on any failure.
    std::optional<std::string> host_query(const std::string& request) const;
    void kill();

private:
    pavoret::testing::TempDir home_;
    std::uint16_t port_ = 0;
    bool running_ = false;
};

// Starts a server on `port` with the given HOME/TMPDIR folder (for tests
// that kill and start servers themselves).
std::vector<std::string> adb_server_env(const std::filesystem::path& home);

}  // namespace pavoret::testbed
