// The colour contract: every token's dark and light value, the glass mix at
// the two ends and in between, and the sheen brush's switch.
#include <cmath>
#include <gtest/gtest.h>

#include "quillet-ui/colour_math.h"
#include "quillet-ui/theme.h"

namespace quillet::ui {
namespace {

struct Expected {
    const char* token;
    QRgb ThemeColors::*field;
    QRgb dark0, light0, dark_half, light_half, dark1, light1;
};

// Glass mixes: opaque at glass 0, translucent tint at 1, the Sass mix between.
const Expected glass_tokens[] = {
    {"surface", &ThemeColors::surface, 0xFF112632, 0xFFECF4F3, 0xA1102531, 0x92EDF5F4, 0x42071B28, 0x24FFFFFF},
    {"card", &ThemeColors::card, 0xFF203E4B, 0xFFFFFFFF, 0xAC203D4A, 0xCCFDFFFE, 0x59203A46, 0x99F9FFFC},
    {"control", &ThemeColors::control, 0xFF2B4957, 0xFFFFFFFF, 0x8D365260, 0xC6FFFFFF, 0x1AFFFFFF, 0x8CFFFFFF},
    {"control-raised", &ThemeColors::control_raised, 0xFF48484A, 0xFFFFFFFF, 0x95575759, 0xE6FFFFFF, 0x2BFFFFFF,
     0xCCFFFFFF},
    {"border", &ThemeColors::border, 0xFF193342, 0xFFFFFFFF, 0x871F3948, 0x97FFFFFF, 0x0FE7FFFF, 0x2EFFFFFF},
    {"panel", &ThemeColors::panel, 0xFF203E4B, 0xFFFFFFFF, 0x8F2E4A56, 0xC6FFFFFF, 0x1FFFFFFF, 0x8CFFFFFF},
    {"window-background", &ThemeColors::window_background, 0xFF0A0A0C, 0xFFECF4F3, 0xF00A0A0C, 0xF0ECF4F3, 0xE00A0A0C,
     0xE0ECF4F3},
};

TEST(ThemeColors, GlassMixesAtZeroHalfAndOne) {
    for (const auto& e : glass_tokens) {
        SCOPED_TRACE(e.token);
        EXPECT_EQ(theme_colors(true, 0).*e.field, e.dark0);
        EXPECT_EQ(theme_colors(false, 0).*e.field, e.light0);
        EXPECT_EQ(theme_colors(true, 0.5).*e.field, e.dark_half);
        EXPECT_EQ(theme_colors(false, 0.5).*e.field, e.light_half);
        EXPECT_EQ(theme_colors(true, 1).*e.field, e.dark1);
        EXPECT_EQ(theme_colors(false, 1).*e.field, e.light1);
    }
}

TEST(ThemeColors, GlassMixOfAQuarter) {
    // (solid, tint, glass 0.25) -> result, computed independently.
    EXPECT_EQ(glass_mix(0xFF112632, 0x42071B28, 0.25), 0xD0112532u);
    EXPECT_EQ(glass_mix(0xFF193342, 0x0FE7FFFF, 0.25), 0xC31B3544u);
    EXPECT_EQ(glass_mix(0xFFFFFFFF, 0x2EFFFFFF, 0.25), 0xCBFFFFFFu);
    // Outside 0..1 the ends hold.
    EXPECT_EQ(glass_mix(0xFF112632, 0x42071B28, 2.0), 0x42071B28u);
    EXPECT_EQ(glass_mix(0xFF112632, 0x42071B28, -1.0), 0xFF112632u);
}

struct Plain {
    const char* token;
    QRgb ThemeColors::*field;
    QRgb dark, light;
};

const Plain plain_tokens[] = {
    {"accent", &ThemeColors::accent, 0xFF69EBBB, 0xFF006451},
    {"accent-soft", &ThemeColors::accent_soft, 0xD917483F, 0xDED9F4EB},
    {"danger", &ThemeColors::danger, 0xFFFF8B94, 0xFFAF303D},
    {"accent-alt", &ThemeColors::accent_alt, 0xFF69EBBB, 0xFF006D58},
    {"accent-bright", &ThemeColors::accent_bright, 0xFF96F7D3, 0xFF005444},
    {"on-accent", &ThemeColors::on_accent, 0xFF08291F, 0xFFF5FFFC},
    {"highlight", &ThemeColors::highlight, 0x24FFFFFF, 0xCCFFFFFF},
    {"edge-light", &ThemeColors::edge_light, 0x2EFFFFFF, 0xD9FFFFFF},
    {"hover-tint", &ThemeColors::hover_tint, 0x1AFFFFFF, 0x1A000000},
    {"success", &ThemeColors::success, 0xFF6CE4A8, 0xFF116943},
    {"info", &ThemeColors::info, 0xFF86BBFA, 0xFF245E9B},
    {"shadow", &ThemeColors::shadow, 0x59000000, 0x1A000000},
    {"text", &ThemeColors::text, 0xFFEDF7FA, 0xFF132B37},
    {"text-muted", &ThemeColors::text_muted, 0xFFAFC8D1, 0xFF395865},
    {"text-faint", &ThemeColors::text_faint, 0xFF83A6B3, 0xFF50737F},
    {"warning", &ThemeColors::warning, 0xFFFFD08A, 0xFF8A5106},
    {"separator", &ThemeColors::separator, 0x1FFFFFFF, 0x1A000000},
    {"status-ring", &ThemeColors::status_ring, 0x33FFFFFF, 0xCCFFFFFF},
    {"pending", &ThemeColors::pending, 0xFFF59E0B, 0xFFF59E0B},
    {"ready", &ThemeColors::ready, 0xFF24C377, 0xFF24C377},
    {"on-danger", &ThemeColors::on_danger, 0xFF1D1820, 0xFFFFFFFF},
    {"segment-track", &ThemeColors::segment_track, 0x3D767680, 0x1F767680},
    {"segment-thumb", &ThemeColors::segment_thumb, 0x2EFFFFFF, 0xFFFFFFFF},
    {"segment-hover", &ThemeColors::segment_hover, 0x0AFFFFFF, 0x80FFFFFF},
    {"popup-fill", &ThemeColors::popup_fill, 0xF50F1D25, 0xF5F6F7F9},
    {"popup-border", &ThemeColors::popup_border, 0x24FFFFFF, 0x1C000000},
    {"drop-hint-fill", &ThemeColors::drop_hint_fill, 0xEE0A141A, 0xEEF4F6F8},
    {"tooltip-fill", &ThemeColors::tooltip_fill, 0xF2262F3A, 0xEEFFFFFF},
    {"window-base", &ThemeColors::window_base, 0xFF0A0A0C, 0xFFECF4F3},
    {"dialog-card", &ThemeColors::dialog_card, 0xF210212A, 0xF2F6F7F9},
    {"scrim", &ThemeColors::scrim, 0x80000000, 0x80000000},
    {"check-mark", &ThemeColors::check_mark, 0xFFFFFFFF, 0xFFFFFFFF},
    {"slider-track", &ThemeColors::slider_track, 0x26FFFFFF, 0x1F152A35},
    {"knob", &ThemeColors::knob, 0xFFFFFFFF, 0xFFFFFFFF},
    {"knob-shadow", &ThemeColors::knob_shadow, 0x33000000, 0x33000000},
    {"key-chip", &ThemeColors::key_chip, 0x14FFFFFF, 0x0D000000},
    {"step-active", &ThemeColors::step_active, 0xFFF0B43C, 0xFFF0B43C},
    {"step-failed", &ThemeColors::step_failed, 0xFFFF6961, 0xFFFF6961},
    {"step-mark", &ThemeColors::step_mark, 0xFF091217, 0xFF091217},
    {"qr-frame", &ThemeColors::qr_frame, 0xFFFFFFFF, 0xFFFFFFFF},
    {"android-green", &ThemeColors::android_green, 0xFF3DDC90, 0xFF3DDC90},
    {"android-green-deep", &ThemeColors::android_green_deep, 0xFF1F9D61, 0xFF1F9D61},
    {"row-selected", &ThemeColors::row_selected, 0x14FFFFFF, 0xD0FFFFFF},
    {"row-hover", &ThemeColors::row_hover, 0x0CFFFFFF, 0xA0FFFFFF},
    {"row-fill", &ThemeColors::row_fill, 0x06FFFFFF, 0x70FFFFFF},
    {"row-selected-border", &ThemeColors::row_selected_border, 0xB269EBBB, 0xB2006451},
    {"switch-off", &ThemeColors::switch_off, 0x26FFFFFF, 0x26152A35},
    {"soft-shadow", &ThemeColors::soft_shadow, 0x40000000, 0x40000000},
    {"tint-apple", &ThemeColors::tint_apple, 0xFF6AA5EA, 0xFF6AA5EA},
    {"mode-card-fill", &ThemeColors::mode_card_fill, 0x08FFFFFF, 0x73FFFFFF},
    {"quiet-fill", &ThemeColors::quiet_fill, 0x08FFFFFF, 0x80FFFFFF},
    {"error-text", &ThemeColors::error_text, 0xFFFF8A80, 0xFFFF8A80},
    {"toast-fill", &ThemeColors::toast_fill, 0xF20D1A21, 0xF2FBFCFD},
    {"pill-fill", &ThemeColors::pill_fill, 0x0DFFFFFF, 0xA0FFFFFF},
};

TEST(ThemeColors, PlainTokensIgnoreGlass) {
    for (const auto& p : plain_tokens) {
        SCOPED_TRACE(p.token);
        for (double glass : {0.0, 0.5, 1.0}) {
            EXPECT_EQ(theme_colors(true, glass).*p.field, p.dark);
            EXPECT_EQ(theme_colors(false, glass).*p.field, p.light);
        }
    }
}

// Opacities keep the bytes the design writes: a half or less of the last
// step is dropped, more than a half rounds up; outside 0..1 the ends hold.
TEST(ThemeColors, AlphaBytesOfOpacities) {
    const std::pair<double, int> table[] = {{0.5, 0x7F},  {0.35, 0x59}, {0.7, 0xB2}, {0.15, 0x26},
                                            {0.45, 0x73}, {0.42, 0x6B}, {1.0, 0xFF}, {0.0, 0x00},
                                            {1.5, 0xFF},  {-0.2, 0x00}, {0.1, 0x19}, {0.9, 0xE5}};
    for (auto [a, byte] : table) EXPECT_EQ(alpha_byte(a), byte) << a;
    EXPECT_EQ(with_alpha(0xFF83A6B3, 0.5), 0x7F83A6B3u);
    EXPECT_EQ(with_alpha(0x10F0B43C, 0.35), 0x59F0B43Cu);  // the old alpha is replaced, not scaled
    Theme theme(nullptr);
    EXPECT_EQ(theme.withAlpha(QColor(0x3D, 0xDC, 0x90), 0.15).rgba(), 0x263DDC90u);
}

// More CSS angles (right to left, written negatively, upward diagonal) and
// a box that is not square, as the panel's badge and later cards use them.
TEST(ColourMath, CssGradientLineOtherAnglesAndBoxes) {
    struct Case {
        double angle, w, h;
        GradientLine line;
    };
    const Case cases[] = {
        {270, 40, 20, {40, 10, 0, 10}},  // right to left
        {135, 36, 36, {0, 0, 36, 36}},   // corner to corner of a square
        {-225, 36, 36, {0, 0, 36, 36}},  // the same angle written negatively
        {45, 36, 36, {0, 36, 36, 0}},    // bottom-left to top-right
    };
    for (const auto& c : cases) {
        const GradientLine l = css_gradient_line(c.angle, c.w, c.h);
        SCOPED_TRACE(c.angle);
        EXPECT_NEAR(l.x1, c.line.x1, 1e-9);
        EXPECT_NEAR(l.y1, c.line.y1, 1e-9);
        EXPECT_NEAR(l.x2, c.line.x2, 1e-9);
        EXPECT_NEAR(l.y2, c.line.y2, 1e-9);
    }
    // A non-square box at 135°: the line runs through the centre at 45° down
    // to the right, and the corners project onto its ends.
    const GradientLine l = css_gradient_line(135, 200, 100);
    const double half = (200 + 100) * std::sqrt(0.5) / 2;
    EXPECT_NEAR(l.x1, 100 - half * std::sqrt(0.5), 1e-9);
    EXPECT_NEAR(l.y1, 50 - half * std::sqrt(0.5), 1e-9);
    EXPECT_NEAR(l.x2 - 100, 100 - l.x1, 1e-9);
    EXPECT_NEAR(l.y2 - 50, 50 - l.y1, 1e-9);
    // The top-left corner's projection on the line is the start.
    const double dx = l.x2 - l.x1, dy = l.y2 - l.y1;
    EXPECT_NEAR(((0 - l.x1) * dx + (0 - l.y1) * dy) / (dx * dx + dy * dy), 0.0, 1e-9);
    EXPECT_NEAR(((200 - l.x1) * dx + (100 - l.y1) * dy) / (dx * dx + dy * dy), 1.0, 1e-9);
    Theme theme(nullptr);
    const QVariantMap ends = theme.cssGradientLine(135, 36, 36);
    EXPECT_NEAR(ends.value("x2").toDouble(), 36, 1e-9);
    EXPECT_NEAR(ends.value("y1").toDouble(), 0, 1e-9);
}

TEST(ThemeColors, SheenIsPlainUpToOneHundredthThenAGradient) {
    EXPECT_TRUE(theme_colors(true, 0.01).sheen_stops.empty());
    EXPECT_EQ(theme_colors(true, 0.01).sheen_color, 0x1AFFFFFFu);
    EXPECT_EQ(theme_colors(false, 0).sheen_color, 0x1A000000u);
    const std::vector<GradientStop> dark{{0, 0x4DFFFFFF}, {0.22, 0x14FFFFFF}, {0.70, 0x08FFFFFF}, {1.0, 0x1FFFFFFF}};
    const std::vector<GradientStop> light{{0, 0xFFFFFFFF}, {0.25, 0xB3FFFFFF}, {0.70, 0x80FFFFFF}, {1.0, 0xD9FFFFFF}};
    EXPECT_EQ(theme_colors(true, 0.02).sheen_stops, dark);
    EXPECT_EQ(theme_colors(false, 1).sheen_stops, light);
}

TEST(ThemeObject, DarkAndGlassRecomputeAndPaletteFollows) {
    Theme theme(nullptr);
    EXPECT_TRUE(theme.dark());
    EXPECT_EQ(theme.glass(), 1.0);
    EXPECT_EQ(theme.icon_font(), "Segoe Fluent Icons");
    EXPECT_EQ(theme.font_size(), 14);
    EXPECT_EQ(theme.palette_scheme(), 0);
    int updates = 0;
    QObject::connect(&theme, &Theme::updated, [&] { ++updates; });
    theme.set_dark(false);
    EXPECT_EQ(updates, 1);
    EXPECT_EQ(theme.text().rgba(), 0xFF132B37u);
    theme.sync_palette_scheme();
    EXPECT_EQ(theme.palette_scheme(), 2);
    theme.set_glass(0);
    EXPECT_EQ(theme.surface().rgba(), 0xFFECF4F3u);
    EXPECT_FALSE(theme.sheen_is_gradient());
    theme.set_dark(true);
    theme.sync_palette_scheme();
    EXPECT_EQ(theme.palette_scheme(), 1);
    theme.set_dark(true);  // no change, no signal
    EXPECT_EQ(updates, 3);
}

}  // namespace
}  // namespace quillet::ui

