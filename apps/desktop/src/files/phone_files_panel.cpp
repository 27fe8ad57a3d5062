/*
 * Runs the phone file panel: it lists folders, copies files both ways, makes folders and deletes
 * entries. FileWindowState is used on the UI thread; listings, copies and changes run on other
 * threads and post their results back. Copies pass through a queue to one worker, which posts the
 * transfer line before each copy and the outcome after it. A listing carries a number, and an
 * answer whose number is no longer the current one is dropped. init_file_browser must come first,
 * as it starts the copy worker and connects the panel's callbacks.
 */
#include "files/phone_files_panel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QCoreApplication>
#include <QDBusPendingCallWatcher>
#include <QDir>
#include <QMimeDatabase>
#include <QStandardPaths>
#include <QUrl>
#include <fmt/format.h>

#include <pavoret-android/adb.h>
#include <pavoret-android/browse.h>
#include <pavoret-android/install.h>

#include "shell/logging.h"
#include "quillet-ui/main_window.h"
#include "shell/process.h"
#include "shell/translations.h"
#include "shell/ui_thread.h"
#include "shell/window.h"
#include "shell/progress.h"
#include "shell/app_state.h"
#include "shell/qt_text.h"

namespace quillet {

namespace pa = pavoret::android;
namespace fs = std::filesystem;

namespace {

// A phone's name as it is shown: its bytes need not be UTF-8.
std::string shown(std::string_view raw) {
    return pa::bytes_to_text(pavoret::ByteView(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
}
auto flog() { return log("Quillet::filewin"); }

struct FileJob {
    enum class Kind { Download, Upload } kind = Kind::Download;
    std::string serial;
    // Names the PC folder that a download goes into.
    std::string phone_name;
    std::string remote;  // Download: the file; Upload: the folder it goes into
    fs::path local;      // Upload: the PC file
    // A download starts with the size from the listing; for an upload the worker reads the size
    // when it takes the job.
    std::uint64_t size = 0;
    bool open_after = false;
    std::uint64_t seq = 0;  // its place in the order of queuing
};

// The copy worker's channel; closed when a newer window replaces it.
struct JobQueue {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<FileJob> jobs;
    // Set under the mutex. The worker still finishes the jobs in the queue before it ends.
    bool closed = false;
};

struct Phone {
    std::string serial;
    std::string name;
};

// The panel's UI-thread state.
struct FileWindowState {
    std::optional<Phone> phone{};
    std::shared_ptr<JobQueue> queue{};
    bool worker_running = false;
    // The folder asked for last, set as soon as its listing starts and not when the answer comes.
    std::string folder{};
    // In the order of the rows on screen, so a row number is an index here.
    std::vector<pa::RemoteEntry> entries{};
    // The current listing's number, raised by stop_file_listing. An answer with another number is
    // ignored.
    std::uint64_t listing = 0;
    bool show_hidden = false;
    std::shared_ptr<pa::CancelFlag> listing_cancel{};  // the running listing's
    QString cut_notice{};                              // shown for the listed folder while it is the notice
    // Kept on the UI thread: the jobs queued so far and the one on the
    // transfer line, so the line counts exactly the jobs queued behind it.
    std::uint64_t queued_total = 0;
    // The transfer line's job; 0 until a first copy is shown, as seq starts at 1.
    std::uint64_t shown_seq = 0;
};

// For the UI thread alone, without a lock. Worker code comes here only inside calls posted to the
// window.
FileWindowState& state() {
    static FileWindowState s;
    return s;
}

// Copies queued and not yet started, and the running copy's cancel request.
std::atomic<int> transfer_count{0};
// One flag for the running copy, cleared as each job is taken. A cancel therefore ends one copy,
// and the waiting ones go on.
pa::CancelFlag transfer_cancel{false};

pa::DeviceSelector selector_of(const std::string& serial) { return pa::DeviceSelector::serial(serial); }

// A copy of one row with its phone and full path, so work started from it does not depend on what
// the panel shows later.
struct Listed {
    pa::RemoteEntry entry;
    Phone phone;
    std::string path;
};

// Gives nothing when no phone is set or the row lies outside the list, such as the -1 used for no
// selection.
std::optional<Listed> listed_entry(int row) {
    const auto& s = state();
    if (!s.phone || row < 0 || row >= static_cast<int>(s.entries.size())) return std::nullopt;
    const auto& e = s.entries[static_cast<std::size_t>(row)];
    return Listed{e, *s.phone, pa::join_remote_path(s.folder, e.name)};
}

// The top four of the 16 mode bits hold the file type, and 0xA000 is a symbolic link: mode 0xA1FF
// is one, 0x81A4 is a regular file.
bool is_link(const pa::RemoteEntry& e) { return (e.mode & 0xF000) == 0xA000; }

void show_file_rows(MainWindow& w) {
    std::vector<ui::FileRow> rows;
    rows.reserve(state().entries.size());
    for (const auto& e : state().entries)
        rows.push_back({qs(format_date(e.mtime)), file_type_icon(e), qs(shown(e.name)),
                        e.is_dir() ? QString() : qs(format_size(e.size)), e.is_dir()});
    w.file_browser().set_rows(std::move(rows));
    // The old selection was an index into the earlier rows and could now point at another file.
    w.file_browser().set_selected_row(-1);
}

// A copy found its file larger than listed: the row and the transfer line
// show the size the copy is now held to.
void show_rechecked_size(MainWindow& w, const std::string& remote, const std::string& item, std::uint64_t size) {
    auto& s = state();
    w.file_browser().set_transfer_text(qs(item + " · " + format_size(size)));
    for (auto& e : s.entries) {
        // Compared by full path, so a file of the same name in another folder is left alone. If
        // the user has moved on, no row matches and only the transfer line changes.
        if (e.is_dir() || pa::join_remote_path(s.folder, e.name) != remote) continue;
        e.size = size;
        // show_file_rows clears the selection. The order of the entries has not changed, so the
        // same index is put back.
        const int selected = w.file_browser().selected_row();
        show_file_rows(w);
        w.file_browser().set_selected_row(selected);
        return;
    }
}

// Outcome of one copy, handed to the UI thread.
struct Finished {
    enum class Kind { Sent, Received, Cancelled, Failed } kind = Kind::Failed;
    std::string text;  // the phone path, the PC path or the error
    bool open_after = false;
    // Another copy is waiting, so the transfer line stays for it.
    bool keep_busy = false;
    // Set for uploads, whose new file should show up in the listing.
    bool refresh = false;
};

// Runs on the UI thread after a copy. The line is released first, then the outcome is shown, and
// an upload also reads the folder again.
void apply_finished(MainWindow& w, const Finished& f) {
    if (!f.keep_busy) w.file_browser().set_transfer_busy(false);
    switch (f.kind) {
    case Finished::Kind::Cancelled: show_file_message(w, tr("Cancelled.")); break;
    case Finished::Kind::Failed: show_file_message(w, f.text); break;
    case Finished::Kind::Sent:
        flog()->info("files: sent {}", f.text);
        show_file_message(w, tr("Sent:") + " " + f.text);
        break;
    case Finished::Kind::Received:
        flog()->info("files: copied to {}", f.text);
        show_file_message(w, tr("Copied to") + " " + f.text);
        if (f.open_after) open_received_file(f.text);
        break;
    }
    // Lists the folder open now, which need not be the one the file went into.
    if (f.refresh) start_file_listing(w, current_phone_folder());
}

std::string transfer_item_name(const FileJob& job);

// Does one copy on the worker and returns its outcome without touching the panel state. It blocks
// until the copy is finished, cancelled or failed.
Finished run_job(const FileJob& job, const WeakWindow& weak) {
    const auto addr = pa::adb_server_addr();
    // Shared by the byte reports and by `resized`, so a new total also counts for the reports that
    // follow.
    auto progress = std::make_shared<ThrottledSendProgress>(weak, job.size);
    const pa::SyncProgress report = [progress](std::uint64_t done) { (*progress)(done); };
    // Starts out as Failed, so the early return below needs to add only the text.
    Finished f;
    pa::SyncOutcome outcome;
    if (job.kind == FileJob::Kind::Download) {
        const fs::path folder = received_files_dir(job.phone_name);
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) {
            flog()->warn("files: copy failed: {}: {}", folder.string(), ec.message());
            f.text = adb_error_message(fmt::format("{}: {}", folder.string(), ec.message()));
            return f;
        }
        // Called with the size the copy now goes by. The progress total changes at once on this
        // thread; the row and the line follow on the UI thread.
        const auto resized = [progress, weak, remote = job.remote, item = transfer_item_name(job)](std::uint64_t size) {
            progress->set_total(size);
            post_to_window(weak, [remote, item, size](MainWindow& w) { show_rechecked_size(w, remote, item, size); });
        };
        auto pulled = pa::pull_file_from_phone(addr, selector_of(job.serial), job.remote, folder, report,
                                               &transfer_cancel, resized);
        outcome = pulled.outcome;
        f.kind = Finished::Kind::Received;
        f.text = pulled.local_path.string();
        f.open_after = job.open_after;
    } else {
        auto pushed =
            pa::push_files_to_phone(addr, selector_of(job.serial), job.local, job.remote, report, &transfer_cancel);
        outcome = pushed.outcome;
        f.kind = Finished::Kind::Sent;
        f.text = pushed.remote_path;
        f.refresh = true;
    }
    // The result was filled in above as if the copy had succeeded; here a cancel or an error
    // replaces it. `refresh` is carried over, so the folder is read again after a stopped upload
    // too.
    if (outcome.kind == pa::SyncOutcome::Kind::Cancelled)
        f = Finished{Finished::Kind::Cancelled, {}, false, false, f.refresh};
    else if (outcome.kind == pa::SyncOutcome::Kind::Failed) {
        flog()->warn("files: copy failed: {}", outcome.error.display());
        const auto& e = outcome.error;
        // These two errors have texts of their own in transfer_error_text. Other errors go to
        // adb_error_message, which searches them for known phrases.
        const bool own_words = pa::is_oversize_error(e) || e == pa::disk_reserve_error();
        f = Finished{Finished::Kind::Failed, own_words ? transfer_error_text(e) : adb_error_message(e.display()), false,
                     false, f.refresh};
    }
    return f;
}

// The last part of the path: "/sdcard/DCIM/a.jpg" gives "a.jpg". A phone name passes through
// `shown`, a PC name does not.
std::string transfer_item_name(const FileJob& job) {
    if (job.kind == FileJob::Kind::Download) {
        const auto slash = job.remote.rfind('/');
        return shown(slash == std::string::npos ? job.remote : job.remote.substr(slash + 1));
    }
    return job.local.filename().string();
}

// Takes jobs one at a time from the queue it was given. It keeps its own pointer to that queue, so
// a newer queue in the panel state does not affect it.
void copy_worker(std::shared_ptr<JobQueue> queue, WeakWindow weak) {
    for (;;) {
        FileJob job;
        {
            std::unique_lock lock(queue->mutex);
            queue->cv.wait(lock, [&] { return queue->closed || !queue->jobs.empty(); });
            // The wait ends with an empty queue only when it was closed, so jobs queued before the
            // closing are still copied.
            if (queue->jobs.empty()) return;
            job = std::move(queue->jobs.front());
            queue->jobs.pop_front();
        }
        // The count covers waiting jobs, and this one has just stopped waiting.
        --transfer_count;
        // A cancel meant for the copy before must not stop this one.
        transfer_cancel = false;
        if (job.kind == FileJob::Kind::Upload) {
            std::error_code ec;
            const auto n = fs::file_size(job.local, ec);
            // Read now and not at queuing, as the file may have changed while it waited. An
            // unreadable size becomes 0, and the line then shows -1, progress unknown, in place of
            // 0.
            job.size = ec ? 0 : n;
        }
        const bool known = job.kind == FileJob::Kind::Download || job.size > 0;
        // The waiting count is the jobs queued behind this one, counted on
        // the UI thread: copies queued since the worker took this one count
        // too, and the worker taking the next one early changes nothing.
        post_to_window(weak, [name = transfer_item_name(job), known, seq = job.seq](MainWindow& w) {
            auto& fb = w.file_browser();
            auto& s = state();
            s.shown_seq = seq;
            fb.set_transfer_busy(true);
            fb.set_transfer_text(qs(name));
            fb.set_transfer_progress(known ? 0.0 : -1.0);
            // With 5 jobs queued so far and number 3 running, 2 are waiting.
            fb.set_transfer_count(static_cast<int>(s.queued_total - seq));
        });
        Finished f = run_job(job, weak);
        // Read after the copy, so files queued while it ran also keep the line in place.
        f.keep_busy = transfer_count.load() != 0;
        post_to_window(weak, [f = std::move(f)](MainWindow& w) { apply_finished(w, f); });
    }
}

// Starts the copy worker; a thread that cannot start leaves the panel
// working, and copies then end with a message instead of ending the program.
void start_copy_worker() {
    auto& s = state();
    if (s.queue) {
        // An older worker may be asleep on this queue: it is marked closed under the lock and
        // woken, finishes what is left and ends.
        std::lock_guard lock(s.queue->mutex);
        s.queue->closed = true;
        s.queue->cv.notify_all();
    }
    // A new queue is made because the old one stays closed and may still be in use by its worker.
    s.queue = std::make_shared<JobQueue>();
    s.worker_running =
        start_ui_worker("file-copy", [queue = s.queue, weak = main_window_weak()] { copy_worker(queue, weak); });
}

// Numbers the job and hands it to the copy worker. Without a running worker the job is refused
// with a message, since nobody would take it from the queue.
void queue_file_job(MainWindow& w, FileJob job) {
    auto& s = state();
    if (!s.worker_running || !s.queue) {
        show_file_message(w, tr("Could not start the transfer."));
        return;
    }
    {
        std::lock_guard lock(s.queue->mutex);
        // Raised under the lock before the job can be taken, so the worker's decrement always
        // comes after it and the count does not fall below zero.
        ++transfer_count;
        // The first job gets 1, which leaves 0 free to mean that no copy has been shown.
        job.seq = ++s.queued_total;
        s.queue->jobs.push_back(std::move(job));
        s.queue->cv.notify_one();
    }
    // A running transfer's line counts the job that now waits behind it.
    if (w.file_browser().transfer_busy() && s.shown_seq != 0)
        w.file_browser().set_transfer_count(static_cast<int>(s.queued_total - s.shown_seq));
}

// The PC path is left empty, as run_job picks the folder; seq is set when the job is queued.
void queue_download(MainWindow& w, const Listed& l, bool open_after) {
    queue_file_job(
        w, FileJob{FileJob::Kind::Download, l.phone.serial, l.phone.name, l.path, {}, l.entry.size, open_after});
}

// Checks the name, then makes the folder on a worker, because the call to the phone blocks.
// Success needs no message: the folder is listed again and shows the new one.
void create_folder(MainWindow& w, const QString& name) {
    const auto safe = pa::safe_phone_file_name(name.toStdString());
    if (!safe) {
        show_file_message(w, tr("That folder name cannot be used."));
        return;
    }
    const auto& s = state();
    if (!s.phone) return;
    // The path is built here on the UI thread, so the worker needs nothing from the panel state.
    const std::string path = pa::join_remote_path(s.folder, *safe);
    auto work = [serial = s.phone->serial, path, weak = main_window_weak()] {
        auto made = pa::adb_mkdir(pa::adb_server_addr(), selector_of(serial), path);
        post_to_window(weak, [made = std::move(made)](MainWindow& win) {
            if (!made) show_file_message(win, adb_error_message(made.error().display()));
            else start_file_listing(win, current_phone_folder());
        });
    };
    if (!start_ui_worker("file-mkdir", std::move(work))) show_file_message(w, tr("Could not start the transfer."));
}

// Deletes the entry on a thread of its own. The path is fixed at the click, so moving to another
// folder meanwhile does not change what is deleted; the list is then read again for the folder
// open at that time.
void delete_row(MainWindow&, int row) {
    const auto l = listed_entry(row);
    if (!l) return;
    flog()->info("files: delete {}", shown(l->path));
    pa::start_deletion_thread(selector_of(l->phone.serial), l->path, 0,
                              [weak = main_window_weak()](std::uint64_t, pa::Result<void> done) {
                                  post_to_window(weak, [done = std::move(done)](MainWindow& win) {
                                      if (!done) {
                                          show_file_message(win, adb_error_message(done.error().display()));
                                      } else {
                                          show_file_message(win, tr("Deleted."));
                                          start_file_listing(win, current_phone_folder());
                                      }
                                  });
                              });
}

// Serves two actions: Open enters a folder, or copies a file and opens it afterwards; Copy to PC
// passes `open_after` as false.
void open_row(MainWindow& w, int row, bool open_after) {
    const auto l = listed_entry(row);
    if (!l) return;
    // Open treats a link like a folder and tries to list it. Copy to PC lets a link through to the
    // download.
    if (open_after && (l->entry.is_dir() || is_link(l->entry))) {
        start_file_listing(w, l->path);
        return;
    }
    if (l->entry.is_dir()) return;  // Copy to PC ignores folders
    queue_download(w, *l, open_after);
}

// The desktop's file manager showing the file selected. The answer is
// awaited in the event loop, never on it: a file manager that does not
// answer within 2 s (or refuses) gets the folder opened instead.
void show_in_file_manager(const fs::path& file) {
    const std::string folder = file.parent_path().string();
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        open_with_desktop(folder);
        return;
    }
    auto msg = QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                              "org.freedesktop.FileManager1", "ShowItems");
    // The call takes file URLs, not plain paths.
    msg << QStringList{QUrl::fromLocalFile(QString::fromStdString(file.string())).toString()} << QString();
    // asyncCall returns at once, and the 2000 ms limit makes a silent file manager end as an error
    // in the handler.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(msg, 2000), qApp);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, qApp, [folder](QDBusPendingCallWatcher* call) {
        if (call->isError()) {
            flog()->info("files: the file manager did not show the file ({}); opening the folder",
                         call->error().message().toStdString());
            open_with_desktop(folder);
        }
        // The watcher is the sender of the signal being handled, so it is deleted later from the
        // event loop and not here.
        call->deleteLater();
    });
}

}  // namespace

