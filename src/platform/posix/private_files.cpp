#include "platform/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/path.h"
#include "platform/posix/errno_error.h"
#include "platform/posix/no_follow.h"

namespace velto::platform {
namespace {

constexpr mode_t kPrivateDir = 0700;
constexpr mode_t kPrivateFile = 0600;

Error mkdirAll(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return posix::pathError("mkdir", path, ENOTDIR);
  }
  const std::string parent = dirOf(path);
  if (parent != path && parent != "." && parent != "/") {
    if (Error e = mkdirAll(parent)) return e;
  }
  if (::mkdir(path.c_str(), kPrivateDir) != 0) {
    const int err = errno;
    // Made by someone else in between.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return posix::pathError("mkdir", path, err);
  }
  return {};
}

Error writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return posix::pathError("write", path, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Error makePrivateDirectory(const std::string& path) {
  if (path.find('\0') != std::string::npos) return posix::pathError("mkdir", path, EINVAL);
  if (Error e = mkdirAll(path)) return e;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return posix::pathError("mkdir", path, errno);
  // The umask may have left a created folder open, and an older one may
  // have been made for others.
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), kPrivateDir) != 0) {
    return posix::pathError("chmod", path, errno);
  }
  return {};
}

Error writeFileAtomically(const std::string& path, std::string_view data) {
  if (path.find('\0') != std::string::npos) return posix::pathError("open", path, EINVAL);
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kPrivateFile);
  if (fd < 0) return posix::pathError("open", tmp, errno);
  Error err = writeAll(fd, data, tmp);
  // A rename is only as good as the data that reached the disk before it.
  if (!err && ::fsync(fd) != 0) err = posix::pathError("sync", tmp, errno);
  // An earlier file may carry wider bits than those asked for at creation.
  if (!err && ::fchmod(fd, kPrivateFile) != 0) err = posix::pathError("chmod", tmp, errno);
  if (::close(fd) != 0 && !err) err = posix::pathError("close", tmp, errno);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = posix::linkError("rename", tmp, path, errno);
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  // The new name itself lives in the folder.
  const int dir = ::open(dirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return {};
}

Result<std::string> readFile(const std::string& path) {
  // The data folder is the service account's: root reading it there (the
  // manager's status) must not be led to another file through a link.
  auto opened = posix::openNoFollow(path);
  if (!opened) return opened.error();
  const int fd = *opened;
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return posix::pathError("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace velto::platform
