#pragma once
// A trusted iPhone for whole-session tests (the library's and the real
// program's, which names the socket in its environment): usbmux on a private
// socket, lockdown with the CoreDevice proxy, a CDTunnel into a TUN whose
// kernel plays the device, and the service directory inside the tunnel:
// the trusted lockdown, the display service (unless left out), universal
// HID and the indigo buttons (the touches, keys and button presses are
// recorded), the springboard and notification shims (orientation and lock
// notifications on the test's word), and any services a test adds. Asked
// for the screen, the device sends ffmpeg-made quadrants as HEVC over RTP
// from its tunnel address. Needs root (the TUN); tests skip on
// `ApplePhone::unavailable()`.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <ios-testbed/fake_coredevice.h>
#include <ios-testbed/fake_device.h>
#include <ios-testbed/fake_tunnel.h>
#include <ios-testbed/hevc_rtp_sender.h>
#include <ios-testbed/pki.h>
#include <ios-testbed/trusted_iphone.h>
#include <ostrel/core_device.h>
#include <pavoret-testing/encoded_stream.h>
#include <pavoret-testing/env.h>

#include "fake_screen_device.h"
#include "screen_sender.h"

namespace pavoret::apple::testing {

namespace plist = ostrel::plist;
using namespace std::chrono_literals;
using pavoret::testbed::FakeTunnelDevice;

inline constexpr const char* phone_udid = "00008130-001A2D3E0C38802E";
inline constexpr std::uint16_t proxy_port = 50001;
inline constexpr const char* display_service_name = "com.apple.coredevice.displayservice";
inline constexpr const char* trusted_lockdown = "com.apple.mobile.lockdown.remote.trusted";

struct ApplePhoneOptions {
    // iOS 27 and later mirror through CoreDevice alone (older versions take
    // the picture from the AirPlay receiver).
    std::string version = "27.0";
    bool display_service = true;  // false: the device must be prepared first
    // The display service refuses every media stream with this description.
    std::optional<std::string> refusal;
    int width = 240, height = 320;
    // More services in the directory: name and the loopback port of a fake
    // serving it (relayed into the tunnel), e.g. the image mounter.
    std::vector<std::pair<std::string, std::uint16_t>> services;
    // Changes to the cable lockdown before it serves (the services it
    // starts), and the fakes serving their ports on the cable.
    std::function<void(pavoret::testbed::FakeLockdown::Config&)> lockdown;
    std::vector<std::pair<std::uint16_t, std::function<void(int fd)>>> cable_services;
};

class ApplePhone {
public:
    using Options = ApplePhoneOptions;
    static std::optional<std::string> unavailable() { return FakeTunnelDevice::unavailable(); }

    explicit ApplePhone(Options options = Options())
        : socket_(tmp_.path() / "usbmuxd"),
          trusted_(device_lockdown(options.version)),
          video_(tunnel_, quadrant_units(options.width, options.height)),
          refusal_(options.refusal) {
        input.springboard.set_answer([this](const plist::Dictionary&) {
            return std::vector<plist::Dictionary>{plist::Dictionary{
                {"interfaceOrientation", plist::Value(plist::Integer::from_unsigned(orientation_.load()))}}};
        });
        display_.set_script(pavoret::testbed::reply_script(
            [this](const pavoret::testbed::XpcReceived& m) -> std::optional<plist::Value> {
                return answer_display(m);
            }));
        std::vector<std::pair<std::string, std::uint16_t>> directory{
            {trusted_lockdown, tunnel_.serve([this](int fd) { trusted_.serve(fd); })},
            {std::string(ostrel::uhid_service_name), tunnel_.relay(input.uhid.port())},
            {std::string(ostrel::indigo_service_name), tunnel_.relay(input.indigo.port())},
            {"com.apple.springboardservices.shim.remote", tunnel_.relay(input.springboard.port())},
            {"com.apple.mobile.notification_proxy.shim.remote", tunnel_.relay(input.notifications.port())}};
        for (const auto& [name, port] : options.services) directory.emplace_back(name, tunnel_.relay(port));
        display_listed_ = options.display_service;
        const std::uint16_t display_port = tunnel_.relay(display_.port());
        rsd_.set_script([this, directory, display_port](const pavoret::testbed::XpcReceived& m) {
            auto listed = directory;
            if (display_listed_) listed.emplace_back(display_service_name, display_port);
            return pavoret::testbed::rsd_script(pavoret::testbed::rsd_answer(listed))(m);
        });
        const std::uint16_t rsd_port = tunnel_.relay(rsd_.port());
        rsd_port_ = rsd_port;

        auto cable = device_lockdown(options.version);
        cable.services["com.apple.internal.devicecompute.CoreDeviceProxy"] = {proxy_port, false};
        if (options.lockdown) options.lockdown(cable);
        cable_ = std::make_unique<pavoret::testbed::FakeLockdown>(std::move(cable));
        mux_ = std::make_unique<pavoret::testbed::FakeUsbmuxd>(socket_);
        mux_->add_device({1, phone_udid, "USB", std::nullopt});
        mux_->set_pair_record(phone_udid, pavoret::testbed::make_pair_record(pki(), pavoret::testbed::CertForm::Pem));
        mux_->serve_port(1, 62078, [this](int fd) { cable_->serve(fd); });
        mux_->serve_port(1, proxy_port, [this, rsd_port](int fd) { tunnel_.carry(fd, tunnel_.reply_body(rsd_port)); });
        for (auto& [port, serve] : options.cable_services) mux_->serve_port(1, port, std::move(serve));
    }
    ~ApplePhone() {
        video_.stop();
        mux_.reset();  // first: its connection threads use everything else
    }

