#include "manager/posix/command.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/strings.h"
#include "platform/posix/errno_error.h"

extern char** environ;

namespace velto::manager::posix {

Result<CommandResult> runCommand(const std::vector<std::string>& argv, Stderr err) {
  std::string command;
  for (const auto& a : argv) command += (command.empty() ? "" : " ") + a;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return platform::posix::errnoError(errno);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  if (err == Stderr::Merged) posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  CommandResult r;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    r.output.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  if (rc != 0) return Error::make(fmt::format("{}: {}", command, platform::posix::errnoText(rc)));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.text = WIFEXITED(status) ? fmt::format("{}: exit status {}", command, WEXITSTATUS(status))
                             : fmt::format("{}: signal {}", command, WTERMSIG(status));
  return r;
}

Error runChecked(const std::vector<std::string>& argv) {
  auto r = runCommand(argv);
  if (!r) return r.error();
  if (r->status == 0) return {};
  return Error::make(fmt::format("{}: {}", r->text, trimSpace(r->output)));
}

}  // namespace velto::manager::posix
