/*
 * Turns caption actions, resize grips and panel switches into Qt window calls and changes of the
 * shared app state. install_window_callbacks connects the window's signals to the functions here,
 * and each connected handler locks the weak main window before acting. A panel switch does not
 * resize anything itself: it records a slide and the picture's present width, and panel_width_hold
 * then follows the slide tick by tick until the panels have settled. Sizes and positions come from
 * small functions that work on plain numbers, which place_window_initially and apply_window_layout
 * apply to the real window. Moves go through an event filter that must have seen the press before
 * the drag is armed.
 */
#include "main_window/window_actions.h"

#include <algorithm>
#include <cmath>

#include <QCursor>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPointer>
#include <QStyleHints>
#include <QQuickWindow>
#include <QScreen>
#include <QTimer>
#include <pavoret-android/devices.h>
#include <quillet-ui/main_window.h>

#include "android/device_rows.h"
#include "shell/autostart.h"
#include "shell/logging.h"
#include "files/phone_files_panel.h"
#include "main_window/timers.h"
#include "shell/translations.h"
#include "shell/tray.h"
#include "main_window/window_size.h"
#include "shell/window_prefs.h"
#include "shell/notices.h"
#include "shell/switches.h"
#include "main_window/tray_actions.h"

namespace quillet {
using namespace std::chrono_literals;

namespace {

// QWindow::handle() stays null until the platform window exists, so one null check in the caller
// covers both a missing window and one not yet created.
QQuickWindow* native_window(MainWindow& w) {
    QQuickWindow* win = w.handle();
    return win && win->handle() ? win : nullptr;
}

bool is_maximized(QQuickWindow* win) { return win->windowState() & Qt::WindowMaximized; }

// The geometry the window had before it was maximised. On X11 the window
// manager gives it back only later, so full screen cannot read it right after
// showNormal().
struct NormalGeometry {
    // A QPointer clears itself when the window is destroyed, so a later window at the same address
    // is not given the old rectangle.
    QPointer<QQuickWindow> win;
    QRect rect;
};
// One record for the whole process: a new call of show_maximized replaces what the previous one
// stored.
NormalGeometry& normal_geometry() {
    static NormalGeometry g;
    return g;
}

// The rectangle is stored before the state changes, because geometry() may already be the
// maximised one afterwards.
void show_maximized(QQuickWindow* win, const QRect& normal) {
    normal_geometry() = {win, normal};
    win->showMaximized();
}

// The window's geometry when it is not maximised.
QRect unmaximized_geometry(QQuickWindow* win) {
    // A window maximised without show_maximized, for instance by the window manager, may have no
    // record; its current geometry is the answer then.
    const NormalGeometry& g = normal_geometry();
    return is_maximized(win) && g.win == win && g.rect.isValid() ? g.rect : win->geometry();
}

void toggle_maximized(QQuickWindow* win) {
    if (is_maximized(win)) win->showNormal();
    else show_maximized(win, win->geometry());
}

// The window's logical width less what the panels and margins take.
float picture_width(MainWindow& w) {
    // A window 1000 wide with 400 of chrome leaves 600 for the picture. The panel switches keep
    // this number as the width to hold.
    QQuickWindow* win = w.handle();
    return (win ? static_cast<float>(win->width()) : 0.0f) - w.chrome_width();
}

// Starting from the present progress lets a panel be reversed in mid-slide without a jump: closed
// at 0.6, it runs from 0.6 to 0. The duration is the full 320 or 240 ms however short the way left
// is.
void start_slide(PanelSlide& slide, float from, bool open) {
    slide = PanelSlide{ui_now(), from, open ? 1.0f : 0.0f, open ? 320ms : 240ms};
}

}  // namespace

ResizeEdge parse_resize_edge(const QString& edge) {
    // The position in this list is the enum value, so the order must stay that of ResizeEdge: "nw"
    // is found at 3, which is edge_nw.
    static const char* const names[] = {"e", "n", "ne", "nw", "s", "se", "sw", "w"};
    for (int i = 0; i < 8; ++i)
        if (edge == QLatin1String(names[i])) return static_cast<ResizeEdge>(i);
    return edge_se;
}

namespace {

// The caption press arms the move; the window manager takes over at the
// first movement of the held button, once the window has followed the
// pointer so far. Started inside the press, the move took a maximised
// window's state away at once (openbox), so a double press could never
// restore it, and a press handled late lost the move.
class DragStarter : public QObject {
public:
    // Not a child of the window: the markup owns the window's children.
    explicit DragStarter(QQuickWindow* win) : QObject(qApp), win_(win) { win->installEventFilter(this); }
    // False as well once the window is gone, as win_ is null then; drag_starter builds a new
    // filter in that case.
    bool serves(QQuickWindow* win) const { return win_ == win; }
    // Arms with the position of the press being handled.
    void arm() {
        // The filter runs before the window handles the event, so pressed_at_ already holds the
        // press that led here. The cursor's position stands in when no press has been seen yet.
        armed_ = true;
        from_ = pressed_at_.value_or(QCursor::pos());
    }
    // Watches the window's events without consuming them. A press is noted whether or not a drag
    // follows; the rest matters only between arm() and the start of the move, a release or a move
    // without the button.
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::MouseButtonPress) {
            const auto* m = static_cast<QMouseEvent*>(e);
            pressed_at_ = m->globalPosition().toPoint();
            if (win_) note_user_press(win_, m->position());
        }
        if (!armed_ || !win_) return false;
        if (e->type() == QEvent::MouseButtonRelease) {
            armed_ = false;
        } else if (e->type() == QEvent::MouseMove) {
            const auto* m = static_cast<QMouseEvent*>(e);
            // A move without the left button means the release went elsewhere; without disarming
            // here, the window would start to follow a pointer that holds nothing.
            if (!(m->buttons() & Qt::LeftButton)) {
                armed_ = false;
            } else if ((m->globalPosition().toPoint() - from_).manhattanLength() >=
                       QGuiApplication::styleHints()->startDragDistance()) {
                // Disarmed before the window manager takes over, since the release may not be
                // delivered here afterwards and further moves must not start a second system move.
                // With a drag distance of 10, a pointer 6 to the right and 4 down has gone far
                // enough.
                armed_ = false;
                // Where the pointer is now, not where this event saw it.
                if (!is_maximized(win_)) win_->setPosition(win_->position() + (QCursor::pos() - from_));
                win_->startSystemMove();
            }
        }
        // False hands the event on, so buttons and other items in the window still get it.
        return false;
    }

private:
    QPointer<QQuickWindow> win_;
    // Global coordinates, like the move events it is compared with; window coordinates would shift
    // along with the window.
    QPoint from_;
    std::optional<QPoint> pressed_at_;
    bool armed_ = false;
};

