/*
 * Finds service instances on the local network in one timed pass. browse_once opens a socket per
 * interface, sends the query at set times and feeds matching replies to a BrowseCache, which keeps
 * names, descriptions and host addresses apart because they may arrive in any order. The cache
 * joins them when read and says what is still lacking, and that becomes the next question. So a
 * bare name leads to its port and text, and the port's host to its address, within the same pass.
 */
#include "pavoret-mdns/browser.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <set>
#include <utility>

#include "pavoret-mdns/dns.h"

namespace pavoret::mdns {

// Keys are compared with the DNS name comparison, which folds ASCII letters. Of repeated keys the
// first one wins.
std::optional<std::string> ServiceInstance::txt_value(std::string_view key) const {
    for (const auto& [k, v] : txt)
        if (same_name(k, key)) return v;
    return std::nullopt;
}

void BrowseCache::add(std::span<const std::uint8_t> response) {
    auto message = parse_message(response);
    // Malformed packets, queries and error replies leave the cache untouched.
    if (!message || !message->is_response() || message->opcode() != 0 || message->rcode() != 0) return;
    // Finds or creates the description of an instance, so SRV and TXT may come before the PTR that
    // names it. The reference holds until the next call, as a new entry can move the vector's
    // contents.
    auto described = [&](std::string_view name) -> ServiceInstance& {
        for (auto& d : described_)
            if (same_name(d.name, name)) return d;
        described_.emplace_back().name = std::string(name);
        return described_.back();
    };
    for (const auto& r : message->records) {
        if (r.rclass != class_in) continue;
        switch (r.type) {
        case type_ptr:
            if (!same_name(r.name, type_)) break;
            // A goodbye removes the name alone. The description stays and is used again if the
            // name returns.
            if (r.ttl == 0) {  // goodbye
                std::erase_if(named_, [&](const std::string& n) { return same_name(n, r.ptr); });
            } else if (std::none_of(named_.begin(), named_.end(),
                                    [&](const std::string& n) { return same_name(n, r.ptr); })) {
                named_.push_back(r.ptr);
            }
            break;
        case type_srv: {
            auto& d = described(r.name);
            d.host = r.srv.target;
            d.port = r.srv.port;
            d.has_srv = true;
            break;
        }
        case type_txt: {
            auto& d = described(r.name);
            // A newer TXT record replaces the earlier set instead of adding to it.
            d.txt.clear();
            for (const auto& s : r.txt) {
                if (s.empty()) continue;
                // The first "=" splits: "a=b=c" gives key "a" and value "b=c", and "flag" without
                // one gives an empty value.
                auto eq = s.find('=');
                if (eq == 0) continue;  // no key (RFC 6763 6.4)
                if (eq == std::string::npos) d.txt.emplace_back(s, std::string());
                else d.txt.emplace_back(s.substr(0, eq), s.substr(eq + 1));
            }
            d.has_txt = true;
            break;
        }
        case type_a: {
            auto it =
                std::find_if(hosts_.begin(), hosts_.end(), [&](const Host& h) { return same_name(h.name, r.name); });
            if (it == hosts_.end()) it = hosts_.insert(hosts_.end(), Host{r.name, {}});
            // Addresses add up over several records and packets, so a repeated reply must not list
            // one twice.
            if (std::find(it->ipv4.begin(), it->ipv4.end(), r.a) == it->ipv4.end()) it->ipv4.push_back(r.a);
            break;
        }
        default: break;
        }
    }
}

// Joins the three lists by name: PTR names decide what is returned and in which order, and a
// description nobody named is left out.
std::vector<ServiceInstance> BrowseCache::instances() const {
    std::vector<ServiceInstance> out;
    for (const auto& name : named_) {
        ServiceInstance i;
        for (const auto& d : described_)
            if (same_name(d.name, name)) i = d;
        // Set after the copy, which would otherwise bring in the spelling of the SRV or TXT
        // record, or leave the name empty when nothing is described yet.
        i.name = name;
        if (i.has_srv)
            for (const auto& h : hosts_)
                if (same_name(h.name, i.host)) i.ipv4 = h.ipv4;
        out.push_back(std::move(i));
    }
    return out;
}

// An address can be asked for once the SRV record has told the host, so a full answer may take
// several rounds. Two instances on one host yield a single address question.
std::vector<BrowseCache::Missing> BrowseCache::missing() const {
    std::vector<Missing> out;
    for (const auto& i : instances()) {
        if (!i.has_srv) out.push_back({i.name, type_srv});
        if (!i.has_txt) out.push_back({i.name, type_txt});
        if (i.has_srv && i.ipv4.empty() && std::none_of(out.begin(), out.end(), [&](const Missing& m) {
                return m.type == type_a && same_name(m.name, i.host);
            }))
            out.push_back({i.host, type_a});
    }
    return out;
}

namespace {

// Owns one socket and closes it at the end of its life. Moving leaves -1 behind, which the
// destructor skips; copying is barred because two owners would close the same number.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&&) = delete;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

struct Interface {
    unsigned index;
    in_addr address;
};

// Up multicast IPv4 interfaces with their first address.
std::vector<Interface> multicast_interfaces() {
    std::vector<Interface> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
        if (!(a->ifa_flags & IFF_UP) || !(a->ifa_flags & IFF_MULTICAST)) continue;
        unsigned index = if_nametoindex(a->ifa_name);
        // getifaddrs lists an interface once per address, so an index already taken is skipped.
        // Index 0 means that the name could not be resolved.
        if (index == 0 || std::any_of(out.begin(), out.end(), [&](const Interface& i) { return i.index == index; }))
            continue;
        out.push_back({index, reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr});
    }
    freeifaddrs(list);
    return out;
}

// A socket per interface, bound to its address: the kernel would otherwise
// pick no source address for multicast on an interface with host-scope
// addresses only (lo), and the responder could not answer.
std::vector<Fd> interface_sockets(const std::vector<Interface>& interfaces) {
    std::vector<Fd> out;
    for (const auto& i : interfaces) {
        Fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (fd.get() < 0) continue;
        // The port stays 0, so the kernel picks an ephemeral one.
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr = i.address;
        ip_mreqn via{};
        via.imr_ifindex = static_cast<int>(i.index);
        int ttl = 255;  // RFC 6762 section 11
        // An interface that fails any step is left out, and its Fd closes the socket on
        // `continue`.
        if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
            setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via) != 0 ||
            setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0)
            continue;
        out.push_back(std::move(fd));
    }
    return out;
}

