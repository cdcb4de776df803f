#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <systemd/sd-bus.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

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

// systemd over D-Bus, for a process that runs as a unit of its own.
constexpr const char* kSystemd = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManagerInterface = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnitInterface = "org.freedesktop.systemd1.Unit";
constexpr const char* kServiceInterface = "org.freedesktop.systemd1.Service";
constexpr auto kUnitStartLimit = std::chrono::seconds(30);
constexpr auto kUnitPollInterval = std::chrono::milliseconds(100);
constexpr auto kUnitWatchInterval = std::chrono::seconds(1);

class Bus {
 public:
  Bus() = default;
  ~Bus() { sd_bus_flush_close_unref(bus_); }
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // The system bus (or DBUS_SYSTEM_BUS_ADDRESS), a connection of its own.
  Error open() {
    const int r = sd_bus_open_system(&bus_);
    if (r < 0) return Error::wrap("cannot reach the system bus", posix::errnoError(-r));
    return {};
  }

  // The unit's object path; systemd loads a unit it has let go of.
  Result<std::string> loadUnit(const std::string& unit) {
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus_, kSystemd, kManagerPath, kManagerInterface, "LoadUnit", &err, &reply, "s",
                               unit.c_str());
    Result<std::string> out = fail(err, r);
    const char* path = nullptr;
    if (r >= 0 && (r = sd_bus_message_read(reply, "o", &path)) >= 0) out = std::string(path);
    if (r < 0 && out.ok()) out = posix::errnoError(-r);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&err);
    return out;
  }

  Error startUnit(const std::string& unit) {
    sd_bus_error err = SD_BUS_ERROR_NULL;
    const int r = sd_bus_call_method(bus_, kSystemd, kManagerPath, kManagerInterface, "StartUnit", &err, nullptr, "ss",
                                     unit.c_str(), "replace");
    Error out = r < 0 ? fail(err, r).error() : Error();
    sd_bus_error_free(&err);
    return out;
  }

  Result<std::string> activeState(const std::string& path) {
    sd_bus_error err = SD_BUS_ERROR_NULL;
    char* value = nullptr;
    const int r = sd_bus_get_property_string(bus_, kSystemd, path.c_str(), kUnitInterface, "ActiveState", &err, &value);
    Result<std::string> out = r < 0 ? fail(err, r) : Result<std::string>(std::string(value ? value : ""));
    std::free(value);
    sd_bus_error_free(&err);
    return out;
  }

  // A number property of the service: ExecMainPID ('u'), ExecMainStatus ('i').
  template <typename T>
  Result<T> serviceNumber(const std::string& path, const char* name, char type) {
    sd_bus_error err = SD_BUS_ERROR_NULL;
    T value{};
    const int r = sd_bus_get_property_trivial(bus_, kSystemd, path.c_str(), kServiceInterface, name, &err, type, &value);
    Result<T> out = r < 0 ? Result<T>(fail(err, r).error()) : Result<T>(value);
    sd_bus_error_free(&err);
    return out;
  }

 private:
  // The bus error's own message where there is one ("Unit x not found.").
  static Result<std::string> fail(const sd_bus_error& err, int r) {
    if (r >= 0) return std::string();
    if (err.message && *err.message) return Error::make(err.message);
    return posix::errnoError(-r);
  }

  sd_bus* bus_ = nullptr;
};

// The main process of a unit, watched over D-Bus: it has ended when the
// unit is inactive or failed, or has started a newer main process.
class UnitProcess final : public ProcessHandle {
 public:
  UnitProcess(std::string path, std::uint32_t pid) : path_(std::move(path)), pid_(pid) {}
  std::uint32_t pid() const override { return pid_; }
  int wait() override {
    Bus bus;
    int failures = 0;
    bool connected = false;
    for (;; std::this_thread::sleep_for(kUnitWatchInterval)) {
      if (!connected) connected = !bus.open();
      auto state = connected ? bus.activeState(path_) : Result<std::string>(Error::make("no bus"));
      auto pid = connected ? bus.serviceNumber<std::uint32_t>(path_, "ExecMainPID", 'u')
                           : Result<std::uint32_t>(Error::make("no bus"));
      if (!state || !pid) {
        // A unit systemd has let go of no longer answers.
        if (++failures >= 5) return -1;
        continue;
      }
      failures = 0;
      if (*pid != pid_ || *state == "inactive" || *state == "failed") {
        auto status = bus.serviceNumber<std::int32_t>(path_, "ExecMainStatus", 'i');
        return status && *pid == pid_ ? *status : -1;
      }
    }
  }

 private:
  std::string path_;
  std::uint32_t pid_;
};

// Starts the unit and waits until its main process has been started.
Result<std::unique_ptr<ProcessHandle>> startUnit(const DetachedOptions& opts) {
  Bus bus;
  if (Error e = bus.open()) return e;
  auto path = bus.loadUnit(opts.systemdUnit);
  if (!path) return path.error();
  // The main process of an earlier run of the same unit is not this one's.
  auto previous = bus.serviceNumber<std::uint32_t>(*path, "ExecMainPID", 'u');
  const std::uint32_t before = previous ? *previous : 0;
  if (Error e = bus.startUnit(opts.systemdUnit)) return e;
  const auto deadline = std::chrono::steady_clock::now() + kUnitStartLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto pid = bus.serviceNumber<std::uint32_t>(*path, "ExecMainPID", 'u');
    if (!pid) return pid.error();
    if (*pid != 0 && *pid != before) {
      return std::unique_ptr<ProcessHandle>(std::make_unique<UnitProcess>(*path, *pid));
    }
    auto state = bus.activeState(*path);
    if (!state) return state.error();
    if (*state == "failed") return errorf("unit {} failed to start", opts.systemdUnit);
    std::this_thread::sleep_for(kUnitPollInterval);
  }
  return errorf("unit {} did not start within {}s", opts.systemdUnit, kUnitStartLimit.count());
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

void ChildOutput::closeNative() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

Result<std::unique_ptr<ProcessHandle>> startDetached(const std::string& executable,
                                                     const std::vector<std::string>& args, const ChildOutput& output,
                                                     const DetachedOptions& opts) {
  // Under systemd a process of the service's control group ends when the
  // service stops, which the performer itself does: it runs as a unit of its
  // own, whose command line and output match these.
  if (!opts.systemdUnit.empty() && underSystemd()) return startUnit(opts);
  return spawnSession(executable, args, output);
}

Error appendOutputTo(const std::string& path) {
  if (path.find('\0') != std::string::npos) return posix::pathError("open", path, EINVAL);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    struct stat st {};
    if (err == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return Error::make(path + " is a symbolic link: not followed");
    }
    return posix::pathError("open", path, err);
  }
  struct stat st {};
  Error err;
  if (::fstat(fd, &st) != 0) {
    err = posix::pathError("stat", path, errno);
  } else if (!S_ISREG(st.st_mode)) {
    err = Error::make(path + " is not a regular file");
  } else {
    std::fflush(nullptr);  // what was written so far goes where it was meant to
    if (::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) err = posix::pathError("dup2", path, errno);
  }
  ::close(fd);
  return err;
}

Result<std::uint32_t> unitMainProcess(const std::string& unit) {
  Bus bus;
  if (Error e = bus.open()) return e;
  auto path = bus.loadUnit(unit);
  if (!path) return path.error();
  return bus.serviceNumber<std::uint32_t>(*path, "ExecMainPID", 'u');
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
