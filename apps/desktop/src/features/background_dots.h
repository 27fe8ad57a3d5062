#pragma once
// The animated background of the mirror area while no picture shows: a
// static grid of faint dots, a ring running outward from the centre and a
// glow around the pointer, drawn in software into 160×160 tiles that the
// window shows as pictures (`dotsTiles`). Only the static layer's inputs
// (size, scale, theme) rebuild everything; a frame redraws the tiles the
// ring or the glow touches now or touched in the frame before.
#include <cstdint>
#include <vector>

#include <QImage>
#include <quillet-ui/rows.h>

#include "shell/window.h"
#include "shell/app_state.h"

namespace quillet {

inline constexpr int dots_tile_size = 160;

struct DotsTile {
    int x = 0, y = 0, width = 0, height = 0;  // physical pixels
    std::vector<std::uint8_t> base;           // static RGBA as the disc blend leaves it (premultiplied)
    bool highlighted = false;                 // had highlights in the last frame
};

struct DotsState {
    // The static layer's inputs.
    int width_px = 0, height_px = 0;
    double scale = 0;
    bool dark = false;
    bool built = false;
    std::vector<DotsTile> tiles;
    std::vector<ui::DotTile> model;  // one row per tile, logical pixels
};

struct DotsHover {
    bool present = false;
    double x = 0, y = 0;  // logical pixels
};

// Grid positions along one side (logical): (extent mod 22) / 2 + 22 i < extent.
std::vector<double> dot_positions(double extent);
// A disc drawn into an RGBA buffer with edge coverage: each channel becomes
// old · (1 − c) + colour · c, alpha old · (1 − c) + 255 · c.
void draw_disc(std::uint8_t* rgba, int buf_w, int buf_h, double cx, double cy, double radius,
               const std::uint8_t (&rgb)[3], double alpha);
// One frame: rebuilds the static layer when its inputs changed (true then),
// then redraws the touched tiles into `state.model`. Sizes in logical pixels.
bool render_dots(DotsState& state, double width, double height, double scale, double t, DotsHover hover, bool dark);

// The tick's step: starts, advances or stops the dots of the main window.
// After the first frame they move only while the window has the focus.
void dots_tick(MainWindow& w, bool picture_visible, bool minimized, bool focused);

}  // namespace quillet