// Keeps one filter at a time. Asking for another window deletes the old filter, which also removes
// it from the window it watched. The QPointer notices when qApp, the filter's parent, has deleted
// it.
DragStarter* drag_starter(QQuickWindow* win) {
    static QPointer<DragStarter> starter;
    if (!starter || !starter->serves(win)) {
        delete starter.data();
        starter = new DragStarter(win);
    }
    return starter;
}

}  // namespace

// True says that the drag is armed, not that the window moves: the move starts in the event filter
// once the pointer has gone far enough.
bool begin_window_drag(MainWindow& w) {
    QQuickWindow* win = native_window(w);
    if (!win) return false;
    drag_starter(win)->arm();
    return true;
}

bool begin_window_resize(MainWindow& w, ResizeEdge edge) {
    QQuickWindow* win = native_window(w);
    if (!win) return false;
    // Indexed by ResizeEdge, so the rows must keep the order of that enum.
    static const Qt::Edges edges[] = {Qt::RightEdge,
                                      Qt::TopEdge,
                                      Qt::TopEdge | Qt::RightEdge,
                                      Qt::TopEdge | Qt::LeftEdge,
                                      Qt::BottomEdge,
                                      Qt::BottomEdge | Qt::RightEdge,
                                      Qt::BottomEdge | Qt::LeftEdge,
                                      Qt::LeftEdge};
    // A value outside the enum takes the bottom-right corner instead of reading past the table.
    // The result is Qt's own answer, false where the platform cannot start a resize.
    return win->startSystemResize(edges[edge >= edge_e && edge <= edge_w ? edge : edge_se]);
}

