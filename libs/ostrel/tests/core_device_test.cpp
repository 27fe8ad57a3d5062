// CoreDevice feature calls: the request envelope and its inputs, the
// reading of every reply shape, and the media-stream start and stop against
// the fake display service.
#include <gtest/gtest.h>

#include <regex>

#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <ios-testbed/fake_coredevice.h>
#include <pavoret-testing/log_capture.h>

#include "ostrel/core_device.h"
#include "run.h"
#include "xpc_client.h"

using namespace ostrel;
using ostrel::testing::connect_to;
using ostrel::testing::run;
using pavoret::testbed::FakeXpcService;
using pavoret::testbed::xpc_shape;
using plist::Dictionary;
using plist::Value;
using K = OstrelError::Kind;

namespace {

// Compared as one string with xpc_shape, whose text follows field order, so an added, renamed,
// retyped or moved envelope field fails the test.
const std::string envelope_shape =
    "CoreDevice.CoreDeviceDDIProtocolVersion:Int64,CoreDevice.action:Dictionary,"
    "CoreDevice.coreDeviceVersion:Dictionary,CoreDevice.deviceIdentifier:String,"
    "CoreDevice.featureIdentifier:String,CoreDevice.input:Dictionary,CoreDevice.invocationIdentifier:String";

// Dereferences the lookup unchecked, so a missing key is undefined behaviour rather than a failed
// expectation; the tests compare the shape before they use it. The reference points into d, which
// has to outlive it.
const XPCObject& at(const XPCObject& d, const char* key) { return *d.as_dictionary()->find(key); }

}  // namespace

// The text is split at dots, and a piece is kept when it parses as an unsigned 64-bit number, with
// a leading plus allowed; other pieces are dropped without an error. So 1.-2.+3 gives {1, 3}, and
// 18446744073709551616, one above the maximum, disappears while the 1 after it stays.
TEST(CoreDevice, VersionRecords) {
    const struct {
        const char* text;
        std::vector<std::uint64_t> components;
    } cases[] = {
        {"629.3", {629, 3}},
        {"1.x.3", {1, 3}},
        {"1..2", {1, 2}},
        {"+7", {7}},
        {"", {}},
        {"+", {}},
        {"18446744073709551616.1", {1}},
        {"18446744073709551615", {18446744073709551615u}},
        {"1.-2.+3", {1, 3}},
    };
    for (const auto& c : cases) {
        const auto v = build_core_device_version(c.text);
        EXPECT_EQ(xpc_shape(v), "originalComponentsCount:Int64,components:Array,stringValue:String");
        std::vector<std::uint64_t> got;
        for (const auto& x : *at(v, "components").as_array()) got.push_back(*x.as_uint64());
        EXPECT_EQ(got, c.components) << c.text;
        // The count follows the parsed components, not the pieces of text: 1.x.3 has three pieces
        // but reports 2, while stringValue keeps the text unchanged.
        EXPECT_EQ(*at(v, "originalComponentsCount").as_int64(), std::int64_t(c.components.size()));
        EXPECT_EQ(*at(v, "stringValue").as_string(), c.text);
    }
}

TEST(CoreDevice, RequestEnvelopes) {
    const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    // A null inside the input has to survive as a field of its own, which the k:Null shape below
    // checks.
    const auto start =
        build_core_device_request(start_media_stream_feature, XpcDictionary{{"k", XPCObject::null()}}, std::nullopt);
    EXPECT_EQ(xpc_shape(start), envelope_shape);
    EXPECT_EQ(*at(start, "CoreDevice.CoreDeviceDDIProtocolVersion").as_int64(), 0);
    EXPECT_TRUE(at(start, "CoreDevice.action").as_dictionary()->empty());
    EXPECT_TRUE(at(start, "CoreDevice.coreDeviceVersion") == build_core_device_version("629.3"));
    EXPECT_EQ(*at(start, "CoreDevice.featureIdentifier").as_string(), "com.apple.coredevice.feature.startmediastream");
    EXPECT_EQ(xpc_shape(at(start, "CoreDevice.input")), "k:Null");
    // Passing an action identifier changes two things: the identifier is appended after the common
    // fields, and the protocol version becomes 2 where the start request has 0. The omitted input
    // still travels as an empty dictionary.
    const auto stop = build_core_device_request(stop_media_stream_feature, std::nullopt, media_stream_stop_action);
    EXPECT_EQ(xpc_shape(stop), envelope_shape + ",CoreDevice.actionIdentifier:String");
    EXPECT_EQ(*at(stop, "CoreDevice.CoreDeviceDDIProtocolVersion").as_int64(), 2);
    EXPECT_EQ(*at(stop, "CoreDevice.actionIdentifier").as_string(), "com.apple.coredevice.action.mediastreamstop");
    EXPECT_TRUE(at(stop, "CoreDevice.input").as_dictionary()->empty());
    // Two requests with two identifiers each give 4 set members when none repeats, so a UUID
    // reused between fields or requests would lower the count.
    std::set<std::string> ids;
    for (const auto* r : {&start, &stop})
        for (const char* key : {"CoreDevice.deviceIdentifier", "CoreDevice.invocationIdentifier"}) {
            const auto& id = *at(*r, key).as_string();
            EXPECT_TRUE(std::regex_match(id, v4)) << id;
            ids.insert(id);
        }
    EXPECT_EQ(ids.size(), 4u);
    EXPECT_EQ(xpc_shape(wrap_int_value(-5)), "int:Int64");
}

