#pragma once
// The fake device for the Apple side's tests: the usbmux service on a
// private UNIX socket (named by USBMUXD_SOCKET_ADDRESS for the test's
// scope) and a TLS lockdown that knows the test-made pair record.
#include <memory>
#include <optional>
#include <string>

#include <ios-testbed/fake_device.h>
#include <ios-testbed/pki.h>
#include <ios-testbed/trusted_iphone.h>
#include <pavoret-testing/env.h>

namespace pavoret::apple::testing {

using pavoret::testbed::CertForm;
using pavoret::testbed::DevicePki;
using pavoret::testbed::FakeLockdown;
using pavoret::testbed::FakeUsbmuxd;

inline const DevicePki& pki() {
    static const DevicePki p = pavoret::testbed::make_device_pki({2048, false});
    return p;
}

// A device whose lockdown answers the four identity keys.
inline FakeLockdown::Config lockdown_config(const std::string& udid, const std::string& client_root_pem) {
    FakeLockdown::Config c = pavoret::testbed::trusted_iphone_lockdown(pki(), client_root_pem);
    c.values.set("UniqueDeviceID", udid);
    return c;
}

class FakeIphones {
public:
    FakeIphones()
        : socket_(tmp_.path() / "usbmuxd"), env_("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + socket_.string()).c_str()) {
        mux_ = std::make_unique<FakeUsbmuxd>(socket_);
    }
    // A cable device with lockdown (and a pair record unless `record` is empty).
    FakeLockdown& plug(std::uint32_t id, const std::string& udid, std::optional<std::string> record,
                       const std::string& client_root_pem = pki().root.cert_pem, bool serve_lockdown = true,
                       std::optional<std::uint16_t> proxy_port = std::nullopt) {
        mux_->add_device({id, udid, "USB", std::nullopt});
        if (record) mux_->set_pair_record(udid, *record);
        auto config = lockdown_config(udid, client_root_pem);
        if (proxy_port) config.services["com.apple.internal.devicecompute.CoreDeviceProxy"] = {*proxy_port, false};
        auto& l = lockdowns_.emplace_back(std::make_unique<FakeLockdown>(config));
        if (serve_lockdown) serve_lockdown_of(id, *l);
        return *l;
    }
    void serve_lockdown_of(std::uint32_t id, FakeLockdown& l) {
        mux_->serve_port(id, 62078, [&l](int fd) { l.serve(fd); });
    }
    static std::string record() { return pavoret::testbed::make_pair_record(pki(), CertForm::Pem); }
    FakeUsbmuxd& mux() { return *mux_; }
    // The service stops: its socket is gone.
    void stop_service() { mux_.reset(); }

private:
    pavoret::testing::TempDir tmp_;
    std::filesystem::path socket_;
    pavoret::testing::ScopedEnv env_;
    std::vector<std::unique_ptr<FakeLockdown>> lockdowns_;
    std::unique_ptr<FakeUsbmuxd> mux_;  // last: its threads use the lockdowns
};

}  // namespace pavoret::apple::testing
