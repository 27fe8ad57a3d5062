#pragma once
// Start-up wires up every other folder: it is the one part that may use them all.

#include <string>
#include <vector>

namespace quillet {

// The application role: brings the program up in its fixed order on the UI
// thread, runs the event loop until the quit action, and tears everything
// down in its fixed order. Returns the process exit code.
int run_application(int& argc, char** argv, const std::vector<std::string>& args);

}  // namespace quillet