TEST(CoreDevice, MediaStreamRequests) {
    const XpcUuid session = random_uuid_v4();
    // The receiver's address and port come before the sender's. The ports differ, so swapping the
    // pairs would put 50000 in receiverPort. No display is given, which leaves three options.
    const auto audio = XPCObject(
        build_media_stream_request("audio", "fd00::1", 40000, "fd00::2", 50000, {1, 2, 3}, 140, session, std::nullopt));
    EXPECT_EQ(xpc_shape(audio),
              "receiverIP:String,receiverPort:UInt64,senderIP:String,senderPort:UInt64,timeout:UInt64,type:String,"
              "direction:String,negotiatorOffer:Data,clientSupportedFeatures:UInt64,options:Dictionary");
    EXPECT_EQ(*at(audio, "receiverPort").as_uint64(), 40000u);
    EXPECT_EQ(*at(audio, "senderPort").as_uint64(), 50000u);
    EXPECT_EQ(*at(audio, "timeout").as_uint64(), 3600u);
    EXPECT_EQ(*at(audio, "direction").as_string(), "output");
    EXPECT_EQ(*at(audio, "negotiatorOffer").as_data(), (XpcBytes{1, 2, 3}));
    EXPECT_EQ(*at(audio, "clientSupportedFeatures").as_uint64(), 140u);
    const auto& options = at(audio, "options");
    EXPECT_EQ(xpc_shape(options),
              "AVCMediaStreamNegotiatorTransportProtocolType:Dictionary,AVCMediaStreamNegotiatorAccessNetworkType:"
              "Dictionary,avcMediaStreamOptionClientSessionID:Dictionary");
    EXPECT_TRUE(at(options, "AVCMediaStreamNegotiatorTransportProtocolType") == wrap_int_value(2));
    EXPECT_TRUE(at(options, "AVCMediaStreamNegotiatorAccessNetworkType") == wrap_int_value(1));
    EXPECT_EQ(*at(at(options, "avcMediaStreamOptionClientSessionID"), "uuid").as_uuid(), session);

    // Passing display 1 adds two entries after the three common options, at positions 3 and 4. The
    // size is asserted first because they are read by index.
    const auto video =
        XPCObject(build_media_stream_request("video", "fd00::1", 40001, "fd00::2", 50001, {}, 140, session, 1));
    const auto& vo = *at(video, "options").as_dictionary();
    ASSERT_EQ(vo.size(), 5u);
    EXPECT_EQ(vo.entries()[3].first, "CoreDeviceVideoDisplayMode");
    EXPECT_TRUE(vo.entries()[3].second == XPCObject(XpcDictionary{{"string", XPCObject::string("DisplayByID")}}));
    EXPECT_EQ(vo.entries()[4].first, "VideoStreamForDisplayID");
    EXPECT_TRUE(vo.entries()[4].second == wrap_int_value(1));
}

