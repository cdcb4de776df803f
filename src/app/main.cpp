// The process entry: decides what kind of run this is and prepares it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "app/agent.h"
#include "app/service.h"
#include "config/config.h"
#include "core/constants.h"
#include "core/log.h"
#include "crash/crash_history.h"
#include "platform/console.h"
#include "platform/event_log.h"
#include "platform/files.h"
#include "platform/library_loading.h"
#include "platform/process.h"
#include "platform/proxy.h"
#include "platform/system.h"
#include "update/performer.h"
#include "update/update_job.h"

using namespace velto;

namespace {

// The lines logged before the log file can be opened: written to standard
// error and kept for the file.
std::string earlyLines;

void keepEarlyLines() {
  log::setSink([](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    earlyLines.append(line);
  });
}

// Redirects the logger to "service.log" beside the executable when the
// configuration asks for it, the early lines first; otherwise it goes on
// writing to standard error. Every failure here is silent.
std::FILE* openLogFile() {
  log::setSink({});
  const std::string early = std::exchange(earlyLines, {});
  auto cfg = GetConfig();
  if (!cfg || !cfg->LogToFile) return nullptr;
  auto path = platform::serviceLogPath();
  if (!path) return nullptr;
  auto file = platform::openAppend(*path);
  if (!file) return nullptr;
  std::fwrite(early.data(), 1, early.size(), *file);
  log::setFile(*file);
  return *file;
}

void closeLogFile(std::FILE* f) {
  if (!f) return;
  log::setSink({});
  std::fclose(f);
}

// glibc gives threads that meet on the heap arenas of their own (up to eight
// per core) and raises its mmap threshold to the largest mapped block freed
// so far, and with it the size below which a free heap top is kept. Every job
// runs on new threads, so after the first job its large buffers came from the
// heaps of ever more arenas and stayed there: the idle agent grew by several
// megabytes with each job. A fixed threshold keeps large blocks mapped and
// trims heap tops; few arenas bound what fragmentation can keep.
void tuneHeap() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, MallocMmapThreshold);
  mallopt(M_ARENA_MAX, MallocArenaMax);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  // Before any library reads files of its own.
  platform::loadNothingFromBuildFolders();
  tuneHeap();  // before any thread starts
  // While the process has one thread: the MQTT library must not find a proxy
  // of its own in the environment.
  platform::hideHttpsProxyFromPaho();
  // Events go out under the service's name (the configuration read again
  // at each: rare, and the name is known before anything else is).
  platform::eventlog::setSource([] { return GetConfiguredServiceName(); });
  if (argc >= 2 && std::strcmp(argv[1], "--perform-update") == 0) {
    if (argc < 3) log::fatal("Update config file path required");
#ifdef _WIN32
    // argv is in the ANSI code page, which cannot hold every folder name.
    const auto wide = platform::commandLine();
    const std::string handOver = wide.size() > 2 ? wide[2] : argv[2];
#else
    const std::string handOver = argv[2];
    if (platform::underSystemd()) adoptPerformerUnit(handOver, GetConfiguredServiceName() + ".service");
#endif
    if (Error err = PerformUpdate(handOver)) log::fatalf("Update failed: {}", err);
    // A sequence abandoned at its time limit may still be running: the
    // process ends here, as it is.
    std::fflush(nullptr);
    std::_Exit(0);
  }

  // Before the log file is opened: these lines go to standard error, and
  // into the log file too once it is open.
  keepEarlyLines();
  auto [crashLoop, recordErr] = RecordStartup();
  if (recordErr) log::printf("Warning: Failed to record startup: {}", recordErr);
  if (crashLoop) {
    log::print("Crash loop detected! Attempting automatic rollback...");
    if (Error err = PerformCrashLoopRollback()) {
      log::printf("WARNING: Crash loop rollback failed: {}", err);
      log::print("Manual intervention may be required.");
      platform::eventlog::report(platform::eventlog::Event::CrashLoopRollbackFailed, {err.message()});
    } else {
      log::print("Rollback completed. Exiting to allow service restart with restored version.");
      platform::eventlog::report(platform::eventlog::Event::CrashLoopRolledBack);
      std::fflush(nullptr);
      std::_Exit(0);
    }
  }

  std::FILE* logFile = openLogFile();

  auto interactive = platform::isInteractiveSession();
  if (!interactive) log::fatalf("Failed to determine if running in interactive session: {}", interactive.error());
  log::printf("Service starting... Interactive mode: {} (arch: {})", *interactive, platform::archName());

  if (*interactive) {
    if (Error err = platform::DisableQuickEdit()) log::printf("Warning: Could not disable Quick Edit mode: {}", err);
    auto cfg = GetConfig();
    if (!cfg) log::fatalf("Failed to get config: {}", cfg.error());
    log::print("Running in interactive mode...");
    if (Error err = runAgent(Context(), *cfg)) log::fatalf("Service failed: {}", err);
    closeLogFile(logFile);
    // A job task abandoned at shutdown may still run; like the rest of the
    // process it ends here, without static destructors pulled from under it.
    std::fflush(nullptr);
    std::_Exit(0);
  }

  log::print("Running as service...");
  ServiceOptions opts;
  opts.getConfig = [] { return GetConfig(); };
  opts.start = [](const Context& ctx, const Config& cfg) { return runAgent(ctx, cfg, /*service=*/true); };
  const int status = runService(opts);
  closeLogFile(logFile);
  // The handler has waited for the run loop's shutdown (up to its limit); a
  // job task abandoned there, or a run loop that outlasted the limit, ends
  // here with the process.
  std::fflush(nullptr);
  std::_Exit(status);
}
