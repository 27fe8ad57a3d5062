#pragma once
// Finds ffmpeg's testsrc2 picture on a screen grab: six upright bars (red,
// green, yellow, blue, magenta, cyan, left to right) under a diagonal line
// and a few moving blocks. The cyan bar spans the picture's whole height and
// its last sixth; the red bar starts it; the others are checked at their
// centres.
#include <algorithm>
#include <array>
#include <vector>
#include <optional>
#include <utility>

#include "../apps/desktop/tests/x_session.h"

namespace pavoret::bench {

inline std::optional<quillet::xtest::Box> find_moving_picture(const quillet::xtest::Image& img) {
    using quillet::xtest::Box;
    using quillet::xtest::Rgb;
    const Rgb cyan{0, 255, 255};
    // The cyan bar: the run of columns mostly cyan around the most cyan one
    // (the diagonal line passes through cyan too, but thinly).
    std::vector<int> count(static_cast<std::size_t>(img.width), 0);
    for (int y = 0; y < img.height; y += 2)
        for (int x = 0; x < img.width; ++x)
            count[static_cast<std::size_t>(x)] += quillet::xtest::near(img.at(x, y), cyan, 40);
    const auto most = std::max_element(count.begin(), count.end());
    if (most == count.end() || *most < 10) return std::nullopt;
    const int peak = static_cast<int>(most - count.begin());
    int x0 = peak, x1 = peak;
    while (x0 > 0 && count[static_cast<std::size_t>(x0 - 1)] * 2 >= *most) --x0;
    while (x1 + 1 < img.width && count[static_cast<std::size_t>(x1 + 1)] * 2 >= *most) ++x1;
    const int bar_w = x1 - x0 + 1, mid = (x0 + x1) / 2;
    int y0 = -1, y1 = -1;
    for (int y = 0; y < img.height; ++y)
        if (quillet::xtest::near(img.at(mid, y), cyan, 40)) y1 = y, y0 = y0 < 0 ? y : y0;
    if (bar_w < 8 || y1 - y0 < 20) return std::nullopt;
    // The left edge where the red bar begins, near six bars to the left.
    const Rgb red{255, 0, 0};
    const int low = y0 + (y1 - y0) * 93 / 100, guess = x1 + 1 - 6 * bar_w;
    int left = -1;
    for (int x = std::max(0, guess - 12); x <= guess + 12 && x < img.width && left < 0; ++x)
        if (quillet::xtest::near(img.at(x, low), red, 40)) left = x;
    if (left < 0) return std::nullopt;
    const Box picture{left, y0, x1 + 1 - left, y1 - y0 + 1};
    // Each bar at one of three heights at least (the moving parts cover some).
    const std::array<std::pair<int, Rgb>, 5> bars{
        {{0, red}, {1, {0, 255, 0}}, {2, {255, 255, 0}}, {3, {0, 0, 255}}, {4, {255, 0, 255}}}};
    for (const auto& [bar, colour] : bars) {
        const int x = picture.x + bar * picture.w / 6 + picture.w / 12;
        bool seen = false;
        for (int share : {30, 60, 93})
            seen = seen || quillet::xtest::near(img.at(x, picture.y + picture.h * share / 100), colour, 40);
        if (!seen) return std::nullopt;
    }
    return picture;
}

// The drawn picture of a stream of w x h from its found box: its width and
// top hold when something (a toast, the overlay) covers its lower part.
inline quillet::xtest::Box with_aspect(quillet::xtest::Box b, int w, int h) {
    b.h = (b.w * h + w / 2) / w;
    return b;
}

}  // namespace pavoret::bench
