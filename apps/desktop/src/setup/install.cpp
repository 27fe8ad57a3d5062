/*
 * Installs, updates or removes the program for one user. `run_setup` is the way in: it finds its
 * own executable and hands over to `install` or `uninstall`, which return 0 for done, 1 for failed
 * and 2 for declined. The menu entry doubles as the record of the installation:
 * `desktop_entry_text` writes the folder into it and `read_install_location` reads it back, which
 * tells an update from a first install and a removal where to look. Both paths ask first, then
 * wait for a running copy to end, and only then replace or remove program files.
 * `wait_for_replaced_copy` stands apart and serves a newly started copy.
 */
#include "setup/install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QMessageBox>
#include <fmt/format.h>
#include <pavoret-core/files.h>
#include <pavoret-core/folders.h>
#include <pavoret-platform/autostart.h>
#include <pavoret-platform/folders.h>
#include <pavoret-platform/single_instance.h>

#include "shell/autostart.h"
#include "apple/firewall.h"
#include "shell/logging.h"
#include "shell/process.h"
#include "shell/translations.h"
#include "shell/tray.h"

namespace quillet {
namespace fs = std::filesystem;
// `extern` is needed here, as a const array at namespace scope is otherwise private to its file.
// The text must end in a NUL: `install` passes it as a `string_view`, whose length is found by
// looking for one.
extern const char builtin_notices_text[];
using pavoret::platform::DesktopEntry;

namespace {

// Hides `quillet::log` within this unnamed namespace, so a plain `log()` here writes under setup's
// own name; the call inside must stay qualified.
auto log() { return quillet::log("Quillet::install"); }

std::string system_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// A file that is missing or cannot be opened reads as an empty string, which
// `read_install_location` takes as "nothing recorded".
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The user's desktop folder as xdg-user-dir names it: the last
// XDG_DESKTOP_DIR of user-dirs.dirs (at most 64 KiB of it read), else
// ~/Desktop. A desktop set to the home folder itself means none.
std::optional<fs::path> desktop_folder() {
    auto home = pavoret::platform::home_dir();
    if (!home) return std::nullopt;
    // Three states: unset means no usable line was found and ~/Desktop applies, an empty path
    // means the user has no desktop folder, anything else is the folder.
    std::optional<fs::path> named;
    if (auto config = pavoret::platform::roaming_app_data()) {
        std::ifstream in(*config / "user-dirs.dirs");
        std::size_t read = 0;
        // The budget is tested before each line and counts its newline too, so the line that
        // crosses 64 KiB is still read whole.
        for (std::string line; read < 64 * 1024 && std::getline(in, line);) {
            read += line.size() + 1;
            constexpr std::string_view key = "XDG_DESKTOP_DIR=\"";
            if (!line.starts_with(key) || !line.ends_with('"')) continue;
            // Cuts the text between the quotes: XDG_DESKTOP_DIR="$HOME/Schreibtisch" gives
            // $HOME/Schreibtisch. Below, `substr(6)` drops "$HOME/" with its slash, because
            // joining a path that starts with a slash would discard the home folder. A value that
            // is neither under $HOME nor absolute is ignored, and an earlier match stays.
            std::string value = line.substr(key.size(), line.size() - key.size() - 1);
            if (value == "$HOME" || value == "$HOME/") named = fs::path();
            else if (value.starts_with("$HOME/")) named = *home / value.substr(6);
            else if (value.starts_with('/')) named = fs::path(value);
        }
    }
    if (named) return named->empty() ? std::nullopt : named;
    return *home / "Desktop";
}

// Dialogs need the toolkit; setup makes it only when it shows one.
bool ensure_dialog_app() {
    if (QApplication::instance()) return true;
    // Checked beforehand because QApplication ends the whole process when it finds no display to
    // connect to; this way the caller gets an answer and can report it.
    const bool display = std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY") || std::getenv("QT_QPA_PLATFORM");
    if (!display) return false;
    // Static, because QApplication keeps references to `argc` and `argv` and they must stay valid
    // as long as it does.
    static int argc = 1;
    static char name[] = "quillet";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);  // lives until the process ends
    return true;
}

enum class Box { Question, Warning, Information, Error };
enum class Buttons { Ok, YesNo, RetryCancel };

// A message box titled "Quillet"; true for Yes / Retry / OK.
bool message_box(Box kind, const std::string& text, Buttons buttons) {
    // No display counts as a refusal. That also ends the retry loop of `wait_while`, which would
    // otherwise ask for ever.
    if (!ensure_dialog_app()) {
        log()->warn("setup: no display for the dialog: {}", text);
        return false;
    }
    QMessageBox box;
    box.setWindowTitle("Quillet");
    box.setText(QString::fromStdString(text));
    box.setIcon(kind == Box::Question      ? QMessageBox::Question
                : kind == Box::Warning     ? QMessageBox::Warning
                : kind == Box::Information ? QMessageBox::Information
                                           : QMessageBox::Critical);
    const QMessageBox::StandardButton yes = buttons == Buttons::YesNo         ? QMessageBox::Yes
                                            : buttons == Buttons::RetryCancel ? QMessageBox::Retry
                                                                              : QMessageBox::Ok;
    box.setStandardButtons(buttons == Buttons::YesNo         ? QMessageBox::Yes | QMessageBox::No
                           : buttons == Buttons::RetryCancel ? QMessageBox::Retry | QMessageBox::Cancel
                                                             : QMessageBox::Ok);
    // Enter accepts, whatever the question. Closing a box that has No or Cancel counts as that
    // button, so the result is false.
    box.setDefaultButton(yes);
    return box.exec() == yes;
}

// Waits while `busy` holds: 15 s when silent, else 3 s and then the
// still-running dialog until the user gives up.
pavoret::Result<void> wait_while(const std::function<bool()>& busy, bool silent) {
    // The deadline is set once and not renewed by Retry. After the first 3 s each Retry checks
    // `busy` once more and, if it still holds, shows the dialog again at once. A silent run polls
    // about 60 times in its 15 s and then fails.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(silent ? 15 : 3);
    while (busy()) {
        if (std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            continue;
        }
        if (silent ||
            !message_box(Box::Warning, tr("Quillet is still running. Quit it (tray icon > Quit), then click Retry."),
                         Buttons::RetryCancel))
            return std::unexpected(tr("Quillet is still running, so it was not changed."));
    }
    return {};
}

// Tries a real write, since permission bits alone do not reveal a read-only file system. It also
// creates the folder, which `swap_program_file` relies on: that one copies into the folder without
// making it.
pavoret::Result<void> can_write_dir(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(ec.message());
    const fs::path probe = folder / ".pavoret-setup-test";
    {
        std::ofstream f(probe, std::ios::binary);
        // The stream does not promise to set `errno`; with 0 the text would read as success, so
        // "permission denied" stands in.
        if (!f) return std::unexpected(system_text(errno ? errno : EACCES));
    }
    fs::remove(probe, ec);
    if (ec) return std::unexpected(ec.message());
    return {};
}

// An error in creating the parent folder is not reported here, as the write after it then fails
// and names the problem. The mode is set last, on the finished file, so the umask has no say in
// it.
pavoret::Result<void> write_mode(const fs::path& path, std::string_view bytes, mode_t mode) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (auto r = pavoret::core::write_file_atomic(path, bytes); !r) return r;
    if (::chmod(path.c_str(), mode) != 0)
        return std::unexpected(fmt::format("{}: {}", path.string(), system_text(errno)));
    return {};
}

