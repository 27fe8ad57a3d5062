#pragma once
// Placeholders of translated texts and messages that come from the back end.
#include <string>
#include <string_view>

namespace quillet {

// `text` with the first `placeholder` replaced by `value`.
std::string fill(std::string text, std::string_view placeholder, std::string_view value);
// A message that comes from the back end: "Wi-Fi setup failed: " + reason
// is translated as one message with the reason filled in; any other text whole.
std::string tr_backend_message(std::string_view text);

}  // namespace quillet