bool set_window_level(MainWindow& w, bool on_top) {
    QQuickWindow* win = native_window(w);
    if (!win) return false;
    win->setFlag(Qt::WindowStaysOnTopHint, on_top);
    return true;
}

// isActive() is also true while a transient child such as a dialog has the focus; the comparison
// with focusWindow() rules that out.
bool window_is_active(MainWindow& w) {
    QQuickWindow* win = native_window(w);
    return win && win->isActive() && QGuiApplication::focusWindow() == win;
}

// Qt gives logical pixels, so every value is multiplied by the window's scale: at 1.5 an area of
// 1920 × 1040 becomes 2880 × 1560. No screen or an empty area gives nullopt.
std::optional<QRect> monitor_work_rect(MainWindow& w) {
    QQuickWindow* win = native_window(w);
    QScreen* screen = win ? win->screen() : nullptr;
    if (!screen) return std::nullopt;
    const QRect r = screen->availableGeometry();
    if (r.width() <= 0 || r.height() <= 0) return std::nullopt;
    const qreal dpr = win->devicePixelRatio();
    return QRect(static_cast<int>(std::lround(r.x() * dpr)), static_cast<int>(std::lround(r.y() * dpr)),
                 static_cast<int>(std::lround(r.width() * dpr)), static_cast<int>(std::lround(r.height() * dpr)));
}

// A work area 1920 wide gives 806.4, one of 1000 would give 420 and is raised to 440, one of 2560
// is cut to 820. An unknown area gets the lower limit.
float slide_panel_width_in(const std::optional<WorkArea>& area) {
    return area ? std::clamp(0.42f * area->width, 440.0f, 820.0f) : 440.0f;
}

float slide_panel_width(MainWindow& w) { return slide_panel_width_in(monitor_work_area(w)); }

// The height is cut to 90 % of the area but not raised; the width may grow. For a 600 × 900 window
// on 1920 × 1040 the height stays 900, the width becomes min(1242, 883.2) = 883.2, and the corner
// lands at 518, 70.
Placement initial_placement(const WorkArea& a, float cw, float ch) {
    Placement p;
    p.height = std::min(0.9f * a.height, ch);
    p.width = std::min(0.95f * a.width, std::max(cw, std::min(1.38f * p.height, 0.46f * a.width)));
    p.x = std::round(std::max(a.x, a.x + (a.width - p.width) / 2));
    p.y = std::round(std::max(a.y, a.y + (a.height - p.height) / 2));
    return p;
}

// The present size takes part in both maxima, so nothing shrinks. On 1920 × 1040 a window of 600 ×
// 700 with a minimum width of 1000 and no minimum height becomes 1000 × 820; on an area 768 high
// the height would be 752.
SizeF grown_size(const WorkArea& a, float cw, float ch, float min_width, float min_height) {
    return {std::max(cw, std::min(a.width - 16, min_width)),
            std::max({ch, min_height, std::min(a.height - 16, 820.0f)})};
}

// The curve gives x and y for a parameter t, so t is first searched for the given x and then put
// into the y curve. At x = 0.5, t is about 0.768 and the result about 0.95: most of the way is
// covered in the first half of the time.
float slide_easing(float x) {
    // One coordinate of a cubic Bézier whose ends are 0 and 1: the term of the first end vanishes
    // and that of the last is plain t³.
    const auto bezier = [](double t, double p1, double p2) {
        const double u = 1 - t;
        return 3 * u * u * t * p1 + 3 * u * t * t * p2 + t * t * t;
    };
    double lo = 0, hi = 1;
    // Halving works because x grows with t for these control points. After 24 rounds t is known to
    // about 6e-8, and an x outside 0..1 ends up at the nearer end.
    for (int i = 0; i < 24; ++i) {
        const double mid = (lo + hi) / 2;
        if (x > bezier(mid, 0.05, 0.1)) lo = mid;
        else hi = mid;
    }
    return static_cast<float>(bezier((lo + hi) / 2, 0.7, 1.0));
}

