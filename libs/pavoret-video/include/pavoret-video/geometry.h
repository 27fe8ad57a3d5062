#pragma once
// How the picture is fitted, rotated and cut into the mirror view, and how a
// point of the view maps back to the picture. Pure functions; sizes are in
// physical pixels.
#include <cstdint>
#include <span>
#include <utility>

#include <QRegion>

namespace pavoret::video {

enum class ViewFit : std::uint8_t { Contain = 0, Cover = 1, Fill = 2 };

// Source pixels cut from each edge of the picture before fitting.
struct ViewInsets {
    std::uint32_t left = 0, top = 0, right = 0, bottom = 0;
    bool operator==(const ViewInsets&) const = default;
};

// The picture left after the insets: its size and the cuts at the left and top.
struct ContentInsets {
    std::uint32_t width = 0, height = 0, left = 0, top = 0;
    bool operator==(const ContentInsets&) const = default;
};

// Left, top, right, bottom; may reach beyond the destination (Cover).
struct DestRect {
    std::int32_t left = 0, top = 0, right = 0, bottom = 0;
    std::int32_t width() const { return right - left; }
    std::int32_t height() const { return bottom - top; }
    bool operator==(const DestRect&) const = default;
};

// A rectangle in the parent window's client area (x, y, width, height).
struct ViewRect {
    std::int32_t x = 0, y = 0, width = 0, height = 0;
    bool operator==(const ViewRect&) const = default;
};

// Each cut is limited to half the picture; the content never goes negative.
ContentInsets content_insets(std::uint32_t width, std::uint32_t height, ViewInsets insets);

// Where a src_w x src_h picture, turned by `rotation` degrees, lands in a
// dst_w x dst_h view.
DestRect fit_content_rect(std::int32_t dst_w, std::int32_t dst_h, std::uint32_t src_w, std::uint32_t src_h,
                          std::int32_t rotation, ViewFit fit);

// What the view must know to map a point (all read at the moment of the event).
struct PointMapping {
    std::int32_t client_width = 1, client_height = 1;     // view size
    std::uint32_t picture_width = 0, picture_height = 0;  // whole visible picture, before insets
    ViewInsets insets;
    std::int32_t rotation = 0;
    ViewFit fit = ViewFit::Contain;
};

// A point of the view (client pixels) as a point of the whole picture,
// normalised (0..1 spans the picture before the insets) and in the
// orientation shown. The insets are applied in the picture's own
// orientation, so the point is where the picture is drawn whatever the rotation.
std::pair<float, float> client_to_content_point(const PointMapping& m, float px, float py);

// The view's shape in its own pixels: the rounded rectangle less the
// cut-outs (given in parent pixels, the view placed at view_x, view_y).
QRegion view_region(std::int32_t width, std::int32_t height, std::int32_t radius, std::span<const ViewRect> cutouts,
                    std::int32_t view_x, std::int32_t view_y);

}  // namespace pavoret::video
