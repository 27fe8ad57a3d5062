#pragma once
// Starting another program without waiting for it (the desktop's opener
// among them), and finding programs of this user by the file they run.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include <pavoret-core/bytes.h>

namespace quillet {

// Starts `program` (a path; or a name looked up in PATH when `search_path`)
// with `args`, in a session of its own, with nothing open but /dev/null on
// its standard input, output and error. Does not wait. Error: the system's text.
pavoret::Result<pid_t> start_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                                     bool search_path = false);

// Hands `target` (a file, a folder or an address) to the desktop's opener,
// xdg-open: one argument, never a shell, so it reaches the opener as it is.
// The opener is reaped on a worker once it ends; false (and logged) when it
// did not start.
bool open_with_desktop(const std::string& target);

// Whether another process of this user runs exactly this file (its
// /proc/PID/exe equals `program`, compared as written).
bool program_running(const std::filesystem::path& program);

}  // namespace quillet
