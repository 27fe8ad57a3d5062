/*
 * Works out whether ufw or firewalld lets devices on the local IPv4 network connect to this PC,
 * and turns the answer into advice for the user. read_firewall picks the network with
 * local_network, then reads ufw's files when ufw is enabled and otherwise asks firewalld over the
 * system D-Bus. Both readers judge a rule's source with subnet_covers, which works on addresses in
 * host byte order. A reading is Open, Blocked or CannotTell, and allow_through_firewall maps these
 * to success or an error text without changing a rule. The files' root and the test network are
 * shared state behind root_mutex.
 */
#include "apple/firewall.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QMap>
#include <QStringList>
#include <QVariantMap>
#include <fmt/format.h>

#include "shell/logging.h"
#include "shell/translations.h"

namespace quillet {
namespace fs = std::filesystem;

namespace {

// Guards etc_root and network_for_tests. It is held only to copy or replace them, not while files,
// interfaces or the bus are read.
std::mutex root_mutex;
fs::path etc_root = "/etc";
// Two levels: an empty outer value means the real interfaces are read, while a set outer value
// with an empty inner one makes local_network report no network.
std::optional<std::optional<LocalNetwork>> network_for_tests;

// Returns a copy, so a caller's path stays valid if set_firewall_etc_root replaces the root
// meanwhile.
fs::path etc() {
    std::lock_guard lock(root_mutex);
    return etc_root;
}

// Budgets of what is read: ufw's files (its rules file grows with every
// rule the user adds), and each call to firewalld (a bus that stalls must
// not hold the check).
constexpr std::size_t ufw_file_bytes = 1024 * 1024;
// Milliseconds for each call, not for the whole check: a check makes one call for the active
// zones, perhaps one for the default zone and one for each zone looked at.
constexpr int firewalld_call_ms = 1500;
constexpr int firewalld_zones_limit = 64;

// KEY=value of a shell-style settings file, quotes removed; empty when absent.
std::string setting(const fs::path& file, std::string_view key) {
    std::ifstream in(file);
    std::string found;
    std::size_t read = 0;
    // The budget is tested before each line, so the line that crosses it is still used whole and
    // reading stops after it.
    for (std::string line; read < ufw_file_bytes && std::getline(in, line);) {
        read += line.size() + 1;
        const auto start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') continue;
        std::string_view rest = std::string_view(line).substr(start);
        // The '=' must follow the key directly, so a longer name that merely begins with the key
        // is not taken for it.
        if (!rest.starts_with(key) || rest.size() <= key.size() || rest[key.size()] != '=') continue;
        std::string value(rest.substr(key.size() + 1));
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
            value.pop_back();
        // Quotes go only as a matching pair: "DROP" in double quotes becomes DROP, while a value
        // with a quote at one end stays as it is. The size test keeps a lone quote character from
        // counting as both ends.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        found = value;  // the last assignment wins, as in a shell
    }
    return found;
}

// Changes ASCII letters only, so the result does not depend on the locale; the callers compare
// against ASCII words such as YES and DROP.
std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return s;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_cidr(std::string_view text) {
    const auto slash = text.find('/');
    const std::string address(text.substr(0, slash));
    in_addr a{};
    if (::inet_pton(AF_INET, address.c_str(), &a) != 1) return std::nullopt;
    std::uint32_t prefix = 32;
    if (slash != std::string_view::npos) {
        const std::string_view bits = text.substr(slash + 1);
        // At most two digits get through, so the stoi below can neither throw nor overflow.
        if (bits.empty() || bits.size() > 2 || bits.find_first_not_of("0123456789") != std::string_view::npos)
            return std::nullopt;
        prefix = std::uint32_t(std::stoi(std::string(bits)));
        if (prefix > 32) return std::nullopt;
    }
    return std::pair{ntohl(a.s_addr), prefix};
}

// Prefix 0 needs its own case because shifting a 32-bit value by 32 is undefined. Prefix 24 shifts
// by 8 and gives 0xFFFFFF00. The prefix must not exceed 32.
std::uint32_t mask_of(std::uint32_t prefix) { return prefix == 0 ? 0 : ~std::uint32_t(0) << (32 - prefix); }

bool private_address(std::uint32_t a) {
    return (a >> 24) == 10 || (a >> 20) == (172u << 4 | 1) || (a >> 16) == (192u << 8 | 168);
}

// ufw: on, with its default input policy and, where this user may read
// them, the rules added with "ufw allow" (the "### tuple ###" lines of
// user.rules: action, protocol, port, destination, source port, source,
// direction). The first rule for every port from the network decides; a
// rule for some ports only does not let the receiver's streams in.
FirewallReading read_ufw(const std::optional<LocalNetwork>& net) {
    FirewallReading r;
    r.firewall = "ufw";
    const fs::path root = etc();
    const std::string policy = upper(setting(root / "default" / "ufw", "DEFAULT_INPUT_POLICY"));
    const fs::path rules = root / "ufw" / "user.rules";
    std::error_code ec;
    // symlink_status does not follow a link, so a dangling link still counts as present and ends
    // in CannotTell below. With no rules file, the default policy alone decides.
    if (fs::exists(fs::symlink_status(rules, ec))) {
        std::ifstream in(rules, std::ios::binary);
        if (!fs::is_regular_file(rules, ec) || !in) {
            r.answer = FirewallAnswer::CannotTell;
            r.why = "ufw's rules can only be read as administrator";
            return r;
        }
        std::size_t read = 0;
        for (std::string line; read < ufw_file_bytes && std::getline(in, line);) {
            read += line.size() + 1;
            constexpr std::string_view tag = "### tuple ###";
            if (!line.starts_with(tag)) continue;
            std::istringstream fields(line.substr(tag.size()));
            std::string action, proto, dport, dst, sport, src, direction;
            if (!(fields >> action >> proto >> dport >> dst >> sport >> src >> direction)) continue;
            // The direction is matched by its beginning, so a value with something after "in"
            // counts as inbound too.
            if (!direction.starts_with("in") || proto != "any" || dport != "any" || sport != "any") continue;
            // Without a network of its own only a rule for every source counts.
            if (!subnet_covers(src, net.value_or(LocalNetwork{"", 0, 32}))) continue;
            // A "limit" rule lets connections in, so it counts as Open; any other action on a
            // matching rule counts as Blocked.
            r.answer = action == "allow" || action == "limit" ? FirewallAnswer::Open : FirewallAnswer::Blocked;
            return r;
        }
        // Reaching the end of the file sets only the eof and fail bits, so this catches real read
        // errors and keeps a half-read file from being judged by the policy.
        if (in.bad()) {
            r.answer = FirewallAnswer::CannotTell;
            r.why = "ufw's rules could not be read";
            return r;
        }
    }
    // Reached when no rule matched. Only DROP and REJECT block; any other value, an absent one
    // included, reads as Open.
    r.answer = policy == "DROP" || policy == "REJECT" ? FirewallAnswer::Blocked : FirewallAnswer::Open;
    return r;
}

using ZoneMembers = QMap<QString, QStringList>;
using ActiveZones = QMap<QString, ZoneMembers>;

// One call to firewalld on `bus`; the error text when it gives no answer.
pavoret::Result<QList<QVariant>> firewalld_call(QDBusConnection& bus, const char* interface, const char* method,
                                                const QVariantList& args = {}) {
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.fedoraproject.FirewallD1"),
                                                       QStringLiteral("/org/fedoraproject/FirewallD1"),
                                                       QString::fromLatin1(interface), QString::fromLatin1(method));
    call.setArguments(args);
    const QDBusMessage reply = bus.call(call, QDBus::Block, firewalld_call_ms);
    // A reply without arguments counts as a failure too, so callers may use front() on the result
    // unchecked.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return std::unexpected(fmt::format("{}: {}", method, reply.errorMessage().toStdString()));
    return reply.arguments();
}

// A zone's rich rules that accept everything from a source covering the network.
bool rich_rules_accept(const QStringList& rules, const LocalNetwork& net) {
    for (const QString& q : rules) {
        const std::string rule = q.toStdString();
        // The rule is judged by its text. One that mentions a port, service or protocol opens only
        // part of the traffic, and a negated one does not name the source it accepts, so both are
        // passed over.
        if (rule.find(" accept") == std::string::npos || rule.find("port") != std::string::npos ||
            rule.find("service") != std::string::npos || rule.find("protocol") != std::string::npos ||
            rule.find(" not ") != std::string::npos)
            continue;
        constexpr std::string_view key = "source address=\"";
        const auto at = rule.find(key);
        if (at == std::string::npos) continue;
        const auto end = rule.find('"', at + key.size());
        if (end != std::string::npos && subnet_covers(rule.substr(at + key.size(), end - at - key.size()), net))
            return true;
    }
    return false;
}

// firewalld: the zone whose sources cover the network, else the zone of
// the network's interface, else the default zone; open when that zone
// accepts everything (target ACCEPT, as "trusted" does) or a rich rule of
// it accepts the network.
FirewallReading read_firewalld(QDBusConnection& bus, const std::optional<LocalNetwork>& net) {
    static std::once_flag types;
    // qdbus_cast can only unpack the nested zone map once both types are registered with QtDBus;
    // once per process is enough.
    std::call_once(types, [] {
        qDBusRegisterMetaType<ZoneMembers>();
        qDBusRegisterMetaType<ActiveZones>();
    });
    FirewallReading r;
    r.firewall = "firewalld";
    // Fills in the shared reading and returns a copy of it, so the firewall name set above goes
    // along with the reason.
    const auto cannot_tell = [&](std::string why) {
        r.answer = FirewallAnswer::CannotTell;
        r.why = std::move(why);
        return r;
    };
    if (!net) return cannot_tell("this PC has no IPv4 network");
    auto active = firewalld_call(bus, "org.fedoraproject.FirewallD1.zone", "getActiveZones");
    if (!active) return cannot_tell(active.error());
    const ActiveZones zones = qdbus_cast<ActiveZones>(active->front());
    std::vector<std::string> by_source;
    std::string by_interface;
    int looked = 0;
    for (auto it = zones.begin(); it != zones.end() && looked < firewalld_zones_limit; ++it, ++looked) {
        for (const QString& source : it.value().value(QStringLiteral("sources")))
            if (subnet_covers(source.toStdString(), *net)) by_source.push_back(it.key().toStdString());
        if (it.value().value(QStringLiteral("interfaces")).contains(QString::fromStdString(net->interface)))
            by_interface = it.key().toStdString();
    }
    // Empty when no active zone looked at lists the network's interface; firewalld's default zone
    // applies to such an interface.
    if (by_interface.empty()) {
        auto fallback = firewalld_call(bus, "org.fedoraproject.FirewallD1", "getDefaultZone");
        if (!fallback) return cannot_tell(fallback.error());
        by_interface = fallback->front().toString().toStdString();
    }
    // Zones matched by source come before the interface's zone, and the first that accepts ends
    // the search. The list always holds at least the interface or default zone.
    std::vector<std::string> order = by_source;
    order.push_back(by_interface);
    for (const std::string& zone : order) {
        auto settings = firewalld_call(bus, "org.fedoraproject.FirewallD1.zone", "getZoneSettings2",
                                       {QString::fromStdString(zone)});
        if (!settings) return cannot_tell(settings.error());
        const QVariantMap s = qdbus_cast<QVariantMap>(settings->front());
        if (s.value(QStringLiteral("target")).toString() == QLatin1String("ACCEPT") ||
            rich_rules_accept(s.value(QStringLiteral("rules_str")).toStringList(), *net)) {
            r.answer = FirewallAnswer::Open;
            r.zone = zone;
            return r;
        }
    }
    r.answer = FirewallAnswer::Blocked;
    // The zone named to the user is the interface's or default one, even when zones matched by
    // source were looked at too.
    r.zone = by_interface;
    return r;
}

// firewalld's connection to the system bus, one of its own per check.
template <class F>
auto with_system_bus(F&& f) {
    // The counter gives each connection a name of its own, so checks running at the same time do
    // not share or close each other's connection.
    static std::atomic<int> serial{0};
    const QString name = QStringLiteral("quillet-firewall-%1").arg(serial.fetch_add(1));
    std::optional<decltype(f(std::declval<QDBusConnection&>()))> out;
    {
        // The inner block drops this handle before disconnectFromBus closes the named connection.
        // The result is kept in out, so f must not return anything that still needs the bus.
        QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SystemBus, name);
        out = f(bus);
    }
    QDBusConnection::disconnectFromBus(name);
    return std::move(*out);
}