void place_window_initially(MainWindow& w) {
    QQuickWindow* win = native_window(w);
    const auto area = monitor_work_area(w);
    if (!win || !area) return;
    const float cw = static_cast<float>(win->width()), ch = static_cast<float>(win->height());
    const Placement p = initial_placement(*area, cw, ch);
    // Recorded before the resize: for two seconds apply_window_layout and panel_width_hold take
    // this height as a lower bound, since win->height() may still report the old size until the
    // window system has answered.
    update_app_state([&](AppState& s) {
        s.window_reset_height = p.height;
        s.window_reset_at = ui_now();
    });
    if (p.width != cw || p.height != ch)
        resize_own_window(win, static_cast<int>(std::lround(p.width)), static_cast<int>(std::lround(p.height)));
    move_own_window(win, QPoint(static_cast<int>(p.x), static_cast<int>(p.y)));
}

// Grows with the slides' progress. On an area 1920 wide, settings fully open need 806.4 + 16 + 368
// = 1190.4, and with the sidebar open too 1406.4.
float layout_minimum_width(MainWindow& w, const WorkArea& area) {
    const bool panels = w.settings_open() || w.sidebar_open();
    return panels ? std::max(600.0f,
                             slide_panel_width_in(area) + 16 + 368 * w.settings_progress() + 216 * w.sidebar_progress())
                  : 600.0f;
}

// Only grows the window. Without a native window or a known work area it leaves both the window
// and the state as they are.
void apply_window_layout(MainWindow& w) {
    QQuickWindow* win = native_window(w);
    const auto area = monitor_work_area(w);
    if (!win || !area) return;
    const float panel = slide_panel_width_in(area);
    // A width being held is raised to the side panel's width, not lowered, so that
    // panel_width_hold does not aim below what the panel takes.
    update_app_state([&](AppState& s) {
        if (s.panel_width_override) s.panel_width_override = std::max(*s.panel_width_override, panel);
    });
    const float min_width = layout_minimum_width(w, *area);
    const auto now = ui_now();
    const float min_height = read_app_state([&](const AppState& s) {
        return s.window_reset_at && now - *s.window_reset_at < 2s ? s.window_reset_height : 0.0f;
    });
    const float cw = static_cast<float>(win->width()), ch = static_cast<float>(win->height());
    const SizeF size = grown_size(*area, cw, ch, min_width, min_height);
    if (size.width == cw && size.height == ch) return;
    // Over a window fitted to the picture (the first layout came after the
    // first picture, or a screen over the picture needs more room) this size
    // is the program's own: had it come first, the fit would have kept it to
    // give back after mirroring, and the picture fits the window again, with
    // the panels now open, instead of taking it for the user's zoom.
    update_app_state([&](AppState& s) {
        if (s.size_before_fit) {
            SizeBeforeFit& before = *s.size_before_fit;
            before.width = std::max(before.width, size.width);
            before.height = std::max(before.height, size.height);
            before.panels_width = std::max(before.panels_width, min_width);
        }
        if (s.window_autofit.applied) s.fit_settings_open.reset();
    });
    size_own_window(w, *area, size.width, size.height);
}

