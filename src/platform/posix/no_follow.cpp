/*
 * Opens first and then checks the type on the descriptor, not on the path, so what was checked is
 * what the caller gets even if the name is replaced meanwhile. The caller must close the
 * descriptor returned; failures after the open close it here.
 */
#include "platform/posix/no_follow.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/posix/errno_error.h"

namespace velto::platform::posix {

Result<int> openNoFollow(const std::string& path, bool folder) {
  if (path.find('\0') != std::string::npos) return pathError("open", path, EINVAL);
  // Non-blocking: a FIFO in place of the file must not stop the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (folder ? O_DIRECTORY : 0));
  if (fd < 0) {
    const int err = errno;
    struct stat st {};
    // lstat only chooses the message: the open has already failed, with ELOOP or, when a folder
    // was asked for, possibly ENOTDIR.
    if ((err == ELOOP || err == ENOTDIR) && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return Error::make(fmt::format("{} is a symbolic link: not followed", path));
    }
    if (err == ENOTDIR && folder) return Error::make(fmt::format("{} is not a folder", path));
    return pathError("open", path, err);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return pathError("stat", path, err);
  }
  // A FIFO, which opens at once without blocking, is turned away here by its type.
  if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error::make(fmt::format("{} is not {}", path, folder ? "a folder" : "a regular file"));
  }
  // Reads block as usual from here on.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace velto::platform::posix
