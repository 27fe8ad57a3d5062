#pragma once
// The window's side of the stored device passcode; the file itself is the
// Apple side's (pavoret-apple/saved_devices.h).
#include <optional>
#include <string>

#include <pavoret-apple/saved_devices.h>

namespace quillet {

using pavoret::apple::filter_typeable_text;
using pavoret::apple::has_saved_passcode;
using pavoret::apple::load_saved_passcode;
using pavoret::apple::PasscodeOutcome;
using pavoret::apple::save_passcode;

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
