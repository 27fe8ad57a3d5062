#pragma once
// Appearance: the glass opacity curve and its accent colour, the icon font,
// and the light/dark decision.
#include <cstdint>
#include <string>
#include <utility>

namespace quillet {

// Slider value t (0..100, the preference glassThick) -> (glass effective, opacity 0..1).
std::pair<bool, float> glass_opacity_curve(float t);
// The glass accent colour for an opacity, packed as red | green << 8 | blue << 16 | alpha << 24.
std::uint32_t glass_accent_colour(bool dark, float opacity);
// "Segoe MDL2 Assets" when TQ_ICON_FONT is "mdl2", else "Segoe Fluent Icons"
// (the UI maps both names onto the icon font it ships).
std::string icon_font_family();
// Whether the theme preference means dark: "system" follows the desktop's
// colour scheme (light when unknown), "dark" is dark, anything else light.
bool theme_is_dark(const std::string& theme);

}  // namespace quillet