std::vector<ui::FolderShortcut> file_places() {
    // The icon codes lie in Unicode's private use area, so they need a font that has glyphs there.
    // The last value is the path on the phone that a click lists.
    return {{QString(QChar(0xEDA2)), "Internal storage", "/sdcard"},
            {QString(QChar(0xE722)), "Camera", "/sdcard/DCIM/Camera"},
            {QString(QChar(0xE896)), "Download", "/sdcard/Download"},
            {QString(QChar(0xEB9F)), "Pictures", "/sdcard/Pictures"},
            {QString(QChar(0xE714)), "Movies", "/sdcard/Movies"},
            {QString(QChar(0xE8A5)), "Documents", "/sdcard/Documents"},
            {QString(QChar(0xE8D6)), "Music", "/sdcard/Music"}};
}

QString file_type_icon(const pa::RemoteEntry& entry) {
    if (entry.is_dir()) return QString(QChar(0xE8B7));
    const auto dot = entry.name.rfind('.');
    if (dot == std::string::npos) return QString(QChar(0xE7C3));
    // The part after the last dot decides: "a.tar.gz" gives "gz". A name without a dot, or with an
    // ending that is in none of the groups, gets the general file icon.
    std::string ext = entry.name.substr(dot + 1);
    // Only ASCII letters are lowered; bytes of other characters stay as they are. Going through
    // unsigned char matters, because tolower must not get a negative value.
    std::ranges::transform(ext, ext.begin(),
                           [](unsigned char c) { return static_cast<char>(c < 0x80 ? std::tolower(c) : c); });
    struct Group {
        char16_t glyph;
        std::initializer_list<std::string_view> exts;
    };
    // Endings are compared exactly after lowering, so new ones must be added in lower case and
    // without the dot.
    static const Group groups[] = {
        {0xEB9F, {"jpg", "png", "gif", "bmp", "dng", "jpeg", "webp", "heic", "heif"}},
        {0xE714, {"mp4", "mkv", "mov", "3gp", "avi", "webm"}},
        {0xE8D6, {"mp3", "m4a", "aac", "wav", "ogg", "amr", "flac", "opus"}},
        {0xE7B8, {"apk", "apks", "xapk"}},
        {0xE8A5, {"md", "pdf", "doc", "txt", "xls", "ppt", "docx", "xlsx", "pptx"}},
        {0xF012, {"7z", "gz", "zip", "rar", "tar"}},
    };
    for (const auto& g : groups)
        if (std::ranges::find(g.exts, ext) != g.exts.end()) return QString(QChar(g.glyph));
    return QString(QChar(0xE7C3));
}

