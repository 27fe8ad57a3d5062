/*
 * Plays the two lockdown services through which a host lists a device's apps and opens their
 * documents. install announces them in the fake lockdown and serve_on binds them on the fake
 * usbmuxd, so a test needs both calls. A connection to the installation proxy carries any number
 * of plist requests; one to house arrest carries a single request, after which the same channel
 * speaks the file protocol with the app's FakeAfc. Each service logs its requests under its own
 * mutex.
 */
#include "ios-testbed/fake_app_services.h"

namespace pavoret::testbed {

namespace plist = ostrel::plist;

namespace {

// install announces these ports and serve_on listens on them, so both must use the same constants.
constexpr std::uint16_t installation_port = 49200;
constexpr std::uint16_t house_arrest_port = 49201;

// A missing key and a value that is not a string both give an empty text, so a request without
// "Command" ends up as "UnknownCommand".
std::string text_at(const Dictionary& d, const char* key) {
    const plist::Value* v = d.find(key);
    return v && v->as_string() ? *v->as_string() : std::string();
}

Dictionary error_reply(const char* error) { return Dictionary{{"Error", plist::Value(error)}}; }

}  // namespace

void FakeInstallationProxy::set_script(Script script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
}

std::vector<Dictionary> FakeInstallationProxy::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void FakeInstallationProxy::serve(int fd) {
    PeerChannel channel(fd);
    if (config_.tls && channel.accept_tls(*config_.tls)) return;
    while (auto request = channel.read_plist()) {
        Script script;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(*request);
            script = script_;
        }
        std::vector<Dictionary> replies;
        // A script that returns nothing leaves the usual answer in place; one that returns an
        // empty list sends no reply at all.
        if (auto scripted = script ? script(*request) : std::nullopt) {
            replies = std::move(*scripted);
        } else if (text_at(*request, "Command") != "Browse") {
            replies.push_back(error_reply("UnknownCommand"));
        } else {
            // As a device does: the user's apps in slices, then "Complete".
            const std::size_t total = config_.apps.size();
            // With 5 apps and per_message 2 the slices start at 0, 2 and 4 and hold 2, 2 and 1
            // apps; with no apps only "Complete" is sent. per_message must be at least 1, or `at`
            // would not advance.
            for (std::size_t at = 0; at < total; at += config_.per_message) {
                plist::Array list;
                for (std::size_t i = at; i < std::min(total, at + config_.per_message); ++i) {
                    const FakeApp& app = config_.apps[i];
                    Dictionary info;
                    info.set("CFBundleIdentifier", app.bundle_id);
                    info.set("CFBundleDisplayName", app.name);
                    info.set("UIFileSharingEnabled", app.file_sharing);
                    list.emplace_back(std::move(info));
                }
                Dictionary slice;
                // The amount is read here because the list is moved away two lines below.
                slice.set("CurrentAmount", plist::Value(std::int64_t(list.size())));
                slice.set("CurrentIndex", plist::Value(std::int64_t(at)));
                slice.set("CurrentList", plist::Value(std::move(list)));
                slice.set("Status", "BrowsingApplications");
                slice.set("Total", plist::Value(std::int64_t(total)));
                replies.push_back(std::move(slice));
            }
            replies.push_back(Dictionary{{"Status", plist::Value("Complete")}});
        }
        for (const auto& r : replies)
            if (!channel.send_plist(r)) return;
    }
}

// Creates the container on first use. The test must do so before the host asks, because serve only
// looks up and answers "ApplicationLookupFailed" for an unknown app.
FakeAfc& FakeHouseArrest::container(const std::string& bundle_id) {
    std::lock_guard lock(mutex_);
    auto& slot = containers_[bundle_id];
    if (!slot) slot = std::make_unique<FakeAfc>();
    return *slot;
}

std::vector<Dictionary> FakeHouseArrest::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void FakeHouseArrest::serve(int fd) {
    PeerChannel channel(fd);
    if (tls_ && channel.accept_tls(*tls_)) return;
    auto request = channel.read_plist();
    if (!request) return;
    FakeAfc* afc = nullptr;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(*request);
        auto it = containers_.find(text_at(*request, "Identifier"));
        // The pointer is used after the lock is released; the map holds the FakeAfc through a
        // unique_ptr, so adding another container does not move it.
        if (it != containers_.end()) afc = it->second.get();
    }
    if (text_at(*request, "Command") != "VendDocuments") {
        channel.send_plist(error_reply("UnknownCommand"));
        return;
    }
    if (!afc) {
        channel.send_plist(error_reply("ApplicationLookupFailed"));
        return;
    }
    if (!channel.send_plist(Dictionary{{"Status", plist::Value("Complete")}})) return;
    // From here on the connection carries file packets. They go through the channel and not the
    // bare socket, so a TLS session started above continues.
    afc->serve_stream([&](void* at, std::size_t n) { return channel.read_exact(at, n); },
                      [&](const void* at, std::size_t n) { return channel.write_all(at, n); });
}

// `tls` sets only what the lockdown announces; the identities given to the two services decide
// whether they expect a handshake, so the settings must agree.
void FakeAppServices::install(FakeLockdown::Config& config, bool tls) const {
    config.services["com.apple.mobile.installation_proxy"] = {installation_port, tls};
    config.services["com.apple.mobile.house_arrest"] = {house_arrest_port, tls};
}

void FakeAppServices::serve_on(FakeUsbmuxd& mux, std::uint32_t device_id) {
    // The handlers capture `this`, so the object must outlive their use by the mux.
    mux.serve_port(device_id, installation_port, [this](int fd) { installation.serve(fd); });
    mux.serve_port(device_id, house_arrest_port, [this](int fd) { house_arrest.serve(fd); });
}

}  // namespace pavoret::testbed