TEST(CoreDevice, EveryReplyShape) {
    // Has to exist before the decoding calls, since the log lines they write are counted at the
    // end.
    pavoret::testing::LogCapture logs;
    const Dictionary device_error{{"NSLocalizedDescription", Value("A call is currently in progress \"now\"")},
                                  {"code", Value(9022)}};
    const struct {
        Value reply;
        std::optional<Value> output;
        const char* text;
    } cases[] = {
        {Value(Dictionary{{"CoreDevice.error", Value(1)}, {"CoreDevice.output", Value("ok")}}), Value("ok"), ""},
        {Value(Dictionary{{"CoreDevice.output", Value(plist::Array{})}}), Value(plist::Array{}), ""},
        {Value(Dictionary{{"other", Value(1)}}), std::nullopt,
         "device response missing required field `CoreDevice.output`"},
        {Value(plist::Array{}), std::nullopt, "device response field `(root)` had an unexpected type or shape"},
        {Value(Dictionary{{"CoreDevice.error", Value(device_error)}}), std::nullopt,
         "device returned an error: Dictionary({\"NSLocalizedDescription\": String(\"A call is currently in progress "
         "\\\"now\\\"\"), \"code\": Integer(9022)})"},
    };
    // A present output settles the result even beside CoreDevice.error, as the first case shows.
    // Without an output the error is reported, and a reply with neither reports the missing field.
    for (const auto& c : cases) {
        auto r = core_device_output(c.reply);
        if (c.output) {
            EXPECT_TRUE(r && *r == *c.output) << plist::debug_text(c.reply);
            continue;
        }
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().kind(), K::CoreDevice);
        EXPECT_EQ(r.error().display(), c.text);
    }
    // The array reply logs the first message once. The second comes from the two dictionaries
    // without an output, the one holding "other" and the one holding the device error.
    EXPECT_EQ(logs.count("XPC response was not a dictionary"), 1u);
    EXPECT_EQ(logs.count("XPC response did not have an output: Dictionary({"), 2u);
    // The diagnostic form escapes the rendering once more.
    const auto diagnostic = core_device_output(cases[4].reply).error().debug();
    EXPECT_NE(diagnostic.find("String(\\\""), std::string::npos) << diagnostic;
    EXPECT_NE(diagnostic.find("Integer(9022)"), std::string::npos) << diagnostic;
    // Searching backwards from position 0 can match at the start alone, so a result of 0 means the
    // text begins with this prefix.
    EXPECT_EQ(diagnostic.rfind("CoreDevice(DeviceError(\"", 0), 0u) << diagnostic;
}

TEST(CoreDevice, StartAndStopAgainstTheDisplayService) {
    FakeXpcService fake;
    // The fake echoes the feature name it received, so finding the expected name in the result
    // proves both that the right feature was requested and that the reply was unwrapped from
    // CoreDevice.output.
    fake.set_script(pavoret::testbed::reply_script([](const pavoret::testbed::XpcReceived& m) -> std::optional<Value> {
        const auto& feature = *m.body->as_dictionary()->find("CoreDevice.featureIdentifier")->as_string();
        return Value(Dictionary{{"CoreDevice.output", Value(Dictionary{{"feature", Value(feature)}})}});
    }));
    const auto request =
        build_media_stream_request("video", "fd00::1", 40001, "fd00::2", 50001, {9}, 140, random_uuid_v4(), 1);
    // The closure is a temporary that lives until run returns, so the coroutine can use its
    // reference captures until it finishes.
    run([&]() -> Task<void> {
        auto c = co_await connect_to(fake);
        auto started = co_await start_media_stream(c, request);
        EXPECT_TRUE(started) << started.error().debug();
        if (started) {
            EXPECT_EQ(*started->as_dictionary()->find("feature")->as_string(), start_media_stream_feature);
        }
        auto stopped = co_await stop_media_stream(c, std::chrono::seconds(3));
        EXPECT_TRUE(stopped) << stopped.error().debug();
        if (stopped) {
            EXPECT_EQ(*stopped->as_dictionary()->find("feature")->as_string(), stop_media_stream_feature);
        }
    }());
    // Keeps the messages that ask for a reply, expected to be the two feature calls in the order
    // they were made; other traffic is left out of the count.
    std::vector<pavoret::testbed::XpcReceived> calls;
    for (auto& m : fake.messages())
        if (m.flags & XPCFlags::WantingReply) calls.push_back(std::move(m));
    ASSERT_EQ(calls.size(), 2u);
    for (const auto& m : calls) {
        EXPECT_EQ(m.stream, 1u);
        EXPECT_EQ(m.flags, 0x10101u);
        EXPECT_EQ(m.msg_id, 1u);
    }
    EXPECT_EQ(xpc_shape(*calls[0].body), envelope_shape);
    EXPECT_TRUE(at(*calls[0].body, "CoreDevice.input") == XPCObject(request));
    EXPECT_EQ(xpc_shape(*calls[1].body), envelope_shape + ",CoreDevice.actionIdentifier:String");
    // Stopping takes no input from the caller; it sends a single stopAll flag.
    EXPECT_EQ(xpc_shape(at(*calls[1].body, "CoreDevice.input")), "stopAll:Bool");
}

TEST(CoreDevice, StopAgainstASilentServiceTimesOut) {
    // No script is set, so the fake gives no answer and the timeout passed in has to end the call.
    FakeXpcService fake;
    const auto began = std::chrono::steady_clock::now();
    auto r = run([&]() -> Task<Result<Value>> {
        auto c = co_await connect_to(fake);
        co_return co_await stop_media_stream(c, std::chrono::seconds(3));
    }());
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), K::Timeout);
    // The clock starts before connecting, so the 500 ms of slack covers the connection as well.
    // The lower bound shows that the call waited its full three seconds.
    EXPECT_LT(took, std::chrono::milliseconds(3500));
    EXPECT_GE(took, std::chrono::milliseconds(3000));
}
