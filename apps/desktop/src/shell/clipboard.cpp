/*
 * Moves text between the program and the PC clipboard, which is touched on the UI thread. Phone
 * text can arrive on any thread: phone_clipboard_to_pc copies the window handle under the lock,
 * then posts the work to that window. Until install_clipboard_sink has run, such text is dropped.
 */
#include "shell/clipboard.h"

#include <mutex>

#include <QClipboard>
#include <QGuiApplication>
#include <QString>
#include <quillet-ui/main_window.h>

#include "shell/notices.h"
#include "shell/translations.h"
#include "shell/ui_thread.h"
#include "shell/qt_text.h"

namespace quillet {

namespace {

std::mutex g_sink_lock;
WeakWindow g_sink_window;
bool g_sink_set = false;
}  // namespace

std::optional<std::string> clipboard_text() {
    const QString text = QGuiApplication::clipboard()->text();
    if (text.isEmpty()) return std::nullopt;
    return text.toStdString();
}

bool set_clipboard_text_here(const std::string& text) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->setText(qs(text));
    // Reading back is how a desktop's refusal shows, since setText returns nothing.
    return clipboard->text() == qs(text);
}

bool set_clipboard_text(const std::string& text) {
    if (on_ui_thread()) return set_clipboard_text_here(text);
    // From another thread the result comes from the posting alone; whether the clipboard took the
    // text is not reported.
    return post_to_ui([text] { set_clipboard_text_here(text); });
}

void install_clipboard_sink(WeakWindow w) {
    std::lock_guard lock(g_sink_lock);
    if (g_sink_set) return;
    g_sink_set = true;
    g_sink_window = std::move(w);
}

void phone_clipboard_to_pc(const std::string& text) {
    WeakWindow w;
    {
        // The lock covers only the copy of the handle and is released before posting.
        std::lock_guard lock(g_sink_lock);
        if (!g_sink_set) return;
        w = g_sink_window;
    }
    // The clipboard is set on the UI thread, and the toast says what it holds then.
    post_to_window(std::move(w), [text](MainWindow& win) {
        const char* message = "Nothing was copied on the phone.";
        if (!text.empty())
            message = set_clipboard_text_here(text)
                          ? "Copied from the phone. Paste it on the PC with Ctrl+V."
                          : "Text copied on the phone, but the desktop didn't allow it on the clipboard.";
        show_toast(win, tr(message));
    });
}

}  // namespace quillet
