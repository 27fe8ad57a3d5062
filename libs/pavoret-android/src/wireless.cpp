/*
 * Pairs and connects phones over Wi-Fi through an adb server, and parses the replies and service
 * lists that come back. Each of the four flows blocks its calling thread, sends progress to a
 * status sink and finishes with one final status; only pair_by_qr can also stop silently, when its
 * generation number is outdated. The parsers are handed to the adb calls or to reply_failure,
 * which turns a transport error or a refusing reply into one failure text. QR pairing needs the
 * credentials from new_qr_pairing, because the phone is recognised by the service name in them.
 */
#include "pavoret-android/wireless.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>
#include <openssl/rand.h>

#include <pavoret-core/log.h>

#include "text.h"

namespace pavoret::android {
namespace {

auto log() { return core::logger("Quillet::android"); }

using Clock = std::chrono::steady_clock;

// The third value, true here and false in post_progress, marks the end of a flow, so a flow must
// return right after this call.
void post_final(const PairingStatusSink& post, std::string_view title, std::string detail, bool failed) {
    post({std::string(title), std::move(detail), true, failed});
}
void post_progress(const PairingStatusSink& post, std::string_view title) {
    post({std::string(title), {}, false, false});
}

// Debian's adb cannot pair: say so instead of adb's bare "unknown host service".
bool report_unsupported(const Error& e, const PairingStatusSink& post) {
    if (!is_unknown_host_service(e)) return false;
    post_final(post, pairing_unsupported_title, {}, true);
    return true;
}

// What went wrong with an adb reply (its error, or the reply the parser
// rejects); none when it says the step worked.
using ReplyParser = std::pair<bool, std::string> (*)(std::string_view);
// Two layers can fail: the request itself, or a request that succeeded but carries a refusal in
// its text. Both come back as text to show to the user.
std::optional<std::string> reply_failure(const Result<std::string>& reply, ReplyParser parse) {
    if (!reply) return reply.error().display();
    auto [ok, text] = parse(*reply);
    if (!ok) return std::move(text);
    return std::nullopt;
}

// ASCII only and without a colon, so parse_host_port refuses IPv6 literals.
bool is_host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

}  // namespace

// Takes five random bits per character, so pairing_alphabet needs 32 entries, and since 32 is a
// power of two each entry is equally likely. On failure no partial string is returned.
Result<std::string> new_pairing_credentials(std::size_t n) {
    std::string out;
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // One 64-bit draw serves ten characters (50 bits) and is then replaced; a length of 8 or
        // 10 needs one draw, 11 needs two.
        if (i % 10 == 0 && RAND_bytes(reinterpret_cast<unsigned char*>(&bits), sizeof bits) != 1)
            return std::unexpected(Error::other("no secure random numbers available"));
        out.push_back(pairing_alphabet[bits & 31]);
        bits >>= 5;
    }
    return out;
}

// Name and password come from separate draws, so the service name, which is announced on the
// network, shares no random bits with the password. The ten password characters carry 50 bits.
Result<QrPairing> new_qr_pairing() {
    auto name = new_pairing_credentials(8);
    if (!name) return std::unexpected(name.error());
    auto password = new_pairing_credentials(10);
    if (!password) return std::unexpected(password.error());
    return QrPairing{"pavoret-" + *name, std::move(*password)};
}

// Both values go in unescaped, so neither may contain a semicolon, which ends a field in this
// format.
std::string QrPairing::qr_text() const { return fmt::format("WIFI:T:ADB;S:{};P:{};;", service_name, password); }

// Splits at the last colon and trims both sides, so " phone : 5555 " gives "phone" and 5555. Port
// 0 and anything above 65535 are refused.
std::optional<std::pair<std::string, std::uint16_t>> parse_host_port(std::string_view input) {
    const std::string_view t = text::trim(input);
    const std::size_t colon = t.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto port = text::parse_u16(text::trim(t.substr(colon + 1)));
    if (!port || *port == 0) return std::nullopt;
    const std::string_view host = text::trim(t.substr(0, colon));
    // 253 characters is the longest name DNS allows in text form.
    if (host.empty() || host.size() > 253) return std::nullopt;
    for (char c : host)
        if (!is_host_char(c)) return std::nullopt;
    return std::pair(std::string(host), *port);
}

// The trimmed reply is returned in both cases, so that a refusal can be shown in adb's own words.
std::pair<bool, std::string> parse_pair_reply(std::string_view reply) {
    const std::string_view t = text::trim(reply);
    return {t.starts_with("Successfully paired"), std::string(t)};
}

