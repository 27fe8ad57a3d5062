#include "pavoret-apple/device_json.h"

#include "pavoret-apple/access.h"
#include "pavoret-apple/names.h"
#include "pavoret-apple/session.h"

namespace pavoret::apple {

using json = nlohmann::json;

json apple_device_json(const AppleState& state, const AppleDevice& row) {
    const SavedAppleDevice saved = state.saved_devices.with([&](const SavedDevices& m) {
        auto it = m.find(row.udid);
        return it == m.end() ? SavedAppleDevice{} : it->second;
    });
    const auto custom = lookup_saved_device(row.udid);
    const std::string name = custom ? *custom : model_name(row.udid, saved.productType, device_kind(saved.deviceClass));
    const bool live = state.sessions.with([&](const auto& m) {
        auto it = m.find(row.udid);
        return it != m.end() && session_is_active(*it->second);
    });
    // Below iOS 27 the picture needs the AirPlay receiver, which this build
    // lacks: such a device is not "ready" to mirror, though its other
    // services (files into apps, Wi-Fi set-up) work.
    json need = nullptr;
    const bool insecure = state.identity_retry.with([&](const auto& m) {
        auto it = m.find(row.udid);
        return it != m.end() && it->second.insecure;
    });
    // A cable row comes after the watch's first read of its identity: a
    // model or version still unknown is a device that did not answer it.
    const bool unanswered = !row.address && !identity_is_known(saved);
    if (!row.paired) need = "trust";
    else if (insecure && !row.address) need = "secure";
    else if (unanswered) need = "unanswered";
    else if (hybrid_for_version(saved.version)) need = "airplay";
    json out = {{"id", row.udid},
                {"name", name},
                {"deviceName", saved.name.empty() ? json(nullptr) : json(saved.name)},
                {"os", saved.version.empty() ? json(nullptr) : json(saved.version)},
                {"ready", row.paired && !unanswered},
                {"wifi", row.address.has_value()},
                {"need", std::move(need)},
                {"live", live}};
    if (row.address && row.unverified) out["unverified"] = true;
    return out;
}

}  // namespace pavoret::apple
