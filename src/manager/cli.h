// The command line of the manager program, velto-etl.
#pragma once

#include <string>
#include <vector>

namespace velto::manager {

// Parses the arguments (without the program name), runs the command and
// returns the exit status: 0 done (for check: every check passed), 1 failed,
// 2 the command line was wrong.
int runCommandLine(const std::vector<std::string>& args);

}  // namespace velto::manager