    // The value of USBMUXD_SOCKET_ADDRESS that names this usbmux.
    std::string usbmux_address() const { return "UNIX:" + socket_.string(); }
    std::string usbmux_env() const { return "USBMUXD_SOCKET_ADDRESS=" + usbmux_address(); }

    // Carries a Wi-Fi tunnel's plaintext end (after the RemotePairing
    // device's TLS-PSK) into the same TUN and directory as the cable's.
    void carry_wifi(int fd) { tunnel_.carry(fd, tunnel_.reply_body(rsd_port_)); }

    // Whether the directory read from now on lists the display service (a
    // prepared device lists it).
    void set_display_listed(bool listed) { display_listed_ = listed; }
    // The screen as the device reports it: springboard's interfaceOrientation
    // (1 portrait, 2 upside down, 3 and 4 landscape).
    void set_orientation(std::uint64_t value) { orientation_ = value; }
    // The lock screen came up: what the notification proxy relays.
    void lock() {
        input.notifications.push(plist::Dictionary{{"Command", plist::Value("RelayNotification")},
                                                   {"Name", plist::Value("com.apple.springboard.lockcomplete")}});
    }

    int stream_requests() const { return stream_requests_.load(); }
    int stop_requests() const { return stop_requests_.load(); }
    int keyframe_requests() const { return video_.keyframe_requests(); }
    int sent_pictures() const { return video_.sent_pictures(); }

    // Touches and keys on universal HID, buttons on indigo, the shims' requests.
    FakeScreenDevice input;

private:
    static const pavoret::testbed::DevicePki& pki() {
        static const pavoret::testbed::DevicePki p = pavoret::testbed::make_device_pki({2048, false});
        return p;
    }
    static pavoret::testbed::FakeLockdown::Config device_lockdown(const std::string& version) {
        auto c = pavoret::testbed::trusted_iphone_lockdown(pki(), pki().root.cert_pem);
        c.values.set("UniqueDeviceID", phone_udid);
        c.values.set("ProductVersion", version);
        return c;
    }
    // Both media streams are answered with the sender's port; the video
    // stream's request starts it.
    std::optional<plist::Value> answer_display(const pavoret::testbed::XpcReceived& m) {
        const auto* body = m.body ? m.body->as_dictionary() : nullptr;
        const auto* feature = body ? body->find("CoreDevice.featureIdentifier") : nullptr;
        if (!feature || !feature->as_string()) return std::nullopt;
        if (*feature->as_string() == ostrel::stop_media_stream_feature) {
            ++stop_requests_;
            return plist::Value(plist::Dictionary{{"CoreDevice.output", plist::Value(plist::Dictionary())}});
        }
        const auto* input_value = body->find("CoreDevice.input");
        const auto* in = input_value ? input_value->as_dictionary() : nullptr;
        if (!in) return std::nullopt;
        ++stream_requests_;
        if (refusal_) {
            const plist::Dictionary error{{"NSLocalizedDescription", plist::Value(*refusal_)},
                                          {"code", plist::Value(std::int64_t(1001))}};
            return plist::Value(plist::Dictionary{{"CoreDevice.error", plist::Value(error)}});
        }
        const std::string type = *in->find("type")->as_string();
        const auto port = std::uint16_t(*in->find("receiverPort")->as_uint64());
        if (type == "video") video_.start(*in->find("receiverIP")->as_string(), port);
        const plist::Dictionary config{{"SourcePort", plist::Value(std::int64_t(video_.port()))},
                                       {"RemoteSSRC", plist::Value(std::int64_t(0x1111))},
                                       {"LocalSSRC", plist::Value(std::int64_t(device_ssrc))}};
        return plist::Value(plist::Dictionary{
            {"CoreDevice.output", plist::Value(plist::Dictionary{{"streamConfig", plist::Value(config)}})}});
    }

    pavoret::testing::TempDir tmp_;
    std::filesystem::path socket_;
    FakeTunnelDevice tunnel_;
    pavoret::testbed::FakeLockdown trusted_;
    pavoret::testbed::FakeXpcService rsd_, display_;
    ScreenSender video_;
    std::optional<std::string> refusal_;
    std::atomic<bool> display_listed_{true};
    std::atomic<std::uint64_t> orientation_{1};
    std::atomic<int> stream_requests_{0}, stop_requests_{0};
    std::uint16_t rsd_port_ = 0;
    std::unique_ptr<pavoret::testbed::FakeLockdown> cable_;
    std::unique_ptr<pavoret::testbed::FakeUsbmuxd> mux_;
};

}  // namespace pavoret::apple::testing
