#pragma once
// Start with the session: the XDG autostart entry that stands in for the
// per-user Run value, and its own on/off switch for the start-up approval.
#include <optional>
#include <string>

namespace quillet {

// The entry's command text ("\"{path}\" --background" when it is ours), or
// absent when there is no entry (or no Exec key).
std::optional<std::string> read_start_with_windows();
// Writes (enable) or removes the entry. Enabling with `force` also turns an
// entry back on that the user switched off; without `force` an entry that
// names another copy of the program is not removed.
void set_start_with_windows(bool enable, bool force);
// Whether the entry counts as on: it exists and is not switched off.
bool start_with_windows_state();

}  // namespace quillet
