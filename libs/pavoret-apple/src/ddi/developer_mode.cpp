// The Developer Mode requests of the amfi service and the list of mounted
// disk images.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <pavoret-core/log.h>

#include "pavoret-apple/ddi.h"

namespace pavoret::apple {

using ostrel::OstrelError;
using ostrel::Result;
using ostrel::Task;
namespace plist = ostrel::plist;

// Sends action 3 and accepts the status only next to a true success flag. A failed exchange or a
// malformed answer comes back as an error and not as false, so the caller can tell "off" from
// "unknown".
Task<Result<bool>> query_developer_mode(ostrel::DeviceConnection& amfi) {
    plist::Dictionary request;
    request.set("action", plist::Value(3));
    if (auto r = co_await ostrel::send_plist(amfi, std::move(request)); !r)
        co_return ostrel::fail(std::move(r.error()));
    auto reply = co_await ostrel::read_plist(amfi);
    if (!reply) co_return ostrel::fail(std::move(reply.error()));
    const plist::Value* success = reply->find("success");
    // The order of the tests matters: the key must exist, then hold a boolean, and only then may
    // its value be read.
    if (!success || !success->as_boolean() || !*success->as_boolean()) {
        std::string why = "missing or false success key in developer mode status response";
        co_return ostrel::fail(OstrelError::unexpected_response(std::move(why)));
    }
    const plist::Value* status = reply->find("status");
    if (!status || !status->as_boolean()) {
        std::string why = "missing status boolean in developer mode status response";
        co_return ostrel::fail(OstrelError::unexpected_response(std::move(why)));
    }
    co_return *status->as_boolean();
}

// Sends action 0. Here the success key only has to be present; its value is not looked at, unlike
// in the query above.
Task<Result<void>> reveal_developer_mode(ostrel::DeviceConnection& amfi) {
    plist::Dictionary request;
    request.set("action", plist::Value(0));
    if (auto r = co_await ostrel::send_plist(amfi, std::move(request)); !r)
        co_return ostrel::fail(std::move(r.error()));
    auto reply = co_await ostrel::read_plist(amfi);
    if (!reply) co_return ostrel::fail(std::move(reply.error()));
    if (!reply->contains("success")) {
        std::string why = "missing success key in reveal developer mode response";
        co_return ostrel::fail(OstrelError::unexpected_response(std::move(why)));
    }
    co_return Result<void>{};
}

// Gives nothing for an entry that is no dictionary or whose type is missing or no string; the
// caller leaves such entries out.
std::optional<std::string> disk_image_type_of(const plist::Value& entry) {
    const auto* d = entry.as_dictionary();
    const plist::Value* type = d ? d->find("DiskImageType") : nullptr;
    if (!type || !type->as_string()) return std::nullopt;
    return *type->as_string();
}

// Tells whether a Personalized image is among the mounted ones. A failed listing is logged and
// also returns false, so false means "not seen mounted" and not "surely absent".
Task<bool> copy_mounted_images(ostrel::ImageMounter& mounter) {
    auto log = core::logger("pavoret_apple::link");
    auto entries = co_await mounter.copy_devices();
    if (!entries) {
        log->warn("ddi: CopyDevices: {}", entries.error().display());
        co_return false;
    }
    std::vector<std::string> types, quoted;
    for (const auto& e : *entries)
        if (auto t = disk_image_type_of(e)) {
            // The quoted copy for the log is made first, because the next line moves the text
            // away.
            quoted.push_back(ostrel::debug_quote(*t));
            types.push_back(std::move(*t));
        }
    log->info("ddi: mounted images [{}]", fmt::join(quoted, ", "));
    co_return std::find(types.begin(), types.end(), "Personalized") != types.end();
}

}  // namespace pavoret::apple
