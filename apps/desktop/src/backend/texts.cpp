/*
 * Fills placeholders in translated texts and translates back-end messages, keeping a variable
 * reason out of the lookup key.
 */
#include "backend/texts.h"

#include "shell/translations.h"

namespace quillet {

std::string fill(std::string text, std::string_view placeholder, std::string_view value) {
    if (auto at = text.find(placeholder); at != std::string::npos) text.replace(at, placeholder.size(), value);
    return text;
}

std::string fill(std::string_view text, std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        bool replaced = false;
        if (text[at] == '{') {
            for (const auto& [placeholder, value] : values) {
                // An empty placeholder would match everywhere without advancing, so the loop would
                // never end. Where several match, the first in the list wins.
                if (!placeholder.empty() && text.substr(at).starts_with(placeholder)) {
                    // Only the source text is scanned: "{a} of {b}" with a = "{b}" and b = "9"
                    // gives "{b} of 9".
                    out += value;
                    at += placeholder.size();
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) out += text[at++];
    }
    return out;
}

std::string tr_backend_message(std::string_view text) {
    constexpr std::string_view wifi = "Wi-Fi setup failed: ";
    // The reason itself is inserted untranslated.
    if (text.starts_with(wifi)) return fill(tr("Wi-Fi setup failed: {reason}"), "{reason}", text.substr(wifi.size()));
    return tr(text);
}

}  // namespace quillet
