#include "apple/texts.h"

#include "shell/translations.h"

namespace quillet {

namespace {

// The back end's sentences that the catalogues know: the ids of the first
// built-in catalogue (each covers every user text).
bool known_sentence(std::string_view text) {
    static const Catalogue known = [] {
        const auto builtins = builtin_catalogues();
        return builtins.empty() ? Catalogue{} : parse_po(builtins.front().text).entries;
    }();
    return known.contains(std::string(text));
}

}  // namespace

std::string tr_backend_message(std::string_view text) {
    constexpr std::string_view wifi = "Wi-Fi setup failed: ";
    if (text.starts_with(wifi)) return fill(tr("Wi-Fi setup failed: {reason}"), "{reason}", text.substr(wifi.size()));
    return tr(text);
}

std::string tr_session_error(std::string_view text, std::string_view cause) {
    if (text.empty() || text.starts_with("Wi-Fi setup failed: ") || known_sentence(text))
        return tr_backend_message(text);
    // A device protocol's own words stay English, after a sentence in the
    // user's language that says what failed (from the failure's kind) and
    // what to do.
    std::string sentence;
    if (cause == "noAnswer")
        sentence = tr(
            "The device did not answer the mirroring connection. Unlock it, tap Trust if it asks, plug the cable in again and press Try again; if it keeps failing, restart the device so that its developer disk image is mounted again. ({reason})");
    else if (cause == "refused")
        sentence = tr(
            "The device refused the mirroring connection. Unlock it, tap Trust if it asks, check that Developer Mode is on, then press Try again; if it keeps refusing, restart the device. ({reason})");
    else if (cause == "badReply")
        sentence = tr(
            "The device sent a reply that Quillet cannot use. Plug the cable in again and press Try again; if it keeps failing, restart the device. ({reason})");
    else if (cause == "insecure")
        sentence = tr(
            "The device could not be reached securely. Unplug the cable, unlock the device and plug it in again, tap Trust if it asks, then press Try again. ({reason})");
    else
        sentence = tr(
            "Mirroring did not start on the device. Unlock it, plug the cable in again and press Try again; if it keeps failing, restart the device. ({reason})");
    return fill(sentence, "{reason}", text);
}

}  // namespace quillet
