#include "manager/status.h"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "config/config.h"
#include "core/build_info.h"
#include "core/constants.h"
#include "core/gotext.h"
#include "crash/crash_history.h"
#include "manager/check.h"
#include "manager/config_access.h"
#include "platform/system.h"
#include "update/update_files.h"
#include "update/update_job.h"

#ifdef _WIN32
#include "install/names.h"
#include "platform/files.h"
#include "platform/path.h"
#include "platform/win32/service_setup.h"
#else
#include <unistd.h>

#include <cerrno>

#include "platform/posix/no_follow.h"
#endif

namespace velto::manager {
namespace {

namespace svc = platform::service;

// Enough for the last lines of any log the agent writes.
constexpr std::uint64_t tailBytes = 256 * 1024;

// Lines after a row's first, under its text.
constexpr std::string_view more = "          ";

// A moment as the files keep it (their local time), to the second.
std::string when(const Instant& t) {
  const gotext::DateTime d = t.civil();
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", d.year, d.month, d.day, d.hour, d.minute, d.second);
}

std::string clockOf(const Instant& t) {
  const gotext::DateTime d = t.civil();
  return fmt::format("{:02}:{:02}:{:02}", d.hour, d.minute, d.second);
}

// The data folder is the service account's alone on Linux.
std::string unreadable(const std::string& path, const Error& err) {
  std::string text = fmt::format("cannot read {}: {}", path, err.message());
#ifndef _WIN32
  if (err.is(ErrorKind::PermissionDenied)) text += " (run velto-etl status as root)";
#endif
  return text;
}

std::string updateRecord(const UpdateRecord& r) {
  std::string text = "last update";
  if (!r.FromVersion.empty()) text += " from " + r.FromVersion;
  if (!r.ToVersion.empty()) text += " to " + r.ToVersion;
  text += " at " + when(r.Timestamp);
  text += r.Success ? ": succeeded" : ": failed: " + r.Error;
  return text;
}

// update-state.json in words: an update under way, the last one and its
// outcome.
std::vector<std::string> updateLines(const std::string& dataDir, const Instant& now) {
  const std::string path = updateStatePathIn(dataDir);
  auto state = loadUpdateState(path);
  if (!state) return {unreadable(path, state.error())};
  std::vector<std::string> lines;
  if (state->UpdateInProgress) {
    const Instant& since = state->LastUpdateAttempt;
    if (since.isZero() || now.sub(since) > UpdateStaleAfter) {
      lines.push_back(fmt::format("marked in progress since {}, over {} ago: its performer ended without recording "
                                  "an outcome; the next update job records it as abandoned",
                                  since.isZero() ? "an unknown time" : when(since),
                                  gotext::formatDuration(UpdateStaleAfter)));
    } else {
      lines.push_back(fmt::format("in progress since {}: the performer replaces the programs and restarts the "
                                  "service; its log is update-JOB.log in {}",
                                  when(since), stagingDirIn(dataDir)));
    }
  }
  const auto& history = state->UpdateHistory;
  if (history && !history->empty()) {
    const std::size_t failed = static_cast<std::size_t>(
        std::count_if(history->begin(), history->end(), [](const UpdateRecord& r) { return !r.Success; }));
    lines.push_back(fmt::format("{} ({} recorded, {} failed)", updateRecord(history->back()), history->size(), failed));
  } else if (!state->UpdateInProgress) {
    lines.push_back("none recorded");
  }
  if (!state->LastSuccessfulUpdate.isZero()) {
    lines.push_back(fmt::format("version {} installed by the update that finished at {}",
                                state->CurrentVersion.empty() ? "(unknown)" : state->CurrentVersion,
                                when(state->LastSuccessfulUpdate)));
  }
  return lines;
}

struct CrashLines {
  std::vector<std::string> starts;
  std::vector<std::string> rollback;
};

// crash-history.json in words: the recent starts and whether a crash loop
// would roll the last update back, judged as the agent's next start would.
CrashLines crashLines(const std::string& dataDir, const Instant& now) {
  const std::string path = crashHistoryPathIn(dataDir);
  auto history = loadCrashHistory(path);
  if (!history) return {{unreadable(path, history.error())}, {}};
  const std::string window = gotext::formatDuration(CrashLoopWindow);
  const StartAssessment a = assessStart(*history, now, CrashLoopWindow, CrashLoopThreshold);
  // The assessment counts a start now; the recorded ones come before it.
  const std::size_t recorded = a.recentStarts.empty() ? 0 : a.recentStarts.size() - 1;

  CrashLines out;
  if (recorded == 0) {
    out.starts.push_back(fmt::format("none in the last {}", window));
  } else {
    std::string times;
    for (std::size_t i = 0; i < recorded; ++i) times += (i ? ", " : "") + clockOf(a.recentStarts[i]);
    out.starts.push_back(fmt::format("{} in the last {} ({})", recorded, window, times));
  }

  const CrashHistory& h = *history;
  // Only the starts after the update count toward its crash loop; the
  // assessment counts one now among them.
  const int sinceUpdate = std::max(a.startsSinceUpdate - 1, 0);
  if (h.LastUpdateTime.isZero()) {
    out.rollback.push_back("none due: no update recorded");
  } else if (!a.updateRecent) {
    out.rollback.push_back(fmt::format("none due: the last update, at {}, is over {} ago", when(h.LastUpdateTime), window));
  } else if (h.BackupPath.empty()) {
    out.rollback.push_back(fmt::format("none possible: the update at {} left no backup to go back to",
                                       when(h.LastUpdateTime)));
  } else if (sinceUpdate >= CrashLoopThreshold) {
    out.rollback.push_back(fmt::format("pending: {} starts within {} of the update at {} make a crash loop, and "
                                       "{} has not been put back yet (a rollback clears this history): the next "
                                       "start tries again; see the log for why it failed",
                                       sinceUpdate, window, when(h.LastUpdateTime), h.BackupPath));
  } else {
    const int left = CrashLoopThreshold - sinceUpdate;
    out.rollback.push_back(fmt::format("watching the update at {}: {} more start{} before {} make{} a crash loop "
                                       "and put{} back {}",
                                       when(h.LastUpdateTime), left, left == 1 ? "" : "s",
                                       clockOf(h.LastUpdateTime.add(CrashLoopWindow)), left == 1 ? "s" : "",
                                       left == 1 ? "s" : "", h.BackupPath));
  }
  return out;
}

Result<std::vector<std::string>> servicesOfThisProgram() {
#ifdef _WIN32
  auto exe = platform::executablePath();
  if (!exe) return exe.error();
  return platform::win32::servicesRunningProgram(
      platform::joinPath({platform::dirOf(*exe), std::string(install::kServiceExeName)}));
#else
  return std::vector<std::string>{};
#endif
}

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
#ifdef _WIN32
  auto file = platform::File::openRead(path);
  if (!file) return file.error();
  auto size = file->size();
  if (!size) return size.error();
  const std::uint64_t from = *size > tailBytes ? *size - tailBytes : 0;
  if (Error err = file->seek(from)) return err;
  std::string data(static_cast<std::size_t>(*size - from), '\0');
  std::size_t got = 0;
  while (got < data.size()) {
    auto r = file->read(data.data() + got, data.size() - got);
    if (!r || *r == 0) break;
    got += *r;
  }
  data.resize(got);
#else
  // The log is the service account's, in a folder it writes; root reads it.
  auto fd = platform::posix::openNoFollow(path);
  if (!fd) return fd.error();
  const off_t size = ::lseek(*fd, 0, SEEK_END);
  const off_t from = std::max<off_t>(0, size - static_cast<off_t>(tailBytes));
  std::string data(static_cast<std::size_t>(std::max<off_t>(0, size - from)), '\0');
  std::size_t got = 0;
  while (got < data.size()) {
    const ssize_t r = ::pread(*fd, data.data() + got, data.size() - got, from + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  ::close(*fd);
  data.resize(got);
#endif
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
  const std::vector<std::string> paths = opts.configPaths.empty() ? getConfigPaths() : opts.configPaths;
  auto cfg = loadConfig(paths, &configPath);
  std::string name = cfg && !cfg->ServiceName.empty() ? cfg->ServiceName : defaultServiceName;
  // Without a configuration to name it (one an unelevated prompt may not
  // read, or a broken one) the registration of this program says.
  std::string foundBy;
  if (!cfg) {
    const auto lookup = opts.servicesOfProgram ? opts.servicesOfProgram : servicesOfThisProgram;
    if (auto found = lookup(); found && !found->empty()) {
      name = found->front();
      foundBy = " (found by its program: config.yaml cannot say)";
    }
  }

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
  row("service", fmt::format("{}: {}{}", name, state, foundBy));
  row("version", fmt::format("{} (built {})", build::Version, build::BuildTime));
  if (cfg) {
    row("config", configPath);
  } else if (auto unreadable = configPath.empty() ? unreadableConfig(paths) : std::nullopt) {
    row("config", unreadableConfigText(*unreadable, "status"));
  } else {
    row("config", cfg.error().message());
  }

  const std::string dataDir = opts.dataDir.empty() ? platform::dataDirectory() : opts.dataDir;
  const Instant now = opts.now ? opts.now() : Instant::now();
  const auto rows = [&row, &out](std::string_view label, const std::vector<std::string>& lines) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i == 0) {
        row(label, lines[i]);
      } else {
        out += fmt::format("{}{}\n", more, lines[i]);
      }
    }
  };
  rows("update", updateLines(dataDir, now));
  const CrashLines crash = crashLines(dataDir, now);
  rows("starts", crash.starts);
  rows("rollback", crash.rollback);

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
