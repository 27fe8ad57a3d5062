/*
 * Keeps the autostart entry in step with the wish to start with the session. Every call reads the
 * entry from disk again, so edits made by the user or the desktop are seen. Comparison uses the
 * plain command text, while writing uses the Exec value built by exec_value_for; the two forms
 * must not be mixed.
 */
#include "shell/autostart.h"

#include <fstream>

#include <pavoret-platform/autostart.h>
#include <pavoret-platform/folders.h>

#include "shell/logging.h"
#include <pavoret-core/files.h>
#include "shell/version.h"

namespace quillet {
namespace fs = std::filesystem;
using pavoret::platform::DesktopEntry;

namespace {

std::optional<DesktopEntry> read_entry() {
    auto path = pavoret::platform::autostart_entry_path();
    if (!path) return std::nullopt;
    std::ifstream in(*path, std::ios::binary);
    if (!in) return std::nullopt;
    return DesktopEntry::parse(std::string(std::istreambuf_iterator<char>(in), {}));
}

}  // namespace

std::optional<std::string> read_start_with_windows() {
    auto entry = read_entry();
    if (!entry) return std::nullopt;
    auto exec = entry->get("Exec");
    if (!exec) return std::nullopt;
    return pavoret::platform::exec_command_text(*exec);
}

bool start_with_windows_state() {
    auto entry = read_entry();
    return entry && entry->get("Exec") && entry->autostart_enabled();
}

void set_start_with_windows(bool enable, bool force) {
    auto exe = pavoret::platform::executable_path();
    auto path = pavoret::platform::autostart_entry_path();
    if (!exe || !path) return;
    const std::string wanted = "\"" + exe->string() + "\" --background";
    const auto current = read_start_with_windows();
    if (enable) {
        auto entry = read_entry();
        bool changed = false;
        // Only force lifts the user's own switch-off; without it a changed path is still written,
        // but the entry stays off.
        if (entry && force && !entry->autostart_enabled()) {
            entry->remove("Hidden");
            entry->remove("X-GNOME-Autostart-enabled");
            changed = true;
        }
        // An absent entry or Exec key also differs from the wanted text, so this branch covers
        // first creation as well as a program that has moved.
        if (current != wanted) {
            const std::string exec = pavoret::platform::exec_value_for(exe->string(), "--background");
            if (entry) entry->set("Exec", exec);
            else entry = DesktopEntry::for_program(product_name, exec);
            changed = true;
        }
        // An entry that already matches is not rewritten.
        if (!changed) return;
        std::error_code ec;
        fs::create_directories(path->parent_path(), ec);
        if (auto r = pavoret::core::write_file_atomic(*path, entry->text()); !r)
            log("Quillet::tray")->warn("start with Windows: could not write the Run entry: {}", r.error());
        return;
    }
    // Without force the entry goes only if its command is exactly this program's path plus
    // --background, so another copy's entry survives.
    if (current && (force || *current == wanted)) {
        std::error_code ec;
        fs::remove(*path, ec);
    }
}

}  // namespace quillet
