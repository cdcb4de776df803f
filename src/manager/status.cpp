#include "manager/status.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "config/config.h"
#include "core/build_info.h"
#include "manager/check.h"
#include "platform/system.h"

namespace velto::manager {
namespace {

namespace svc = platform::service;

// Enough for the last lines of any log the agent writes.
constexpr std::streamoff tailBytes = 256 * 1024;

}  // namespace

std::string stateWords(std::uint32_t state) {
  switch (state) {
    case svc::StateStopped: return "stopped";
    case svc::StateStartPending: return "starting";
    case svc::StateStopPending: return "stopping";
    case svc::StateRunning: return "running";
    case svc::StateContinuePending: return "continuing";
    case svc::StatePausePending: return "pausing";
    case svc::StatePaused: return "paused";
    default: return fmt::format("in state {}", state);
  }
}

Result<std::vector<std::string>> lastLines(const std::string& path, std::size_t n) {
  std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
  if (!in) return Error::make(fmt::format("open {}: {}", path, std::strerror(errno)), ErrorKind::NotFound);
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  const std::streamoff from = std::max<std::streamoff>(0, size - tailBytes);
  in.seekg(from);
  std::string data(static_cast<std::size_t>(size - from), '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  data.resize(static_cast<std::size_t>(in.gcount()));
  std::vector<std::string> lines;
  std::size_t at = 0;
  // A cut first line is not shown.
  if (from > 0) at = data.find('\n') == std::string::npos ? data.size() : data.find('\n') + 1;
  while (at < data.size()) {
    std::size_t end = data.find('\n', at);
    if (end == std::string::npos) end = data.size();
    std::string line = data.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    at = end + 1;
  }
  if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
  return lines;
}

StatusReport gatherStatus(const StatusOptions& opts) {
  StatusReport report;
  std::string out;
  const auto row = [&out](std::string_view label, std::string_view text) {
    out += fmt::format("{:<8}  {}\n", label, text);
  };

  std::string configPath;
  auto cfg = loadConfig(opts.configPaths.empty() ? getConfigPaths() : opts.configPaths, &configPath);
  const std::string name = cfg && !cfg->ServiceName.empty() ? cfg->ServiceName : defaultServiceName;

  std::string state;
  auto manager = opts.connect ? opts.connect() : svc::connectServiceManager(svc::Access::Query);
  if (!manager) {
    state = "unknown: " + manager.error().message();
  } else if (auto service = (*manager)->openService(name); !service) {
    state = service.error().is(ErrorKind::NotFound) ? "not installed (velto-etl install registers it)"
                                                    : "unknown: " + service.error().message();
  } else if (auto s = (*service)->queryState(); !s) {
    state = "unknown: " + s.error().message();
  } else {
    state = stateWords(*s);
    report.running = *s == svc::StateRunning;
  }
  row("service", fmt::format("{}: {}", name, state));
  row("version", fmt::format("{} (built {})", build::Version, build::BuildTime));
  if (cfg) {
    row("config", configPath);
  } else {
    row("config", cfg.error().message());
  }

  if (cfg && cfg->LogToFile) {
    std::string logPath = opts.logPath;
    if (logPath.empty()) {
      if (auto p = platform::serviceLogPath(); p.ok()) logPath = *p;
    }
    auto lines = lastLines(logPath, opts.logLines);
    if (!lines) {
      row("log", lines.error().message());
    } else {
      row("log", fmt::format("last {} lines of {}:", lines->size(), logPath));
      for (const auto& l : *lines) out += "  " + redactSecrets(l, {cfg->Token}) + "\n";
    }
  } else if (!cfg) {
    row("log", "unknown without a valid configuration");
  } else {
#ifdef _WIN32
    row("log", "to standard error, which a service does not keep: set log_to_file: true in config.yaml");
#else
    row("log", "to standard error, kept by systemd: journalctl -u velto-etl");
#endif
  }
  report.text = std::move(out);
  return report;
}

}  // namespace velto::manager
