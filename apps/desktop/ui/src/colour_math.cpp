#include "quillet-ui/colour_math.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quillet::ui {
namespace {

// Scaling the HSV value keeps hue and saturation: every channel scales by the
// same factor, the largest channel being the value.
QRgb scale_value(QRgb color, double factor) {
    const int r = qRed(color), g = qGreen(color), b = qBlue(color);
    const int v = std::max({r, g, b});
    if (v == 0) return color;
    const double target = std::clamp(v * factor, 0.0, 255.0);
    const double k = target / v;
    const auto channel = [k](int c) { return std::clamp(static_cast<int>(std::lround(c * k)), 0, 255); };
    return qRgba(channel(r), channel(g), channel(b), qAlpha(color));
}

}  // namespace

QRgb hsv_brighten(QRgb color, double f) { return scale_value(color, 1.0 + f); }

QRgb hsv_darken(QRgb color, double f) { return f <= -1.0 ? color : scale_value(color, 1.0 / (1.0 + f)); }

GradientLine css_gradient_line(double degrees, double w, double h) {
    const double a = degrees * std::numbers::pi / 180.0;
    const double dx = std::sin(a), dy = -std::cos(a);
    // Long enough that the perpendiculars through both ends touch the corners.
    const double half = (std::abs(w * dx) + std::abs(h * dy)) / 2.0;
    const double cx = w / 2.0, cy = h / 2.0;
    return {cx - dx * half, cy - dy * half, cx + dx * half, cy + dy * half};
}

}  // namespace quillet::ui
