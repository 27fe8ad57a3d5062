#pragma once
// The fake device's two app services behind the fake lockdown (TLS first
// when an identity is given, as StartService's EnableServiceSSL says): the
// installation service answers "Browse" with its apps a few per message,
// and house arrest answers "VendDocuments" for a known app, after which the
// same connection is that app's AFC service (a FakeAfc whose paths start at
// the app's container, so its files are "/Documents/<name>").
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <ios-testbed/fake_afc.h>
#include <ios-testbed/fake_device.h>

namespace pavoret::testbed {

struct FakeApp {
    std::string bundle_id;
    std::string name;
    bool file_sharing = true;
};

class FakeInstallationProxy {
public:
    struct Config {
        std::vector<FakeApp> apps;
        std::size_t per_message = 2;
        std::optional<TlsServerIdentity> tls;
    };
    // Replies instead of the usual ones (each sent in order); nothing: usual.
    using Script = std::function<std::optional<std::vector<Dictionary>>(const Dictionary& request)>;

    explicit FakeInstallationProxy(Config config) : config_(std::move(config)) {}
    void serve(int fd);
    void set_script(Script script);
    std::vector<Dictionary> requests() const;

private:
    Config config_;
    mutable std::mutex mutex_;
    Script script_;
    std::vector<Dictionary> requests_;
};

class FakeHouseArrest {
public:
    explicit FakeHouseArrest(std::optional<TlsServerIdentity> tls) : tls_(std::move(tls)) {}
    // The app's container; created on first use.
    FakeAfc& container(const std::string& bundle_id);
    void serve(int fd);
    std::vector<Dictionary> requests() const;

private:
    std::optional<TlsServerIdentity> tls_;
    mutable std::mutex mutex_;
    std::map<std::string, std::unique_ptr<FakeAfc>> containers_;
    std::vector<Dictionary> requests_;
};

// The two services registered with the lockdown (ports 49200 and 49201 on
// device 1, TLS when the lockdown's config asks for it) and served on mux.
struct FakeAppServices {
    FakeInstallationProxy installation;
    FakeHouseArrest house_arrest;
    FakeAppServices(std::vector<FakeApp> apps, std::optional<TlsServerIdentity> tls)
        : installation({std::move(apps), 2, tls}), house_arrest(std::move(tls)) {}
    void install(FakeLockdown::Config& config, bool tls) const;
    void serve_on(FakeUsbmuxd& mux, std::uint32_t device_id = 1);
};

}  // namespace pavoret::testbed