std::pair<bool, std::string> parse_connect_reply(std::string_view reply) {
    const std::string_view t = text::trim(reply);
    return {t.starts_with("connected to") || t.starts_with("already connected to"), std::string(t)};
}

// Expects instance, type and host:port separated by tabs. A line with fewer fields or an unusable
// address gives none, and text after a third tab is ignored.
std::optional<MdnsService> parse_mdns_service(std::string_view line) {
    std::string_view fields[3];
    std::size_t count = 0;
    for (std::string_view rest = line; count < 3;) {
        const std::size_t tab = rest.find('\t');
        fields[count++] = rest.substr(0, tab);
        if (tab == std::string_view::npos) break;
        rest.remove_prefix(tab + 1);
    }
    if (count < 3) return std::nullopt;
    auto address = parse_host_port(fields[2]);
    if (!address) return std::nullopt;
    return MdnsService{std::string(text::trim(fields[0])), std::string(text::trim(fields[1])),
                       std::move(address->first), address->second};
}

std::optional<std::string> parse_wlan_address(std::string_view output) {
    for (std::string_view raw : text::split_lines(output)) {
        const std::string_view line = text::trim(raw);
        // The space after "inet" keeps "inet6" lines out.
        if (!line.starts_with("inet ")) continue;
        std::string_view addr = line.substr(5);
        // Cuts off the prefix length or whatever follows the address; with neither present,
        // find_first_of gives npos and the whole rest is kept.
        addr = addr.substr(0, addr.find_first_of("/ "));
        std::vector<std::uint64_t> numbers;
        for (std::string_view rest = addr;;) {
            const std::size_t dot = rest.find('.');
            if (auto v = text::parse_decimal(rest.substr(0, dot), 255)) numbers.push_back(*v);
            if (dot == std::string_view::npos) break;
            rest.remove_prefix(dot + 1);
        }
        // Loopback (127) and link-local (169.254) addresses are passed over, as another device
        // can't normally reach the phone through them; the search goes on with the next line.
        if (numbers.size() != 4 || numbers[0] == 127 || (numbers[0] == 169 && numbers[1] == 254)) continue;
        return std::string(addr);
    }
    return std::nullopt;
}

// The match depends on the wording of the message, and the kind check keeps other errors that
// contain the same words from counting.
bool is_unknown_host_service(const Error& e) {
    return e.kind == Error::Kind::AdbFail && e.message.find("unknown host service") != std::string::npos;
}

// Polls until the phone announces the service named in the QR code, pairs with it, then polls
// again for its connect service. generation is shared with the caller: changing it cancels this
// run, but it is read only between steps, so a running adb call or sleep finishes first.
void pair_by_qr(const AdbServerAddr& addr, const QrPairing& pairing, const std::atomic<std::uint64_t>& generation,
                std::uint64_t mine, const PairingStatusSink& post, const WirelessTimings& t) {
    const auto start = Clock::now();
    // Keeps the latest listing failure as the detail for a timeout; a failed listing doesn't end
    // the wait.
    std::string last_error;
    while (generation == mine) {
        if (Clock::now() - start > t.qr_scan_limit) {
            // The text names 2 minutes whatever qr_scan_limit holds, so the two have to be changed
            // together.
            post_final(post, "The QR code was not scanned within 2 minutes. Try again, or use a pairing code",
                       last_error, true);
            return;
        }
        auto services = adb_mdns_services(addr, parse_mdns_service);
        if (!services) {
            if (report_unsupported(services.error(), post)) return;
            last_error = services.error().display();
        } else {
            auto found = std::find_if(services->begin(), services->end(), [&](const MdnsService& s) {
                // The instance name picks out the phone that scanned this code from others that
                // are pairing. The type is compared by prefix, so an ending such as "._tcp" is
                // accepted.
                return s.instance == pairing.service_name && s.type.starts_with("_adb-tls-pairing");
            });
            if (found != services->end()) {
                const MdnsService pairing_service = *found;
                post_progress(post, "Phone found, pairing…");
                auto reply = adb_pair(addr, pairing.password, pairing_service.host, pairing_service.port);
                if (!reply && report_unsupported(reply.error(), post)) return;
                if (auto failure = reply_failure(reply, parse_pair_reply)) {
                    post_final(post, "Pairing failed", std::move(*failure), true);
                    return;
                }
                post_progress(post, "Paired, connecting…");
                const auto connect_start = Clock::now();
                // The connect wait has its own clock, so time spent waiting for the scan doesn't
                // shorten it. Failed listings in this loop are ignored and tried again.
                while (generation == mine && Clock::now() - connect_start < t.qr_connect_limit) {
                    if (auto now_listed = adb_mdns_services(addr, parse_mdns_service)) {
                        for (const auto& s : *now_listed) {
                            // Pairing and connecting use different ports, so the port must come
                            // from the connect service; the shared host ties it to the phone just
                            // paired. The first match decides, and a failed connect isn't retried.
                            if (!s.type.starts_with("_adb-tls-connect") || s.host != pairing_service.host) continue;
                            if (auto failure = reply_failure(adb_connect(addr, s.host, s.port), parse_connect_reply))
                                post_final(post, "Connect failed", std::move(*failure), true);
                            else post_final(post, "Connected over Wi-Fi", fmt::format("{}:{}", s.host, s.port), false);
                            return;
                        }
                    }
                    std::this_thread::sleep_for(t.mdns_poll);
                }
                // Tells a timeout from a cancelled run, which posts nothing. Pairing did succeed,
                // so the timeout is not marked as failed.
                if (generation == mine)
                    post_final(post, "Paired. Enter the address on the Wireless debugging screen and press Connect", "",
                               false);
                return;
            }
        }
        std::this_thread::sleep_for(t.mdns_poll);
    }
}

