#pragma once
// User texts of the back end's UI side: message ids looked up in the
// current catalogue, placeholders filled after translation.
#include <string>
#include <string_view>

namespace quillet {

// The translation of a message id (the id itself when there is none).
std::string ui_text(std::string_view id);
// `text` with the first `placeholder` replaced by `value`.
std::string fill(std::string text, std::string_view placeholder, std::string_view value);
// A message that comes from the back end: "Wi-Fi setup failed: " + reason
// is translated as one message with the reason filled in; any other text whole.
std::string tr_backend_message(std::string_view text);

}  // namespace quillet
