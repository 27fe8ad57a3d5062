/*
 * Turns a phone's encoder list into the texts of the video settings. The refresh looks up the list
 * cached under the current device key, has the choices built from it and writes them to the
 * window's catalog. Without a cached list the defaults stay, which leaves the automatic choice
 * alone. Values and labels run in parallel, so an entry added to one needs its partner at the same
 * index in the other.
 */
#include "android/encoder_catalog.h"

#include <quillet-ui/main_window.h>

#include "shell/translations.h"
#include "shell/window_prefs.h"

namespace quillet {

namespace pa = pavoret::android;

namespace {

QStringList qlist(const std::vector<std::string>& v) {
    QStringList out;
    for (const auto& s : v) out << QString::fromStdString(s);
    return out;
}

}  // namespace

// "OMX.qcom.video" splits at the dots into "OMX", "qcom", "video"; the leading "OMX" or "c2" is
// skipped, giving "qcom". A name without such a prefix uses its first part.
std::string encoder_label(const pa::EncoderInfo& e) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const auto dot = e.name.find('.', start);
        parts.push_back(
            std::string_view(e.name).substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    std::string vendor;
    if (parts.size() >= 2) vendor = parts[0] == "OMX" || parts[0] == "c2" ? parts[1] : parts[0];
    else if (parts.size() == 1) vendor = parts[0];
    // Reached by an empty name, or by one such as "OMX." whose second part is empty.
    if (vendor.empty()) vendor = "?";
    // At most 10 characters, not cutting a UTF-8 sequence.
    std::size_t cut = 0;
    for (int chars = 0; cut < vendor.size() && chars < 10; ++chars) {
        ++cut;
        while (cut < vendor.size() && (static_cast<unsigned char>(vendor[cut]) & 0xC0) == 0x80) ++cut;
    }
    vendor.resize(cut);
    switch (e.mode) {
    case pa::EncoderMode::Hw: return vendor + " hw";
    case pa::EncoderMode::Hybrid: return vendor + " hybrid";
    case pa::EncoderMode::Sw: return vendor + " sw";
    case pa::EncoderMode::Unknown: break;
    }
    return vendor;
}

EncoderChoices encoder_choices(const std::vector<pa::EncoderInfo>* list, std::string_view codec_pref,
                               bool hevc_decoder) {
    EncoderChoices out;
    if (!list) return out;
    // Any preference other than "h265" lists the H.264 encoders.
    const std::string codec = codec_pref == "h265" ? "h265" : "h264";
    const auto encoders = pa::encoders_for_codec(*list, codec);
    // Five at most, so six entries with "Auto".
    for (std::size_t i = 0; i < encoders.size() && i < 5; ++i) {
        out.values.push_back(encoders[i].name);
        out.labels.push_back(encoder_label(encoders[i]));
    }
    out.codecs = pa::video_codec_candidates(*list, hevc_decoder, false);
    const std::pair<const char*, const char*> names[] = {{"h264", "H.264"}, {"h265", "H.265"}, {"av1", "AV1"}};
    for (const auto& [id, display] : names) {
        std::size_t total = 0, hw = 0;
        for (const auto& e : *list) {
            if (e.is_audio || e.codec != id) continue;
            ++total;
            // Hybrid and unknown modes count as hardware here: three H.264 encoders, one of them
            // Sw, give "H.264: 3 (2 hw)".
            if (e.mode != pa::EncoderMode::Sw) ++hw;
        }
        if (total == 0) continue;
        std::string part = std::string(display) + ": " + std::to_string(total) + " (" + std::to_string(hw) + " hw)";
        if ((std::string_view(id) == "h265" && !hevc_decoder) || std::string_view(id) == "av1")
            part += tr(", no PC decoder");
        if (!out.summary.empty()) out.summary += " · ";
        out.summary += part;
    }
    return out;
}

void refresh_stream_labels(MainWindow& w) {
    // The shared pointer keeps the list alive after the read, even if android_pump replaces the
    // cached entry.
    const auto list = read_app_state([](const AppState& s) -> std::shared_ptr<EncoderList> {
        if (!s.encoder_device_key) return nullptr;
        const auto it = s.encoder_lists.find(*s.encoder_device_key);
        return it == s.encoder_lists.end() ? nullptr : it->second;
    });
    const EncoderChoices c =
        encoder_choices(list ? &list->encoders : nullptr, window_prefs(w).androidCodec, w.hevc_available());
    auto& catalog = w.encoder_catalog();
    catalog.set_choice_values(qlist(c.values));
    catalog.set_choice_labels(qlist(c.labels));
    catalog.set_encoders(qlist(c.codecs));
    catalog.set_summary(QString::fromStdString(c.summary));
}

}  // namespace quillet