// The date in UTC, which near midnight can differ from the day on the phone. 86400 gives
// "1970-01-02"; 0 counts as no date and gives an empty text.
std::string format_date(std::uint32_t secs) {
    if (secs == 0) return {};
    const std::time_t t = secs;
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    // tm_year counts from 1900 and tm_mon from 0.
    return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// Steps of 1024, with one decimal below 10: 1536 gives "1.5 KB", 10485760 gives "10 MB".
std::string format_size(std::uint64_t bytes) {
    if (bytes < 1024) return fmt::format("{} B", bytes);
    static constexpr const char* units[] = {"KB", "MB", "GB", "TB"};
    double v = static_cast<double>(bytes);
    // From 1024 bytes up the loop runs at least once, so the index is valid by the time a unit is
    // read. It stops at TB, and larger values just get more digits.
    int unit = -1;
    while (v >= 1024 && unit < 3) {
        v /= 1024;
        ++unit;
    }
    return v < 10 ? fmt::format("{:.1f} {}", v, units[unit]) : fmt::format("{:.0f} {}", v, units[unit]);
}

std::string transfer_error_text(const pa::Error& error) {
    if (pa::is_oversize_error(error))
        return tr(
            "More data came than the file's size when the copy started: the copy was stopped and nothing was kept.");
    if (error == pa::disk_reserve_error())
        return fill_placeholder(
            tr("The PC's disk is nearly full (Quillet keeps {n} MB free): the copy was stopped and nothing was kept. Free some space, then copy again."),
            std::to_string(pa::disk_free_reserve >> 20));
    return error.display();
}

std::string adb_error_message(std::string_view error) {
    // The lower-case copy is for searching only; the message at the end keeps the error as it
    // came.
    std::string lower(error);
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Matched by phrase, and the order decides: an error that has both this phrase and "not found"
    // is reported as a missing permission.
    if (lower.find("permission denied") != std::string::npos) return tr("Android does not allow opening this folder.");
    if (lower.find("not found") != std::string::npos || lower.find("offline") != std::string::npos ||
        lower.find("no devices") != std::string::npos)
        return tr("The phone is not connected. Connect it again, then Refresh.");
    return tr("Failed") + ": " + std::string(error);
}

// Works out the path without creating it; the callers do that before they use it. Without a
// Downloads location the temporary folder is used, and a phone name that cannot serve as a folder
// name becomes "Android".
fs::path received_files_dir(const std::string& phone_name) {
    QString base = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (base.isEmpty()) base = QDir::tempPath();
    const auto safe = pa::safe_phone_file_name(phone_name);
    const std::string folder = safe ? pa::safe_windows_file_name(*safe) : std::string("Android");
    return fs::path(base.toStdString()) / "Pavoret" / folder;
}

// Decides what happens to a received path: folders and known kinds of media and documents are
// opened, anything else is only shown in its folder.
ReceivedOpen received_open_way(const fs::path& path) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) return ReceivedOpen::Folder;
    // A missing path, or one that cannot be examined, also ends up here.
    if (!fs::is_regular_file(path, ec)) return ReceivedOpen::Reveal;
    static const QMimeDatabase db;
    const QString type = db.mimeTypeForFile(QString::fromStdString(path.string())).name();
    static const QStringList viewer_types{
        "text/plain",
        "application/pdf",
        "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
        "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
        "application/vnd.openxmlformats-officedocument.presentationml.presentation",
    };
    // SVG may carry scripts for the browser that opens it.
    const bool media = (type.startsWith("image/") && type != "image/svg+xml") || type.startsWith("audio/") ||
                       type.startsWith("video/");
    // Types are compared by exact name. text/html, for one, is not in the list, so such a file is
    // shown in its folder and not opened.
    return media || viewer_types.contains(type) ? ReceivedOpen::Open : ReceivedOpen::Reveal;
}

