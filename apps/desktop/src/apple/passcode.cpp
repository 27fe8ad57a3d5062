/*
 * Turns the result of a passcode save or query into what the window changes. A query's optional
 * flag first becomes an outcome, and passcode_report then derives the report from it.
 */
#include "apple/passcode.h"

#include "shell/translations.h"

namespace quillet {

PasscodeOutcome passcode_query_outcome(std::optional<bool> saved) {
    if (!saved) return PasscodeOutcome::Failed;
    return *saved ? PasscodeOutcome::Saved : PasscodeOutcome::Removed;
}

PasscodeReport passcode_report(PasscodeOutcome outcome, bool text_given) {
    PasscodeReport r;
    if (outcome == PasscodeOutcome::Failed) {
        if (text_given) r.toast = tr("Couldn't save the passcode");
        else r.ask_again = true;
        return r;
    }
    // A failure has returned by now with passcode_saved empty, so it claims neither state.
    r.passcode_saved = outcome == PasscodeOutcome::Saved;
    if (text_given)
        r.toast =
            outcome == PasscodeOutcome::Saved ? tr("Passcode saved (encrypted on this PC)") : tr("Passcode removed");
    return r;
}

}  // namespace quillet
