/*
 * Paints the dot grid on the CPU and hands it to the window as a list of tile pictures. On each
 * tick dots_tick drops the dots, skips the frame or has render_dots draw one. render_dots rebuilds
 * the base pixels when an input differs from the one kept in DotsState, then paints highlights
 * over copies of them. The tiles, the model rows and the per-frame highlight lists share one
 * row-by-row order, so an index means the same tile in each. Between ticks the state lives in
 * AppState behind a shared pointer; dropping it makes the next frame start from nothing.
 */
#include "features/background_dots.h"

#include <QQuickWindow>
#include <algorithm>
#include <cmath>
#include <quillet-ui/main_window.h>

#include "shell/app_state.h"
#include "shell/tray.h"

namespace quillet {

namespace {

struct DotColour {
    std::uint8_t rgb[3];
    double alpha;
};

// The alpha is the peak coverage of a resting dot; highlights take only the rgb and bring their
// own, stronger alpha.
DotColour dot_colour(bool dark) { return dark ? DotColour{{255, 115, 188}, 0.15} : DotColour{{244, 107, 172}, 0.165}; }

// In physical pixels of the whole picture; the tile's origin is subtracted only when the disc is
// drawn.
struct Highlight {
    double cx, cy, radius, alpha;
};

// The disc blend yields premultiplied values (colour · coverage over a
// transparent start): the picture says so, or the dots would show darkened.
QImage tile_image(const std::vector<std::uint8_t>& rgba, int w, int h) {
    QImage img(w, h, QImage::Format_RGBA8888_Premultiplied);
    for (int y = 0; y < h; ++y)
        std::copy_n(rgba.data() + static_cast<std::size_t>(y) * w * 4, static_cast<std::size_t>(w) * 4,
                    img.scanLine(y));
    return img;
}

void rebuild_static(DotsState& state, int W, int H, double scale, bool dark, const std::vector<double>& xs,
                    const std::vector<double>& ys) {
    // These are the values render_dots compares with in the next frame, so each input that shapes
    // the base pixels has to be stored here.
    state.width_px = W, state.height_px = H, state.scale = scale, state.dark = dark, state.built = true;
    state.tiles.clear();
    state.model.clear();
    const DotColour colour = dot_colour(dark);
    for (int ty = 0; ty < H; ty += dots_tile_size)
        for (int tx = 0; tx < W; tx += dots_tile_size) {
            DotsTile tile;
            tile.x = tx, tile.y = ty;
            // Tiles at the right and bottom edges are cut to the picture: W = 500 gives widths of
            // 160, 160, 160 and 20.
            tile.width = std::min(dots_tile_size, W - tx);
            tile.height = std::min(dots_tile_size, H - ty);
            tile.base.assign(static_cast<std::size_t>(tile.width) * tile.height * 4, 0);
            // Only the dots whose disc can reach the tile.
            for (double y : ys) {
                // The dot's centre relative to the tile. A dot has a radius of one logical pixel
                // (`scale`), and one more pixel allows for its soft edge. A dot on a seam is drawn
                // into both tiles, each keeping its own part.
                const double py = y * scale - ty;
                if (py < -scale - 1 || py > tile.height + scale + 1) continue;
                for (double x : xs) {
                    const double px = x * scale - tx;
                    if (px < -scale - 1 || px > tile.width + scale + 1) continue;
                    draw_disc(tile.base.data(), tile.width, tile.height, px, py, scale, colour.rgb, colour.alpha);
                }
            }
            // The window gets logical units: at scale 2 a 160 pixel tile is 80 wide. This row must
            // be made before the tile is moved away below.
            state.model.push_back(ui::DotTile{tile_image(tile.base, tile.width, tile.height), tx / scale, ty / scale,
                                              tile.width / scale, tile.height / scale});
            state.tiles.push_back(std::move(tile));
        }
}

}  // namespace

std::vector<double> dot_positions(double extent) {
    std::vector<double> out;
    // Written as a negation so that NaN gives an empty grid too, like zero and negative sizes.
    if (!(extent > 0)) return out;
    // Half the remainder goes before the first dot: an extent of 100 leaves 12, so the dots sit at
    // 6, 28, 50, 72 and 94.
    const double start = std::fmod(extent, 22.0) / 2;
    for (double p = start; p < extent; p += 22) out.push_back(p);
    return out;
}

void draw_disc(std::uint8_t* rgba, int buf_w, int buf_h, double cx, double cy, double radius,
               const std::uint8_t (&rgb)[3], double alpha) {
    // The box is clipped to the buffer; a disc wholly outside leaves an empty range and draws
    // nothing.
    const int x0 = std::max(0, static_cast<int>(std::floor(cx - radius - 1)));
    const int x1 = std::min(buf_w - 1, static_cast<int>(std::ceil(cx + radius + 1)));
    const int y0 = std::max(0, static_cast<int>(std::floor(cy - radius - 1)));
    const int y1 = std::min(buf_h - 1, static_cast<int>(std::ceil(cy + radius + 1)));
    const auto mix = [](double old, double value, double cov) {
        return static_cast<std::uint8_t>(std::clamp(std::lround(old * (1 - cov) + value * cov), 0L, 255L));
    };
    for (int py = y0; py <= y1; ++py)
        for (int px = x0; px <= x1; ++px) {
            // Measured from the pixel's centre: full up to radius − 0.5, zero from radius + 0.5.
            // With radius 1, a pixel centre at distance 1 gets half of `alpha`.
            const double cov = std::clamp(radius + 0.5 - std::hypot(px + 0.5 - cx, py + 0.5 - cy), 0.0, 1.0) * alpha;
            if (cov <= 0) continue;
            std::uint8_t* p = rgba + (static_cast<std::size_t>(py) * buf_w + px) * 4;
            for (int c = 0; c < 3; ++c) p[c] = mix(p[c], rgb[c], cov);
            p[3] = mix(p[3], 255, cov);
        }
}

bool render_dots(DotsState& state, double width, double height, double scale, double t, DotsHover hover, bool dark) {
    // At least one pixel each way, so a view without a size still has one tile.
    const int W = std::max(static_cast<int>(std::lround(width * scale)), 1);
    const int H = std::max(static_cast<int>(std::lround(height * scale)), 1);
    const auto xs = dot_positions(width), ys = dot_positions(height);
    const bool rebuild =
        !state.built || state.width_px != W || state.height_px != H || state.scale != scale || state.dark != dark;
    if (rebuild) rebuild_static(state, W, H, scale, dark, xs, ys);

    // The ring and the glow: highlights, sorted into the tiles they touch.
    const int columns = (W + dots_tile_size - 1) / dots_tile_size;
    const int rows = (H + dots_tile_size - 1) / dots_tile_size;
    std::vector<std::vector<Highlight>> per_tile(static_cast<std::size_t>(columns) * rows);
    const double cx = width / 2, cy = height / 2;
    const double R = std::hypot(width / 2, height / 2);
    // The ring's radius grows by 120 logical pixels a second from −120 to R + 120, then wraps. A
    // dot lights up only within 90 of it, so at both ends no dot is lit and the jump back can't be
    // seen. With R = 500 one round takes 740 / 120, about 6.2 seconds.
    const double s = std::fmod(120 * t, R + 240) - 120;
    for (double y : ys)
        for (double x : xs) {
            const double d = std::hypot(x - cx, y - cy);
            const double ring = std::max(0.0, 1 - std::abs(d - s) / 90);
            const double glow =
                hover.present ? 0.9 * std::max(0.0, 1 - std::hypot(x - hover.x, y - hover.y) / 140) : 0.0;
            // The ring alone reaches 0.55 and the glow 0.9; where they meet the sum is capped at
            // 1.
            const double I = std::min(0.55 * ring + glow, 1.0);
            if (I <= 0.05) continue;
            // A dot at the ring's crest (I = 0.55) grows to 1.495 times its radius with alpha
            // 0.8875.
            const Highlight h{x * scale, y * scale, (1 + 0.9 * I) * scale, 0.75 + 0.25 * I};
            const int c0 = std::max(0, static_cast<int>((h.cx - h.radius - 1) / dots_tile_size));
            const int c1 = std::min(columns - 1, static_cast<int>((h.cx + h.radius + 1) / dots_tile_size));
            const int r0 = std::max(0, static_cast<int>((h.cy - h.radius - 1) / dots_tile_size));
            const int r1 = std::min(rows - 1, static_cast<int>((h.cy + h.radius + 1) / dots_tile_size));
            for (int r = r0; r <= r1; ++r)
                for (int c = c0; c <= c1; ++c) per_tile[static_cast<std::size_t>(r) * columns + c].push_back(h);
        }

    const DotColour colour = dot_colour(dark);
    for (std::size_t i = 0; i < state.tiles.size() && i < per_tile.size(); ++i) {
        DotsTile& tile = state.tiles[i];
        const auto& highlights = per_tile[i];
        // A tile that was lit in the last frame is redrawn once without highlights to erase them;
        // after that it is skipped.
        if (highlights.empty() && !tile.highlighted) continue;
        // A copy, so that highlights never build up in the base pixels.
        std::vector<std::uint8_t> pixels = tile.base;
        for (const Highlight& h : highlights)
            draw_disc(pixels.data(), tile.width, tile.height, h.cx - tile.x, h.cy - tile.y, h.radius, colour.rgb,
                      h.alpha);
        state.model[i].image = tile_image(pixels, tile.width, tile.height);
        tile.highlighted = !highlights.empty();
    }
    return rebuild;
}

void dots_tick(MainWindow& w, bool picture_visible, bool minimized, bool focused) {
    if (picture_visible || minimized || !w.dots_visible() || hidden_to_tray) {
        const bool had = update_app_state([](AppState& s) {
            const bool had_state = s.dots_state != nullptr;
            s.dots_state.reset();
            return had_state;
        });
        // Only the tick that really dropped a state empties the window's list; later hidden ticks
        // leave it alone.
        if (had) w.set_dots_tiles({});
        return;
    }
    const Instant now = ui_now();
    const auto [last, state] = read_app_state([](const AppState& s) {
        return std::pair{s.dots_frame_at, s.dots_state};
    });
    if (last && now - *last < std::chrono::milliseconds(30)) return;
    // Without a state the check passes, so an unfocused window still gets its first, still
    // picture.
    if (state && !focused) return;
    // It keeps running while the dots are stopped, so the ring comes back where the clock puts it,
    // not where it left off.
    static const Instant clock_start = now;  // the animation clock, set by the first frame
    const double t = std::chrono::duration<double>(now - clock_start).count();
    auto dots = state ? state : std::make_shared<DotsState>();
    QQuickWindow* win = w.handle();
    const double scale = win ? win->devicePixelRatio() : 1.0;
    const DotsHover hover{w.mirror_hovered(), w.mirror_pointer_x(), w.mirror_pointer_y()};
    const bool dark = read_app_state([](const AppState& s) { return s.dark_theme; });
    render_dots(*dots, w.mirror_width(), w.mirror_height(), scale, t, hover, dark);
    update_app_state([&](AppState& s) {
        s.dots_frame_at = now;
        s.dots_state = dots;
    });
    // Rows keep their place: only the redrawn tiles change in the window.
    w.set_dots_tiles(dots->model);
}

}  // namespace quillet
