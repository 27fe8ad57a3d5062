#pragma once
// Start with the session: the per-user Run value becomes an XDG autostart
// entry ($XDG_CONFIG_HOME/autostart/quillet.desktop) and the start-up
// approval value becomes that entry's own switch: the entry is off when it
// has Hidden=true or X-GNOME-Autostart-enabled=false.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pavoret::platform {

// Where the entry lives; absent when the config folder is unknown.
std::optional<std::filesystem::path> autostart_entry_path();

// A desktop entry file kept line by line, so that a rewrite keeps every
// other key, comment and group as it was. Keys are those of the
// "[Desktop Entry]" group.
class DesktopEntry {
public:
    static DesktopEntry parse(std::string_view text);
    // A fresh entry for the program with the given Exec value (already escaped).
    static DesktopEntry for_program(std::string_view name, std::string_view exec_value);

    std::optional<std::string> get(std::string_view key) const;  // raw value, escapes left in
    void set(std::string_view key, std::string_view raw_value);
    void remove(std::string_view key);
    std::string text() const;

    // Off when Hidden=true or X-GNOME-Autostart-enabled=false.
    bool autostart_enabled() const;

private:
    std::vector<std::string> lines_;
    std::optional<std::size_t> find(std::string_view key) const;
    std::size_t group_end() const;  // index after the last line of the main group
};

// A text as a desktop-file string value ("\\", "\n", "\t", "\r", a leading
// "\s"), and back.
std::string escape_string_value(std::string_view s);
std::string unescape_string_value(std::string_view s);

// The Exec value for a command text of the form "\"{path}\" {args}": inside
// the quotes '"', '`', '$' and '\' get a backslash, '%' becomes "%%"
// everywhere, then the desktop-file string escapes apply ("\\", "\n", ...).
std::string exec_value_for(std::string_view path, std::string_view args);
// Undoes those escapes: the command text as it was built ("\"{path}\" {args}").
std::string exec_command_text(std::string_view exec_value);

}  // namespace pavoret::platform