void open_received_file(const fs::path& path) {
    switch (received_open_way(path)) {
    case ReceivedOpen::Open: open_with_desktop(path.string()); break;
    case ReceivedOpen::Folder: open_with_desktop(path.string()); break;
    case ReceivedOpen::Reveal: show_in_file_manager(path); break;
    }
}

std::string current_phone_folder() { return state().folder; }

void show_file_message(MainWindow& w, const std::string& text) { w.file_browser().set_notice(qs(text)); }

// Two steps make an old listing harmless: the flag asks its thread to stop, and the new number
// makes any answer already on its way be ignored.
void stop_file_listing() {
    auto& s = state();
    if (s.listing_cancel) *s.listing_cancel = true;
    s.listing_cancel.reset();
    ++s.listing;
}

// Shows the path and the loading state at once; the entries arrive later through the posted call.
// Without a phone it does nothing.
void start_file_listing(MainWindow& w, const std::string& path) {
    auto& s = state();
    if (!s.phone) return;
    stop_file_listing();  // the older one's answer would be dropped anyway
    s.listing_cancel = std::make_shared<pa::CancelFlag>(false);
    // Read after stop_file_listing has raised the number, so this request is the current one until
    // the next start or stop.
    const std::uint64_t request = s.listing;
    s.folder = path;
    w.file_browser().set_current_path(qs(path));
    w.file_browser().set_ui_state("loading");
    pa::start_listing_thread(
        selector_of(s.phone->serial), path, s.show_hidden, request,
        [weak = main_window_weak(), path](std::uint64_t req, pa::Result<pa::RemoteListing> result) {
            // The lambda is mutable so that the entries can be moved out of the result instead of
            // copied.
            post_to_window(weak, [req, path, result = std::move(result)](MainWindow& win) mutable {
                if (state().listing != req) return;  // the user has moved on
                state().listing_cancel.reset();
                if (result) {
                    state().entries = std::move(result->entries);
                    show_file_rows(win);
                    // The cut notice belongs to the folder it was shown for.
                    const bool listed_cut = result->cut != pa::ListCut::None;
                    if (listed_cut && state().entries.empty()) {
                        // A cut listing is never called empty: it says how far it got.
                        flog()->info("files: list {}: cut after {} entries, none shown", path, result->read);
                        // Shown hidden files would have been kept: with none kept, all read were hidden.
                        const std::string text =
                            result->read == 0
                                ? tr("Quillet stopped reading this folder before the phone sent an entry it could show.")
                                : tr("Quillet stopped reading this folder after {n} entries, and all of them are hidden files. Turn on Hidden files to see them.");
                        win.file_browser().set_error_text(qs(fill_placeholder(text, std::to_string(result->read))));
                        win.file_browser().set_ui_state("cut");
                        // The notice line also carries messages such as "Sent:", so it is cleared
                        // only while it still shows the text that an earlier listing put there.
                        if (!state().cut_notice.isEmpty() && win.file_browser().notice() == state().cut_notice)
                            win.file_browser().set_notice(QString());
                        state().cut_notice.clear();
                        return;
                    }
                    win.file_browser().set_ui_state("ready");
                    const std::string text =
                        result->cut == pa::ListCut::Time
                            ? tr("The phone is too slow listing this folder. Showing the first {n} items.")
                            : tr("Showing the first {n} items of this folder.");
                    // Up to two parts make the notice: one for a listing that was cut, one for
                    // entries left out. With neither it stays empty.
                    std::string notice =
                        listed_cut ? fill_placeholder(text, std::to_string(state().entries.size())) : "";
                    // Named "a/b" or with NUL: such an entry cannot be one file of this folder.
                    if (result->refused > 0) {
                        flog()->warn("files: list {}: {} entries with a '/' or NUL in their name left out", path,
                                     result->refused);
                        if (!notice.empty()) notice += " ";
                        notice +=
                            fill_placeholder(tr("{n} items were left out: the phone gave names that cannot be used."),
                                             std::to_string(result->refused));
                    }
                    // True as well when entries were only left out and the listing itself was
                    // complete.
                    const bool cut = !notice.empty();
                    const QString cut_notice = qs(notice);
                    if (listed_cut) {
                        flog()->info("files: list {}: cut at {} entries ({})", path, state().entries.size(),
                                     result->cut == pa::ListCut::Time ? "time limit" : "budget");
                    }
                    if (cut) {
                        win.file_browser().set_notice(cut_notice);
                        // Remembered so that the next listing can recognise its predecessor's
                        // notice. After a cut folder, opening a complete one removes the notice,
                        // unless a copy has written its own message there since.
                        state().cut_notice = cut_notice;
                    } else if (!state().cut_notice.isEmpty() && win.file_browser().notice() == state().cut_notice) {
                        win.file_browser().set_notice(QString());
                    }
                    if (!cut) state().cut_notice.clear();
                } else {
                    flog()->warn("files: list {}: {}", path, result.error().display());
                    win.file_browser().set_error_text(qs(adb_error_message(result.error().display())));
                    win.file_browser().set_ui_state("error");
                }
            });
        },
        s.listing_cancel);
}