namespace quillet::ui {
namespace {

// Tile shading works on the HSV value: hue and saturation stay, the value is
// scaled (capped at full), alpha stays.
TEST(ColourMath, BrightenDarkenByHsvValue) {
    struct Case {
        QRgb in;
        double f;
        bool brighten;
        QRgb out;
    } cases[] = {
        {0xFF64A0C8, 0.18, true, 0xFF76BDEC},   // value 200 → 236
        {0xFF64A0C8, 0.22, false, 0xFF5283A4},  // value 200 → 163.9
        {0xFFE6783C, 0.18, true, 0xFFFF8543},   // 230 × 1.18 > 255: capped, hue kept
        {0xFF000000, 0.18, true, 0xFF000000},   // black stays black
        {0x80FF0000, 0.22, false, 0x80D10000},  // alpha unchanged
        {0xFF2B4957, 0.1, false, 0xFF27424F},   // a pressed tile's hover fill
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.brighten ? hsv_brighten(c.in, c.f) : hsv_darken(c.in, c.f), c.out)
            << std::hex << c.in << " f " << c.f;
        // The same through the markup's helper.
        Theme theme(nullptr);
        const QColor got =
            c.brighten ? theme.brighten(QColor::fromRgba(c.in), c.f) : theme.darken(QColor::fromRgba(c.in), c.f);
        EXPECT_EQ(got.rgba(), c.out);
    }
    // The shadow's alpha: 0.35 of the tint.
    EXPECT_EQ(with_alpha(0xFF64A0C8, 0.35), 0x5964A0C8u);
    EXPECT_EQ(with_alpha(0xFF64A0C8, 1.7), 0xFF64A0C8u);
    EXPECT_EQ(with_alpha(0xFF64A0C8, -1), 0x0064A0C8u);
}

TEST(ColourMath, CssGradientLineReachesTheCorners) {
    struct Case {
        double deg, w, h;
        GradientLine line;
    } cases[] = {
        {180, 50, 50, {25, 0, 25, 50}},  // top to bottom
        {90, 80, 20, {0, 10, 80, 10}},   // left to right
        {0, 50, 50, {25, 50, 25, 0}},    // bottom to top
        {135, 50, 50, {0, 0, 50, 50}},   // corner to corner on a square
    };
    for (const Case& c : cases) {
        const GradientLine l = css_gradient_line(c.deg, c.w, c.h);
        EXPECT_NEAR(l.x1, c.line.x1, 1e-9) << c.deg;
        EXPECT_NEAR(l.y1, c.line.y1, 1e-9) << c.deg;
        EXPECT_NEAR(l.x2, c.line.x2, 1e-9) << c.deg;
        EXPECT_NEAR(l.y2, c.line.y2, 1e-9) << c.deg;
    }
    // 140° on the tile's 50 px square: the perpendiculars through both ends
    // pass through the top-left and bottom-right corners.
    const GradientLine l = css_gradient_line(140, 50, 50);
    const double dx = l.x2 - l.x1, dy = l.y2 - l.y1;
    EXPECT_NEAR((0 - l.x1) * dx + (0 - l.y1) * dy, 0, 1e-9);
    EXPECT_NEAR((50 - l.x2) * dx + (50 - l.y2) * dy, 0, 1e-9);
}

}  // namespace
}  // namespace quillet::ui
