#pragma once
// Geometry of the main window in logical units: the work area of its
// screen, keeping it on screen, and the largest picture that fits.
#include <optional>

#include <QPoint>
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
// Moves the window so that a window of the given size lies inside the area.
void keep_window_on_screen(MainWindow& w, const WorkArea& area, float width, float height);
// The largest picture of aspect pw:ph within 60 % of the work width and
// 85 % of its height, less the room the window needs around the picture.
SizeF fit_video_size_in(const WorkArea& area, float chrome_width, float chrome_height, float pw, float ph);
std::optional<SizeF> fit_video_size(MainWindow& w, float pw, float ph);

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
