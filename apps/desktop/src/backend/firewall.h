#pragma once
// Whether the system's firewall is in the way of the AirPlay receiver.
// Linux firewalls (ufw, firewalld) filter ports, not programs, and the
// program changes no rule: it tells the user what to allow instead.
#include <filesystem>

#include <pavoret-core/bytes.h>

namespace quillet {

// Where the firewall settings are read ("/etc"; tests point it at a fixture).
void set_firewall_etc_root(std::filesystem::path root);

// ufw is on and drops or rejects incoming connections by default
// (etc/ufw/ufw.conf ENABLED=yes, etc/default/ufw DEFAULT_INPUT_POLICY).
bool ufw_blocks_inbound();
// firewalld runs: its name on the system bus has an owner.
bool firewalld_running();

// Either of the two.
bool firewall_blocks_inbound();
// No rule names the program on this system.
bool firewall_rules_exist();
// Nothing is in the way: success. Otherwise the text that says what to
// allow in ufw or firewalld (translated); no rule is changed.
pavoret::Result<void> allow_through_firewall();

}  // namespace quillet
