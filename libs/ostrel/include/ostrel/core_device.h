#pragma once
// CoreDevice feature invocation on the display service: the request
// envelope, the reading of its one reply, and the media-stream start and
// stop with their input dictionaries.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/xpc.h"
#include "ostrel/xpc_connection.h"

namespace ostrel {

inline constexpr std::string_view start_media_stream_feature = "com.apple.coredevice.feature.startmediastream";
inline constexpr std::string_view stop_media_stream_feature = "com.apple.coredevice.feature.stopmediastream";
inline constexpr std::string_view media_stream_stop_action = "com.apple.coredevice.action.mediastreamstop";

// {"originalComponentsCount", "components", "stringValue"} of a dotted text.
XPCObject build_core_device_version(std::string_view text);
XPCObject wrap_int_value(std::int64_t value);
XPCObject build_core_device_request(std::string_view feature, std::optional<XpcDictionary> input,
                                    std::optional<std::string_view> action);
XpcDictionary build_media_stream_request(std::string_view type, std::string_view receiver_ip,
                                         std::uint16_t receiver_port, std::string_view sender_ip,
                                         std::uint16_t sender_port, XpcBytes offer,
                                         std::uint64_t client_supported_features, XpcUuid client_session_id,
                                         std::optional<std::uint64_t> display_id);
// The output of a reply body, or the CoreDevice error it stands for.
Result<plist::Value> core_device_output(const plist::Value& reply);

Task<Result<plist::Value>> invoke_core_device_feature(XpcConnection& connection, std::string_view feature,
                                                      std::optional<XpcDictionary> input,
                                                      std::optional<std::string_view> action);
Task<Result<plist::Value>> start_media_stream(XpcConnection& connection, XpcDictionary request);
// Fails with Timeout when `limit` passes before the reply is read; the
// connection is then left mid-read and should be dropped.
Task<Result<plist::Value>> stop_media_stream(XpcConnection& connection, std::chrono::milliseconds limit);

}  // namespace ostrel