// Empty when the built-in image cannot be loaded. The size must match the 256x256 folder in
// `icon_path`. The aspect is kept, so a 512x256 image would become 256x128 and not be stretched.
std::string logo_png() {
    QImage logo(QStringLiteral(":/Quillet/Ui/images/logo.png"));
    if (logo.isNull()) return {};
    if (logo.size() != QSize(256, 256)) logo = logo.scaled(256, 256, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    logo.save(&buffer, "PNG");
    return bytes.toStdString();
}

void start_installed_app(const fs::path& target) {
    if (auto started = start_program(target, {}); !started)
        log()->warn("setup: could not start {}: {}", target.string(), started.error());
}

// Returns 1 so that callers can write `return fail(...)`. Callers that already know there is no
// display pass `silent` as true, to skip a dialog that could not be shown.
int fail(const std::string& text, bool silent) {
    log()->warn("setup: {}", text);
    if (!silent) message_box(Box::Error, text, Buttons::Ok);
    return 1;
}

// A dialog's text on one log line.
std::string one_line(std::string text) {
    // Steps over the two characters just put in. In "a", newline, "b" the break at 1 becomes a
    // backslash and an n, and the search goes on at 3, the "b".
    for (std::size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at += 2) text.replace(at, 1, "\\n");
    return text;
}

// Filled in after translation, so each translated text has to keep {v} and {dir} as they are.
std::string fill_dialog(std::string text, const fs::path& folder) {
    return fill(text, {{"{v}", setup_product_version}, {"{dir}", folder.string()}});
}

// Failures up to and including the program swap end the run with 1. Those after it (menu entry,
// notices, icon, desktop copy) are only logged, because the program itself is in place by then,
// and the result is still 0.
int install(const SetupMode& mode, const fs::path& exe) {
    const bool silent = mode.silent;
    const bool relaunch = mode.relaunch;
    const auto recorded = read_install_location();
    const bool update = recorded.has_value();
    // An update goes where the entry says, even when that is not the default folder.
    const auto folder = recorded ? recorded : default_install_folder();
    if (!folder) return fail("no home folder", silent);
    const fs::path target = *folder / installed_program_name;
    log()->info("setup: {} {} to {} (silent {}, elevated {})", update ? "updating" : "installing",
                setup_product_version, folder->string(), silent, mode.elevated);

    // A first interactive install copies the entry onto the desktop the user
    // has; without one, the question does not promise it.
    std::optional<fs::path> desktop_copy;
    if (!update && !silent)
        if (auto copy = desktop_copy_path(); copy && fs::is_directory(copy->parent_path())) desktop_copy = copy;
    if (!silent && !mode.elevated) {
        const std::string text =
            update ? fill_dialog(tr("Update Quillet to {v}?\n\nFolder: {dir}\nYour settings are kept."), *folder)
            : desktop_copy
                ? fill_dialog(
                      tr("Install Quillet {v} on this PC?\n\nFolder: {dir}\nQuillet is added to the applications menu and the desktop."),
                      *folder)
                : fill_dialog(
                      tr("Install Quillet {v} on this PC?\n\nFolder: {dir}\nQuillet is added to the applications menu."),
                      *folder);
        // Checked before asking, because `message_box` answers false without a display and that
        // would look like the user's No (2) instead of a failure (1).
        if (!ensure_dialog_app())
            return fail("no display to ask on; start with /SILENT to install without questions", true);
        log()->info("setup: asks \"{}\"", one_line(text));
        if (!message_box(Box::Question, text, Buttons::YesNo)) return 2;
    }
    if (auto waited = wait_while([&] { return program_running(target); }, silent); !waited)
        return fail(waited.error(), silent);
    if (auto writable = can_write_dir(*folder); !writable)
        return fail(fmt::format("{}: {}", folder->string(), writable.error()), silent);

    // When the installed program runs setup on itself there is nothing to swap, but the entry,
    // notices and icon below are still written anew.
    if (exe != target) {
        const RenameFn plain = [](const fs::path& a, const fs::path& b, std::error_code& ec) { fs::rename(a, b, ec); };
        if (auto swapped = swap_program_file(exe, target, plain); !swapped) return fail(swapped.error(), silent);
    }

    // The menu entry stands in for the entry in the list of installed apps.
    if (auto entry = apps_entry_path()) {
        // If a first install cannot write this, the next run finds no recorded folder and behaves
        // as a first install again.
        if (auto written = write_mode(*entry, desktop_entry_text(*folder), 0644); !written)
            log()->warn("setup: Apps entry: {}", written.error());
    }
    // The licences of what the program carries, links and loads go with it.
    if (auto written = write_mode(*folder / "NOTICES", builtin_notices_text, 0644); !written)
        log()->warn("setup: notices: {}", written.error());
    if (auto icon = icon_path()) {
        const std::string png = logo_png();
        if (png.empty()) log()->warn("setup: icon: the built-in logo cannot be read");
        else if (auto written = write_mode(*icon, png, 0644); !written) log()->warn("setup: icon: {}", written.error());
    }
    if (desktop_copy) {
        // Executable, unlike the 0644 menu entry: several desktops start a launcher lying on the
        // desktop only when it has that bit.
        if (auto written = write_mode(*desktop_copy, desktop_entry_text(*folder), 0755); !written)
            log()->warn("setup: desktop shortcut: {}", written.error());
    }
    log()->info("setup: done");
    // A silent run starts the program only when asked to by `relaunch`; an elevated one leaves it
    // alone in either case.
    if (!mode.elevated && (!silent || relaunch)) start_installed_app(target);
    return 0;
}

// Resolves links and ".." so that two spellings of one file match; parts that do not exist are
// allowed. If either path cannot be resolved, the paths are compared as written.
bool same_file_path(const fs::path& a, const fs::path& b) {
    std::error_code ec1, ec2;
    const fs::path ca = fs::weakly_canonical(a, ec1), cb = fs::weakly_canonical(b, ec2);
    return ec1 || ec2 ? a == b : ca == cb;
}

// Removal takes the program out of the folder that setup put it in: the one
// the menu entry records, else the default folder when this is the program
// in it. Any other file (a downloaded copy, its NOTICES) is the user's and stays.
int uninstall(const SetupMode& mode, const fs::path& exe) {
    const bool silent = mode.silent;
    // Read before anything is deleted, because the menu entry holding this record is itself
    // removed further down.
    std::optional<fs::path> folder = read_install_location();
    if (!folder)
        if (auto fallback = default_install_folder();
            fallback && same_file_path(exe, *fallback / installed_program_name))
            folder = fallback;
    // Also true when no installation was found. Example: run from ~/Downloads while the entry
    // records ~/.local/lib/quillet, this is true with `folder` set, so the installed copy goes and
    // the downloaded file stays.
    const bool from_elsewhere = !folder || !same_file_path(exe, *folder / installed_program_name);
    std::string note;
    if (from_elsewhere && folder)
        note = fill(tr("This file is not the installed copy and stays: {file}\nQuillet is removed from {dir}."),
                    {{"{file}", exe.string()}, {"{dir}", folder->string()}});
    else if (from_elsewhere)
        note = fill(
            tr("No installed copy of Quillet was found for this user. This file stays: {file}\nOnly the menu entry, logs and downloaded tools are removed."),
            {{"{file}", exe.string()}});
    if (!silent && !mode.elevated) {
        if (!ensure_dialog_app())
            return fail("no display to ask on; start with /SILENT to remove without questions", true);
        std::string text =
            tr("Remove Quillet from this PC?\n\nIts logs and downloaded tools are removed too; your settings stay.");
        if (!note.empty()) text += "\n\n" + note;
        if (!message_box(Box::Warning, text, Buttons::YesNo)) return 2;
    } else if (!note.empty()) {
        // No dialog and no log: the note goes to whoever started the removal.
        std::fprintf(stderr, "%s\n", note.c_str());
    }
    // A running copy answers on its tray socket.
    if (auto waited = wait_while([] { return pavoret::platform::find_tray_window(tray_class_name); }, silent); !waited)
        return fail(waited.error(), silent);
    std::error_code ec;
    // False when the recorded folder no longer holds the program; then nothing in that folder is
    // touched.
    const bool installed_here = folder && fs::is_regular_file(*folder / installed_program_name, ec);
    if (installed_here) (void)can_write_dir(*folder);  // nothing to hand over to: removal goes on
    set_start_with_windows(false, false);
    if (!silent && firewall_rules_exist()) log()->warn("setup: firewall rule: {}", "no rule is kept on this system");

    // A missing file is no error for `remove`, and real errors are ignored, so one file that
    // cannot be deleted does not keep the others.
    for (auto path : {desktop_copy_path(), apps_entry_path(), icon_path()})
        if (path) fs::remove(*path, ec);
    if (auto data = pavoret::core::local_data_dir()) fs::remove_all(*data, ec);
    // The files setup wrote, where its program is; the folder only when
    // nothing else is in it.
    if (installed_here) {
        // The ".old" and ".new" names are those of `swap_program_file`, which an interrupted
        // update can leave behind. A change of the suffixes there has to be made here too.
        for (const std::string& name :
             {std::string(installed_program_name), std::string(installed_program_name) + ".old",
              std::string(installed_program_name) + ".new", std::string("NOTICES")})
            fs::remove(*folder / name, ec);
        fs::remove(*folder, ec);
    }
    if (!silent && !mode.elevated) message_box(Box::Information, tr("Quillet was removed."), Buttons::Ok);
    return 0;
}

}  // namespace