// Makes a single attempt and stops after pairing, because the given port is the pairing port and
// connecting needs another one from the user.
void pair_by_code(const AdbServerAddr& addr, std::string_view host, std::uint16_t port, std::string_view code,
                  const PairingStatusSink& post) {
    post_progress(post, "Pairing with the phone…");
    auto reply = adb_pair(addr, code, host, port);
    if (!reply && report_unsupported(reply.error(), post)) return;
    if (auto failure = reply_failure(reply, parse_pair_reply)) {
        post_final(post, "Pairing failed", std::move(*failure), true);
        return;
    }
    post_final(post, "Paired. Now enter the address on the Wireless debugging screen and press Connect", "", false);
}

void connect_wifi_device(const AdbServerAddr& addr, std::string_view host, std::uint16_t port,
                         const PairingStatusSink& post) {
    post_progress(post, "Connecting to the phone over Wi-Fi…");
    if (auto failure = reply_failure(adb_connect(addr, host, port), parse_connect_reply)) {
        post_final(post, "Couldn't connect", std::move(*failure), true);
        return;
    }
    post_final(post, "Connected over Wi-Fi", fmt::format("{}:{}", host, port), false);
}

// The order matters: the address is read over the existing connection before adb_tcpip restarts
// the phone's adb daemon, and the connect then needs both the address and the new port.
void setup_wifi_adb(const AdbServerAddr& addr, const DeviceSelector& selector, const PairingStatusSink& post,
                    const WirelessTimings& t) {
    post_progress(post, "1/3 · Reading the phone's Wi-Fi address…");
    auto address = device_wifi_address(addr, selector, parse_wlan_address);
    if (!address) {
        post_final(post, "Couldn't read the Wi-Fi address", address.error().display(), true);
        return;
    }
    // The outer result tells whether the query worked, the inner optional whether it found an
    // address, hence the double dereference below.
    if (!*address) {
        post_final(post, "The phone is not on Wi-Fi", "", true);
        return;
    }
    const std::string ip = **address;
    post_progress(post, "2/3 · Turning on ADB over Wi-Fi on the phone (its screen may flicker)…");
    if (auto r = adb_tcpip(addr, selector, 5555); !r) {
        post_final(post, "Couldn't turn on TCP/IP mode", r.error().display(), true);
        return;
    }
    post_progress(post, "3/3 · Connecting over Wi-Fi…");
    std::string last;
    for (int attempt = 0; attempt < 4; ++attempt) {
        // Waiting comes before the first attempt too, giving the daemon time to restart. Four
        // failures therefore take at least four times wifi_connect_wait.
        std::this_thread::sleep_for(t.wifi_connect_wait);
        if (auto failure = reply_failure(adb_connect(addr, ip, 5555), parse_connect_reply)) {
            // Only the last failure is kept for the log and the final status; earlier ones may
            // just mean the daemon wasn't listening yet.
            last = std::move(*failure);
            continue;
        }
        log()->info("android: Wi-Fi connected to {}:{}", ip, 5555);
        post_final(post, "Connected over Wi-Fi. You can unplug the cable", ip + ":5555", false);
        return;
    }
    log()->warn("android: Wi-Fi connect to {} failed: {}", ip, last);
    post_final(post, "Couldn't connect over Wi-Fi. The PC and the phone must be on the same network", last, true);
}

}  // namespace pavoret::android
