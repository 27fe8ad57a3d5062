/*
 * Computes the glass look from a slider value, and answers font and theme questions from the
 * environment switches and the desktop's colour scheme.
 */
#include "shell/theme.h"
#include "shell/switches.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <pavoret-platform/color_scheme.h>

namespace quillet {

std::pair<bool, float> glass_opacity_curve(float t) {
    t = std::clamp(t, 0.0f, 100.0f);
    // The top end turns glass off. Below it the two ramps meet at 75 with 0.05, and t = 87.5 gives
    // 0.05 + 0.95 * 0.5 = 0.525.
    if (t >= 99.5f) return {false, 1.0f};
    float a;
    if (t <= 0) a = 0;
    else if (t <= 75) a = 0.03f + 0.02f * t / 75.0f;
    else a = 0.05f + 0.95f * (t - 75.0f) / 25.0f;
    return {true, a};
}

std::uint32_t glass_accent_colour(bool dark, float opacity) {
    struct Channel {
        int from, to;
    };
    const Channel light_c[3] = {{234, 195}, {243, 217}, {246, 223}};
    const Channel dark_c[3] = {{12, 24}, {32, 54}, {43, 69}};
    const Channel* c = dark ? dark_c : light_c;
    const float x = std::clamp(1.0f - opacity, 0.0f, 1.0f);
    auto mix = [&](int i) {
        // Light red at opacity 0.5 is 234 - 39 * 0.5 = 214.5, cut to 214.
        return static_cast<std::uint32_t>(static_cast<int>(c[i].from + (c[i].to - c[i].from) * x));
    };
    // Alpha runs from 1 to 176 for opacities 0 to 1; it never reaches 0.
    const std::uint32_t alpha = std::max<std::uint32_t>(static_cast<std::uint32_t>(opacity * 176.0f), 1);
    return mix(0) | mix(1) << 8 | mix(2) << 16 | alpha << 24;
}

std::string icon_font_family() {
    if (env_switches().icon_font == "mdl2") return "Segoe MDL2 Assets";
    return "Segoe Fluent Icons";
}

bool theme_is_dark(const std::string& theme) {
    if (theme == "system") return pavoret::platform::apps_use_light_theme() == 0;
    return theme == "dark";
}

}  // namespace quillet