// The target is the held picture width plus the chrome of this moment, so the window changes by
// just what the panels take. With 500 held and the settings opening, the chrome goes from 16 to
// 384 and the window from 516 to 884. Without a held width there is nothing to do.
void panel_width_hold(MainWindow& w, bool first_tick) {
    auto held = read_app_state([](const AppState& s) { return s.panel_width_override; });
    if (!held) return;
    // Exactly 440 is the lower limit of slide_panel_width_in; it is worked out again for the
    // present screen. Only the local copy changes, the stored override stays.
    if (*held == 440.0f) held = slide_panel_width(w);
    QQuickWindow* win = w.handle();
    if (!win) return;
    const float chrome = w.chrome_width();
    if (env_switches().stats_log)
        log()->info("slide window={:.1f} stage_w={:.1f} chrome={:.1f} held={:.1f}", static_cast<double>(win->width()),
                    static_cast<double>(w.mirror_width()), static_cast<double>(chrome), static_cast<double>(*held));
    // Never under the window's own minimum width: closing a panel in the smallest window kept it at 510.
    const float target_w = std::max(*held + chrome, 510.0f);
    const auto now = ui_now();
    // A height set less than two seconds ago wins over a smaller reported one; otherwise this
    // resize would bring back the height from before the placement.
    const float target_h = read_app_state([&](const AppState& s) {
        const float h = static_cast<float>(win->height());
        const bool fresh = s.window_reset_at && now - *s.window_reset_at < 2s;
        return fresh && s.window_reset_height > h ? s.window_reset_height : h;
    });
    // The window's width is a whole number and the target need not be: for 822.4 a window of 822
    // is close enough, and without the tolerance it would be resized on every tick.
    if (!first_tick && std::abs(static_cast<float>(win->width()) - target_w) > 0.5f && !is_maximized(win) &&
        !is_fullscreen()) {
        // Past the work area the picture gives way, never the window's own buttons.
        if (const auto area = monitor_work_area(w)) size_own_window(w, *area, target_w, target_h);
        else resize_own_window(win, static_cast<int>(std::lround(target_w)), static_cast<int>(std::lround(target_h)));
    }
    // The chrome width at the end of the slides, taken from the open flags: settings and sidebar
    // open give 384 + 216 = 600. These sums must match what chrome_width() reports at rest, or the
    // hold would not end.
    const float settled = (w.settings_open() ? 384.0f : 16.0f) + (w.sidebar_open() ? 216.0f : 0.0f) +
                          (w.apps_panel_open() || w.files_open() ? 448.0f : 0.0f);
    if (std::abs(chrome - settled) <= 0.01f) {
        // Releasing the hold and recording the size reached happen in one update, so no reader
        // sees one without the other.
        update_app_state([&](AppState& s) {
            s.panel_width_override.reset();
            s.window_autofit.width = static_cast<float>(win->width());
            s.window_autofit.height = static_cast<float>(win->height());
        });
    }
}

// The timer belongs to qApp and can outlive the window, so the weak handle is checked when it
// fires and not when it is set.
void refresh_frame_later(WeakWindow weak) {
    QTimer::singleShot(350ms, qApp, [weak] {
        if (weak.lock()) update_app_state([](AppState& s) { s.frame_state.glass.reset(); });
    });
}

