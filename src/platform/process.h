// Processes of the program's own: the update performer started so that it
// outlives the agent that starts it, and the agent's watch over it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"

namespace velto::platform {

// The performer learns the agent's process id from this variable where the
// agent is not its parent; POSIX only. The agent sets it for the detached
// child it starts; a performer that systemd starts sets it itself, from the
// service (unitMainProcess).
inline constexpr const char* kParentPidVariable = "VELTO_UPDATE_PARENT_PID";

// A file that receives a child's standard output and standard error: created
// or truncated, for the running account only. Closed when destroyed; the
// child keeps its own copy.
class ChildOutput {
 public:
  static Result<ChildOutput> create(const std::string& path);
  ChildOutput() = default;
  ~ChildOutput();
  ChildOutput(ChildOutput&& o) noexcept;
  ChildOutput& operator=(ChildOutput&& o) noexcept;
  ChildOutput(const ChildOutput&) = delete;
  ChildOutput& operator=(const ChildOutput&) = delete;

  std::intptr_t native() const { return handle_; }  // a descriptor on POSIX, a HANDLE on Windows
  const std::string& path() const { return path_; }

 private:
  ChildOutput(std::intptr_t h, std::string path) : handle_(h), path_(std::move(path)) {}
  void closeNative();  // the one platform-specific part
  std::intptr_t handle_ = -1;
  std::string path_;
};

// A started process that its starter keeps watching.
class ProcessHandle {
 public:
  virtual ~ProcessHandle() = default;
  virtual std::uint32_t pid() const = 0;
  // Blocks until the process has ended. Returns its exit status, or -1 when
  // it is not known (a process that is not this one's child).
  virtual int wait() = 0;
};

struct DetachedOptions {
  // Under systemd: the unit, installed with the service, that runs the
  // process outside the service's control group (whose stop would kill it);
  // its command line is the unit's, written to match. The unit names no
  // file of the account's (systemd would open it as root): the process
  // opens its output itself (appendOutputTo).
  std::string systemdUnit;
};

// Starts `executable` with `args` as a process of its own that outlives this
// one: no console and not in this process's console group (Windows:
// CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS), a session of its own
// (POSIX), standard input the null device, standard output and error into
// `output`, the environment and working folder inherited, no other handle
// or descriptor passed on.
Result<std::unique_ptr<ProcessHandle>> startDetached(const std::string& executable,
                                                     const std::vector<std::string>& args, const ChildOutput& output,
                                                     const DetachedOptions& opts = {});

// True when this process runs as a unit of systemd, where a process started
// the ordinary way belongs to the unit and ends with it.
bool underSystemd();

#ifndef _WIN32
// Makes the file at `path` this process's standard output and standard
// error, appending, created for the running account alone when missing. A
// link in its place is refused (platform/posix/no_follow.h) and the output
// stays where it was.
Error appendOutputTo(const std::string& path);

// The main process of a systemd unit (its ExecMainPID), asked over D-Bus;
// an alias names the unit too.
Result<std::uint32_t> unitMainProcess(const std::string& unit);
#endif

// The process that started this one: kParentPidVariable when set (POSIX),
// else the parent as the system records it.
std::uint32_t parentProcessId();

// False when the process has ended (POSIX: or is a zombie) or cannot be
// opened for query; Windows: OpenProcess and GetExitCodeProcess.
bool processRunning(std::uint32_t pid);

// The command line of this process, the program path included.
std::vector<std::string> commandLine();

}  // namespace velto::platform
