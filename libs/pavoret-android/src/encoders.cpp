/*
 * Decides in which order video codecs and encoders are tried on a phone. list_encoders pushes the
 * server, runs it and reads its output line by line into encoder records. choose_codec_and_encoder
 * turns such a list, or the lack of one, and the profile's wishes into a plan of attempts. The
 * plan runs from the most wanted attempt to h264 with no named encoder as the last resort, without
 * duplicates. The other functions filter lists or write lists and plans as text.
 */
#include "pavoret-android/encoders.h"

#include <algorithm>

#include <fmt/format.h>

#include "pavoret-android/mirror.h"
#include "text.h"

namespace pavoret::android {
namespace {

bool contains(const std::vector<Attempt>& plan, const Attempt& a) {
    return std::find(plan.begin(), plan.end(), a) != plan.end();
}

// Accepts lines such as "--video-codec=h264 --video-encoder=x.y (hw) [vendor]" and gives nullopt
// for the rest, so log lines mixed into the output drop out. The two options must agree: an audio
// codec followed by a video encoder is refused.
std::optional<EncoderInfo> parse_encoder_line(std::string_view raw) {
    const std::string_view line = text::trim(raw);
    // Both option texts are 14 characters long with their dashes, so a shorter line can hold
    // neither, and the fixed offsets 2 and 14 stay within the text.
    if (!line.starts_with("--") || line.size() <= 13) return std::nullopt;
    const std::string_view kind = line.substr(2, 12);
    bool audio;
    if (kind == "video-codec=") audio = false;
    else if (kind == "audio-codec=") audio = true;
    else return std::nullopt;

    std::string_view rest = line.substr(14);
    const std::size_t space = rest.find(' ');
    if (space == std::string_view::npos || space == 0) return std::nullopt;
    EncoderInfo info;
    info.codec = std::string(rest.substr(0, space));
    info.is_audio = audio;
    rest = rest.substr(space + 1);

    const std::string_view key = audio ? "--audio-encoder=" : "--video-encoder=";
    if (!rest.starts_with(key) || rest.size() <= key.size()) return std::nullopt;
    rest = rest.substr(key.size());
    // With no blank after the name, end is npos. substr then takes the whole rest, and the entry
    // is returned without mode, alias or vendor mark.
    const std::size_t end = text::find_space(rest);
    info.name = std::string(rest.substr(0, end));
    if (info.name.empty()) return std::nullopt;
    if (end == std::string_view::npos) return info;

    const std::string_view tail = text::trim(rest.substr(end));
    // The mode counts only at the very start of the tail; other text there leaves the default
    // mode.
    if (tail.starts_with("(hw)")) info.mode = EncoderMode::Hw;
    else if (tail.starts_with("(sw)")) info.mode = EncoderMode::Sw;
    else if (tail.starts_with("(hybrid)")) info.mode = EncoderMode::Hybrid;
    constexpr std::string_view alias = "(alias for ";
    // The alias note may stand anywhere in the tail. Without its closing bracket it is ignored.
    if (const std::size_t at = tail.find(alias); at != std::string_view::npos) {
        const std::string_view after = tail.substr(at + alias.size());
        if (const std::size_t close = after.find(')'); close != std::string_view::npos)
            info.alias_for = std::string(text::trim(after.substr(0, close)));
    }
    info.vendor = tail.find("[vendor]") != std::string_view::npos;
    return info;
}

}  // namespace

std::string_view encoder_mode_word(EncoderMode mode) {
    switch (mode) {
    case EncoderMode::Hw: return "hw";
    case EncoderMode::Hybrid: return "hybrid";
    case EncoderMode::Sw: return "sw";
    case EncoderMode::Unknown: break;
    }
    return "";
}

// Doubled braces are fmt's escape for single ones, so the result reads Attempt { codec: "h264",
// encoder: None }.
std::string attempt_debug(const Attempt& a) {
    return fmt::format("Attempt {{ codec: \"{}\", encoder: {} }}", a.codec,
                       a.encoder ? fmt::format("Some(\"{}\")", *a.encoder) : std::string("None"));
}

std::string plan_debug(const std::vector<Attempt>& plan) {
    std::string out = "[";
    for (std::size_t i = 0; i < plan.size(); ++i) out += (i ? ", " : "") + attempt_debug(plan[i]);
    return out + "]";
}

// An unknown mode shows as empty brackets, as in "h264:x.y()".
std::string encoder_list_text(const std::vector<EncoderInfo>& list) {
    std::string out;
    for (const auto& e : list)
        out += fmt::format("{}{}:{}({})", out.empty() ? "" : " ", e.codec, e.name, encoder_mode_word(e.mode));
    return out;
}

std::vector<EncoderInfo> parse_encoder_list(std::string_view text) {
    std::vector<EncoderInfo> out;
    for (std::string_view line : text::split_lines(text))
        if (auto info = parse_encoder_line(line)) out.push_back(std::move(*info));
    return out;
}

// h264 is in the result even if the list has no entry for it. The other two need both the
// permission and a listed video encoder.
std::vector<std::string> video_codec_candidates(const std::vector<EncoderInfo>& list, bool allow_h265, bool allow_av1) {
    auto has = [&](std::string_view codec) {
        return std::any_of(list.begin(), list.end(),
                           [&](const EncoderInfo& e) { return !e.is_audio && e.codec == codec; });
    };
    std::vector<std::string> out = {"h264"};
    if (allow_h265 && has("h265")) out.emplace_back("h265");
    if (allow_av1 && has("av1")) out.emplace_back("av1");
    return out;
}

std::vector<EncoderInfo> encoders_for_codec(const std::vector<EncoderInfo>& list, std::string_view codec) {
    std::vector<EncoderInfo> out;
    for (const auto& e : list)
        if (!e.is_audio && e.codec == codec) out.push_back(e);
    // The order of the EncoderMode enumerators is the order of preference here, so moving them
    // changes which encoder is tried first. The stable sort keeps the list's own order within one
    // mode.
    std::stable_sort(out.begin(), out.end(),
                     [](const EncoderInfo& a, const EncoderInfo& b) { return a.mode < b.mode; });
    return out;
}

std::vector<Attempt> choose_codec_and_encoder(std::string_view profile_codec, std::string_view profile_encoder,
                                              const std::optional<std::vector<EncoderInfo>>& list, bool allow_h265,
                                              bool allow_av1) {
    // A wish that is not allowed, like an unknown codec name, becomes h264.
    const std::string wished = profile_codec == "av1" && allow_av1     ? "av1"
                               : profile_codec == "h265" && allow_h265 ? "h265"
                                                                       : "h264";
    std::vector<Attempt> plan;
    // Duplicates and entries beyond the limit are dropped silently, so the steps below can offer
    // entries without checking, and earlier ones win.
    auto add = [&](Attempt a) {
        if (plan.size() < max_plan_length && !contains(plan, a)) plan.push_back(std::move(a));
    };
    // Without a list no encoder can be named, so the wished codec is tried alone, and plain h264
    // follows from the end of the function.
    if (!list) {
        add({wished, std::nullopt});
    } else {
        const auto candidates = video_codec_candidates(*list, allow_h265, allow_av1);
        std::vector<std::string> order = {"h264"};
        if (std::find(candidates.begin(), candidates.end(), wished) != candidates.end() && wished != "h264")
            order = {wished, "h264"};
        for (std::size_t i = 0; i < order.size(); ++i) {
            const std::string& codec = order[i];
            const auto encoders = encoders_for_codec(*list, codec);
            // The profile's encoder counts for the first codec only, and must be listed for it. It
            // may be a software one, which the loop below passes over.
            if (i == 0 && !profile_encoder.empty() &&
                std::any_of(encoders.begin(), encoders.end(),
                            [&](const EncoderInfo& e) { return e.name == profile_encoder; }))
                add({codec, std::string(profile_encoder)});
            // Counts encoders offered, not entries added. If the profile names A and the hardware
            // encoders are A, B and C, the loop offers A again, which add drops, then B, and
            // stops. The codec then has A, B and the attempt with no named encoder.
            int taken = 0;
            for (const auto& e : encoders) {
                if (e.mode == EncoderMode::Sw) continue;
                add({codec, e.name});
                if (++taken == 2) break;
            }
            add({codec, std::nullopt});
        }
    }
    const Attempt plain{"h264", std::nullopt};
    // A long plan can reach the limit before plain h264 is offered. It then replaces the last
    // attempt.
    if (!contains(plan, plain)) {
        if (plan.size() < max_plan_length) plan.push_back(plain);
        else plan.back() = plain;
    }
    return plan;
}

Result<std::vector<EncoderInfo>> list_encoders(const AdbServerAddr& addr, const DeviceSelector& selector,
                                               const Bytes& server) {
    // The push comes first because the command below starts the server that it puts on the phone.
    if (auto pushed = push_scrcpy_server(addr, selector, server); !pushed) return std::unexpected(pushed.error());
    auto out = adb_shell_output(
        addr, selector, fmt::format("{} log_level=info list_encoders=true", scrcpy_server_command_head), 262144);
    if (!out) return std::unexpected(out.error());
    return parse_encoder_list(bytes_to_text(*out));
}

}  // namespace pavoret::android
