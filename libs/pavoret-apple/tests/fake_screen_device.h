/*
 * Records the input a client sends to a simulated screen device and turns it into short text lines
 * that tests compare. FakePlistService answers the check-in, then loops over requests; one mutex
 * guards the answer, the newest descriptor, the counter and the log, which the connection handler
 * and the test share. FakeScreenDevice publishes its services twice, in the directory (name to
 * device port) and in the tunnel map (device port to loopback port), so a client's lookup ends at
 * a local socket. Messages arrive on the fakes' side independently of the test, so wait for the
 * expected count before reading the decoded lines.
 */
#pragma once
// The device end of a screen session's input side for tests: the universal
// HID service (it makes the keyboard and records reports) and the indigo
// button service, both fake RemoteXPC services, and property-list services
// with the RSD check-in (the springboard and notification-proxy shims),
// all reached through a loopback "tunnel" and a directory naming them.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <ios-testbed/fake_coredevice.h>
#include <ostrel/hid.h>
#include <ostrel/plist.h>
#include <ostrel/rsd.h>
#include <pavoret-testing/loopback_server.h>

namespace pavoret::apple::testing {

namespace plist = ostrel::plist;
using pavoret::testbed::FakeXpcService;
using pavoret::testbed::XpcReceived;

// Framed property lists (4-byte big-endian length, XML) after the RSD
// check-in; `answer` gives the replies to each request, `push` sends to
// the newest connection.
class FakePlistService {
public:
    using Answer = std::function<std::vector<plist::Dictionary>(const plist::Dictionary&)>;
    explicit FakePlistService(Answer answer = {})
        : answer_(std::move(answer)), server_([this](int fd) { serve(fd); }) {}
    // Stops the server while the mutex, the condition variable and the log still exist, because
    // serve() uses them.
    ~FakePlistService() { server_.stop(); }

    std::uint16_t port() const { return server_.port(); }
    // Takes effect from the next request: serve() calls the answer under the same lock, so the
    // swap cannot happen in the middle of a call.
    void set_answer(Answer a) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(a);
    }
    // Sends to the newest checked-in connection.
    void push(const plist::Dictionary& message) {
        // The lock keeps a pushed message from landing between the frames serve() writes. Before a
        // check-in, or after the newest connection ended, newest_ is -1 and the message is dropped
        // silently.
        std::lock_guard lock(mutex_);
        if (newest_ >= 0) write_message(newest_, message);
    }
    // Closes the newest connection.
    void drop() {
        std::lock_guard lock(mutex_);
        // Shutting down, not closing, leaves the descriptor valid for serve(), whose blocked read
        // then returns 0; the loop ends and newest_ is reset there.
        if (newest_ >= 0) ::shutdown(newest_, SHUT_RDWR);
    }
    // Requests after check-in, as "connection#: Command/command value [Name]".
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::size_t checked_in() const {
        std::lock_guard lock(mutex_);
        return checked_in_;
    }
    bool wait_for(const std::function<bool()>& ready,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            // `ready` usually calls requests() or checked_in(), which take this same non-recursive
            // mutex, so it has to be released around the call. It must be held again on return, as
            // the condition variable expects.
            lock.unlock();
            const bool r = ready();
            lock.lock();
            return r;
        });
    }

