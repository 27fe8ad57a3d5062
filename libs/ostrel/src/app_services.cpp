/*
 * Talks to two device services over a DeviceConnection that is already open: one lists the user's
 * apps, the other hands over an app's documents as an AfcClient. Both send one plist request and
 * take a Status of "Complete" as the sign of success. The browse borrows its connection and
 * gathers apps from a run of messages, with limits on messages, bytes and apps. The vend takes its
 * connection over and passes it on to the client it returns.
 */
#include "ostrel/app_services.h"

#include <algorithm>

#include <fmt/format.h>

#include "log.h"

namespace ostrel {
namespace {

auto log() { return detail::log("ostrel::services::apps"); }

using plist::Dictionary;
using plist::Value;

std::unexpected<OstrelError> unexpected(std::string text) {
    return fail(OstrelError::unexpected_response(std::move(text)));
}

}  // namespace

Task<Result<plist::Array>> browse_user_apps(DeviceConnection& connection, const std::vector<std::string>& attributes) {
    plist::Array wanted;
    for (const auto& a : attributes) wanted.emplace_back(a);
    Dictionary options;
    options.set("ApplicationType", "User");
    options.set("ReturnAttributes", Value(std::move(wanted)));
    Dictionary request;
    request.set("Command", "Browse");
    request.set("ClientOptions", Value(std::move(options)));
    if (auto r = co_await send_plist(connection, Value(std::move(request))); !r) co_return fail(std::move(r.error()));

    plist::Array apps;
    std::uint64_t bytes = 0;
    // The count is tested before the read, so at most browse_max_messages replies are read and a
    // device that never says "Complete" cannot hold the loop for ever.
    for (std::size_t messages = 0;; ++messages) {
        if (messages == browse_max_messages)
            co_return unexpected(fmt::format("the app browse sent more than {} messages", browse_max_messages));
        // The next message may take what is left of the budget, no more.
        const std::uint64_t left = browse_max_bytes - std::min(bytes, browse_max_bytes);
        // The length word costs 4 bytes of the budget: with 1000 bytes left, the body may take
        // 996. Stopping at 4 or fewer also keeps left - 4 from wrapping around.
        if (left <= 4)
            co_return unexpected(fmt::format("the app browse sent more than {} MiB", browse_max_bytes >> 20));
        const std::uint64_t before = bytes;
        auto reply =
            co_await read_plist(connection, std::uint32_t(std::min<std::uint64_t>(left - 4, max_message_bytes)),
                                &bytes);  // an "Error" reply fails here
        // Only the length word was read and refused: the budget is spent.
        if (!reply && bytes - before == 4 && reply.error().kind() == OstrelError::Kind::UnexpectedResponse &&
            left - 4 < max_message_bytes)
            co_return unexpected(fmt::format("the app browse sent more than {} MiB", browse_max_bytes >> 20));
        if (!reply) co_return fail(std::move(reply.error()));
        if (const Value* list = reply->find("CurrentList")) {
            const plist::Array* entries = list->as_array();
            if (!entries) co_return unexpected("CurrentList of the app browse is not an array");
            // This test comes before the pushes, so apps.size() stays within browse_max_apps and
            // the subtraction cannot wrap. With a limit of 10 and 7 apps held, a list of 4 is
            // refused whole.
            if (entries->size() > browse_max_apps - apps.size())
                co_return unexpected(fmt::format("the app browse listed more than {} apps", browse_max_apps));
            for (const Value& e : *entries)
                if (e.as_dictionary()) apps.push_back(e);
        }
        const Value* status = reply->find("Status");
        // The list in the same message was taken in above, so the last page is kept. A different
        // Status, or none beside a CurrentList, means that more messages follow.
        if (status && status->as_string() && *status->as_string() == "Complete") break;
        if (!status && !reply->contains("CurrentList"))
            co_return unexpected("the app browse answered without a Status");
    }
    log()->debug("browse: {} apps", apps.size());
    co_return apps;
}

// The connection is taken by value: on success it moves into the AfcClient, on failure it ends
// with this task, so the caller cannot reuse it for another request.
Task<Result<AfcClient>> vend_app_documents(DeviceConnection connection, std::string bundle_id) {
    Dictionary request;
    request.set("Command", "VendDocuments");
    request.set("Identifier", std::move(bundle_id));
    if (auto r = co_await send_plist(connection, Value(std::move(request))); !r) co_return fail(std::move(r.error()));
    auto reply = co_await read_plist(connection);  // "ApplicationLookupFailed" and the like fail here
    if (!reply) co_return fail(std::move(reply.error()));
    const Value* status = reply->find("Status");
    if (!status || !status->as_string() || *status->as_string() != "Complete")
        co_return unexpected("house arrest did not hand over the app's folder");
    co_return AfcClient{std::move(connection), 0};
}

}  // namespace ostrel
