#pragma once
// Starting other programs, and starting this one again.
#include <expected>
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

#include "framework/error.hpp"

namespace framework::sys {

// Starts `program` with `args` (argv[1..]) in `cwd`, in a session of its own,
// with standard input from /dev/null, and does not wait for it. A program
// named without a '/' is looked up in PATH. No zombie is left behind: a
// short-lived intermediate child starts it and is reaped here at once, so the
// program's parent is the system's reaper, not this process. Fails when the
// program cannot be started (the folder or the program missing, no rights).
// Answers the program's process id.
std::expected<pid_t, Error> spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args,
                                           const std::filesystem::path& cwd);

// This process's command line, program first (empty if unreadable).
std::vector<std::string> own_command_line();

// Replaces this process with a new start of the same executable and command
// line. Returns only on failure.
std::expected<void, Error> restart_self();

}  // namespace framework::sys
