#pragma once
// Whether the system's firewall is in the way of the AirPlay receiver.
// Linux firewalls (ufw, firewalld) filter addresses and ports, not
// programs, and the program changes no rule: it reads what a user may read
// (ufw's settings and, where readable, its rules; firewalld's zones over
// the system bus) and tells the user what to allow for the PC's own network.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <pavoret-core/bytes.h>

namespace quillet {

// Where the firewall settings are read ("/etc"; tests point it at a fixture).
void set_firewall_etc_root(std::filesystem::path root);

// The IPv4 network of this PC that a phone on the same Wi-Fi comes from.
struct LocalNetwork {
    std::string interface;                  // "wlan0"
    std::uint32_t address = 0, prefix = 0;  // host order; 24 for a /24
    std::string subnet() const;             // "192.168.1.0/24"
};
// The first interface that is up, not the loopback, with an IPv4 address,
// private ranges first; none without one. Tests may put another in its place.
std::optional<LocalNetwork> local_network();
void set_local_network_for_tests(std::optional<std::optional<LocalNetwork>> network);
// "a.b.c.d/n" (or a lone address, /32) covers all of `net`.
bool subnet_covers(std::string_view cidr, const LocalNetwork& net);

enum class FirewallAnswer { Open, Blocked, CannotTell };
struct FirewallReading {
    FirewallAnswer answer = FirewallAnswer::Open;
    std::string firewall;  // "ufw", "firewalld", or empty when neither filters
    std::string zone;      // firewalld: the zone that takes connections from the network
    std::string why;       // CannotTell: what could not be read
};
// Whether connections from the local network reach this PC's every port
// (the receiver's streams take ports of their own): ufw first, then
// firewalld. Neither on: open. Blocking; answers within a few seconds.
FirewallReading read_firewall();

// ufw is on (etc/ufw/ufw.conf ENABLED=yes).
bool ufw_enabled();
// firewalld runs: its name on the system bus has an owner.
bool firewalld_running();

// The reading says blocked.
bool firewall_blocks_inbound();
// No rule names the program on this system.
bool firewall_rules_exist();
// Nothing is in the way: success. Otherwise the text that says what to
// allow in ufw or firewalld for the PC's network (translated); no rule is changed.
pavoret::Result<void> allow_through_firewall();

}  // namespace quillet
