// The screen session's pure parts: start-error wording, the RTCP target of
// a start answer, call ids, and the hand-over of access units.
#include <gtest/gtest.h>

#include <regex>

#include <pavoret-testing/log_capture.h>

#include "pavoret-apple/screen.h"

using namespace pavoret::apple;
namespace plist = ostrel::plist;
using plist::Dictionary;
using plist::Value;

namespace {

// Puts a four-byte start code before each NAL, so nal_unit({vps, sps}) gives 00 00 00 01 40 01 0C
// 00 00 00 01 42 01 01. Inputs and expected outputs come from this same helper, so the comparisons
// below are byte for byte.
AccessUnit nal_unit(std::initializer_list<std::vector<std::uint8_t>> nals) {
    AccessUnit out;
    for (const auto& n : nals) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), n.begin(), n.end());
    }
    return out;
}
// In HEVC the NAL type is bits 1 to 6 of the first byte: 0x40 >> 1 is 32 (VPS), 0x42 gives 33
// (SPS), 0x44 gives 34 (PPS), 0x26 gives 19 (an IDR picture), 0x02 gives 1 (a trailing picture)
// and 0x46 gives 35 (a delimiter). Changing a first byte changes what the forwarder sees.
const std::vector<std::uint8_t> vps = {0x40, 0x01, 0x0C}, sps = {0x42, 0x01, 0x01}, pps = {0x44, 0x01, 0xC1},
                                idr = {0x26, 0x01, 0xAF}, trail = {0x02, 0x01, 0xD0}, aud = {0x46, 0x01, 0x50};

}  // namespace

