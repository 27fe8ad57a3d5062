#pragma once
// The Language global of a window: codes, names, chosen index and code; also
// selects the catalogue. UI thread only.
#include <string>

#include "shell/window.h"

namespace quillet::ui {
class Language;
}

namespace quillet {

void fill_language_lists(MainWindow& w, const std::string& code);
// The same for any window's Language global (the app window has its own).
void fill_language_lists(ui::Language& language, const std::string& code);

}  // namespace quillet