private:
    // A stream read may return fewer bytes than asked, hence the loop. End of stream and errors
    // both give false; n = 0 gives true without reading, which is what an empty body needs.
    static bool read_all(int fd, void* p, std::size_t n) {
        auto* b = static_cast<char*>(p);
        while (n) {
            const auto r = ::read(fd, b, n);
            if (r <= 0) return false;
            b += r, n -= std::size_t(r);
        }
        return true;
    }
    // Prefix and body are joined so that they leave in one send; a 300-byte body gets the prefix
    // 00 00 01 2C. MSG_NOSIGNAL keeps a client that has already hung up from killing the test
    // process with SIGPIPE.
    static void write_message(int fd, const plist::Dictionary& d) {
        const std::string body = *plist::to_xml(plist::Value(d));
        const std::uint32_t len = htonl(std::uint32_t(body.size()));
        std::string out(reinterpret_cast<const char*>(&len), 4);
        out += body;
        (void)!::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    }
    // A closed connection, a short frame, unparsable bytes and a non-dictionary value all give
    // nullopt, so each of them ends the loop in serve().
    static std::optional<plist::Dictionary> read_message(int fd) {
        std::uint32_t len = 0;
        if (!read_all(fd, &len, 4)) return std::nullopt;
        std::string body(ntohl(len), '\0');
        if (!read_all(fd, body.data(), body.size())) return std::nullopt;
        auto v = plist::from_bytes(body);
        if (!v || !v->as_dictionary()) return std::nullopt;
        return *v->as_dictionary();
    }
    // A missing key and a non-string value both read as empty, which lets serve() join "Command"
    // and "command" without asking which spelling the service uses.
    static std::string text(const plist::Dictionary& d, const char* key) {
        const auto* v = d.find(key);
        return v && v->as_string() ? *v->as_string() : std::string();
    }

    void serve(int fd) {
        auto checkin = read_message(fd);
        if (!checkin || text(*checkin, "Request") != "RSDCheckin") return;
        std::size_t id;
        {
            // Held over both replies and the update of newest_, so push() cannot reach this
            // connection before its check-in is complete.
            std::lock_guard lock(mutex_);
            write_message(fd, plist::Dictionary{{"Request", plist::Value("RSDCheckin")}});
            write_message(fd, plist::Dictionary{{"Request", plist::Value("StartService")}});
            newest_ = fd;
            id = ++checked_in_;
        }
        changed_.notify_all();
        while (auto m = read_message(fd)) {
            std::vector<plist::Dictionary> replies;
            {
                std::lock_guard lock(mutex_);
                // With id 1, Command "Foo" and Name "bar" the line becomes "1: Foo bar"; without a
                // Name it stops after the command.
                std::string line = fmt::format("{}: {}{}", id, text(*m, "Command"), text(*m, "command"));
                if (auto name = text(*m, "Name"); !name.empty()) line += " " + name;
                requests_.push_back(line);
                // Runs with mutex_ held, so an answer must not call push(), requests() or another
                // locking method of this service: that would deadlock. The request is logged
                // before its replies go out, so a client that has its reply can count on the log
                // entry.
                if (answer_) replies = answer_(*m);
                for (const auto& r : replies) write_message(fd, r);
            }
            changed_.notify_all();
        }
        std::lock_guard lock(mutex_);
        // A later connection may have taken over newest_ meanwhile; the comparison keeps this
        // one's end from cutting that one off from push().
        if (newest_ == fd) newest_ = -1;
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Answer answer_;
    int newest_ = -1;
    std::size_t checked_in_ = 0;
    std::vector<std::string> requests_;
    // Declared last, so the state serve() works on is constructed before the server and destroyed
    // after it.
    pavoret::testing::LoopbackServer server_;
};

// Lists the service just created as the sole connected one, so a client that checks for its new
// keyboard finds it.
inline plist::Value created_keyboard_listing(const plist::Value& created) {
    plist::Value entry = created;
    return plist::Dictionary{{"connectedServices", plist::Value(plist::Array{entry})}};
}

struct FakeScreenDevice {
    FakeXpcService uhid;
    FakeXpcService indigo;  // silent, as the device is
    FakePlistService springboard;
    FakePlistService notifications;
    pavoret::testbed::LoopbackTunnelNet net;
    ostrel::RsdDirectory directory;

