#pragma once
// One-shot multicast DNS browsing (RFC 6762 section 6.7): queries go from an
// ephemeral port to 224.0.0.251:5353 on every up multicast IPv4 interface and
// the responders answer by unicast. It needs neither port 5353 nor a local
// daemon, so it runs beside any responder on the machine.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pavoret::mdns {

struct ServiceInstance {
    std::string name;  // the instance's full name
    std::string host;  // the SRV target, empty until known
    std::uint16_t port = 0;
    bool has_srv = false;
    bool has_txt = false;
    std::vector<std::pair<std::string, std::string>> txt;  // key, value; keys as sent
    std::vector<std::array<std::uint8_t, 4>> ipv4;
    // The first value of the key, compared without case (RFC 6763 6.4).
    std::optional<std::string> txt_value(std::string_view key) const;
};

struct BrowseOptions {
    std::chrono::milliseconds pass{4000};
    // When the query is sent again, from the start of the pass.
    std::vector<std::chrono::milliseconds> sends{std::chrono::milliseconds{0}, std::chrono::milliseconds{1000},
                                                 std::chrono::milliseconds{3000}};
};

// Blocks for one pass (or until the stop token fires) and returns every
// instance of the service type ("_x._tcp.local.") that was named, with what
// was learnt of it. Only a socket that cannot be made is an error.
std::expected<std::vector<ServiceInstance>, std::string> browse_once(std::string_view service_type,
                                                                     const BrowseOptions& options = {},
                                                                     std::stop_token stop = {});

// Folds one response into the instances (exposed for the tests and the fuzz
// target): PTR, SRV, TXT and A from any section.
class BrowseCache {
public:
    explicit BrowseCache(std::string service_type) : type_(std::move(service_type)) {}
    void add(std::span<const std::uint8_t> response);
    std::vector<ServiceInstance> instances() const;
    // Questions for what the named instances still lack.
    struct Missing {
        std::string name;
        std::uint16_t type;
    };
    std::vector<Missing> missing() const;

private:
    struct Host {
        std::string name;
        std::vector<std::array<std::uint8_t, 4>> ipv4;
    };
    std::string type_;
    std::vector<std::string> named_;          // instance names from PTR records, in order
    std::vector<ServiceInstance> described_;  // SRV and TXT by instance name
    std::vector<Host> hosts_;
};

}  // namespace pavoret::mdns