bool name_owned(QDBusConnection& bus) {
    // interface() is null without a connection, hence the test before it is used. A bus that
    // cannot be reached counts as firewalld not running.
    if (!bus.isConnected() || !bus.interface()) return false;
    auto reply = bus.interface()->isServiceRegistered(QStringLiteral("org.fedoraproject.FirewallD1"));
    return reply.isValid() && reply.value();
}

}  // namespace

std::string LocalNetwork::subnet() const {
    in_addr a{};
    a.s_addr = htonl(address & mask_of(prefix));
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    return fmt::format("{}/{}", text, prefix);
}

bool subnet_covers(std::string_view cidr, const LocalNetwork& net) {
    const auto rule = parse_cidr(cidr);
    if (!rule) return false;
    const auto [address, prefix] = *rule;
    return prefix <= net.prefix && (net.address & mask_of(prefix)) == (address & mask_of(prefix));
}

void set_local_network_for_tests(std::optional<std::optional<LocalNetwork>> network) {
    std::lock_guard lock(root_mutex);
    network_for_tests = std::move(network);
}

std::optional<LocalNetwork> local_network() {
    {
        std::lock_guard lock(root_mutex);
        if (network_for_tests) return *network_for_tests;
    }
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::optional<LocalNetwork> first, first_private;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_netmask) continue;
        // Loopback and interfaces that are down cannot carry a device's connection.
        if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
        LocalNetwork n;
        n.interface = i->ifa_name ? i->ifa_name : "";
        n.address = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
        const std::uint32_t mask = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
        n.prefix = std::uint32_t(__builtin_popcount(mask));
        if (!first) first = n;
        if (!first_private && private_address(n.address)) first_private = n;
    }
    ::freeifaddrs(list);
    // A private address wins over an earlier public one; among equals the system's order decides.
    // Names and addresses were copied, so the freed list is no longer needed.
    return first_private ? first_private : first;
}

