#pragma once
// shell/: start-up and the process: roles, logging, preferences, translations (lang/), tray, autostart,
// theme, UI thread. startup.cpp wires up every folder; the rest calls only shell/, android/ and backend/.

#include <string>
#include <vector>

namespace quillet {

// The application role: brings the program up in its fixed order on the UI
// thread, runs the event loop until the quit action, and tears everything
// down in its fixed order. Returns the process exit code.
int run_application(int& argc, char** argv, const std::vector<std::string>& args);

}  // namespace quillet
