#pragma once
// Placeholders of translated texts and messages that come from the back end.
#include <initializer_list>
#include <string>
#include <utility>
#include <string_view>

namespace quillet {

// `text` with the first `placeholder` replaced by `value`.
std::string fill(std::string text, std::string_view placeholder, std::string_view value);
// Every placeholder of `text` ("{name}", as given) replaced by its value in
// one pass: a placeholder inside an inserted value (a file or app named
// "x{device}y") stays as it is.
std::string fill(std::string_view text, std::initializer_list<std::pair<std::string_view, std::string_view>> values);
// A message that comes from the back end: "Wi-Fi setup failed: " + reason
// is translated as one message with the reason filled in; any other text whole.
std::string tr_backend_message(std::string_view text);
// The error of an Apple session: a sentence the catalogues know as above;
// any other (a device protocol's technical text, which stays English)
// follows a translated sentence of what failed and what to do, chosen by
// the failure's `cause` ("noAnswer", "refused", "badReply", "insecure", or
// "" when its kind is not known).
std::string tr_session_error(std::string_view text, std::string_view cause = "");

}  // namespace quillet
