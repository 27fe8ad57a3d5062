#pragma once
// The window's own frame and panels: caption buttons, move and resize from
// the custom caption, full screen, the three panel slides and the width the
// picture keeps while they slide, first placement and growth of the window,
// and the close choice. UI thread only.
#include <functional>
#include <optional>

#include <QRect>
#include <QString>

#include "shell/window.h"
#include "shell/app_state.h"
#include "main_window/window_size.h"

class QEvent;

namespace quillet {

// Native window helpers. Each does nothing and answers false while the
// window has no native window yet.
// The edge or corner a resize grip pulls.
enum ResizeEdge : int { edge_e = 0, edge_n, edge_ne, edge_nw, edge_s, edge_se, edge_sw, edge_w };
// "e", "n", "ne", "nw", "s", "se", "sw" or "w"; anything else the bottom-right corner.
ResizeEdge parse_resize_edge(const QString& edge);
bool begin_window_drag(MainWindow& w);
bool begin_window_resize(MainWindow& w, ResizeEdge edge);
bool set_window_level(MainWindow& w, bool on_top);
// The main window is active and has keyboard focus.
bool window_is_active(MainWindow& w);
// The work area of the window's screen in physical pixels.
std::optional<QRect> monitor_work_rect(MainWindow& w);

// The width the sliding side panel takes: 42 % of the work width, 440..820.
float slide_panel_width(MainWindow& w);
float slide_panel_width_in(const std::optional<WorkArea>& area);
// First placement of a window of cw × ch: its size and top-left corner.
struct Placement {
    float width = 0, height = 0, x = 0, y = 0;
};
Placement initial_placement(const WorkArea& area, float cw, float ch);
// The size apply_window_layout grows a window of cw × ch to (never smaller).
SizeF grown_size(const WorkArea& area, float cw, float ch, float min_width, float min_height);
// The panel slides' ease: cubic Bézier (0.05, 0.7), (0.1, 1.0).
float slide_easing(float x);
// First tick: size the window to the work area and centre it.
void place_window_initially(MainWindow& w);
// Grows the window to what the page and the open panels need.
void apply_window_layout(MainWindow& w);
// The width the open side panels need (at least 600), as `apply_window_layout` grows to it.
float layout_minimum_width(MainWindow& w, const WorkArea& area);
// Tick step: keeps the picture's width while a panel slides.
void panel_width_hold(MainWindow& w, bool first_tick);
// 350 ms later the frame attributes are applied once more.
void refresh_frame_later(WeakWindow w);

// `window-action`: remembers the last caption press for the double press.
class WindowActionHandler {
public:
    void operator()(MainWindow& w, const QString& action);

private:
    std::optional<Instant> last_drag_;
};
void toggle_settings(MainWindow& w, bool open, bool test_prefs);
void toggle_side_panel(MainWindow& w, bool open);
void sync_side_panel(MainWindow& w);
void show_files(MainWindow& w, bool open);
void close_choice(MainWindow& w, const QString& action, bool remember);
// The phone file window for the selected ready Android phone; false (with a toast) otherwise.
bool open_phone_files(MainWindow& w);
// The start-up entry's state decides the preference (the user may switch it off elsewhere).
void startup_approved_state(MainWindow& w);

// The header's narrow layout for the window's width now (narrower than 820 px).
void apply_narrow_window(MainWindow& w);

// Installs window-action, toggle-settings, toggle-side-panel, sync-side-panel,
// refit-window, show-files, close-choice and the close request.
void install_window_callbacks(MainWindow& w, bool test_prefs);

}  // namespace quillet
