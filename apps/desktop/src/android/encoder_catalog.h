#pragma once
// The codec and encoder choosers of the Android video settings, filled from
// the current phone's encoder list.
#include <string>
#include <string_view>
#include <vector>

#include <pavoret-android/encoders.h>

#include "shell/window.h"
#include "shell/app_state.h"

namespace quillet {

// A phone's encoder list as AppState caches it per device.
struct EncoderList {
    std::vector<pavoret::android::EncoderInfo> encoders;
};

struct EncoderChoices {
    std::vector<std::string> values{""};  // "" (automatic) first
    std::vector<std::string> labels{"Auto"};
    std::vector<std::string> codecs;
    std::string summary;
};

// "qcom hw", "android sw", "exynos hybrid", or the vendor alone.
std::string encoder_label(const pavoret::android::EncoderInfo& e);
// `list` absent: only "Auto". `codec_pref` is the "androidCodec" preference.
EncoderChoices encoder_choices(const std::vector<pavoret::android::EncoderInfo>* list, std::string_view codec_pref,
                               bool hevc_decoder);
// Writes the choices of the current device into the EncoderCatalog global.
void refresh_stream_labels(MainWindow& w);

}  // namespace quillet