    FakeScreenDevice() {
        // The id returned for the created keyboard is the one reports() compares with to recognise
        // key reports.
        uhid.set_script(pavoret::testbed::uhid_script(
            plist::Value(plist::Dictionary{
                {"serviceID", plist::Value(plist::Integer::from_unsigned(ostrel::main_keyboard_service_id))}}),
            created_keyboard_listing));
        add(std::string(ostrel::uhid_service_name), 61001, uhid.port());
        add(std::string(ostrel::indigo_service_name), 61002, indigo.port());
        add("com.apple.springboardservices.shim.remote", 61003, springboard.port());
        add("com.apple.mobile.notification_proxy.shim.remote", 61004, notifications.port());
    }
    // Both entries are needed: the directory alone gives a port the tunnel cannot resolve, and the
    // map alone gives a port no client can look up by name.
    void add(const std::string& name, std::uint16_t device_port, std::uint16_t local_port) {
        directory.services[name] = ostrel::RsdServiceEntry{"", device_port, true, std::nullopt, std::nullopt};
        net.map(device_port, local_port);
    }

    // What reached the touchscreen and the keyboard, in order:
    // "touch 2:x,y+ 3:x,y-" (+ touching) and "keys 4 225" / "keys" (all up).
    std::vector<std::string> reports() const {
        std::vector<std::string> out;
        for (const auto& m : uhid.messages()) {
            if (pavoret::testbed::uhid_payload_name(m) != "send") continue;
            // Relies on the shape of a "send" payload: "_0" holds the report bytes and "_1" the id
            // of the target service.
            const auto& send =
                *m.body->as_dictionary()->find("payload")->as_dictionary()->find("send")->as_dictionary();
            const auto& bytes = *send.find("_0")->as_data();
            const auto service = *send.find("_1")->as_uint64();
            std::string line;
            // The size has to match as well; a report of another length falls through to the
            // generic "send to" line, so it shows up as a mismatch instead of being misread.
            if (service == ostrel::touchscreen_service_id && bytes.size() == ostrel::touch_report_size) {
                line = "touch";
                for (std::size_t i = 0; i < bytes[1]; ++i) {
                    // Byte 1 of the report counts the contacts, and they follow from byte 3 in
                    // steps of five. The low six bits of the first byte are the contact id, the
                    // top two say whether it touches, then x and y follow in little-endian order:
                    // 34 12 reads as 0x1234, printed as 4660.
                    const auto* c = &bytes[3 + 5 * i];
                    line += fmt::format(" {}:{},{}{}", c[0] & 0x3F, c[1] | (c[2] << 8), c[3] | (c[4] << 8),
                                        (c[0] & 0xC0) ? "+" : "-");
                }
            } else if (service == ostrel::main_keyboard_service_id && bytes.size() == ostrel::keyboard_report_size) {
                line = "keys";
                // The bitmap starts at byte 1 with one bit per usage: usage 225 is byte 29, bit 1
                // (225 = 28 * 8 + 1). Walking upwards prints modifiers after ordinary keys,
                // whatever order they were pressed in.
                for (unsigned u = 1; u < 232; ++u)
                    if (bytes[1 + u / 8] & (1u << (u % 8))) line += fmt::format(" {}", u);
            } else {
                line = fmt::format("send to {} ({} bytes)", service, bytes.size());
            }
            out.push_back(line);
        }
        return out;
    }
    // Button edges in order: "home+" (down), "home-" (up).
    std::vector<std::string> buttons() const {
        std::vector<std::string> out;
        for (const auto& m : indigo.messages()) {
            const auto* d = m.body ? m.body->as_dictionary() : nullptr;
            const auto* p = d ? d->find("payload") : nullptr;
            if (!p || !p->as_dictionary() || !p->as_dictionary()->find("usageCode")) continue;
            const auto code = *p->as_dictionary()->find("usageCode")->as_uint64();
            const auto state = *p->as_dictionary()->find("state")->as_uint64();
            // A code absent from the button table keeps its hexadecimal form, so an unexpected
            // button is still visible in a failed comparison.
            std::string name = fmt::format("0x{:X}", code);
            for (const auto& b : ostrel::hardware_buttons)
                if (b.usage_code == code) name = std::string(b.name);
            out.push_back(name + (state == 1 ? "+" : "-"));
        }
        return out;
    }
};

}  // namespace pavoret::apple::testing
