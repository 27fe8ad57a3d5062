#pragma once
// The PC clipboard, and the sink that hands text copied on the phone to it.
#include <optional>
#include <string>

#include "shell/window.h"

namespace quillet {

// The PC clipboard's text; none when it holds no text or an empty one.
std::optional<std::string> clipboard_text();
// Puts text on the PC clipboard; from another thread the text is posted to the UI thread.
bool set_clipboard_text(const std::string& text);
// UI thread: sets it and says whether the clipboard holds it afterwards.
bool set_clipboard_text_here(const std::string& text);

// The phone-clipboard sink: set once; a second call keeps the first.
void install_clipboard_sink(WeakWindow w);
// Hands text copied on the phone to the PC clipboard and shows a toast; any thread.
void phone_clipboard_to_pc(const std::string& text);

}  // namespace quillet
