/*
 * Tells whether ufw or firewalld filters incoming connections and, if so, returns a text that says
 * what the user can allow. The ufw answer comes from its settings files below a replaceable root,
 * the firewalld answer from the system bus. Both are worked out anew on each call, and ufw is
 * asked first, so the bus is queried only when ufw does not block.
 */
#include "backend/firewall.h"

#include <atomic>
#include <fstream>
#include <mutex>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>

#include "shell/logging.h"
#include "shell/translations.h"

namespace quillet {
namespace fs = std::filesystem;

namespace {

std::mutex root_mutex;
fs::path etc_root = "/etc";

// Returns a copy, so the files are read without the lock and a change of root cannot alter a path
// in use.
fs::path etc() {
    std::lock_guard lock(root_mutex);
    return etc_root;
}

// KEY=value of a shell-style settings file, quotes removed; empty when absent.
std::string setting(const fs::path& file, std::string_view key) {
    // A file that cannot be opened yields no lines and so the same empty text as a missing key;
    // ufw_blocks_inbound then answers false.
    std::ifstream in(file);
    std::string found;
    for (std::string line; std::getline(in, line);) {
        const auto start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') continue;
        std::string_view rest = std::string_view(line).substr(start);
        // The '=' must follow the key directly, so ENABLED does not match a line such as
        // ENABLED_X=yes.
        if (!rest.starts_with(key) || rest.size() <= key.size() || rest[key.size()] != '=') continue;
        std::string value(rest.substr(key.size() + 1));
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r')) value.pop_back();
        // Only a matching pair of quotes is removed, after trailing blanks are gone: ENABLED="yes"
        // followed by a space gives yes, while a lone quote stays.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        found = value;  // the last assignment wins, as in a shell
    }
    return found;
}

// Changes ASCII letters only, whatever the locale, so yes, Yes and YES compare equal.
std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return s;
}

}  // namespace

void set_firewall_etc_root(fs::path root) {
    std::lock_guard lock(root_mutex);
    etc_root = std::move(root);
}

bool ufw_blocks_inbound() {
    const fs::path root = etc();
    if (upper(setting(root / "ufw" / "ufw.conf", "ENABLED")) != "YES") return false;
    const std::string policy = upper(setting(root / "default" / "ufw", "DEFAULT_INPUT_POLICY"));
    return policy == "DROP" || policy == "REJECT";
}

bool firewalld_running() {
    // D-Bus needs the application object; without one the answer is "no".
    if (!QCoreApplication::instance()) return false;
    static std::atomic<int> serial{0};
    // Qt shares connections by name, so a fixed name would let one caller disconnect the
    // connection another is still using.
    const QString name = QStringLiteral("quillet-firewall-%1").arg(serial.fetch_add(1));
    bool owned = false;
    {
        // The inner block destroys this object before disconnectFromBus runs, as Qt expects no
        // live references to a connection that is removed by name.
        QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SystemBus, name);
        if (bus.isConnected() && bus.interface()) {
            auto reply = bus.interface()->isServiceRegistered(QStringLiteral("org.fedoraproject.FirewallD1"));
            // A failed bus call counts as not running.
            owned = reply.isValid() && reply.value();
        }
    }
    QDBusConnection::disconnectFromBus(name);
    return owned;
}

bool firewall_blocks_inbound() { return ufw_blocks_inbound() || firewalld_running(); }

bool firewall_rules_exist() { return false; }

pavoret::Result<void> allow_through_firewall() {
    const bool ufw = ufw_blocks_inbound();
    // Stays false without a bus query when ufw already blocks, so the advice names one firewall.
    const bool firewalld = !ufw && firewalld_running();
    if (!ufw && !firewalld) return {};
    log("Quillet::drivers")->info("firewall: {} filters incoming connections; no rule is changed", ufw ? "ufw" : "firewalld");
    if (ufw)
        return std::unexpected(tr("Quillet does not change firewall rules. Allow incoming connections from your local network "
                                  "in ufw, for example: sudo ufw allow from 192.168.1.0/24"));
    return std::unexpected(tr("Quillet does not change firewall rules. Allow incoming connections from your local network "
                              "in firewalld, for example: sudo firewall-cmd --zone=trusted --add-source=192.168.1.0/24"));
}

}  // namespace quillet
