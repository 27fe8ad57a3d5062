#pragma once
// What the main window tells the user in passing: the toast, the notices of
// the start, and the message dialog. UI thread only.
#include <memory>
#include <string>

#include "shell/window.h"

class QQuickWindow;
class QString;

namespace quillet {

// What the toast and the notices of the start need of the window they show
// in: the main window is one, and a window test stands one in that has no
// native window at first.
class ToastWindow {
public:
    virtual ~ToastWindow() = default;
    // False once the window has gone: what was still waiting goes with it.
    virtual bool open() const = 0;
    virtual void set_toast_text(const QString& text) = 0;
    // The toolkit window that draws the toast; null while there is none.
    virtual QQuickWindow* frames() const = 0;
};
void show_toast(const std::shared_ptr<ToastWindow>& w, const std::string& text);
void show_startup_notice(const std::shared_ptr<ToastWindow>& w, const std::string& text);

// The toast: shown at once, cleared 3.5 s later unless a newer one replaced
// it; while a notice of the start shows, it follows that notice instead.
void show_toast(MainWindow& w, const std::string& text);
// A notice of the start (damaged settings): shown in the toast after the
// notices before it, each for its full time from the first frame showing it
// (from when it is shown, without a window to draw it).
void show_startup_notice(MainWindow& w, const std::string& text);
void show_message_dialog(MainWindow& w, const std::string& id, const std::string& title, const std::string& text,
                         const std::string& primary, const std::string& secondary);

}  // namespace quillet
