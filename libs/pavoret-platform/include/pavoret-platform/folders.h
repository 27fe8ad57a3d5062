#pragma once
// Where the Windows program uses its known folders, this build uses the XDG
// base directories. Every part of the program asks here, so the mapping is
// one and the same everywhere.
//   %LOCALAPPDATA% -> $XDG_DATA_HOME   (else $HOME/.local/share)
//   %APPDATA%      -> $XDG_CONFIG_HOME (else $HOME/.config)
//   %USERPROFILE%  -> $HOME
#include <filesystem>
#include <optional>

namespace pavoret::platform {

// The per-user local data folder; absent when $XDG_DATA_HOME is unset, empty
// or relative and $HOME is unset or empty.
std::optional<std::filesystem::path> local_app_data();
// The per-user roaming (config) folder, with the same absence rule.
std::optional<std::filesystem::path> roaming_app_data();
// The user's home folder; absent when $HOME is unset or empty.
std::optional<std::filesystem::path> home_dir();
// The running executable (/proc/self/exe); absent when it cannot be read.
std::optional<std::filesystem::path> executable_path();
// The per-user private temporary folder used where Windows falls back to its
// per-user temp folder: $XDG_RUNTIME_DIR/Quillet when that variable names an
// absolute folder, else /tmp/quillet-<uid>. Not created here.
std::filesystem::path private_temp_dir();
// Creates `dir` (one level) with mode 0700 when missing, then checks that it is
// a real folder (not a link) owned by this user with exactly that mode. False
// when it is not safe to write there.
bool ensure_private_dir(const std::filesystem::path& dir);

}  // namespace pavoret::platform
