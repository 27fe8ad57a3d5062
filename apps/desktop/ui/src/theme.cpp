/*
 * Computes the interface's colour set from two inputs, dark or light and an amount of glass, and
 * publishes it to QML. theme_colors() keeps no state: it picks a fixed value for the mode or mixes
 * a solid colour with a tint. Theme holds the last result and replaces it whole in recompute(),
 * followed by a single updated() signal. Icon font, font size and palette scheme lie outside that
 * set and change without a recompute.
 */
#include "quillet-ui/theme.h"

#include <QVariantMap>
#include <algorithm>
#include <cmath>

#include "quillet-ui/colour_math.h"
#include "quillet-ui/globals.h"

namespace quillet::ui {

// Mixes as the Sass mix() function does, with glass 0 giving the solid and 1 the tint. Channel
// weights also lean to the more opaque colour: an opaque solid against a tint of alpha 0x42 at
// glass 0.5 has w 0 and a about 0.74, so the solid counts for 87% of each channel. Alpha itself is
// a plain weighted mean.
QRgb glass_mix(QRgb solid, QRgb tint, double glass) {
    const double weight = std::clamp(1.0 - glass, 0.0, 1.0);
    const double a1 = qAlpha(solid) / 255.0;
    const double a2 = qAlpha(tint) / 255.0;
    const double w = 2 * weight - 1;
    const double a = a1 - a2;
    // The denominator is zero when w * a is -1, as with glass 1, an opaque solid and a fully
    // transparent tint; w then stands, and the tint gets all the weight.
    const double combined = (w * a == -1) ? w : (w + a) / (1 + w * a);
    const double w1 = (combined + 1) / 2;
    const double w2 = 1 - w1;
    auto channel = [&](int c1, int c2) { return static_cast<int>(std::lround(c1 * w1 + c2 * w2)); };
    const double alpha = a1 * weight + a2 * (1 - weight);
    return qRgba(channel(qRed(solid), qRed(tint)), channel(qGreen(solid), qGreen(tint)),
                 channel(qBlue(solid), qBlue(tint)), static_cast<int>(std::lround(alpha * 255)));
}

// An exact half goes down, unlike lround: 0.5 scales to 127.5 and gives 127.
int alpha_byte(double a) {
    const double scaled = std::clamp(a, 0.0, 1.0) * 255;
    const double whole = std::floor(scaled);
    return static_cast<int>(scaled - whole > 0.5 ? whole + 1 : whole);
}

// Replaces the alpha rather than scaling it. The cast comes before the shift because a byte above
// 127 would overflow int.
QRgb with_alpha(QRgb color, double a) { return (color & 0x00FFFFFFu) | (static_cast<QRgb>(alpha_byte(a)) << 24); }

ThemeColors theme_colors(bool dark, double glass) {
    auto pick = [dark](QRgb d, QRgb l) { return dark ? d : l; };
    // Arguments go dark solid, dark tint, light solid, light tint; only these colours and the
    // sheen follow glass.
    auto mix = [&](QRgb ds, QRgb dt, QRgb ls, QRgb lt) {
        return dark ? glass_mix(ds, dt, glass) : glass_mix(ls, lt, glass);
    };
    ThemeColors c{};
    c.accent = pick(0xFF69EBBB, 0xFF006451);
    c.accent_soft = pick(0xD917483F, 0xDED9F4EB);
    c.danger = pick(0xFFFF8B94, 0xFFAF303D);
    c.surface = mix(0xFF112632, 0x42071B28, 0xFFECF4F3, 0x24FFFFFF);
    c.accent_alt = pick(0xFF69EBBB, 0xFF006D58);
    c.accent_bright = pick(0xFF96F7D3, 0xFF005444);
    c.on_accent = pick(0xFF08291F, 0xFFF5FFFC);
    c.card = mix(0xFF203E4B, 0x59203A46, 0xFFFFFFFF, 0x99F9FFFC);
    c.highlight = pick(0x24FFFFFF, 0xCCFFFFFF);
    c.control = mix(0xFF2B4957, 0x1AFFFFFF, 0xFFFFFFFF, 0x8CFFFFFF);
    c.control_raised = mix(0xFF48484A, 0x2BFFFFFF, 0xFFFFFFFF, 0xCCFFFFFF);
    c.edge_light = pick(0x2EFFFFFF, 0xD9FFFFFF);
    c.hover_tint = pick(0x1AFFFFFF, 0x1A000000);
    c.success = pick(0xFF6CE4A8, 0xFF116943);
    c.border = mix(0xFF193342, 0x0FE7FFFF, 0xFFFFFFFF, 0x2EFFFFFF);
    c.panel = mix(0xFF203E4B, 0x1FFFFFFF, 0xFFFFFFFF, 0x8CFFFFFF);
    c.info = pick(0xFF86BBFA, 0xFF245E9B);
    c.shadow = pick(0x59000000, 0x1A000000);
    c.window_background = mix(0xFF0A0A0C, 0xE00A0A0C, 0xFFECF4F3, 0xE0ECF4F3);
    c.text = pick(0xFFEDF7FA, 0xFF132B37);
    c.text_muted = pick(0xFFAFC8D1, 0xFF395865);
    c.text_faint = pick(0xFF83A6B3, 0xFF50737F);
    c.warning = pick(0xFFFFD08A, 0xFF8A5106);
    if (glass <= 0.01) {
        c.sheen_color = pick(0x1AFFFFFF, 0x1A000000);
    } else if (dark) {
        c.sheen_stops = {{0, 0x4DFFFFFF}, {0.22, 0x14FFFFFF}, {0.70, 0x08FFFFFF}, {1.0, 0x1FFFFFFF}};
    } else {
        c.sheen_stops = {{0, 0xFFFFFFFF}, {0.25, 0xB3FFFFFF}, {0.70, 0x80FFFFFF}, {1.0, 0xD9FFFFFF}};
    }
    // Lets a reader of the single colour match the gradient's start, 0x4DFFFFFF in dark glass.
    // With no stops the flat colour set above stays.
    if (!c.sheen_stops.empty()) c.sheen_color = c.sheen_stops.front().color;
    c.separator = pick(0x1FFFFFFF, 0x1A000000);
    c.status_ring = pick(0x33FFFFFF, 0xCCFFFFFF);
    c.pending = 0xFFF59E0B;
    c.ready = 0xFF24C377;
    c.on_danger = pick(0xFF1D1820, 0xFFFFFFFF);
    c.segment_track = pick(0x3D767680, 0x1F767680);
    c.segment_thumb = pick(0x2EFFFFFF, 0xFFFFFFFF);
    c.segment_hover = pick(0x0AFFFFFF, 0x80FFFFFF);
    c.popup_fill = pick(0xF50F1D25, 0xF5F6F7F9);
    c.popup_border = pick(0x24FFFFFF, 0x1C000000);
    c.popup_shadow = 0x55000000;
    c.drop_hint_fill = pick(0xEE0A141A, 0xEEF4F6F8);
    c.tooltip_fill = pick(0xF2262F3A, 0xEEFFFFFF);
    c.tooltip_shadow = 0x3A000000;
    c.window_base = pick(0xFF0A0A0C, 0xFFECF4F3);
    c.dialog_card = pick(0xF210212A, 0xF2F6F7F9);
    c.scrim = 0x80000000;
    c.check_mark = 0xFFFFFFFF;
    c.glow = pick(0x38FFFFFF, 0xB3FFFFFF);
    c.guide_fill = pick(0xFC142C3A, 0xFCF6FBFA);
    c.guide_backdrop = 0xFF081722;
    c.tile_text = 0xFFFFFFFF;
    c.slider_track = pick(0x26FFFFFF, 0x1F152A35);
    c.knob = 0xFFFFFFFF;
    c.knob_shadow = 0x33000000;
    c.key_chip = pick(0x14FFFFFF, 0x0D000000);
    c.step_active = 0xFFF0B43C;
    c.step_failed = 0xFFFF6961;
    c.step_mark = 0xFF091217;
    c.qr_frame = 0xFFFFFFFF;
    c.android_green = 0xFF3DDC90;
    c.android_green_deep = 0xFF1F9D61;
    c.row_selected = pick(0x14FFFFFF, 0xD0FFFFFF);
    c.row_hover = pick(0x0CFFFFFF, 0xA0FFFFFF);
    c.row_fill = pick(0x06FFFFFF, 0x70FFFFFF);
    // Needs accent set first. 0.7 gives alpha 178, so dark mode gets 0xB269EBBB.
    c.row_selected_border = with_alpha(c.accent, 0.7);
    c.tint_apple = 0xFF6AA5EA;
    c.tint_mint = 0xFF76F0CB;
    c.tint_mint_light = 0xFF92F3D6;
    c.tint_mint_deep = 0xFF6FEFC9;
    c.switch_off = pick(0x26FFFFFF, 0x26152A35);
    c.soft_shadow = 0x40000000;
    c.mode_card_fill = pick(0x08FFFFFF, 0x73FFFFFF);
    c.quiet_fill = pick(0x08FFFFFF, 0x80FFFFFF);
    c.error_text = 0xFFFF8A80;
    c.toast_fill = pick(0xF20D1A21, 0xF2FBFCFD);
    c.pill_fill = pick(0x0DFFFFFF, 0xA0FFFFFF);
    return c;
}

Theme::Theme(QObject* parent) : QObject(parent) { recompute(); }

Theme* Theme::create(QQmlEngine* engine, QJSEngine*) { return SharedGlobals::singleton<Theme>(engine); }

// An unchanged value stops here, which spares a recompute and an updated() signal. The palette
// scheme is not touched; sync_palette_scheme() does that separately.
void Theme::set_dark(bool dark) {
    if (dark_ == dark) return;
    dark_ = dark;
    recompute();
}

void Theme::set_glass(double glass) {
    if (glass_ == glass) return;
    glass_ = glass;
    recompute();
}

void Theme::set_icon_font(const QString& family) { assign_and_notify(this, icon_font_, family); }

void Theme::set_font_size(double size) { assign_and_notify(this, font_size_, size); }

// Brings the scheme, 1 for dark and 2 for light, in line with dark_; set_dark() does not call it,
// so the scheme lags until someone does.
void Theme::sync_palette_scheme() {
    const int scheme = dark_ ? 1 : 2;
    if (palette_scheme_ == scheme) return;
    palette_scheme_ = scheme;
    emit paletteSchemeChanged();
}

QColor Theme::brighten(const QColor& color, double f) const { return QColor::fromRgba(hsv_brighten(color.rgba(), f)); }

QColor Theme::darken(const QColor& color, double f) const { return QColor::fromRgba(hsv_darken(color.rgba(), f)); }

QVariantMap Theme::cssGradientLine(double degrees, double w, double h) const {
    const GradientLine l = css_gradient_line(degrees, w, h);
    return {{QStringLiteral("x1"), l.x1},
            {QStringLiteral("y1"), l.y1},
            {QStringLiteral("x2"), l.x2},
            {QStringLiteral("y2"), l.y2}};
}

// Empty when glass is 0.01 or less, so QML must then use the flat colour.
QVariantList Theme::sheen_stops() const {
    QVariantList stops;
    for (const auto& s : c_.sheen_stops)
        stops.push_back(QVariantMap{{QStringLiteral("position"), s.position},
                                    {QStringLiteral("color"), QColor::fromRgba(s.color)}});
    return stops;
}

// Colours are replaced before the signal, so handlers read the new set.
void Theme::recompute() {
    c_ = theme_colors(dark_, glass_);
    emit updated();
}

}  // namespace quillet::ui