// Inside the home folder, so no extra rights are needed. Without a home folder it is absent, and a
// first install fails.
std::optional<fs::path> default_install_folder() {
    auto home = pavoret::platform::home_dir();
    if (!home) return std::nullopt;
    return *home / ".local" / "lib" / "quillet";
}

std::optional<fs::path> apps_entry_path() {
    auto data = pavoret::platform::local_app_data();
    if (!data) return std::nullopt;
    return *data / "applications" / "quillet.desktop";
}

// The file name without its extension has to equal the `Icon` value in `desktop_entry_text`, which
// is how the desktop's icon theme finds it.
std::optional<fs::path> icon_path() {
    auto data = pavoret::platform::local_app_data();
    if (!data) return std::nullopt;
    return *data / "icons" / "hicolor" / "256x256" / "apps" / "quillet.png";
}

std::optional<fs::path> desktop_copy_path() {
    auto folder = desktop_folder();
    if (!folder) return std::nullopt;
    return *folder / "quillet.desktop";
}

// Used for both the menu entry and the desktop copy, so the two have the same content.
std::string desktop_entry_text(const fs::path& folder) {
    const fs::path program = folder / installed_program_name;
    DesktopEntry e = DesktopEntry::for_program("Quillet", pavoret::platform::exec_value_for(program.string(), ""));
    e.set("Comment", "Mirror and control an Android phone or an iPhone/iPad");
    e.set("Icon", "quillet");
    e.set("Categories", "Utility;");
    // The key `read_install_location` looks for. Under another name, existing installations would
    // no longer be recognised and an update would turn into a first install. The value is escaped
    // here and unescaped there, so the two must change together.
    e.set("X-Quillet-InstallLocation", pavoret::platform::escape_string_value(folder.string()));
    e.set("X-Quillet-Version", setup_product_version);
    return e.text();
}