void send_query(const std::vector<Fd>& sockets, const std::vector<std::uint8_t>& packet) {
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(5353);
    inet_pton(AF_INET, "224.0.0.251", &group.sin_addr);
    // An interface that cannot send now is simply not asked.
    for (const auto& fd : sockets)
        (void)sendto(fd.get(), packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&group),
                     sizeof group);
}

}  // namespace

std::expected<std::vector<ServiceInstance>, std::string> browse_once(std::string_view service_type,
                                                                     const BrowseOptions& options,
                                                                     std::stop_token stop) {
    const auto sockets = interface_sockets(multicast_interfaces());
    std::random_device random;
    // One id serves the whole pass, so a late reply to an earlier query is still accepted.
    const auto id = static_cast<std::uint16_t>(random());
    BrowseCache cache{std::string(service_type)};
    std::set<std::pair<std::string, std::uint16_t>> asked;

    // At the scheduled times: the service and everything still missing;
    // after a response: only what it newly showed to be missing.
    auto ask = [&](bool scheduled) {
        std::vector<Question> questions;
        if (scheduled) questions.push_back({std::string(service_type), type_ptr, class_in});
        // The insert must stand first in the condition below: a scheduled round then records its
        // questions too, and the next response does not send them again at once.
        for (const auto& m : cache.missing())
            if (asked.insert({m.name, m.type}).second || scheduled) questions.push_back({m.name, m.type, class_in});
        if (questions.empty()) return;
        if (auto packet = build_query(id, questions)) send_query(sockets, *packet);
    };

    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    const auto end = start + options.pass;
    std::size_t next_send = 0;
    // Reused for each datagram. That is fine because add() copies what it keeps; anything longer
    // than this is cut off by recvfrom.
    std::vector<std::uint8_t> buffer(9000);
    while (!stop.stop_requested()) {
        auto now = clock::now();
        // A loop, so that sends missed during a delay are caught up. The times must ascend, as a
        // later entry waits for those before it.
        while (next_send < options.sends.size() && now >= start + options.sends[next_send]) {
            ask(true);
            ++next_send;
        }
        if (now >= end) break;
        auto wake = end;
        // The cast below rounds down: 0.4 ms becomes 0, and the added 1 keeps poll from spinning
        // until the time is reached. A send 1000 ms away still gives a wait of 100.
        if (next_send < options.sends.size()) wake = std::min(wake, start + options.sends[next_send]);
        // Short slices, so that a stop request is seen soon.
        auto wait =
            std::min<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count() + 1, 100);
        std::vector<pollfd> polls;
        for (const auto& fd : sockets) polls.push_back({fd.get(), POLLIN, 0});
        // Timeout and error both return to the top, where the stop request and the clock are
        // looked at again.
        if (poll(polls.data(), polls.size(), static_cast<int>(wait)) <= 0) continue;
        for (const auto& p : polls) {
            if (!(p.revents & POLLIN)) continue;
            sockaddr_in from{};
            socklen_t from_len = sizeof from;
            ssize_t n = recvfrom(p.fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
            if (n <= 0) continue;
            // Responses come from port 5353 (RFC 6762 section 11) and repeat
            // the query's id (section 6.7).
            if (ntohs(from.sin_port) != 5353) continue;
            std::span<const std::uint8_t> packet(buffer.data(), static_cast<std::size_t>(n));
            // The id is the first two bytes, high byte first: 0x12 0x34 reads as 0x1234. The size
            // test has to precede the indexing.
            if (packet.size() < 2 || (packet[0] << 8 | packet[1]) != id) continue;
            cache.add(packet);
            // Follow-up questions go out at once instead of waiting for the next scheduled send.
            ask(false);
        }
    }
    // A stopped pass also returns what it has gathered so far.
    return cache.instances();
}

}  // namespace pavoret::mdns
