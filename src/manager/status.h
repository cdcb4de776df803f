// `velto-etl status`: the installed service as the service manager sees it,
// the installed version, the self-update's state and the crash history in
// plain words, and the end of the agent's log file.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "core/instant.h"
#include "platform/service_manager.h"

namespace velto::manager {

struct StatusOptions {
  std::vector<std::string> configPaths;  // empty: the agent's own candidates
  // The service manager to ask; empty: the system's, for reading only.
  platform::service::ConnectFunc connect;
  // service.log; empty: the one beside this program (the agent's own).
  std::string logPath;
  std::size_t logLines = 20;
  // Where update-state.json and crash-history.json are; empty: the agent's
  // data folder.
  std::string dataDir;
  // Now; empty: the clock.
  std::function<Instant()> now;
  // The services registered for the agent beside this program, asked when
  // the configuration cannot name the service; empty: on Windows those
  // whose command line runs velto-etl-service.exe from here, elsewhere none.
  std::function<Result<std::vector<std::string>>()> servicesOfProgram;
};

struct StatusReport {
  std::string text;
  bool running = false;
};

StatusReport gatherStatus(const StatusOptions& opts = {});

// The service state in words: "running", "stopped", "start pending", ...
std::string stateWords(std::uint32_t state);

// The last `n` lines of the file (without their line feeds), reading only
// its end.
Result<std::vector<std::string>> lastLines(const std::string& path, std::size_t n);

}  // namespace velto::manager
