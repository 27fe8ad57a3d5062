#include "backend/texts.h"

#include "shell/translations.h"

namespace quillet {

std::string fill(std::string text, std::string_view placeholder, std::string_view value) {
    if (auto at = text.find(placeholder); at != std::string::npos) text.replace(at, placeholder.size(), value);
    return text;
}

std::string tr_backend_message(std::string_view text) {
    constexpr std::string_view wifi = "Wi-Fi setup failed: ";
    if (text.starts_with(wifi)) return fill(tr("Wi-Fi setup failed: {reason}"), "{reason}", text.substr(wifi.size()));
    return tr(text);
}

}  // namespace quillet