// Maps one action string to its effect; an unknown string does nothing. Maximising and dragging
// are ignored in full screen.
void WindowActionHandler::operator()(MainWindow& w, const QString& action) {
    QQuickWindow* win = w.handle();
    if (!win) return;
    if (action == "min") {
        win->showMinimized();
    } else if (action == "max") {
        if (!is_fullscreen()) toggle_maximized(win);
    } else if (action == "drag") {
        if (is_fullscreen()) return;
        const auto now = ui_now();
        // A second press within 400 ms toggles the maximised state instead of arming a drag.
        // Clearing last_drag_ then makes a third quick press a fresh first one: presses at 0, 300
        // and 500 ms arm, toggle and arm.
        if (!last_drag_ || now - *last_drag_ >= 400ms) {
            last_drag_ = now;
            begin_window_drag(w);
        } else {
            last_drag_.reset();
            toggle_maximized(win);
        }
    } else if (action == "close") {
        decide_close(w);
    } else if (action == "fullscreen") {
        // Whether a geometry was saved decides the direction: present, it leaves full screen,
        // absent, it enters. Taking it out in the same update means it is used once.
        const auto saved =
            update_app_state([](AppState& s) { return std::exchange(s.saved_window_geometry, std::nullopt); });
        const qreal dpr = win->devicePixelRatio();
        if (saved) {
            QRect normal(saved->x, saved->y, saved->width, saved->height);
            // The screen may have changed meanwhile: back inside its work area.
            if (const auto area = monitor_work_area(w))
                normal = own_geometry_in(normal, static_cast<float>(normal.width()),
                                         static_cast<float>(normal.height()), *area, false);
            set_own_window_geometry(win, normal);
            // Maximised again after the normal geometry is set, and with that rectangle recorded,
            // so the next restore finds its size.
            if (saved->maximized) show_maximized(win, normal);
        } else {
            // State and geometry are read before showNormal(), which changes the one and makes the
            // record for the other unreachable.
            const bool was_maximized = is_maximized(win);
            const QRect before = unmaximized_geometry(win);
            if (was_maximized) win->showNormal();
            if (const auto work = monitor_work_rect(w)) {
                update_app_state([&](AppState& s) {
                    s.saved_window_geometry =
                        WindowGeometry{before.x(), before.y(), before.width(), before.height(), was_maximized};
                });
                // Back from physical to logical pixels, which Qt's geometry calls take: 2880 ×
                // 1560 at a scale of 1.5 gives 1920 × 1040, and the extra row makes the height
                // 1041.
                const QRect logical(static_cast<int>(std::lround(work->x() / dpr)),
                                    static_cast<int>(std::lround(work->y() / dpr)),
                                    static_cast<int>(std::lround(work->width() / dpr)),
                                    static_cast<int>(std::lround(work->height() / dpr)) + 1);
                set_own_window_geometry(win, logical);
            }
        }
        w.set_fullscreen(is_fullscreen());
        update_app_state([](AppState& s) {
            s.fit_settings_open.reset();
            s.frame_state.glass.reset();
        });
        refresh_frame_later(main_window_weak());
    } else if (action.startsWith("resize-")) {
        // Drops the seven characters of "resize-", so "resize-ne" pulls the top-right corner; an
        // unknown ending pulls the bottom-right one.
        begin_window_resize(w, parse_resize_edge(action.mid(7)));
    }
}

// Brings the start-up preference up to date before the settings are shown, except with test
// preferences, which must not take on this machine's state.
void toggle_settings(MainWindow& w, bool open, bool test_prefs) {
    if (open && !test_prefs) startup_approved_state(w);
    // Progress and picture width are read before the update starts the slide, so both describe the
    // layout the user sees now.
    const float from = w.settings_progress();
    const float keep = picture_width(w);
    update_app_state([&](AppState& s) {
        start_slide(s.settings_slide, from, open);
        s.panel_width_override = keep;
        // Changed only if a value is there; an empty one stays empty.
        if (s.fit_settings_open) s.fit_settings_open = open;
    });
}

// Works like toggle_settings for the sidebar: the kept width is what panel_width_hold adds the
// changing chrome to.
void toggle_side_panel(MainWindow& w, bool open) {
    const float from = w.sidebar_progress();
    const float keep = picture_width(w);
    update_app_state([&](AppState& s) {
        start_slide(s.side_panel_slide, from, open);
        s.panel_width_override = keep;
    });
}

void sync_side_panel(MainWindow& w) {
    const bool open = w.apps_panel_open() || w.files_open();
    const float from = w.side_panel_progress();
    // The apps and files views share one panel, so changing from one to the other leaves it open
    // and needs no slide. Starting one anyway would hold the width for nothing.
    if (std::abs(from - (open ? 1.0f : 0.0f)) <= 0.001f) return;
    const float keep = picture_width(w);
    update_app_state([&](AppState& s) {
        start_slide(s.sync_panel_slide, from, open);
        s.panel_width_override = keep;
    });
}

