#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "platform/env.h"
#include "platform/posix/errno_error.h"
#include "platform/private_files.h"

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace velto::platform {
namespace {

class ChildProcess final : public ProcessHandle {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  std::uint32_t pid() const override { return static_cast<std::uint32_t>(pid_); }
  int wait() override {
    int status = 0;
    for (;;) {
      const pid_t r = ::waitpid(pid_, &status, 0);
      if (r == pid_) break;
      if (r < 0 && errno == EINTR) continue;
      return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return -1;
  }

 private:
  pid_t pid_;
};

std::string envEntry(const char* name, std::uint32_t value) { return std::string(name) + "=" + std::to_string(value); }

// This environment with the parent's id set, for the child.
std::vector<std::string> childEnvironment() {
  const std::string prefix = std::string(kParentPidVariable) + "=";
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0) env.emplace_back(*e);
  }
  env.push_back(envEntry(kParentPidVariable, static_cast<std::uint32_t>(::getpid())));
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& list) {
  std::vector<char*> out;
  out.reserve(list.size() + 1);
  for (auto& s : list) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

Result<std::unique_ptr<ProcessHandle>> spawnSession(const std::string& executable,
                                                    const std::vector<std::string>& args, const ChildOutput& output) {
  std::vector<std::string> argv{executable};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = childEnvironment();
  auto argp = pointers(argv);
  auto envp = pointers(env);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  const int out = static_cast<int>(output.native());
  posix_spawn_file_actions_adddup2(&fa, out, 1);
  posix_spawn_file_actions_adddup2(&fa, out, 2);
  // Sockets and files of the agent stay with the agent.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  // Its own session: no controlling terminal, out of the agent's process
  // group; signals as a new program expects them.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int r = ::posix_spawn(&pid, executable.c_str(), &fa, &attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (r != 0) return posix::pathError("fork/exec", executable, r);
  return std::unique_ptr<ProcessHandle>(std::make_unique<ChildProcess>(pid));
}

}  // namespace

Result<ChildOutput> ChildOutput::create(const std::string& path) {
  if (path.find('\0') != std::string::npos) return posix::pathError("open", path, EINVAL);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return posix::pathError("open", path, errno);
  // An older log may have been open to others.
  (void)::fchmod(fd, 0600);
  return ChildOutput(fd, path);
}

ChildOutput::~ChildOutput() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

ChildOutput::ChildOutput(ChildOutput&& o) noexcept : handle_(o.handle_), path_(std::move(o.path_)) { o.handle_ = -1; }

ChildOutput& ChildOutput::operator=(ChildOutput&& o) noexcept {
  if (this != &o) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = o.handle_;
    path_ = std::move(o.path_);
    o.handle_ = -1;
  }
  return *this;
}

Result<std::unique_ptr<ProcessHandle>> startDetached(const std::string& executable,
                                                     const std::vector<std::string>& args, const ChildOutput& output,
                                                     const DetachedOptions& opts) {
  (void)opts;
  return spawnSession(executable, args, output);
}

bool underSystemd() {
  // systemd gives every unit it starts an invocation id.
  const auto id = getEnv("INVOCATION_ID");
  return id && !id->empty();
}

std::uint32_t parentProcessId() {
  if (auto v = getEnv(kParentPidVariable)) {
    std::uint32_t pid = 0;
    const auto r = std::from_chars(v->data(), v->data() + v->size(), pid);
    if (r.ec == std::errc() && r.ptr == v->data() + v->size() && pid > 0) return pid;
  }
  return static_cast<std::uint32_t>(::getppid());
}

bool processRunning(std::uint32_t pid) {
  if (pid == 0) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  // A process that has ended but is not yet reaped still answers kill.
  auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  const auto close = stat->rfind(')');
  return close == std::string::npos || close + 2 >= stat->size() || (*stat)[close + 2] != 'Z';
}

std::vector<std::string> commandLine() {
  std::vector<std::string> out;
  auto raw = readFile("/proc/self/cmdline");
  if (!raw) return out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < raw->size(); ++i) {
    if ((*raw)[i] == '\0') {
      out.emplace_back(raw->substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

}  // namespace velto::platform
