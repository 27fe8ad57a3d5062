/*
 * Takes local files dragged onto the window and sends them to the phone. filedrop_window_hook
 * handles the drag events and passes the dropped paths one by one to handle_file_drop, which tries
 * the open file panel, then the Android page, then the iPhone/iPad picker. Android files go
 * through a queue to one long-lived worker; Apple files gather in `pending` until a row of the
 * picker is chosen, and then go as one batch on a worker of their own. DropState belongs to the UI
 * thread, and the workers report back by posting to the window.
 */
#include "files/filedrop.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <QDropEvent>
#include <QMimeData>
#include <QQuickWindow>
#include <QWindow>
#include <QUrl>
#include <fmt/format.h>

#include <pavoret-android/adb.h>
#include <pavoret-android/install.h>

#include "android/device_rows.h"
#include "shell/app_state.h"
#include "files/apple_files.h"
#include "files/phone_files_panel.h"
#include "shell/logging.h"
#include "quillet-ui/main_window.h"
#include "shell/translations.h"
#include "shell/ui_thread.h"
#include "shell/window.h"
#include "shell/notices.h"
#include "shell/progress.h"
#include "features/applist.h"
#include "shell/qt_text.h"

namespace quillet {

namespace pa = pavoret::android;
namespace fs = std::filesystem;

namespace {

// 999 ms gives "999ms", 1500 ms gives "1.50s".
std::string elapsed_text(std::chrono::steady_clock::duration d) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms >= 1000 ? fmt::format("{:.2f}s", ms / 1000.0) : fmt::format("{}ms", ms);
}

// Ends a transfer from the worker: the progress is cleared and the toast shown in a single posted
// call. A progress of -1 stands for no transfer, where 0 is one that has just begun.
void finish_with_toast(const WeakWindow& weak, std::string text) {
    post_to_window(weak, [text = std::move(text)](MainWindow& w) {
        w.set_send_progress_text({});
        w.set_send_progress(-1);
        show_toast(w, text);
    });
    post_progress(weak, {}, -1);
}

// ---- Android

struct FileDropJob {
    fs::path path;
    // Preferred over the serial when the phone has one; send_one picks between them.
    std::optional<std::uint64_t> transport_id;
    std::string serial;
    std::string device_name;
};

// Shared by the UI thread, which adds jobs, and the send worker, which takes them from the front.
// `jobs` is touched under `mutex` alone. There is no closing mark, so the worker waits for more
// jobs once the queue is empty.
struct DropQueue {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<FileDropJob> jobs;
};

// Runs on the send worker and returns when the file is sent or has failed; either way the user
// gets one toast. An APK is installed, other files go to the phone's Download folder.
void send_one(const FileDropJob& job, const WeakWindow& weak) {
    const auto flog = log("Quillet::filedrop");
    const std::string name = job.path.filename().string();
    std::error_code ec;
    // A size that cannot be read counts as 0. DropProgress then posts nothing, and the line stays
    // at its starting value; the transfer itself is still tried.
    const std::uint64_t size = [&]() -> std::uint64_t {
        const auto n = fs::file_size(job.path, ec);
        return ec ? 0 : n;
    }();
    const bool apk = pa::is_apk_path(job.path);
    const std::string status = fill(tr(apk ? "Installing {name}…" : "Sending {name}…"), {{"{name}", name}});
    post_progress(weak, status, 0);
    const pa::DeviceSelector selector =
        job.transport_id ? pa::DeviceSelector::transport_id(*job.transport_id) : pa::DeviceSelector::serial(job.serial);
    // Shared, because copies of a std::function copy what they hold: separate DropProgress objects
    // would each keep their own time of the last post.
    auto reporter =
        std::make_shared<DropProgress>(size, [weak, status](float ratio) { post_progress(weak, status, ratio); });
    const pa::SyncProgress progress = [reporter](std::uint64_t done) { (*reporter)(done); };
    const auto start = std::chrono::steady_clock::now();
    std::string text;
    if (apk) {
        // The outcome has two layers. An error means the install could not be carried out; a value
        // is an optional reason, and only an empty one means the app is installed. A value that
        // holds a reason is a refusal, shown with its own text.
        auto outcome = pa::install_apk(pa::adb_server_addr(), selector, job.path, progress);
        if (outcome && !*outcome) {
            flog->info("drop: installed {} on {} in {}", job.path.string(), job.device_name,
                       elapsed_text(std::chrono::steady_clock::now() - start));
            text = fill(tr("{name} is installed on {device}."), {{"{name}", name}, {"{device}", job.device_name}});
        } else {
            const std::string why = outcome ? **outcome : outcome.error().display();
            flog->warn("drop: install {} failed: {}", job.path.string(), why);
            // The two texts use different placeholders, {why} and {e}, so both are filled with the
            // same reason.
            text = fill(tr(outcome ? "{name} was not installed: {why}" : "{name} was not installed: {e}"),
                        {{"{name}", name}, {"{why}", why}, {"{e}", why}});
        }
    } else {
        auto saved = pa::push_to_downloads(pa::adb_server_addr(), selector, job.path, progress);
        if (saved) {
            flog->info("drop: {} ({} bytes) to Download/{} on {} in {}", job.path.string(), size, *saved,
                       job.device_name, elapsed_text(std::chrono::steady_clock::now() - start));
            text =
                fill(tr("Saved on {device} › Download: {saved}"), {{"{device}", job.device_name}, {"{saved}", *saved}});
        } else {
            flog->warn("drop: {} failed: {}", job.path.string(), saved.error().display());
            text =
                fill(tr("Could not send {name}: {e}"), {{"{name}", name}, {"{e}", transfer_error_text(saved.error())}});
        }
    }
    finish_with_toast(weak, std::move(text));
}

// Used on the UI thread alone, so it has no lock. The send worker keeps its own pointer to the
// queue and does not come here; the app list reaches `apps` through a posted call.
struct DropState {
    std::shared_ptr<DropQueue> queue;  // set once the worker runs
    std::vector<fs::path> pending;     // paths waiting for the iPhone/iPad app picker
    std::vector<AppleFileApp> apps;    // the picker's apps
};

DropState& drop_state() {
    static DropState s;
    return s;
}

// The first drop starts the worker and later drops reuse it, so files go to the phone one after
// another in the order they were dropped.
void queue_android_drop(MainWindow& w, FileDropJob job) {
    auto& s = drop_state();
    if (!s.queue) {
        auto queue = std::make_shared<DropQueue>();
        const bool started = start_ui_worker("file-drop", [queue, weak = main_window_weak()] {
            for (;;) {
                FileDropJob next;
                {
                    std::unique_lock lock(queue->mutex);
                    queue->cv.wait(lock, [&] { return !queue->jobs.empty(); });
                    // The job is moved out and the lock released before sending, so the UI thread
                    // can queue more files during a long transfer.
                    next = std::move(queue->jobs.front());
                    queue->jobs.pop_front();
                }
                send_one(next, weak);
            }
        });
        if (!started) {
            // The program goes on; this file is dropped with its own toast.
            log("Quillet::filedrop")->error("drop: the send worker did not start");
            show_toast(w, fill(tr("Could not send {name}: {e}"), {{"{name}", job.path.filename().string()},
                                                                  {"{e}", tr("Could not start the transfer.")}}));
            return;
        }
        // Kept only after the worker has started: after a failed start the queue stays unset, and
        // the next drop tries again.
        s.queue = std::move(queue);
    }
    std::lock_guard lock(s.queue->mutex);
    s.queue->jobs.push_back(std::move(job));
    s.queue->cv.notify_one();
}

// ---- iPhone / iPad

void list_apps_worker(WeakWindow weak) {
    // Holding the pointer keeps this object alive for the whole run, even if another one is put in
    // the slot meanwhile.
    auto files = apple_files();
    // Stays unset when there is no device or the list failed. An empty list is a different answer:
    // the device was read, and no app accepts files.
    std::optional<std::vector<AppleFileApp>> apps;
    if (auto device = files->current_device()) {
        auto listed = files->list_apps(*device);
        if (listed) apps = std::move(*listed);
        else log("Quillet::filedrop::ios")->warn("files: app list failed: {}", listed.error());
    }
    post_to_window(weak, [apps = std::move(apps)](MainWindow& w) {
        w.set_ios_file_apps_loading(false);
        if (!apps) {
            w.set_ios_app_picker_status(qs(tr(
                "Could not read the iPhone/iPad apps. Check that the device is connected in Apple Driver mode and trusted.")));
            return;
        }
        // Stored in the order of the rows built below, because send_files_to_app uses the picked
        // row as an index into this list.
        drop_state().apps = *apps;
        std::vector<ui::PhoneAppRow> rows;
        for (const auto& a : *apps) rows.push_back(phone_app_row(a.name, a.bundle_id, false));
        w.set_ios_file_apps(std::move(rows));
        w.set_ios_app_picker_status(qs(
            apps->empty() ? tr("No app accepts files (File Sharing). Install e.g. VLC or Documents from the App Store.")
                          : tr("Pick an app: the files go to its folder and show in Files › On My iPhone.")));
    });
}

// Sends one file and blocks until it is done. The device is asked for again with each file, so one
// that has gone during a batch gives an error for the files left.
std::expected<std::string, std::string> push_files_to_ios_app(AppleFiles& files, const fs::path& path,
                                                              const std::string& bundle_id, const WeakWindow& weak,
                                                              const std::string& status) {
    const auto flog = log("Quillet::filedrop::ios");
    const auto device = files.current_device();
    if (!device) return std::unexpected(std::string("no device"));
    const auto start = std::chrono::steady_clock::now();
    auto last = start;
    // The callback refers to locals of this function, which is sound because push_file returns
    // only after the transfer.
    auto pushed = files.push_file(*device, bundle_id, path, [&](std::uint64_t done, std::uint64_t total) {
        const auto now = std::chrono::steady_clock::now();
        // At most one post each 100 ms, counted from the start. A total of 0 is left out, as the
        // share below would divide by it.
        if (total == 0 || now - last < std::chrono::milliseconds(100)) return;
        last = now;
        post_progress(weak, status,
                      static_cast<float>(std::min(1.0, static_cast<double>(done) / static_cast<double>(total))));
    });
    if (!pushed) {
        flog->warn("files: sending {} to {} failed: {}", path.string(), bundle_id, pushed.error());
        return std::unexpected(pushed.error());
    }
    flog->info("files: {} to {}/Documents/{} in {:.1f} s", path.string(), bundle_id, *pushed,
               std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return pushed;
}

// Sends the batch one file at a time on a worker. A failed file does not stop the ones after it:
// with three files and a failure on the second, the toast says 2 of 3 were sent and gives the
// error. Of several errors, the last one is shown.
void send_files_to_ios_app(std::vector<fs::path> paths, AppleFileApp app, WeakWindow weak) {
    auto files = apple_files();
    const std::size_t total = paths.size();
    std::size_t sent = 0;
    std::string last_error;
    for (std::size_t k = 1; k <= total; ++k) {
        const std::string name = paths[k - 1].filename().string();
        const std::string status = fill(
            tr("Sending {name} to {app} ({k}/{total})…"),
            {{"{name}", name}, {"{app}", app.name}, {"{k}", std::to_string(k)}, {"{total}", std::to_string(total)}});
        post_progress(weak, status, 0);
        auto pushed = push_files_to_ios_app(*files, paths[k - 1], app.bundle_id, weak, status);
        if (pushed) ++sent;
        else last_error = pushed.error();
    }
    // The progress line is cleared before the summary is posted.
    post_progress(weak, {}, -1);
    const std::string text =
        sent == total
            ? fill(tr("{sent} file(s) sent to {app}. Open {app} or Files › On My iPhone."),
                   {{"{sent}", std::to_string(sent)}, {"{app}", app.name}})
            : fill(tr("{sent} of {total} file(s) sent to {app}. {last_error}"), {{"{sent}", std::to_string(sent)},
                                                                                 {"{total}", std::to_string(total)},
                                                                                 {"{app}", app.name},
                                                                                 {"{last_error}", last_error}});
    post_to_window(weak, [text](MainWindow& w) { show_toast(w, text); });
}

// The error_code form answers false where a path is missing or unreadable, instead of throwing.
// Links are followed, so a link to a regular file counts as one.
bool is_plain_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// Web addresses and other URLs that are not local files are left out. An empty result tells the
// hook that the drag is not for it.
std::vector<fs::path> local_files(const QMimeData* data) {
    std::vector<fs::path> out;
    if (!data || !data->hasUrls()) return out;
    for (const QUrl& url : data->urls())
        if (url.isLocalFile()) out.emplace_back(url.toLocalFile().toStdString());
    return out;
}

}  // namespace

// Drops the waiting paths; the app list stays until the next one is read.
void forget_dropped_files() { drop_state().pending.clear(); }

// Routes one path. The order of the checks matters: an open file panel takes the file whatever
// page is shown, and the connection mode counts only away from the Android page.
void handle_file_drop(MainWindow& w, const fs::path& path) {
    if (file_window_drop(w, path)) return;
    const std::string page = w.page().toStdString();
    if (page == "android") {
        const auto device = read_app_state([](const AppState& s) { return s.android_device; });
        if (!device) {
            show_toast(w, tr("Start mirroring an Android phone first, then drop the file here."));
            return;
        }
        if (!is_plain_file(path)) {
            show_toast(w, tr("Folders cannot be sent yet: drop the files."));
            return;
        }
        // The job carries the phone's data as it is now, so choosing another phone later does not
        // redirect a file that is still waiting.
        queue_android_drop(
            w, {path, device->info.device.transport_id, device->info.device.serial, device->info.name.text});
        return;
    }
    if (w.connection_mode() != "apple") {
        show_toast(w, tr("Sending files to an iPhone/iPad needs Apple Driver mode (Pavoret Studio cannot)."));
        return;
    }
    if (!is_plain_file(path)) {
        show_toast(w, tr("Folders cannot be sent yet: drop the files."));
        return;
    }
    auto& s = drop_state();
    // Taken before the path is added. Of three files dropped together, the first opens the picker
    // and starts the app list; the other two only raise the number in the title to 2 and 3.
    const bool first = s.pending.empty();
    s.pending.push_back(path);
    w.set_ios_app_picker_title(
        qs(fill(tr("Send {n} file(s) to an app on the iPhone/iPad"), {{"{n}", std::to_string(s.pending.size())}})));
    if (!first || w.ios_app_picker_open()) return;
    w.set_ios_app_picker_open(true);
    w.set_ios_file_apps_loading(true);
    // Rows from an earlier device are removed before the new list arrives.
    w.set_ios_file_apps({});
    w.set_ios_app_picker_status(qs(tr("Reading the iPhone/iPad apps…")));
    if (!start_ui_worker("ios-app-list", [weak = main_window_weak()] { list_apps_worker(weak); })) {
        log("Quillet::filedrop::ios")->error("files: the app list worker did not start");
        w.set_ios_file_apps_loading(false);
        w.set_ios_app_picker_status(qs(tr(
            "Could not read the iPhone/iPad apps. Check that the device is connected in Apple Driver mode and trusted.")));
    }
}

// Sends what has gathered in `pending` to the app in that row. The row comes from the window, so
// it is checked against the current list first.
void send_files_to_app(MainWindow& w, int row) {
    auto& s = drop_state();
    if (row < 0 || row >= static_cast<int>(s.apps.size())) return;
    AppleFileApp app = s.apps[static_cast<std::size_t>(row)];
    // Takes the paths and leaves `pending` empty, so the next drop counts as a first one and opens
    // the picker again.
    std::vector<fs::path> paths = std::exchange(s.pending, {});
    w.set_ios_app_picker_open(false);
    // The paths are copied into the worker, because the message below still needs their number
    // when the start fails.
    if (!start_ui_worker("ios-app-send",
                         [paths, app, weak = main_window_weak()] { send_files_to_ios_app(paths, app, weak); })) {
        log("Quillet::filedrop::ios")->error("files: the send worker did not start");
        show_toast(w, fill(tr("{sent} of {total} file(s) sent to {app}. {last_error}"),
                           {{"{sent}", "0"},
                            {"{total}", std::to_string(paths.size())},
                            {"{app}", app.name},
                            {"{last_error}", tr("Could not start the transfer.")}}));
    }
}

// Returns true for an event that is handled here and false for one that others should see. The
// type is checked by the switch before each cast.
bool filedrop_window_hook(MainWindow& w, QEvent* event) {
    switch (event->type()) {
    case QEvent::DragEnter: {
        auto* e = static_cast<QDragEnterEvent*>(event);
        if (local_files(e->mimeData()).empty()) return false;
        // Local files are accepted even where they cannot be sent at the moment: set_drop_accepted
        // below only changes the hint, and after the drop handle_file_drop says what is missing.
        e->acceptProposedAction();
        const bool android = w.page() == "android";
        const bool has_phone = read_app_state([](const AppState& s) { return s.android_device != nullptr; });
        // The open file panel takes the drop on any page, so the hint names its folder.
        const std::string folder = file_window_drop_folder(w);
        w.set_drop_hover(true);
        w.set_drop_folder(qs(folder));
        w.set_drop_outside_android(!android && folder.empty());
        // A drop is shown as welcome when the file panel has a folder, when the Android page has a
        // phone or its files open, or elsewhere in Apple Driver mode.
        w.set_drop_accepted(!folder.empty() ||
                            (android ? (has_phone || w.files_open()) : w.connection_mode() == "apple"));
        return true;
    }
    case QEvent::DragMove: {
        auto* e = static_cast<QDragMoveEvent*>(event);
        if (local_files(e->mimeData()).empty()) return false;
        e->acceptProposedAction();
        return true;
    }
    case QEvent::DragLeave: w.set_drop_hover(false); return true;
    case QEvent::Drop: {
        auto* e = static_cast<QDropEvent*>(event);
        // Comes before the check for paths, so the hint goes away even when the drop carries no
        // local file.
        w.set_drop_hover(false);
        const auto paths = local_files(e->mimeData());
        if (paths.empty()) return false;
        e->acceptProposedAction();
        for (const auto& p : paths) handle_file_drop(w, p);
        return true;
    }
    default: return false;
    }
}

namespace {
// Passes a native view's events to the window hook; a true answer keeps the event from the view.
// It holds a plain pointer, so the window must outlive the view that owns the filter.
class DropFilter : public QObject {
public:
    DropFilter(MainWindow* w, QObject* parent) : QObject(parent), window_(w) {}
    bool eventFilter(QObject*, QEvent* e) override { return filedrop_window_hook(*window_, e); }

private:
    MainWindow* window_;
};
}  // namespace

void hook_view_drops(MainWindow& w, QWindow* view) {
    // The view is the filter's parent and deletes it with itself.
    if (view) view->installEventFilter(new DropFilter(&w, view));
}

void install_filedrop_callbacks(MainWindow& w) {
    w.on_send_files_to_app([](int row) {
        if (auto win = main_window_weak().lock()) send_files_to_app(*win, row);
    });
    w.on_cancel_send_files([] {
        if (auto win = main_window_weak().lock()) {
            win->set_ios_app_picker_open(false);
            // Paths left here would make the next drop look like a later one of the same batch,
            // and the picker would not open.
            forget_dropped_files();
        }
    });
    MainWindow* win = &w;
    install_window_event_hook(w, [win](QEvent* e) { return filedrop_window_hook(*win, e); });
}

}  // namespace quillet
