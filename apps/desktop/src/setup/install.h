#pragma once
// Per-user installation, update in place and removal of the program. The
// copy lives in $HOME/.local/lib/quillet as "quillet"; the applications
// menu entry ($XDG_DATA_HOME/applications/quillet.desktop) records where it
// is and stands in for the list of installed apps.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <pavoret-core/bytes.h>

#include "shell/roles.h"

namespace quillet {

// The product version the setup dialogs and the menu entry show.
inline constexpr std::string_view setup_product_version = "1.3";
inline constexpr std::string_view installed_program_name = "quillet";

// $HOME/.local/lib/quillet; absent without a home folder.
std::optional<std::filesystem::path> default_install_folder();
// The applications menu entry, the icon and the desktop copy; absent when
// the folder they belong in is unknown.
std::optional<std::filesystem::path> apps_entry_path();
std::optional<std::filesystem::path> icon_path();
std::optional<std::filesystem::path> desktop_copy_path();

// The entry's text for the installed program in `folder`.
std::string desktop_entry_text(const std::filesystem::path& folder);
// The install folder the menu entry records (X-Quillet-InstallLocation),
// without trailing "/"; absent without an entry or with an empty value.
std::optional<std::filesystem::path> read_install_location();

// Puts `source` in place of `target` through "quillet.new" and
// "quillet.old" beside it; a failed final rename puts the old file back.
using RenameFn = std::function<void(const std::filesystem::path&, const std::filesystem::path&, std::error_code&)>;
pavoret::Result<void> swap_program_file(const std::filesystem::path& source, const std::filesystem::path& target,
                                        const RenameFn& rename);

// The whole setup flow; the process's exit code (0 done, 1 failed, 2 the
// user said No).
int run_setup(const SetupMode& mode);

// A start with "--replace-old=<path>": waits up to 15 s until no process of
// this user runs that file. True when none runs any more.
bool wait_for_replaced_copy(const std::vector<std::string>& args);

}  // namespace quillet
