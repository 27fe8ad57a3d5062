// The encoder choosers and the summary line from a phone's encoder list.
#include <gtest/gtest.h>

#include "android/encoder_catalog.h"

using namespace quillet;
namespace pa = pavoret::android;
using Mode = pa::EncoderMode;

namespace {

pa::EncoderInfo enc(std::string codec, std::string name, Mode mode) {
    pa::EncoderInfo e;
    e.codec = std::move(codec);
    e.name = std::move(name);
    e.mode = mode;
    return e;
}

}  // namespace

// A leading "c2" or "OMX" part is skipped when another part follows, and the next part is cut to
// 10 characters: "averyverylongname" becomes "averyveryl". An unknown mode adds no suffix.
TEST(EncoderCatalog, LabelsFromNamesAndKinds) {
    const std::pair<pa::EncoderInfo, const char*> cases[] = {
        {enc("h264", "c2.android.avc.encoder", Mode::Sw), "android sw"},
        {enc("h264", "OMX.qcom.video.encoder.avc", Mode::Hw), "qcom hw"},
        {enc("h264", "c2.exynos.h264.encoder", Mode::Hybrid), "exynos hybrid"},
        {enc("h264", "averyverylongname", Mode::Unknown), "averyveryl"},
        {enc("h264", "mediatek.avc", Mode::Hw), "mediatek hw"},
        {enc("h264", "OMX", Mode::Unknown), "OMX"},
    };
    for (const auto& [e, label] : cases) EXPECT_EQ(encoder_label(e), label) << e.name;
}

TEST(EncoderCatalog, ChoosersAndSummary) {
    // No list: only "Auto".
    const auto none = encoder_choices(nullptr, "h264", true);
    EXPECT_EQ(none.values, std::vector<std::string>{""});
    EXPECT_EQ(none.labels, std::vector<std::string>{"Auto"});
    EXPECT_TRUE(none.codecs.empty());
    EXPECT_EQ(none.summary, "");

    // Seven H.264 encoders: five after "Auto", hardware first.
    std::vector<pa::EncoderInfo> seven;
    // The hardware encoder is added last, so finding it right after "Auto" proves the sorting.
    for (int i = 0; i < 6; ++i) seven.push_back(enc("h264", "c2.v" + std::to_string(i) + ".avc", Mode::Sw));
    seven.push_back(enc("h264", "OMX.qcom.avc", Mode::Hw));
    const auto many = encoder_choices(&seven, "auto", true);
    // "Auto" plus five of the seven encoders makes 6; the last two software ones are cut.
    ASSERT_EQ(many.values.size(), 6u);
    EXPECT_EQ(many.values[1], "OMX.qcom.avc");
    EXPECT_EQ(many.labels[1], "qcom hw");
    EXPECT_EQ(many.labels[2], "v0 sw");

    const std::vector<pa::EncoderInfo> mixed{
        enc("h264", "c2.android.avc.encoder", Mode::Sw), enc("h264", "c2.qti.avc.encoder", Mode::Hw),
        enc("h265", "c2.qti.hevc.encoder", Mode::Hw), enc("av1", "c2.android.av1.encoder", Mode::Sw)};
    // The values hold encoders of the chosen codec alone, while the summary counts every codec in
    // the list.
    const auto with_hevc = encoder_choices(&mixed, "h265", true);
    EXPECT_EQ(with_hevc.values, (std::vector<std::string>{"", "c2.qti.hevc.encoder"}));
    EXPECT_EQ(with_hevc.codecs, (std::vector<std::string>{"h264", "h265"}));
    EXPECT_EQ(with_hevc.summary, "H.264: 2 (1 hw) · H.265: 1 (1 hw) · AV1: 1 (0 hw), no PC decoder");
    // The last argument tells whether the PC can decode H.265. AV1 has no decoder here either, so
    // asking for it falls back to the H.264 encoders, again with hardware first.
    const auto without_hevc = encoder_choices(&mixed, "av1", false);
    EXPECT_EQ(without_hevc.values, (std::vector<std::string>{"", "c2.qti.avc.encoder", "c2.android.avc.encoder"}));
    EXPECT_EQ(without_hevc.codecs, std::vector<std::string>{"h264"});
    // The counts stay the same without the decoder; H.265 just gains the note and leaves the codec
    // choices.
    EXPECT_EQ(without_hevc.summary, "H.264: 2 (1 hw) · H.265: 1 (1 hw), no PC decoder · AV1: 1 (0 hw), no PC decoder");
}
