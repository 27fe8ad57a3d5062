// Colour arithmetic the markup needs beyond the theme's tokens: HSV value
// scaling for tile shading and the start and end points of a CSS-style angled
// linear gradient. One place, so that every screen shades and angles alike.
#pragma once

#include <QColor>

namespace quillet::ui {

// The colour with its HSV value multiplied by (1 + f), at most full value;
// hue, saturation and alpha stay.
QRgb hsv_brighten(QRgb color, double f);
// The colour with its HSV value divided by (1 + f); hue, saturation and alpha stay.
QRgb hsv_darken(QRgb color, double f);

// The gradient line of CSS linear-gradient(<degrees>) over a w × h box: 0°
// points up, 90° right; the first and last stops reach the box's corners.
struct GradientLine {
    double x1, y1, x2, y2;
    bool operator==(const GradientLine&) const = default;
};
GradientLine css_gradient_line(double degrees, double w, double h);

}  // namespace quillet::ui