// Points the panel at a phone. The same serial keeps the open folder and reads it again, with the
// name updated; another phone starts afresh in /sdcard.
void show_phone_in_file_window(MainWindow& w, const std::string& serial, const std::string& name) {
    auto& s = state();
    w.file_browser().set_device_name(qs(name));
    const bool same = s.phone && s.phone->serial == serial && !s.folder.empty();
    s.phone = Phone{serial, name};
    if (same) {
        start_file_listing(w, s.folder);
        return;
    }
    // The other phone's entries go at once, so no row can be looked up in them while the new list
    // loads.
    s.entries.clear();
    w.file_browser().set_notice({});
    start_file_listing(w, "/sdcard");
}

// An empty result means that the panel does not take drops, because it is closed or has no phone.
// The drop hint and file_window_drop both rely on this.
std::string file_window_drop_folder(MainWindow& w) {
    const auto& s = state();
    return w.files_open() && s.phone ? s.folder : std::string();
}

// False lets handle_file_drop go on to the other targets. A folder returns true although nothing
// is sent, because the user has already been told.
bool file_window_drop(MainWindow& w, const fs::path& path) {
    const auto& s = state();
    if (file_window_drop_folder(w).empty()) return false;
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
        show_file_message(w, tr("Folders cannot be sent yet: drop the files."));
        return true;
    }
    // The target is the folder open at the time of the drop; moving on later does not change it.
    // The size of 0 is replaced by the worker.
    queue_file_job(w, FileJob{FileJob::Kind::Upload, s.phone->serial, s.phone->name, s.folder, path, 0, false});
    return true;
}

