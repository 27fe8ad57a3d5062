/*
 * Builds requests for CoreDevice features, sends them over an XpcConnection and unpacks the
 * answers. invoke_core_device_feature is the common path: it wraps the input in an envelope, sends
 * it, waits for one reply and lets core_device_output choose between output and error. Starting
 * and stopping a media stream both go through it, and stopping adds a time limit. The next message
 * received is taken as the answer, so calls on one connection must not overlap.
 */
#include "ostrel/core_device.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "log.h"

namespace ostrel {
namespace {

auto log() { return detail::log("ostrel::core_device"); }

// Unsigned decimal with one optional leading "+"; nothing on anything else
// or past 64 bits.
std::optional<std::uint64_t> version_component(std::string_view part) {
    if (!part.empty() && part.front() == '+') part.remove_prefix(1);
    if (part.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char ch : part) {
        if (ch < '0' || ch > '9') return std::nullopt;
        const auto digit = std::uint64_t(ch - '0');
        // Tests for overflow before it can happen. At v = 1844674407370955161 a digit of 5 still
        // fits and gives UINT64_MAX, while a digit of 6 lowers the bound to 1844674407370955160
        // and is refused.
        if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
        v = v * 10 + digit;
    }
    return v;
}

OstrelError core_device_error(CoreDeviceError::Kind kind, std::string text) {
    return OstrelError::core_device(CoreDeviceError{kind, std::move(text), 0});
}

}  // namespace

// Splits the text at its dots: "629.3" gives the components 629 and 3, a count of 2 and the text
// itself. A part that is not a number is left out and not counted, so "1.x.3" gives 1 and 3 with a
// count of 2, while stringValue keeps the full text.
XPCObject build_core_device_version(std::string_view text) {
    XpcArray components;
    for (std::size_t start = 0;;) {
        const auto dot = text.find('.', start);
        const auto part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (auto v = version_component(part)) components.push_back(XPCObject::uint64(*v));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // Taken before components is moved into the dictionary.
    const auto count = std::int64_t(components.size());
    return XpcDictionary{{"originalComponentsCount", XPCObject::int64(count)},
                         {"components", XPCObject(std::move(components))},
                         {"stringValue", XPCObject::string(std::string(text))}};
}

XPCObject wrap_int_value(std::int64_t value) { return XpcDictionary{{"int", XPCObject::int64(value)}}; }

// The action chooses the form: with one, the protocol version is 2 and an actionIdentifier is
// added; without one, the version is 0 and that key is absent. CoreDevice.action is an empty
// dictionary in both forms, and a missing input is sent as an empty dictionary too.
XPCObject build_core_device_request(std::string_view feature, std::optional<XpcDictionary> input,
                                    std::optional<std::string_view> action) {
    XpcDictionary d;
    d.set("CoreDevice.CoreDeviceDDIProtocolVersion", XPCObject::int64(action ? 2 : 0));
    d.set("CoreDevice.action", XpcDictionary());
    d.set("CoreDevice.coreDeviceVersion", build_core_device_version("629.3"));
    // This and the invocation identifier are made afresh for each request, so two requests with
    // the same input still differ.
    d.set("CoreDevice.deviceIdentifier", XPCObject::string(uuid_text(random_uuid_v4())));
    d.set("CoreDevice.featureIdentifier", XPCObject::string(std::string(feature)));
    d.set("CoreDevice.input", input ? XPCObject(std::move(*input)) : XPCObject(XpcDictionary()));
    d.set("CoreDevice.invocationIdentifier", XPCObject::string(uuid_text(random_uuid_v4())));
    if (action) d.set("CoreDevice.actionIdentifier", XPCObject::string(std::string(*action)));
    return d;
}

XpcDictionary build_media_stream_request(std::string_view type, std::string_view receiver_ip,
                                         std::uint16_t receiver_port, std::string_view sender_ip,
                                         std::uint16_t sender_port, XpcBytes offer,
                                         std::uint64_t client_supported_features, XpcUuid client_session_id,
                                         std::optional<std::uint64_t> display_id) {
    XpcDictionary options;
    // Option values are wrapped in a dictionary keyed by their type, such as {"int": 2}, while the
    // addresses, ports and other plain fields further down are bare XPC values.
    options.set("AVCMediaStreamNegotiatorTransportProtocolType", wrap_int_value(2));
    options.set("AVCMediaStreamNegotiatorAccessNetworkType", wrap_int_value(1));
    options.set("avcMediaStreamOptionClientSessionID", XpcDictionary{{"uuid", XPCObject::uuid(client_session_id)}});
    // The mode and the id go in together or not at all, since the mode "DisplayByID" needs an id
    // to point at.
    if (display_id) {
        options.set("CoreDeviceVideoDisplayMode", XpcDictionary{{"string", XPCObject::string("DisplayByID")}});
        options.set("VideoStreamForDisplayID", wrap_int_value(std::int64_t(*display_id)));
    }
    XpcDictionary d;
    d.set("receiverIP", XPCObject::string(std::string(receiver_ip)));
    d.set("receiverPort", XPCObject::uint64(receiver_port));
    d.set("senderIP", XPCObject::string(std::string(sender_ip)));
    d.set("senderPort", XPCObject::uint64(sender_port));
    d.set("timeout", XPCObject::uint64(3600));
    d.set("type", XPCObject::string(std::string(type)));
    d.set("direction", XPCObject::string("output"));
    d.set("negotiatorOffer", XPCObject::data(std::move(offer)));
    d.set("clientSupportedFeatures", XPCObject::uint64(client_supported_features));
    d.set("options", std::move(options));
    return d;
}

Result<plist::Value> core_device_output(const plist::Value& reply) {
    const auto* d = reply.as_dictionary();
    if (!d) {
        log()->warn("XPC response was not a dictionary");
        return fail(core_device_error(CoreDeviceError::Kind::MalformedField, "(root)"));
    }
    // An output wins even if an error stands beside it. Without one, the device's error is passed
    // on as text, and a reply with neither is reported as a missing field.
    if (const auto* output = d->find("CoreDevice.output")) return *output;
    log()->warn("XPC response did not have an output: {}", plist::debug_text(reply));
    if (const auto* error = d->find("CoreDevice.error"))
        return fail(core_device_error(CoreDeviceError::Kind::DeviceError, plist::debug_text(*error)));
    return fail(core_device_error(CoreDeviceError::Kind::MissingField, "CoreDevice.output"));
}

// Failures to send or receive come back unchanged; a reply that does arrive is judged by
// core_device_output. The connection is held by reference and must outlive the task.
Task<Result<plist::Value>> invoke_core_device_feature(XpcConnection& connection, std::string_view feature,
                                                      std::optional<XpcDictionary> input,
                                                      std::optional<std::string_view> action) {
    const auto request = build_core_device_request(feature, std::move(input), action);
    if (auto sent = co_await xpc_send_object(connection, request, true); !sent) co_return fail(sent.error());
    auto reply = co_await xpc_recv(connection);
    if (!reply) co_return fail(reply.error());
    co_return core_device_output(*reply);
}

Task<Result<plist::Value>> start_media_stream(XpcConnection& connection, XpcDictionary request) {
    co_return co_await invoke_core_device_feature(connection, start_media_stream_feature, std::move(request),
                                                  std::nullopt);
}

Task<Result<plist::Value>> stop_media_stream(XpcConnection& connection, std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    // Set up before the call starts, so the limit covers the sending as well as the wait for the
    // reply.
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    XpcDictionary input;
    input.set("stopAll", XPCObject::boolean(true));
    auto call =
        invoke_core_device_feature(connection, stop_media_stream_feature, std::move(input), media_stream_stop_action);
    // Whichever side finishes first cancels the other; index 0 is the call, index 1 the timer. A
    // failed call is still a finished one, since its error is a value, so it is returned at once
    // and not held until the limit. A timeout does not tell whether the device acted on the
    // request.
    auto outcome = co_await (std::move(call) || timer.async_wait(asio::use_awaitable));
    if (outcome.index() == 1) co_return fail(OstrelError::Kind::Timeout);
    co_return std::move(std::get<0>(outcome));
}

}  // namespace ostrel
