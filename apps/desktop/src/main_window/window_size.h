#pragma once
// Geometry of the main window in logical units: the work area of its
// screen, the window's own sizes kept inside it, and the largest picture
// that fits.
#include <optional>

#include <QPoint>
#include <QPointF>
#include <QRect>

#include "shell/window.h"

class QQuickWindow;

namespace quillet {

struct WorkArea {
    float x = 0, y = 0, width = 0, height = 0;
};
struct SizeF {
    float width = 0, height = 0;
};

// The available area of the window's screen; absent before the window has
// a native window.
std::optional<WorkArea> monitor_work_area(MainWindow& w);
// The largest picture of aspect pw:ph within 60 % of the work width and
// 85 % of its height, less the room the window needs around the picture.
SizeF fit_video_size_in(const WorkArea& area, float chrome_width, float chrome_height, float pw, float ph);
std::optional<SizeF> fit_video_size(MainWindow& w, float pw, float ph);

// The fit's smallest picture side: 200 px usable on the screen, with a few
// to spare for the strip's row and the view's rounding.
inline constexpr float usable_picture_side = 210;
// The window fitted to a picture of aspect pw:ph with `chrome` around it
// (the panels, the margins, the header and the strip): the size above
// (times `zoom` when one was learnt), but never wider or taller than the
// work area, and never a picture under `usable_picture_side` while the work
// area has room for more: when the open panels take the rest of the 60 %
// the window grows by what that picture needs. `zoom_kept` is false when
// the zoom would have given a smaller one and was left out.
struct FittedWindow {
    SizeF window, picture;
    bool zoom_kept = true;
};
FittedWindow fitted_window_in(const WorkArea& area, float chrome_width, float chrome_height, float pw, float ph,
                              float zoom);

// Where a window of the program's chosen size goes: no larger than the work
// area; the edge given stays where it was (the left one, or the right one
// when `keep_right`), then the window moves left or up as far as it must to
// lie inside the area.
QRect own_geometry_in(const QRect& now, float width, float height, const WorkArea& area, bool keep_right);
// Records a press of the user in the window (window coordinates), so that a
// size the program picks in answer keeps the pressed control under the
// pointer: the header's controls keep to the window's right edge; elsewhere
// the edge nearer the press stays.
void note_user_press(QQuickWindow* win, QPointF at);
// The program's own size for its window, in the work area as above, the
// edge of the last press kept (the left one before any press).
void size_own_window(MainWindow& w, const WorkArea& area, float width, float height);
// Whether the window must be asked for `to`. Its geometry is the window
// system's last answer, so while an earlier request (`asked`, empty before
// any) is unanswered, a window already at `to` is still asked again: else
// the late answer to the earlier request wins.
bool own_request_needed(const QRect& now, const QRect& to, const QSize& asked);
// The window has the size the program last gave it (then a size change is
// not the user's resize).
bool window_at_own_size(QQuickWindow* win);

// The program's own moves and resizes of its main window go through these,
// so that it can tell when it has stopped placing the window: a click meant
// for a spot of the window lands there only once the window stands still.
void resize_own_window(QQuickWindow* win, int width, int height);
void move_own_window(QQuickWindow* win, QPoint to);
void set_own_window_geometry(QQuickWindow* win, const QRect& geometry);
// Called once a tick. Logs "window: layout settled #N at WxH+X+Y" (N counts
// the lines from 1; the screen's pixels) once the
// window has stood still since the previous tick with nothing of the program
// still placing it (`busy`: a panel sliding, the first centring) and the size
// asked last reached (or given up on after 2 s); true while that line is due.
bool report_layout_settled(QQuickWindow* win, bool busy);

}  // namespace quillet
