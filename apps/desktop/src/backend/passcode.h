#pragma once
// The device passcode that the auto-unlock types: kept in "secrets.json" of
// the back-end folder, protected for the current user and base64-encoded.
#include <optional>
#include <string>

namespace quillet {

enum class PasscodeOutcome { Saved, Removed, Failed };

// Whether a non-empty passcode is stored; nothing when that cannot be told
// (no back-end folder, or the file cannot be read).
std::optional<bool> has_saved_passcode();
// Keeps at most 32 typeable characters; an empty result removes the passcode.
PasscodeOutcome save_passcode(const std::string& text);
// The stored passcode, or an empty text when there is none or it cannot be read.
std::string load_saved_passcode();

// Printable ASCII only (what the device keyboard can type), at most `limit` characters.
std::string filter_typeable_text(const std::string& text, std::size_t limit);

}  // namespace quillet

namespace quillet {

// What the passcode worker's answer does in the window.
struct PasscodeReport {
    std::optional<bool> passcode_saved;  // the new passcode-saved value
    std::optional<std::string> toast;    // translated
    bool ask_again = false;              // the question failed: ask at the next document
};
// `outcome` of a save (text given) or of the question (no text: Saved = a
// passcode is stored, Removed = none is).
PasscodeReport passcode_report(PasscodeOutcome outcome, bool text_given);
// The question's answer as an outcome.
PasscodeOutcome passcode_query_outcome(std::optional<bool> saved);

}  // namespace quillet