std::optional<fs::path> read_install_location() {
    auto path = apps_entry_path();
    if (!path) return std::nullopt;
    const std::string text = read_text(*path);
    if (text.empty()) return std::nullopt;
    auto value = DesktopEntry::parse(text).get("X-Quillet-InstallLocation");
    if (!value) return std::nullopt;
    // Trailing blanks go first, then trailing slashes: "/opt/quillet// " becomes "/opt/quillet". A
    // lone "/" is kept by the size test.
    std::string location = pavoret::platform::unescape_string_value(*value);
    while (!location.empty() && (location.back() == ' ' || location.back() == '\t')) location.pop_back();
    while (location.size() > 1 && location.back() == '/') location.pop_back();
    if (location.empty() || location.find_first_not_of(" \t") == std::string::npos) return std::nullopt;
    return fs::path(location);
}

// The new program is copied in full under a second name in the target's folder and then renamed
// into place. The target is thus never half written, and the renames stay within one folder. The
// replaced program waits as ".old" until the new one is in place. `rename` is passed in, so a
// caller can supply its own.
pavoret::Result<void> swap_program_file(const fs::path& source, const fs::path& target, const RenameFn& rename) {
    const fs::path folder = target.parent_path();
    const fs::path fresh = folder / (target.filename().string() + ".new");
    const fs::path old = folder / (target.filename().string() + ".old");
    std::error_code ec;
    fs::copy_file(source, fresh, fs::copy_options::overwrite_existing, ec);
    if (ec || ::chmod(fresh.c_str(), 0755) != 0)
        return std::unexpected(fmt::format("{}: {}", fresh.string(), ec ? ec.message() : system_text(errno)));
    // Clears what an earlier swap left; a failure here does not stop the swap.
    fs::remove(old, ec);
    // Looks at the link itself, so a symbolic link whose destination is gone still counts as
    // present and is moved aside.
    const bool had_target = fs::exists(fs::symlink_status(target));
    if (had_target) {
        rename(target, old, ec);
        if (ec) {
            fs::remove(fresh, ec);
            return std::unexpected(fmt::format("{}: {}", target.string(), ec.message()));
        }
    }
    rename(fresh, target, ec);
    if (ec) {
        // Kept before the clean-up, so the caller hears why the swap failed. The old program is
        // moved back first, then the unused copy is deleted.
        const std::string error = ec.message();
        std::error_code ignored;
        if (had_target) rename(old, target, ignored);
        fs::remove(fresh, ignored);
        return std::unexpected(fmt::format("{}: {}", target.string(), error));
    }
    // The swap has already succeeded, so a leftover ".old" is not reported; the next swap or the
    // removal takes it away.
    fs::remove(old, ec);
    return {};
}

int run_setup(const SetupMode& mode) {
    // Comes before the first `tr` text of either path is built.
    select_catalogue("zh_CN");
    (void)pavoret::platform::find_tray_window(tray_class_name);
    set_start_with_windows(false, false);
    const auto exe = pavoret::platform::executable_path();
    const bool silent = mode.silent;
    if (!exe) return fail(system_text(errno ? errno : ENOENT), silent);
    return mode.kind == SetupKind::Uninstall ? uninstall(mode, *exe) : install(mode, *exe);
}

// True at once when no old copy is named, false when the named one still runs after 15 s. The last
// argument with a value wins, and a bare "--replace-old=" is ignored.
bool wait_for_replaced_copy(const std::vector<std::string>& args) {
    constexpr std::string_view flag = "--replace-old=";
    std::optional<fs::path> old;
    for (const auto& a : args)
        if (a.starts_with(flag) && a.size() > flag.size()) old = fs::path(a.substr(flag.size()));
    if (!old) return true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // Checked before the deadline, so a copy that has already ended costs no wait.
    while (program_running(*old)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

}  // namespace quillet