TEST(MediaStreamError, Wording) {
    // 300 characters, of which 200 are wanted: all 150 a's and the first 50 b's.
    const std::string long_text = std::string(150, 'a') + std::string(150, 'b');
    // These 250 characters take 500 bytes, and 400 bytes are wanted, which is 200 whole
    // characters. The limit therefore counts characters, not bytes, and must not cut one in half.
    std::string wide;  // 250 two-byte characters
    for (int i = 0; i < 250; ++i) wide += "\xC3\xA9";
    const struct {
        std::string text, want;
    } cases[] = {
        {"CoreDevice(DeviceError(\"... Integer(9022) ...\"))", phone_call_text},
        {"A call is currently in progress", phone_call_text},
        {R"(x {\"NSLocalizedDescription\": String(\"The display is asleep\"), \"code\": Integer(3)})",
         "The display is asleep"},
        {R"(NSLocalizedDescription: String(\"cut at the end)", "cut at the end"},
        {"String(\\\"before\\\") NSLocalizedDescription without its marker",
         "String(\\\"before\\\") NSLocalizedDescription without its marker"},
        {long_text, long_text.substr(0, 200)},
        {wide, wide.substr(0, 400)},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(map_media_stream_error(c.text), c.want) << c.text;
}

TEST(MediaStreamError, TheRtcpTargetOfAStartAnswer) {
    // The remote SSRC here needs 33 bits: 0x123456789 must come out as its low 32 bits,
    // 0x23456789.
    const auto config = [](Value port) {
        return Value(Dictionary{
            {"SourcePort", port}, {"RemoteSSRC", Value(std::int64_t(0x1'2345'6789))}, {"LocalSSRC", Value(7)}});
    };
    // streamConfig must be found below nested dictionaries and inside an array. A port above 16
    // bits keeps its low bits, so 0x10010 becomes 0x10. A port given as text, missing SSRCs, a
    // config under another key and an integer above the signed 64-bit range all give no target.
    const struct {
        Value answer;
        std::optional<RtcpTarget> want;
    } cases[] = {
        {Value(Dictionary{{"a", Value(Dictionary{{"b", Value(Dictionary{{"streamConfig", config(Value(50000))}})}})}}),
         RtcpTarget{50000, 0x2345'6789, 7}},
        {Value(Dictionary{
             {"list", Value(plist::Array{Value(1), Value(Dictionary{{"streamConfig", config(Value(0x1'0010))}})})}}),
         RtcpTarget{0x10, 0x2345'6789, 7}},
        {Value(Dictionary{{"streamConfig", config(Value("50000"))}}), std::nullopt},
        {Value(Dictionary{{"streamConfig", Value(Dictionary{{"SourcePort", Value(1)}})}}), std::nullopt},
        {Value(Dictionary{{"other", config(Value(1))}}), std::nullopt},
        {Value(Dictionary{{"streamConfig", config(Value(plist::Integer::from_unsigned(~0ull)))}}), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(read_rtcp_target(c.answer), c.want) << plist::debug_text(c.answer);
    // The dictionary's own entry wins over a deeper one that comes first.
    const Value both(Dictionary{{"x", Value(Dictionary{{"k", Value(1)}})}, {"k", Value(2)}});
    EXPECT_EQ(*find_property_key(both, "k")->as_integer(), plist::Integer(2));
}

TEST(MediaStreamError, CallIdsAreFreshUpperCaseVersion4Uuids) {
    // The fixed 4 is the UUID version, and the digit from 8, 9, A or B carries the variant bits.
    // Lower-case hex does not match.
    const std::regex v4("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    const std::string a = new_call_id(), b = new_call_id();
    EXPECT_TRUE(std::regex_match(a, v4)) << a;
    EXPECT_NE(a, b);
}

TEST(ForwardAccessUnit, KeyFrameRequestsAndParameterSets) {
    pavoret::testing::LogCapture logs;
    VideoForwarder f;
    const auto t0 = Clock::now();
    // No channel: dropped, but the sets are kept and the mark returned.
    EXPECT_TRUE(forward_hevc_access_unit(f, nal_unit({vps, sps, pps, idr}), t0));
    EXPECT_EQ(f.parameter_sets, nal_unit({vps, sps, pps}));
    EXPECT_TRUE(f.unit_seen);

    auto [tx, rx] = video_channel(8);
    f.video.emplace(std::move(tx));
    // An open request holds back pictures until a key frame comes. The times are passed in by
    // hand, so the 37 ms in the log line is exact and the test needs no sleep.
    f.keyframe_requested = t0;
    EXPECT_FALSE(forward_hevc_access_unit(f, nal_unit({aud, trail}), t0)) << "a P picture while a key frame is due";
    EXPECT_TRUE(forward_hevc_access_unit(f, nal_unit({aud, idr}), t0 + std::chrono::milliseconds(37)));
    EXPECT_FALSE(f.keyframe_requested);
    EXPECT_EQ(logs.count("apple: keyframe 37 ms after the request"), 1u);
    // The result tells whether the unit was a key frame, not whether it was sent: this picture
    // goes out and still gives false.
    EXPECT_FALSE(forward_hevc_access_unit(f, nal_unit({trail}), t0));

    AccessUnit got;
    ASSERT_EQ(rx.receive(got, std::chrono::milliseconds(0)), ReceiveStatus::Unit);
    EXPECT_EQ(got, nal_unit({vps, sps, pps, aud, idr})) << "the cached sets go in front";
    ASSERT_EQ(rx.receive(got, std::chrono::milliseconds(0)), ReceiveStatus::Unit);
    EXPECT_EQ(got, nal_unit({trail}));
    EXPECT_EQ(rx.receive(got, std::chrono::milliseconds(0)), ReceiveStatus::TimedOut) << "the P picture was dropped";

    // A unit with its own sets goes out as it is, and its sets are the new ones.
    const std::vector<std::uint8_t> sps2 = {0x42, 0x01, 0x02};
    // The last NAL is a single byte, shorter than the two-byte HEVC header, and must still pass
    // through unchanged.
    EXPECT_TRUE(forward_hevc_access_unit(f, nal_unit({vps, sps2, pps, idr, {0x26}}), t0));
    ASSERT_EQ(rx.receive(got, std::chrono::milliseconds(0)), ReceiveStatus::Unit);
    EXPECT_EQ(got, nal_unit({vps, sps2, pps, idr, {0x26}}));
    EXPECT_EQ(f.parameter_sets, nal_unit({vps, sps2, pps}));
}