bool open_phone_files(MainWindow& w) {
    const auto device = read_app_state([](const AppState& s) -> std::shared_ptr<AndroidPhone> {
        // The prefix "a:" marks an Android phone and the rest is its stable id: "a:abc" looks for
        // "abc". The shared_ptr returned keeps the phone's record alive after the state is
        // released.
        if (!s.selected_device_id || !s.selected_device_id->starts_with("a:")) return nullptr;
        const std::string id = s.selected_device_id->substr(2);
        for (const auto& d : s.adb_devices)
            if (d && d->info.stable_id.id == id) return d;
        return nullptr;
    });
    // No selection, another kind of device, a phone no longer listed and one not ready all end in
    // the same toast.
    if (!device || device->info.status != pavoret::android::device_status::ready) {
        show_toast(w, tr("Pick a ready Android phone first."));
        return false;
    }
    show_phone_in_file_window(w, device->info.device.serial, device->info.name.text);
    return true;
}

void show_files(MainWindow& w, bool open) {
    if (!open) stop_file_listing();
    // If the phone window cannot open, the flag is taken back and the panel synchronised, or an
    // empty panel would stay open.
    if (open && !open_phone_files(w)) {
        w.set_files_open(false);
        w.invoke_sync_side_panel();
    }
}

void close_choice(MainWindow& w, const QString& action, bool remember) {
    w.set_close_dialog_open(false);
    // Saved before the choice is carried out, because quitting ends the event loop. An action
    // other than "tray" or "quit" leaves the window as it is.
    if (remember) {
        Prefs prefs = window_prefs(w);
        prefs.closeAction = action.toStdString();
        w.invoke_settings_changed(prefs_to_qjson(prefs));
    }
    if (action == "tray") minimize_to_tray(w);
    else if (action == "quit") quit_app(w);
}

void startup_approved_state(MainWindow& w) {
    Prefs prefs = window_prefs(w);
    const bool on = start_with_windows_state();
    // Nothing is written when the two already agree, so opening the settings costs no save in the
    // usual case.
    if (prefs.startWithWindows == on) return;
    prefs.startWithWindows = on;
    save_prefs(prefs);
    store_prefs(w, prefs);
}

void apply_narrow_window(MainWindow& w) {
    const QQuickWindow* win = w.handle();
    if (!win) return;
    // 819 is narrow and 820 is not. The setter is called only when the answer flips, not for every
    // pixel of a resize.
    const bool narrow = win->width() < 820;
    if (w.narrow_window() != narrow) w.set_narrow_window(narrow);
}

void install_window_callbacks(MainWindow& w, bool test_prefs) {
    if (QQuickWindow* win = w.handle()) {
        // Sees every press from the start, so a drag knows where it began.
        drag_starter(win);
        // The header changes layout with the width that asks for it, not a
        // tick later: a frame of the new width in the old layout puts its
        // buttons where a press reaches another one. (The window, and with it
        // the connection, goes with `w`.)
        apply_narrow_window(w);
        QObject::connect(win, &QWindow::widthChanged, win, [&w] { apply_narrow_window(w); });
    }
    // Each handler acts on the window only while it exists.
    auto handler = std::make_shared<WindowActionHandler>();
    // The handler is shared by all calls because it remembers the last press; one made anew for
    // each action would not recognise a double press.
    w.on_window_action([handler](const QString& action) {
        if (auto win = main_window_weak().lock()) (*handler)(*win, action);
    });
    w.on_toggle_settings([test_prefs](bool open) {
        if (auto win = main_window_weak().lock()) toggle_settings(*win, open, test_prefs);
    });
    w.on_toggle_side_panel([](bool open) {
        if (auto win = main_window_weak().lock()) toggle_side_panel(*win, open);
    });
    w.on_sync_side_panel([] {
        if (auto win = main_window_weak().lock()) sync_side_panel(*win);
    });
    w.on_refit_window([] {
        if (auto win = main_window_weak().lock()) apply_window_layout(*win);
    });
    w.on_show_files([](bool open) {
        if (auto win = main_window_weak().lock()) show_files(*win, open);
    });
    w.on_close_choice([](const QString& action, bool remember) {
        if (auto win = main_window_weak().lock()) close_choice(*win, action, remember);
    });
    w.on_close_requested([] {
        if (auto win = main_window_weak().lock()) decide_close(*win);
    });
}

}  // namespace quillet