void init_file_browser(MainWindow& w) {
    auto& s = state();
    // Resets the whole panel except the queue, which start_copy_worker still needs so that it can
    // close it for the older worker.
    s = FileWindowState{.queue = std::move(s.queue)};
    auto& fb = w.file_browser();
    fb.set_places(file_places());
    start_copy_worker();
    MainWindow* win = &w;
    fb.on_go_up([win] {
        // Where the folder has no parent, nothing happens.
        if (auto parent = pa::remote_parent_dir(current_phone_folder())) start_file_listing(*win, *parent);
    });
    fb.on_refresh([win] { start_file_listing(*win, current_phone_folder()); });
    fb.on_open_folder([win](const QString& path) { start_file_listing(*win, path.toStdString()); });
    fb.on_set_show_hidden([win](bool show) {
        state().show_hidden = show;
        win->file_browser().set_show_hidden(show);
        // The listing thread applies the setting, so changing it takes a new listing and not just
        // a redraw.
        start_file_listing(*win, current_phone_folder());
    });
    fb.on_open_row([win](int row) { open_row(*win, row, true); });
    fb.on_copy_to_pc([win](int row) { open_row(*win, row, false); });
    // The flag is handed to the running pull or push, which ends as Cancelled; the transfer line
    // is updated once that outcome arrives.
    fb.on_cancel_transfer([] { transfer_cancel = true; });
    fb.on_create_folder([win](const QString& name) { create_folder(*win, name); });
    fb.on_delete_row([win](int row) { delete_row(*win, row); });
    fb.on_open_download_folder([] {
        const auto& st = state();
        if (!st.phone) return;
        const fs::path dir = received_files_dir(st.phone->name);
        std::error_code ec;
        // Created first, so the button also works before anything was copied from this phone.
        fs::create_directories(dir, ec);
        open_received_file(dir);
    });
}

}  // namespace quillet
