/*
 * Looks up facts about the running process: its executable's path, its working directory, whether
 * systemd started it, and its environment. Both path lookups double a buffer until the answer
 * fits. Nothing is cached, so a later call sees changes made through setEnv or unsetEnv. Names
 * arrive as views and are copied first, because the C calls need terminated strings.
 */
#include "platform/system.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "platform/env.h"
#include "platform/posix/errno_error.h"

namespace velto::platform {
namespace {

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

Result<std::string> executablePath() {
  constexpr const char* kSelf = "/proc/self/exe";
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(kSelf, buf.data(), buf.size());
    if (n < 0) return posix::pathError("readlink", kSelf, errno);
    // readlink cuts a long path without an error, so a full buffer counts as too small: 256 bytes
    // returned means another try with 512.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      break;
    }
    buf.resize(buf.size() * 2);
  }
  // After an update replaced the binary, the kernel marks the old one.
  constexpr std::string_view kDeleted = " (deleted)";
  if (buf.ends_with(kDeleted)) buf.resize(buf.size() - kDeleted.size());
  return buf;
}

Result<std::string> workingDirectory() {
  // $PWD when it names the current directory, so that a path through a
  // symbolic link reads as the user typed it.
  struct stat dot {};
  if (::stat(".", &dot) != 0) return posix::pathError("stat", ".", errno);
  if (auto pwd = getEnv("PWD"); pwd && !pwd->empty() && (*pwd)[0] == '/') {
    struct stat d {};
    // PWD is only inherited text and may be stale; unless it leads to the same device and inode as
    // ".", getcwd decides.
    if (::stat(pwd->c_str(), &d) == 0 && sameFile(dot, d)) return *pwd;
  }
  std::string buf(PATH_MAX, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) break;
    if (errno != ERANGE) return Error::wrap("getwd", posix::errnoError(errno));
    buf.resize(buf.size() * 2);
  }
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

Result<bool> isInteractiveSession() {
  // systemd gives every unit it starts an invocation id.
  const auto id = getEnv("INVOCATION_ID");
  return !(id && !id->empty());
}

std::optional<std::string> getEnv(std::string_view name) {
  const std::string n(name);
  const char* v = std::getenv(n.c_str());
  // An unset variable gives nullopt, a set but empty one an empty string.
  if (!v) return std::nullopt;
  return std::string(v);
}

Error setEnv(std::string_view name, std::string_view value) {
  const std::string n(name);
  const std::string v(value);
  // An embedded NUL would silently shorten the name or value at c_str(), so it is refused with
  // EINVAL.
  if (n.empty() || n.find('=') != std::string::npos || n.find('\0') != std::string::npos ||
      v.find('\0') != std::string::npos) {
    return Error::wrap("setenv", posix::errnoError(EINVAL));
  }
  if (::setenv(n.c_str(), v.c_str(), 1) != 0) return Error::wrap("setenv", posix::errnoError(errno));
  return {};
}

Error unsetEnv(std::string_view name) {
  const std::string n(name);
  if (::unsetenv(n.c_str()) != 0) return Error::wrap("unsetenv", posix::errnoError(errno));
  return {};
}

}  // namespace velto::platform
