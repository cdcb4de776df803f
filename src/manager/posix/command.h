// Other programs the manager runs (systemctl, systemd-run, busctl), waited for.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace velto::manager::posix {

struct CommandResult {
  int status = -1;     // the exit status; -1 when ended by a signal
  std::string output;  // standard output (and standard error, when merged)
  std::string text;    // "argv[0] argv[1] ...: exit status N" for messages
};

enum class Stderr { Merged, Inherited };

// Runs argv (looked up in PATH) with standard input the null device and
// waits for it. Fails only when it cannot be started.
Result<CommandResult> runCommand(const std::vector<std::string>& argv, Stderr err = Stderr::Merged);

// runCommand, and an error holding the output unless it exited with 0.
Error runChecked(const std::vector<std::string>& argv);

}  // namespace velto::manager::posix
