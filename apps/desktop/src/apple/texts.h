#pragma once
// Messages that come from the back end, translated.
#include <string>
#include <string_view>

namespace quillet {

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