void set_firewall_etc_root(fs::path root) {
    std::lock_guard lock(root_mutex);
    etc_root = std::move(root);
}

// A missing file or setting reads as empty and so as not enabled.
bool ufw_enabled() { return upper(setting(etc() / "ufw" / "ufw.conf", "ENABLED")) == "YES"; }

bool firewalld_running() {
    // D-Bus needs the application object; without one the answer is "no".
    if (!QCoreApplication::instance()) return false;
    return with_system_bus([](QDBusConnection& bus) { return name_owned(bus); });
}

FirewallReading read_firewall() {
    const auto net = local_network();
    // ufw comes first: when it is enabled, firewalld is not asked at all.
    if (ufw_enabled()) return read_ufw(net);
    if (!QCoreApplication::instance()) return {};
    return with_system_bus([&](QDBusConnection& bus) {
        if (!name_owned(bus)) return FirewallReading{};
        return read_firewalld(bus, net);
    });
}

// CannotTell is not a block here; callers that need the difference use read_firewall.
bool firewall_blocks_inbound() { return read_firewall().answer == FirewallAnswer::Blocked; }

bool firewall_rules_exist() { return false; }

// Succeeds only when the reading is Open. Otherwise the error text is the advice to show, with the
// command the user can run.
pavoret::Result<void> allow_through_firewall() {
    const FirewallReading r = read_firewall();
    if (r.answer == FirewallAnswer::Open) return {};
    const auto net = local_network();
    // Without a network a translated phrase takes the subnet's place in the messages, so the
    // command shown then needs a real range filled in.
    const std::string subnet = net ? net->subnet() : tr("your network's address range (such as 192.168.1.0/24)");
    log("Quillet::drivers")
        ->info("firewall: {} {} connections from {}; no rule is changed", r.firewall,
               r.answer == FirewallAnswer::Blocked ? "blocks" : "may block", net ? subnet : "the local network");
    const bool ufw = r.firewall == "ufw";
    if (r.answer == FirewallAnswer::Blocked)
        return std::unexpected(
            ufw ? fill(
                      tr("ufw blocks connections from your network ({subnet}), so the iPhone/iPad cannot connect. Quillet does not change firewall rules. Allow your network in a terminal: sudo ufw allow from {subnet}"),
                      {{"{subnet}", subnet}})
                : fill(
                      tr("firewalld blocks connections from your network ({subnet}) in its zone \"{zone}\", so the iPhone/iPad cannot connect. Quillet does not change firewall rules. Allow your network in a terminal: sudo firewall-cmd --zone=trusted --add-source={subnet} (and once more with --permanent to keep it)"),
                      {{"{subnet}", subnet}, {"{zone}", r.zone}}));
    // Left for readings that are neither Open nor Blocked. Only the firewalld text carries the
    // reason from the reading.
    return std::unexpected(
        ufw ? fill(
                  tr("ufw is on and its rules can only be read as administrator, so Quillet cannot tell whether it lets the iPhone/iPad in. If the device cannot connect, allow your network ({subnet}) in a terminal: sudo ufw allow from {subnet}"),
                  {{"{subnet}", subnet}})
            : fill(
                  tr("Quillet could not read firewalld's zones ({why}), so it cannot tell whether the iPhone/iPad may connect. If it cannot, allow your network ({subnet}) in a terminal: sudo firewall-cmd --zone=trusted --add-source={subnet}"),
                  {{"{subnet}", subnet}, {"{why}", r.why}}));
}

}  // namespace quillet
